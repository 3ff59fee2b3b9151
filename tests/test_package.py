"""The pure-Python package over the extension: its exports, version, DLPack errors and the
command-line report."""

import importlib.metadata
import json
import os
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pytest

import vorentil_gpu as vg
import vorentil_gpu_ext as ext
from vorentil_gpu import _exceptions, exceptions
from vorentil_gpu.__main__ import unusable_reason

import dlpack_capsules as dl
from dlpack_capsules import HostProducer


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
    # Every usable backend is checked, each under its own heading, and every check passes.
    usable = [name for name, report in ext.get_capabilities()["backends"].items() if report["available"]]
    assert [line for line in lines if line.startswith("self-check on ")] == [f"self-check on {name}" for name in usable]
    assert sum(line.split()[:3] == ["round", "trip", "ok"] for line in lines) == len(usable)
    assert not any("unavailable" in line or "FAILED" in line for line in lines)


NO_DEVICE_USE = """
import vorentil_gpu as vg
try:
    vg.empty(4)
except vg.NotFoundError as error:
    print(type(error).__name__, error)
"""


NO_PLATFORM = ("vorentil_gpu: no backend is available on this machine (opencl: the OpenCL loader reports no platform; "
               "vulkan: vkCreateInstance failed: VK_ERROR_INCOMPATIBLE_DRIVER)\n")


def test_package_without_a_device_driver(driverless_env):
    env = driverless_env
    report = subprocess.run([sys.executable, "-m", "vorentil_gpu"], capture_output=True, text=True, timeout=120,
                            env=env)
    # A set-up without a usable device is a failure that scripts can see, with the reason.
    assert report.returncode == 1, report.stdout + report.stderr
    assert report.stderr == NO_PLATFORM
    lines = report.stdout.splitlines()
    opencl = next(line for line in lines if line.strip().startswith("opencl"))
    assert opencl.split()[1:6] == ["yes", "no", "yes", "no", "not_found"]
    assert "  opencl unavailable: the OpenCL loader reports no platform" in lines
    assert "  vulkan unavailable: vkCreateInstance failed: VK_ERROR_INCOMPATIBLE_DRIVER" in lines
    # Each backend without a driver names the system packages that provide one.
    for backend, package in [("opencl", "pocl-opencl-icd"), ("vulkan", "mesa-vulkan-drivers")]:
        hint = lines[lines.index(next(line for line in lines if line.startswith(f"  {backend} unavailable: "))) + 1]
        assert hint.startswith(f"    to use {backend}, install ") and package in hint
    assert not any(line.startswith("self-check on ") for line in lines)
    use = subprocess.run([sys.executable, "-c", NO_DEVICE_USE], capture_output=True, text=True, timeout=120, env=env)
    assert use.returncode == 0, use.stderr
    assert use.stdout == "NotFoundError tensor_empty failed: vorentil_gpu_create_context\n"


@pytest.mark.parametrize("driver", [True, False], ids=["driver", "no driver"])
def test_command_line_json_report(driver, driverless_env):
    env = os.environ.copy() if driver else driverless_env
    result = subprocess.run([sys.executable, "-m", "vorentil_gpu", "--json"], capture_output=True, text=True,
                            timeout=120, env=env)
    report = json.loads(result.stdout)
    opencl = report["backends"]["opencl"]
    assert report["release_version"] == vg.__version__
    assert report["linked_operation_support"] == ext.get_capabilities()["linked_operation_support"]
    assert (opencl["compiled"], opencl["available"]) == (True, driver)
    assert (result.returncode, result.stderr) == ((0, "") if driver else (1, NO_PLATFORM))


def backend_report(compiled, available, probe="success"):
    return {"compiled": compiled, "available": available, "probe_error_code": probe}


@pytest.mark.parametrize(
    "backends, reason",
    [
        ({"cuda": backend_report(False, False, "not_implemented"), "opencl": backend_report(True, True)}, None),
        ({"cuda": backend_report(False, False, "not_implemented"),
          "opencl": backend_report(False, False, "not_implemented")},
         "no backend is compiled into this build (it was built without the OpenCL headers)"),
        # Names the runtime cannot probe fall back to the report's own code.
        ({"opencl": backend_report(False, False), "other": backend_report(True, False, "gpu_error")},
         "no backend is available on this machine (other: gpu_error)"),
    ],
    ids=["usable", "none compiled", "none available"],
)
def test_reason_for_an_unusable_set_up(backends, reason):
    assert unusable_reason({"backends": backends}) == reason


def test_version_matches_the_capability_report_and_the_metadata():
    assert vg.__version__ == ext.get_capabilities()["release_version"]
    assert vg.__version__ == importlib.metadata.version("vorentil_gpu")


def used_capsule():
    """A capsule that a consumer has already taken."""
    producer = HostProducer(np.zeros(2, np.float32))
    dl.call_deleter(dl.consume(producer.capsule))
    return producer.capsule


# The extension's own refusals of a DLPack import, raised by the package as classes of its hierarchy
# that still are the built-in class the extension uses.
@pytest.mark.parametrize(
    "make_source, cls, builtin, message",
    [
        (lambda: object(), vg.DLPackTypeError, TypeError,
         "Tensor.from_dlpack expects a DLPack capsule or object implementing __dlpack__"),
        (lambda: SimpleNamespace(__dlpack__=lambda: 5), vg.DLPackTypeError, TypeError,
         "__dlpack__ did not return a PyCapsule"),
        (lambda: HostProducer(np.zeros(2, np.float32), dtype=(6, 8, 1)).capsule, vg.DLPackTypeError, TypeError,
         "vorentil_gpu does not support DLPack dtype code=6, bits=8, lanes=1"),
        (lambda: HostProducer(np.zeros(2, np.float32), versioned=True, major=2).capsule, vg.DLPackValueError,
         ValueError, "Unsupported DLPack major version"),
        (lambda: used_capsule(),
         vg.DLPackValueError, ValueError, "Malformed or already-consumed DLPack capsule"),
        (lambda: HostProducer(np.zeros((2, 3), np.float32), strides=(1, 2)).capsule, vg.DLPackValueError,
         ValueError, "vorentil_gpu currently requires contiguous row-major DLPack tensors"),
        (lambda: HostProducer(np.zeros((2, 3), np.float32), shape=(2, -3)).capsule, vg.DLPackValueError,
         ValueError, "DLPack tensor has negative shape dimension"),
        (lambda: HostProducer(np.zeros(2, np.float32), byte_offset=2**63).capsule, vg.DLPackRuntimeError,
         RuntimeError, "DLPack byte_offset is too large"),
        (lambda: HostProducer(np.zeros(2, np.float32), device=(dl.KDL_OPENCL, 0)).capsule, vg.DLPackRuntimeError,
         RuntimeError, "DLPack zero-copy import is currently implemented for CUDA/HIP tensors only; "
                       "use Tensor.from_numpy() for explicit copies"),
    ],
    ids=["not a producer", "not a capsule", "dtype", "major version", "consumed", "strides", "negative extent",
         "byte offset", "opencl memory"],
)
def test_from_dlpack_refusals_are_package_errors(make_source, cls, builtin, message):
    with pytest.raises(builtin) as caught:
        vg.from_dlpack(make_source())
    assert type(caught.value) is cls
    assert isinstance(caught.value, vg.VorentilGpuError)
    assert str(caught.value) == message
    assert caught.value.status is None


def test_from_dlpack_requested_backend_mismatch():
    hip = SimpleNamespace(backend="hip", ordinal=0)
    with pytest.raises(RuntimeError) as caught:
        vg.from_dlpack(HostProducer(np.zeros(2, np.float32)).capsule, device=hip)
    assert type(caught.value) is vg.DLPackRuntimeError
    assert str(caught.value) == "Cannot zero-copy DLPack tensor into requested backend hip; use explicit copy"


class ProducerFailure(RuntimeError):
    pass


@pytest.mark.parametrize(
    "error",
    [RuntimeError("producer failed"), ValueError("Unsupported DLPack"), ProducerFailure("device lost")],
    ids=["RuntimeError", "ValueError", "subclass"],
)
def test_from_dlpack_passes_a_producer_failure_unchanged(error):
    class Failing:
        def __dlpack__(self, *args):
            raise error

    with pytest.raises(type(error)) as caught:
        vg.from_dlpack(Failing())
    assert caught.value is error


def test_from_dlpack_status_failures_keep_their_class():
    with pytest.raises(vg.UnsupportedBackendError) as caught:
        vg.from_dlpack(HostProducer(np.zeros(2, np.float32), device=(dl.KDL_CPU, 0)).capsule)
    assert str(caught.value) == (
        "tensor_from_dlpack failed: vorentil_gpu cannot consume DLPack tensor on unsupported device type")
    assert caught.value.status == 5
