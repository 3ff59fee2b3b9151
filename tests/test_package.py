"""The pure-Python package over the extension: its exports and the command-line report."""

import os
import subprocess
import sys

import vorentil_gpu as vg
import vorentil_gpu_ext as ext
from vorentil_gpu import _exceptions, exceptions


def test_package_exports_the_extension_objects():
    for name in ("runtime", "kernels", "linalg", "dataframe", "ml", "graph", "Tensor", "Buffer",
                 "get_capabilities"):
        assert getattr(vg, name) is getattr(ext, name)
    # vorentil_gpu.sparse adds CSRMatrix to the extension's operation.
    assert vg.sparse.csr_spmv is ext.sparse.csr_spmv
    for name in _exceptions.__all__:
        assert getattr(vg, name) is getattr(_exceptions, name) is getattr(exceptions, name)
    assert set(vg.__all__) >= {"Device", "Queue", "Event", "empty", "from_numpy", "from_dlpack", "exceptions"}


def test_command_line_report_and_self_check():
    result = subprocess.run([sys.executable, "-m", "vorentil_gpu"], capture_output=True, text=True, timeout=120,
                            env=os.environ.copy())
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    opencl = next(line for line in lines if line.strip().startswith("opencl"))
    assert opencl.split()[1:5] == ["yes", "yes", "yes", "yes"]
    assert ext.get_capabilities()["backends"]["opencl"]["device_name"] in opencl
    assert any(line.split()[:3] == ["round", "trip", "ok"] for line in lines)
    assert not any("unavailable" in line for line in lines)


NO_DEVICE_USE = """
import vorentil_gpu as vg
try:
    vg.empty(4)
except vg.NotFoundError as error:
    print(type(error).__name__, error)
"""


def test_package_without_an_opencl_device(tmp_path):
    # An empty vendor directory leaves the OpenCL loader without any driver.
    env = dict(os.environ, OCL_ICD_VENDORS=str(tmp_path))
    report = subprocess.run([sys.executable, "-m", "vorentil_gpu"], capture_output=True, text=True, timeout=120,
                            env=env)
    assert report.returncode == 0, report.stdout + report.stderr
    lines = report.stdout.splitlines()
    opencl = next(line for line in lines if line.strip().startswith("opencl"))
    assert opencl.split()[1:6] == ["yes", "no", "yes", "no", "not_found"]
    assert "  opencl unavailable: the OpenCL loader reports no platform" in lines
    assert lines[-1] == "no backend is available on this machine; the self-check is skipped"
    use = subprocess.run([sys.executable, "-c", NO_DEVICE_USE], capture_output=True, text=True, timeout=120, env=env)
    assert use.returncode == 0, use.stderr
    assert use.stdout == "NotFoundError tensor_empty failed: vorentil_gpu_create_context\n"
