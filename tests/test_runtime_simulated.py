"""Simulated cuda and hip backends: host-addressable memory on the host OpenCL device."""

import ctypes

import pytest

from runtime_lib import (AUTO, CUDA, HIP, OPENCL, Capabilities, lib, needs_programs, opencl_ready,  # noqa: F401
                         rt)

pytestmark = pytest.mark.usefixtures("opencl_ready")


@pytest.fixture(params=[CUDA, HIP], ids=["cuda", "hip"])
def backend(request, rt):
    assert rt.lib.vorentil_testing_simulate_backend(request.param, 1) == 0, rt.detail()
    return request.param


@pytest.fixture
def context(rt, backend):
    context = rt.context(backend)
    yield context
    rt.lib.vorentil_gpu_destroy_context(context)


def test_simulated_backend_is_reported(rt, backend):
    lib = rt.lib
    status, record = rt.capabilities(backend)
    assert status == 0
    assert record.device_name.startswith(b"simulated ")
    assert (record.backend, record.simulated, record.host_addressable, record.device_count) == (backend, 1, 1, 1)
    assert lib.vorentil_is_backend_compiled(backend) == 1
    assert lib.vorentil_is_backend_initialized(backend) != 0
    assert lib.vorentil_get_runtime_mode() == b"simulated"
    assert lib.vorentil_get_current_backend() == OPENCL  # auto never picks a simulated backend
    free, total, flag = ctypes.c_uint64(), ctypes.c_uint64(), ctypes.c_uint8()
    assert lib.vorentil_get_backend_memory_info(backend, 0, ctypes.byref(free), ctypes.byref(total),
                                                ctypes.byref(flag)) == 0
    assert total.value > 0
    assert rt.capabilities(backend, 1)[0] == 11
    auto = rt.context(AUTO)
    assert lib.vorentil_gpu_context_get_backend(auto) == OPENCL
    lib.vorentil_gpu_destroy_context(auto)


def test_only_cuda_and_hip_can_be_simulated(rt):
    for code in (2, 3, 4, 255):
        assert rt.lib.vorentil_testing_simulate_backend(code, 1) == 2
    assert rt.lib.vorentil_get_runtime_mode() == b"native"


def test_buffers_are_host_addressable_both_ways(rt, context):
    lib = rt.lib
    queue = rt.queue(context)
    buffer = rt.buffer(context, 16)
    address = lib.vorentil_gpu_buffer_ptr(buffer)
    assert address and address % 4 == 0
    ctypes.memmove(address, (ctypes.c_int32 * 4)(1, 2, 3, 4), 16)  # host writes through the address
    assert rt.read(buffer, 4, queue) == [1, 2, 3, 4]
    rt.write(buffer, [9, 8, 7, 6], queue)
    assert lib.vorentil_gpu_queue_sync(queue) == 0
    assert list((ctypes.c_int32 * 4).from_address(address)) == [9, 8, 7, 6]
    empty = rt.buffer(context, 0)
    assert lib.vorentil_gpu_buffer_ptr(empty) is None
    for function, handle in (("buffer", empty), ("buffer", buffer), ("queue", queue)):
        getattr(lib, f"vorentil_gpu_destroy_{function}")(handle)


def test_wrapped_host_memory_is_shared_without_copy(rt, context, needs_programs):
    lib = rt.lib
    host = (ctypes.c_int32 * 8)(*range(8))
    wrapped = ctypes.c_void_p()
    # A wrap may start at any 4-byte offset of foreign memory.
    assert lib.vorentil_gpu_wrap_device_ptr(context, ctypes.addressof(host) + 4, 16, ctypes.byref(wrapped)) == 0
    assert lib.vorentil_gpu_buffer_ptr(wrapped) == ctypes.addressof(host) + 4
    queue = rt.queue(context)
    program = rt.program(context, "__kernel void twice(__global int* v) { v[get_global_id(0)] *= 2; }", "twice")
    rt.launch(queue, program, [wrapped.value], grid=(4, 1, 1))
    assert lib.vorentil_gpu_queue_sync(queue) == 0
    assert list(host) == [0, 2, 4, 6, 8, 5, 6, 7]  # the kernel worked on the host memory itself
    host[1] = 100
    assert rt.read(wrapped.value, 1, queue) == [100]
    for function, handle in (("buffer", wrapped.value), ("program", program), ("queue", queue)):
        getattr(lib, f"vorentil_gpu_destroy_{function}")(handle)
    assert list(host)[:2] == [0, 100]  # destroying the wrapper leaves the memory to its owner


@pytest.mark.parametrize("pointer, nbytes, status", [(None, 4, 2), (None, 0, 0), ("host", 0, 0)])
def test_wrap_edge_cases(rt, context, pointer, nbytes, status):
    host = (ctypes.c_int32 * 1)()
    out = ctypes.c_void_p()
    address = ctypes.addressof(host) if pointer == "host" else None
    assert rt.lib.vorentil_gpu_wrap_device_ptr(context, address, nbytes, ctypes.byref(out)) == status
    if status == 0:
        assert rt.lib.vorentil_gpu_buffer_ptr(out) is None
        assert rt.lib.vorentil_gpu_destroy_buffer(out) == 0


def test_handles_of_different_devices_are_rejected(rt, context):
    lib = rt.lib
    native = rt.context(OPENCL)
    native_queue, simulated_queue = rt.queue(native), rt.queue(context)
    simulated_buffer, simulated_event = rt.buffer(context, 4), rt.event(context)
    data = (ctypes.c_int32 * 1)()
    assert lib.vorentil_gpu_copy_h2d(simulated_buffer, data, 4, native_queue) == 2
    assert "different devices" in rt.detail()
    assert lib.vorentil_gpu_copy_d2h(simulated_buffer, data, 4, native_queue) == 2
    assert lib.vorentil_gpu_event_record(simulated_event, native_queue) == 2
    assert lib.vorentil_gpu_event_wait(native_queue, simulated_event) == 2
    assert lib.vorentil_gpu_copy_h2d(simulated_buffer, data, 4, simulated_queue) == 0
    for function, handle in (("buffer", simulated_buffer), ("event", simulated_event), ("queue", native_queue),
                             ("queue", simulated_queue), ("context", native)):
        getattr(lib, f"vorentil_gpu_destroy_{function}")(handle)


def test_disabling_keeps_existing_handles_working(rt, backend):
    lib = rt.lib
    context = rt.context(backend)
    buffer = rt.buffer(context, 8)
    assert lib.vorentil_testing_simulate_backend(backend, 0) == 0
    out = ctypes.c_void_p()
    assert lib.vorentil_gpu_create_context(backend, 0, ctypes.byref(out)) == 5
    assert rt.capabilities(backend)[0] == 5
    assert lib.vorentil_is_backend_compiled(backend) == 0
    assert lib.vorentil_get_runtime_mode() == b"native"
    rt.write(buffer, [3, 4])  # made before the backend went away
    assert rt.read(buffer, 2) == [3, 4]
    assert lib.vorentil_gpu_buffer_ptr(buffer)
    queue = rt.queue(context)
    assert lib.vorentil_gpu_destroy_queue(queue) == 0
    assert lib.vorentil_gpu_destroy_buffer(buffer) == 0
    assert lib.vorentil_gpu_destroy_context(context) == 0


def test_reset_turns_simulation_off(rt, backend):
    rt.lib.vorentil_testing_reset()
    assert rt.capabilities(backend)[0] == 5
    assert rt.lib.vorentil_get_runtime_mode() == b"native"
    # Turning it on again serves the same device state.
    assert rt.lib.vorentil_testing_simulate_backend(backend, 1) == 0
    assert rt.capabilities(backend)[0] == 0
