"""The binary wheel, installed into a clean virtual environment without a compiler on PATH: what it
installs, the command-line report and self-check, a Column round trip and a user kernel on every
backend, and the report on a machine that lacks the loaders. Run by scripts/test_wheel.sh."""

import ctypes
import os
import shutil
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import vorentil_gpu as vg

BACKENDS = ["opencl", "vulkan"]
COMPILERS = ["cc", "c++", "gcc", "g++", "clang", "clang++", "cmake"]
SITE_PACKAGES = Path(vg.__file__).resolve().parent.parent
REFLECTION_LIBRARY = "libspirv-cross-c-shared.so.0"


def run_report(env=None):
    return subprocess.run([sys.executable, "-m", "vorentil_gpu"], capture_output=True, text=True, timeout=300,
                          env=env)


def test_the_environment_has_no_compiler():
    assert {name: shutil.which(name) for name in COMPILERS} == dict.fromkeys(COMPILERS)


def test_the_package_comes_from_the_wheel():
    distribution = metadata.distribution("vorentil_gpu")
    assert Path(sys.prefix) in SITE_PACKAGES.parents
    assert (distribution.version, vg.__version__) == ("0.1.0", "0.1.0")
    wheel = distribution.read_text("WHEEL")
    assert "Root-Is-Purelib: false" in wheel
    assert "-manylinux_" in next(line for line in wheel.splitlines() if line.startswith("Tag:"))
    installed = {str(path) for path in distribution.files}
    assert f"vorentil_gpu.libs/{REFLECTION_LIBRARY}" in installed
    assert not [path for path in installed if "libOpenCL" in path or "libvulkan" in path]


def test_every_library_of_the_wheel_loads():
    """Each shared object the wheel installs (whatever modules CMake adds) finds what it links
    through its own run path, without the build folder."""
    libraries = [path for path in metadata.distribution("vorentil_gpu").files if ".so" in path.name]
    assert {"libgpu_runtime.so", REFLECTION_LIBRARY} <= {path.name for path in libraries}
    for path in libraries:
        ctypes.CDLL(str(path.locate()))


def test_report_and_self_check_on_every_backend():
    result = run_report()
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    lines = result.stdout.splitlines()
    for backend in BACKENDS:
        row = next(line.split() for line in lines if line.strip().startswith(backend))
        assert row[1:4] == ["yes", "yes", "yes"]
        check = lines[lines.index(f"self-check on {backend}"):][:4]
        assert [line.split()[0] for line in check[1:]] == ["upload", "round", "linalg.axpy"]
        assert [line.split()[-1] for line in check[1:]] == [backend, "ok", "ok"]
    assert not [line for line in lines if "unavailable" in line or "FAILED" in line]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    "series, fill",
    [
        (pd.Series([1.5, None, -2.0, None, 4.25], dtype="Float32"), 0.5),
        (pd.Series([7, None, -3, None, 2**31 - 1], dtype="Int32"), -1),
        (pd.Series([None, None, 3], dtype="Int64"), 9),
    ],
    ids=["Float32", "Int32", "Int64"],
)
def test_column_round_trip(backend, series, fill):
    column = vg.Column.from_pandas(series, device=backend)
    pd.testing.assert_series_equal(column.to_pandas(), series, check_names=False)
    filled = column.fill_null(fill)
    assert filled.null_count == 0
    pd.testing.assert_series_equal(filled.to_pandas(), series.fillna(fill), check_names=False)


GLSL_FILL = """#version 450
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;
layout(std430, binding = 0) buffer Out { int values[]; };
void main() { values[gl_GlobalInvocationID.x] = int(gl_GlobalInvocationID.x) * 3; }
"""
OPENCL_FILL = "__kernel void fill(__global int* out) { out[get_global_id(0)] = (int)get_global_id(0) * 3; }"
KERNELS = {"opencl": (OPENCL_FILL, "fill", "opencl_c"), "vulkan": (GLSL_FILL, "main", "glsl")}


def loaded_libraries():
    return {line.split()[-1] for line in Path("/proc/self/maps").read_text().splitlines() if ".so" in line}


@pytest.mark.parametrize("backend", BACKENDS)
def test_user_kernel(backend):
    """A user kernel builds on every backend; Vulkan's reflects it with the library the wheel bundles."""
    source, entry, kind = KERNELS[backend]
    out = vg.empty(64, "int32", device=backend)
    with vg.Queue(backend) as queue:
        vg.kernels.launch(source, entry, [out], source_kind=kind, queue=queue, grid=[4], block=[16], sync=True)
        np.testing.assert_array_equal(out.to_numpy(queue=queue), np.arange(64, dtype=np.int32) * 3)
    out.close()
    reflection = [path for path in loaded_libraries() if REFLECTION_LIBRARY in path]
    if backend == "vulkan":
        assert reflection == [str(SITE_PACKAGES / "vorentil_gpu.libs" / REFLECTION_LIBRARY)]


def test_report_names_the_packages_a_machine_lacks(tmp_path):
    # An empty file found first in the library path is a loader that cannot be opened.
    for loader in ("libOpenCL.so.1", "libvulkan.so.1"):
        (tmp_path / loader).write_bytes(b"")
    result = run_report(dict(os.environ, LD_LIBRARY_PATH=str(tmp_path)))
    assert result.returncode == 1, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    for backend, loader, package in [("opencl", "OpenCL loader libOpenCL.so.1", "ocl-icd-libopencl1"),
                                     ("vulkan", "Vulkan loader libvulkan.so.1", "libvulkan1")]:
        reason = next(line for line in lines if line.startswith(f"  {backend} unavailable: "))
        assert reason.endswith(f"the {loader} could not be opened: {tmp_path / loader.split()[-1]}: file too short")
        hint = lines[lines.index(reason) + 1]
        assert hint.startswith(f"    to use {backend}, install ") and f"apt-get install {package}" in hint
    assert result.stderr.startswith("vorentil_gpu: no backend is available on this machine (opencl: ")
