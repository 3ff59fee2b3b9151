"""The capability report: backends, their probes and memory, and the fixed tables."""

import ctypes

import pytest

import vorentil_gpu_ext as ext
from vorentil_gpu import testing
from vorentil_gpu._runtime_library import runtime_library

BACKENDS = ["cuda", "hip", "metal", "opencl", "vulkan"]
REPORT_KEYS = ["compiled", "available", "initialized", "selected", "device_name", "probe_error_code", "memory"]
MEMORY_KEYS = ["supported", "free_bytes", "total_bytes", "error_code"]


def runtime_device_name(backend_code):
    """The device name straight from the runtime's capability record (424 bytes, name at 132)."""
    record = (ctypes.c_uint8 * 424)()
    status = runtime_library().vorentil_get_backend_capabilities(ctypes.c_uint32(backend_code), 0, record)
    assert status == 0
    return bytes(record[132:]).split(b"\0", 1)[0].decode()


def test_dictionary_layout():
    capabilities = ext.get_capabilities()
    assert list(capabilities) == ["extension_loaded", "runtime_mode", "release_version", "ffi_abi_version",
                                  "backends", "live_dlpack_exports", "linked_operation_support"]
    assert capabilities["extension_loaded"] is True
    assert capabilities["ffi_abi_version"] == 6
    assert capabilities["runtime_mode"] == "native"
    assert isinstance(capabilities["release_version"], str)
    assert type(capabilities["live_dlpack_exports"]) is int
    assert list(capabilities["backends"]) == BACKENDS
    for report in capabilities["backends"].values():
        assert list(report) == REPORT_KEYS
        assert list(report["memory"]) == MEMORY_KEYS
        for key in ("compiled", "available", "initialized", "selected"):
            assert type(report[key]) is bool
        assert type(report["memory"]["supported"]) is bool


def test_opencl_is_selected_and_vulkan_available():
    backends = ext.get_capabilities()["backends"]
    opencl = backends["opencl"]
    assert opencl["compiled"] and opencl["available"] and opencl["initialized"] and opencl["selected"]
    assert opencl["probe_error_code"] == "success"
    assert opencl["device_name"] == runtime_device_name(3) != ""
    # PoCL reports the device's total memory but cannot tell what is free.
    assert opencl["memory"]["error_code"] == "success"
    assert opencl["memory"]["total_bytes"] > 0
    assert opencl["memory"]["supported"] is False
    # Vulkan (lavapipe here) is available but never chosen before OpenCL.
    vulkan = backends["vulkan"]
    assert vulkan["compiled"] and vulkan["available"] and vulkan["initialized"] and not vulkan["selected"]
    assert vulkan["probe_error_code"] == "success"
    assert vulkan["device_name"] == runtime_device_name(4) != ""
    assert vulkan["memory"]["error_code"] == "success" and vulkan["memory"]["total_bytes"] > 0
    for name in ("cuda", "hip", "metal"):
        report = backends[name]
        assert report == {
            "compiled": False, "available": False, "initialized": False, "selected": False, "device_name": "",
            "probe_error_code": "not_implemented",
            "memory": {"supported": False, "free_bytes": 0, "total_bytes": 0, "error_code": "not_implemented"},
        }


def test_failed_probe_clears_availability_but_not_the_other_queries():
    # Probes run in backend-code order, so the fourth probe is opencl's.
    testing.inject_status("vorentil_get_backend_capabilities", 5, times=4)
    opencl = ext.get_capabilities()["backends"]["opencl"]
    assert opencl["available"] is False
    assert opencl["selected"] is False
    assert opencl["device_name"] == ""
    assert opencl["probe_error_code"] == "not_implemented"
    assert opencl["compiled"] is True and opencl["initialized"] is True
    assert opencl["memory"]["total_bytes"] > 0


def test_failed_memory_query_reports_its_status_only():
    testing.inject_status("vorentil_get_backend_memory_info", 3, times=4)
    opencl = ext.get_capabilities()["backends"]["opencl"]
    assert opencl["available"] is True
    assert opencl["memory"] == {"supported": False, "free_bytes": 0, "total_bytes": 0, "error_code": "gpu_error"}


def test_simulated_backend_is_reported_but_not_selected():
    testing.simulate_backend("cuda")
    backends = ext.get_capabilities()["backends"]
    assert backends["cuda"]["available"] is True
    assert backends["cuda"]["device_name"].startswith("simulated ")
    assert backends["cuda"]["selected"] is False
    assert backends["opencl"]["selected"] is True


def test_each_call_builds_a_new_dictionary():
    first = ext.get_capabilities()
    first["backends"]["opencl"]["available"] = "changed"
    first["linked_operation_support"]["extra"] = {}
    second = ext.get_capabilities()
    assert second is not first
    assert second["backends"]["opencl"]["available"] is True
    assert "extra" not in second["linked_operation_support"]


@pytest.mark.parametrize("name", ["_get_abi_version", "get_capabilities"])
def test_no_arguments_accepted(name):
    with pytest.raises(TypeError):
        getattr(ext, name)(1)
