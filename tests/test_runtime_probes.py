"""Probes of the runtime: backends, the capability record, memory, mode and version."""

import ctypes
import json
import os
import subprocess
import sys

import pytest

from runtime_lib import (AUTO, BACKEND_CODES, CAPABILITIES_SIZE, CUDA, DEVICE_NAME_OFFSET, HIP, METAL, OPENCL, VULKAN,
                         Capabilities, lib, opencl_ready, rt)  # noqa: F401 (fixtures)


def test_capability_record_layout_matches_the_interface():
    assert ctypes.sizeof(Capabilities) == CAPABILITIES_SIZE
    assert Capabilities.device_name.offset == DEVICE_NAME_OFFSET


def test_opencl_probe_fills_the_record(rt, opencl_ready):
    raw = (ctypes.c_uint8 * CAPABILITIES_SIZE)()
    assert rt.lib.vorentil_get_backend_capabilities(OPENCL, 0, ctypes.cast(raw, ctypes.POINTER(Capabilities))) == 0
    name = bytes(raw[DEVICE_NAME_OFFSET:]).split(b"\0", 1)[0]
    assert name and not name.startswith(b"simulated")
    record = Capabilities.from_buffer(raw)
    assert record.struct_size == CAPABILITIES_SIZE
    assert (record.backend, record.ordinal) == (OPENCL, 0)
    assert record.device_count >= 1 and record.compute_units >= 1
    assert record.global_memory_bytes >= record.max_allocation_bytes > 0
    assert record.max_work_group_size >= 1 and record.max_work_item_sizes[0] >= 1
    assert record.simulated == 0 and record.host_addressable == 0
    assert record.version.startswith(b"OpenCL")


def test_auto_probe_describes_the_current_backend(rt, opencl_ready):
    assert rt.lib.vorentil_get_current_backend() == OPENCL
    status, record = rt.capabilities(AUTO)
    assert status == 0 and record.backend == OPENCL
    assert record.device_name == rt.capabilities(OPENCL)[1].device_name


@pytest.mark.parametrize(
    "backend, ordinal, status",
    [
        (5, 0, 2),           # not a backend code
        (254, 0, 2),
        (2**32 - 1, 0, 2),
        (CUDA, 0, 5),        # not compiled in
        (HIP, 0, 5),
        (METAL, 0, 5),
        (VULKAN, 99, 11),
        (OPENCL, -1, 11),    # no such device
        (OPENCL, 2**31 - 1, 11),
        (AUTO, -5, 11),
    ],
)
def test_probe_context_and_memory_failures(rt, opencl_ready, backend, ordinal, status):
    record = Capabilities()
    record_status = rt.lib.vorentil_get_backend_capabilities(backend, ordinal, ctypes.byref(record))
    assert record_status == status
    assert rt.detail()  # every failure explains itself
    assert record.struct_size == 0  # nothing written on failure
    free, total, flag = ctypes.c_uint64(7), ctypes.c_uint64(7), ctypes.c_uint8(7)
    assert rt.lib.vorentil_get_backend_memory_info(backend, ordinal, ctypes.byref(free), ctypes.byref(total),
                                                   ctypes.byref(flag)) == status
    assert (free.value, total.value, flag.value) == (7, 7, 7)
    context = ctypes.c_void_p()
    assert rt.lib.vorentil_gpu_create_context(backend, ordinal, ctypes.byref(context)) == status
    assert context.value is None


def test_ordinal_past_the_last_device_is_not_found(rt, opencl_ready):
    count = rt.capabilities(OPENCL)[1].device_count
    assert rt.capabilities(OPENCL, count)[0] == 11
    assert rt.capabilities(OPENCL, count - 1)[0] == 0


def test_null_output_pointers_are_rejected(rt, opencl_ready):
    assert rt.lib.vorentil_get_backend_capabilities(OPENCL, 0, None) == 2
    total, flag = ctypes.c_uint64(), ctypes.c_uint8()
    assert rt.lib.vorentil_get_backend_memory_info(OPENCL, 0, None, ctypes.byref(total), ctypes.byref(flag)) == 2
    assert rt.lib.vorentil_gpu_create_context(OPENCL, 0, None) == 2


def test_memory_query_reports_total_and_free_where_known(rt, available_backend):
    code = BACKEND_CODES[available_backend]
    free, total, flag = ctypes.c_uint64(), ctypes.c_uint64(), ctypes.c_uint8(9)
    assert rt.lib.vorentil_get_backend_memory_info(code, 0, ctypes.byref(free), ctypes.byref(total),
                                                   ctypes.byref(flag)) == 0
    assert total.value == rt.capabilities(code)[1].global_memory_bytes > 0
    if flag.value == 0:  # a driver that cannot tell free memory (PoCL)
        assert free.value == 0
    else:
        assert 0 < free.value <= total.value


@pytest.mark.parametrize(
    "backend, compiled",
    [(CUDA, 0), (HIP, 0), (METAL, 0), (OPENCL, 1), (VULKAN, 1), (AUTO, 0), (17, 0)],
)
def test_compiled_backends(rt, backend, compiled):
    assert rt.lib.vorentil_is_backend_compiled(backend) == compiled


def test_opencl_is_initialized_after_a_probe(rt, opencl_ready):
    assert rt.lib.vorentil_is_backend_initialized(OPENCL) != 0
    assert rt.lib.vorentil_is_backend_initialized(METAL) == 0


def test_mode_and_release_version(rt):
    assert rt.lib.vorentil_get_runtime_mode() == b"native"
    version = rt.lib.vorentil_get_release_version().decode()
    assert version and version[0].isdigit() and "." in version


NO_DRIVER_SCRIPT = """
import ctypes, json, sys
sys.path.insert(0, sys.argv[1])
import runtime_lib
lib = runtime_lib.load()
rt = runtime_lib.Runtime(lib)
context = ctypes.c_void_p()
report = {
    "probe": rt.capabilities(runtime_lib.OPENCL)[0],
    "probe_detail": rt.detail(),
    "vulkan_probe": rt.capabilities(runtime_lib.VULKAN)[0],
    "vulkan_detail": rt.detail(),
    "current": lib.vorentil_get_current_backend(),
    "auto_context": lib.vorentil_gpu_create_context(runtime_lib.AUTO, 0, ctypes.byref(context)),
    "cuda": rt.capabilities(runtime_lib.CUDA)[0],
    "simulate": lib.vorentil_testing_simulate_backend(runtime_lib.CUDA, 1),
    "compiled": [lib.vorentil_is_backend_compiled(code) for code in (runtime_lib.OPENCL, runtime_lib.VULKAN)],
}
if context.value:
    lib.vorentil_gpu_destroy_context(context)
print(json.dumps(report))
"""


@pytest.mark.parametrize(
    "hide_vulkan, vulkan_probe, current, auto_context",
    [(True, 11, AUTO, 11), (False, 0, VULKAN, 0)],
    ids=["no driver at all", "vulkan only"],
)
def test_machine_without_opencl_platforms(driverless_env, hide_vulkan, vulkan_probe, current, auto_context):
    """With the OpenCL loader finding no driver, opencl is compiled but unavailable, and auto takes
    the next available backend in the fixed order, or finds nothing when Vulkan has no driver either."""
    env = dict(driverless_env)
    if not hide_vulkan:  # the Vulkan loader's own driver list again
        for name in ("VK_DRIVER_FILES", "VK_ICD_FILENAMES"):
            env.pop(name)
            if name in os.environ:
                env[name] = os.environ[name]
    completed = subprocess.run([sys.executable, "-c", NO_DRIVER_SCRIPT, os.path.dirname(__file__)], env=env,
                               capture_output=True, text=True, timeout=120, check=True)
    report = json.loads(completed.stdout)
    assert report["probe"] == 11 and "platform" in report["probe_detail"]
    assert report["vulkan_probe"] == vulkan_probe
    if hide_vulkan:
        assert report["vulkan_detail"].startswith("vkCreateInstance failed: ")
    assert report["current"] == current
    assert report["auto_context"] == auto_context
    assert report["cuda"] == 5
    assert report["simulate"] == 11  # nothing to simulate on: simulations run on OpenCL only
    assert report["compiled"] == [1, 1]
