"""Contexts, queues, events and buffers: sharing, bookkeeping, copies and failures."""

import ctypes
import threading

import pytest

from runtime_lib import (AUTO, BACKEND_CODES, LIVE_BUFFERS, LIVE_CONTEXTS, LIVE_EVENTS, LIVE_KINDS, LIVE_PROGRAMS, LIVE_QUEUES,
                         OPENCL, lib, needs_programs, opencl_ready, rt)  # noqa: F401 (fixtures)

pytestmark = pytest.mark.usefixtures("opencl_ready")


def test_contexts_on_one_device_interoperate(rt):
    lib = rt.lib
    first, second, third = rt.context(), rt.context(AUTO, 0), rt.context()
    assert len({first, second, third}) == 3
    for context in (first, second, third):
        assert lib.vorentil_gpu_context_get_backend(context) == OPENCL
        assert lib.vorentil_gpu_context_get_device_id(context) == 0
    buffer = rt.buffer(first, 16)
    queue = rt.queue(second)
    event = rt.event(third)
    rt.write(buffer, [1, 2, 3, 4], queue)
    assert lib.vorentil_gpu_event_record(event, queue) == 0
    assert lib.vorentil_gpu_event_wait(queue, event) == 0
    assert lib.vorentil_gpu_event_synchronize(event) == 0
    # The context a handle was made in may go first: handles hold the device, not the context.
    for context in (first, second, third):
        assert lib.vorentil_gpu_destroy_context(context) == 0
    assert rt.read(buffer, 4, queue) == [1, 2, 3, 4]
    for destroy, handle in (("queue", queue), ("event", event), ("buffer", buffer)):
        assert getattr(lib, f"vorentil_gpu_destroy_{destroy}")(handle) == 0


def test_live_objects_count_handles_until_destroyed(rt, available_backend):
    lib = rt.lib
    before = rt.live()
    context = rt.context(BACKEND_CODES[available_backend])
    queue, event, buffer, empty = rt.queue(context), rt.event(context), rt.buffer(context, 64), rt.buffer(context, 0)
    after = rt.live()
    assert after[LIVE_CONTEXTS] == before[LIVE_CONTEXTS] + 1
    assert after[LIVE_QUEUES] == before[LIVE_QUEUES] + 1
    assert after[LIVE_EVENTS] == before[LIVE_EVENTS] + 1
    assert after[LIVE_BUFFERS] == before[LIVE_BUFFERS] + 2
    assert lib.vorentil_gpu_event_record(event, queue) == 0
    for function, handle in (("queue", queue), ("event", event), ("buffer", buffer), ("buffer", empty),
                             ("context", context)):
        assert getattr(lib, f"vorentil_gpu_destroy_{function}")(handle) == 0
    assert rt.live() == before
    assert lib.vorentil_testing_live_objects(99) == 0


def test_live_programs_are_counted(rt, needs_programs):
    context = rt.context()
    before = rt.lib.vorentil_testing_live_objects(LIVE_PROGRAMS)
    program = rt.program(context, "__kernel void noop(__global int* x) { }", "noop")
    assert rt.lib.vorentil_testing_live_objects(LIVE_PROGRAMS) == before + 1
    assert rt.lib.vorentil_gpu_destroy_program(program) == 0
    assert rt.lib.vorentil_testing_live_objects(LIVE_PROGRAMS) == before
    rt.lib.vorentil_gpu_destroy_context(context)


@pytest.mark.parametrize("priority", [-1, -100, 0, 1, 2, 2**31 - 1])
def test_queues_accept_any_priority(rt, priority, available_backend):
    context = rt.context(BACKEND_CODES[available_backend])
    queue = rt.queue(context, priority)
    buffer = rt.buffer(context, 4)
    rt.write(buffer, [priority & 0x7FFFFFFF], queue)
    assert rt.read(buffer, 1, queue) == [priority & 0x7FFFFFFF]
    for function, handle in (("buffer", buffer), ("queue", queue), ("context", context)):
        assert getattr(rt.lib, f"vorentil_gpu_destroy_{function}")(handle) == 0


def test_native_handle_is_absent_unless_overridden(rt):
    lib = rt.lib
    context = rt.context()
    queue = rt.queue(context)
    handle, flag = ctypes.c_uint64(5), ctypes.c_uint8(5)
    assert lib.vorentil_gpu_queue_native_handle(queue, ctypes.byref(handle), ctypes.byref(flag)) == 0
    assert (handle.value, flag.value) == (0, 0)
    assert lib.vorentil_testing_set_native_stream(0xABCDEF, 1) == 0
    assert lib.vorentil_gpu_queue_native_handle(queue, ctypes.byref(handle), ctypes.byref(flag)) == 0
    assert (handle.value, flag.value) == (0xABCDEF, 1)
    lib.vorentil_testing_reset()
    assert lib.vorentil_gpu_queue_native_handle(queue, ctypes.byref(handle), ctypes.byref(flag)) == 0
    assert (handle.value, flag.value) == (0, 0)
    assert lib.vorentil_gpu_queue_native_handle(queue, None, ctypes.byref(flag)) == 2
    assert lib.vorentil_gpu_queue_native_handle(None, ctypes.byref(handle), ctypes.byref(flag)) == 1
    lib.vorentil_gpu_destroy_queue(queue)
    lib.vorentil_gpu_destroy_context(context)


@pytest.fixture
def device_objects(rt, available_backend):
    context = rt.context(BACKEND_CODES[available_backend])
    queue = rt.queue(context)
    buffer = rt.buffer(context, 16)
    empty = rt.buffer(context, 0)
    yield context, queue, buffer, empty
    for function, handle in (("buffer", buffer), ("buffer", empty), ("queue", queue), ("context", context)):
        getattr(rt.lib, f"vorentil_gpu_destroy_{function}")(handle)


def test_zero_byte_buffer_is_a_valid_handle(rt, device_objects):
    _, queue, _, empty = device_objects
    assert empty
    assert rt.lib.vorentil_gpu_buffer_ptr(empty) is None
    for q in (queue, None):
        assert rt.lib.vorentil_gpu_copy_h2d(empty, None, 0, q) == 0
        assert rt.lib.vorentil_gpu_copy_d2h(empty, None, 0, q) == 0
        assert rt.lib.vorentil_gpu_copy_h2d(empty, (ctypes.c_uint8 * 1)(), 1, q) == 2


@pytest.mark.parametrize("queued", [True, False])
@pytest.mark.parametrize(
    "nbytes, host, status",
    [
        (16, "array", 0),
        (8, "array", 0),       # a prefix of the buffer
        (0, "null", 0),
        (17, "array", 2),      # more than the buffer holds
        (2**64 - 1, "array", 2),
        (4, "null", 2),        # no host memory
    ],
)
def test_copy_bounds(rt, device_objects, queued, nbytes, host, status):
    _, queue, buffer, _ = device_objects
    q = queue if queued else None
    rt.write(buffer, [7, 7, 7, 7], q)
    source = (ctypes.c_int32 * 8)(1, 2, 3, 4) if host == "array" else None
    assert rt.lib.vorentil_gpu_copy_h2d(buffer, source, nbytes, q) == status
    expected = [1, 2, 3, 4][: nbytes // 4] + [7, 7, 7, 7][nbytes // 4:] if status == 0 and source else [7] * 4
    target = (ctypes.c_int32 * 8)(*([-1] * 8)) if host == "array" else None
    assert rt.lib.vorentil_gpu_copy_d2h(buffer, target, nbytes, q) == status
    if status != 0:
        assert rt.detail()
        if target is not None:
            assert list(target) == [-1] * 8  # nothing written on failure
    assert rt.read(buffer, 4, q) == expected


def test_null_handles_are_invalid_handles(rt, device_objects):
    lib = rt.lib
    context, queue, buffer, _ = device_objects
    out = ctypes.c_void_p()
    calls = [
        lambda: lib.vorentil_gpu_create_queue(None, 0, ctypes.byref(out)),
        lambda: lib.vorentil_gpu_create_event(None, ctypes.byref(out)),
        lambda: lib.vorentil_gpu_create_buffer(None, 4, ctypes.byref(out)),
        lambda: lib.vorentil_gpu_destroy_context(None),
        lambda: lib.vorentil_gpu_destroy_queue(None),
        lambda: lib.vorentil_gpu_destroy_event(None),
        lambda: lib.vorentil_gpu_destroy_buffer(None),
        lambda: lib.vorentil_gpu_queue_sync(None),
        lambda: lib.vorentil_gpu_event_record(None, queue),
        lambda: lib.vorentil_gpu_event_wait(queue, None),
        lambda: lib.vorentil_gpu_event_synchronize(None),
        lambda: lib.vorentil_gpu_copy_h2d(None, (ctypes.c_int32 * 1)(), 4, queue),
        lambda: lib.vorentil_gpu_copy_d2h(None, (ctypes.c_int32 * 1)(), 4, None),
    ]
    for call in calls:
        assert call() == 1
        assert "null" in rt.detail()
    assert lib.vorentil_gpu_context_get_backend(None) == AUTO
    assert lib.vorentil_gpu_context_get_device_id(None) == -1
    assert lib.vorentil_gpu_event_is_complete(None) == 0
    assert lib.vorentil_gpu_buffer_ptr(None) is None
    assert lib.vorentil_gpu_create_queue(context, 0, None) == 2
    assert lib.vorentil_gpu_create_buffer(context, 4, None) == 2


def test_real_buffers_have_no_host_address_and_cannot_wrap(rt, device_objects):
    context, _, buffer, _ = device_objects
    assert rt.lib.vorentil_gpu_buffer_ptr(buffer) is None
    host = (ctypes.c_uint8 * 16)()
    out = ctypes.c_void_p()
    assert rt.lib.vorentil_gpu_wrap_device_ptr(context, host, 16, ctypes.byref(out)) == 5
    assert out.value is None


def test_allocation_beyond_the_device_limit_is_out_of_memory(rt, device_objects):
    context = device_objects[0]
    out = ctypes.c_void_p()
    before = rt.live()
    assert rt.lib.vorentil_gpu_create_buffer(context, 2**62, ctypes.byref(out)) == 4
    assert "bytes" in rt.detail()
    assert out.value is None and rt.live() == before


def test_error_detail_is_per_thread_and_cleared_by_success(rt):
    lib = rt.lib
    out = ctypes.c_void_p()
    assert lib.vorentil_gpu_create_context(OPENCL, 12345, ctypes.byref(out)) == 11
    assert "12345" in rt.detail()
    seen = []
    worker = threading.Thread(target=lambda: seen.append(lib.vorentil_gpu_last_error_detail()))
    worker.start()
    worker.join()
    assert seen == [b""]
    assert "12345" in rt.detail()  # reading the detail does not clear it
    context = rt.context()
    assert rt.detail() == ""
    lib.vorentil_gpu_destroy_context(context)


class TestInjection:
    RUNTIME_FUNCTIONS = [
        "vorentil_get_backend_capabilities", "vorentil_get_backend_memory_info", "vorentil_get_current_backend",
        "vorentil_is_backend_compiled", "vorentil_is_backend_initialized", "vorentil_get_runtime_mode",
        "vorentil_get_release_version", "vorentil_gpu_create_context", "vorentil_gpu_destroy_context",
        "vorentil_gpu_context_get_backend", "vorentil_gpu_context_get_device_id", "vorentil_gpu_create_queue",
        "vorentil_gpu_destroy_queue", "vorentil_gpu_queue_sync", "vorentil_gpu_queue_native_handle",
        "vorentil_gpu_create_event", "vorentil_gpu_destroy_event", "vorentil_gpu_event_record",
        "vorentil_gpu_event_wait", "vorentil_gpu_event_synchronize", "vorentil_gpu_event_is_complete",
        "vorentil_gpu_create_buffer", "vorentil_gpu_destroy_buffer", "vorentil_gpu_buffer_ptr",
        "vorentil_gpu_wrap_device_ptr", "vorentil_gpu_copy_h2d", "vorentil_gpu_copy_d2h",
        "vorentil_gpu_create_program", "vorentil_gpu_destroy_program", "vorentil_gpu_launch_program",
        "vorentil_gpu_axpy_f32", "vorentil_gpu_gemm_f32", "vorentil_gpu_nrm2_f32",
        "vorentil_gpu_dataframe_reduce_sum_f32", "vorentil_gpu_dataframe_reduce_sum_i32_to_i64",
        "vorentil_gpu_dataframe_reduce_min_i32", "vorentil_gpu_dataframe_reduce_max_i32",
        "vorentil_gpu_dataframe_fill_null_f32", "vorentil_gpu_dataframe_fill_null_i32",
        "vorentil_gpu_dataframe_fill_constant_f32", "vorentil_gpu_dataframe_fill_constant_i32",
        "vorentil_gpu_dataframe_fill_range_i32", "vorentil_gpu_dataframe_fill_validity_all_valid_u32",
        "vorentil_gpu_dataframe_fill_validity_all_null_u32", "vorentil_gpu_dataframe_count_valid_u32",
        "vorentil_gpu_dataframe_is_valid_u8", "vorentil_gpu_dataframe_is_null_u8",
        "vorentil_gpu_dataframe_gather_f32", "vorentil_gpu_dataframe_gather_i32",
        "vorentil_gpu_dataframe_scatter_f32", "vorentil_gpu_dataframe_scatter_i32",
        "vorentil_gpu_dataframe_compact_by_mask_f32", "vorentil_gpu_dataframe_compact_by_mask_i32",
        "vorentil_gpu_dataframe_coalesce_f32", "vorentil_gpu_dataframe_copy_if_valid_f32",
        "vorentil_gpu_dataframe_inclusive_scan_sum_f32",
        "vorentil_gpu_dataframe_inclusive_scan_sum_i32_to_i64_skip_nulls", "vorentil_gpu_ml_mse_f32",
        "vorentil_gpu_ml_rmse_f32", "vorentil_gpu_ml_mae_f32", "vorentil_gpu_ml_mape_f32",
        "vorentil_gpu_ml_r2_score_f32", "vorentil_gpu_ml_explained_variance_score_f32", "vorentil_gpu_csr_spmv_f32",
        "vorentil_gpu_graph_out_degree_u32", "vorentil_gpu_graph_in_degree_u32",
    ]

    def test_every_runtime_function_can_be_injected(self, rt):
        assert len(set(self.RUNTIME_FUNCTIONS)) == 66
        for name in self.RUNTIME_FUNCTIONS:
            assert rt.lib.vorentil_testing_inject_status(name.encode(), 3, 1) == 0, name

    @pytest.mark.parametrize("name", [b"", b"vorentil_gpu_create", b"VORENTIL_GPU_CREATE_CONTEXT",
                                      b"vorentil_testing_reset", b"vorentil_gpu_last_error_detail", None])
    def test_unknown_names_are_rejected(self, rt, name):
        assert rt.lib.vorentil_testing_inject_status(name, 3, 1) == 2

    def test_success_cannot_be_injected(self, rt):
        # An injected call does nothing: reporting success would leave its out-parameter unwritten.
        assert rt.lib.vorentil_testing_inject_status(b"vorentil_gpu_create_context", 0, 1) == 2
        context = rt.context()
        assert context
        rt.lib.vorentil_gpu_destroy_context(context)

    def test_injected_failures_are_consumed_in_order(self, rt):
        lib = rt.lib
        assert lib.vorentil_testing_inject_status(b"vorentil_gpu_create_context", 4, 2) == 0
        out = ctypes.c_void_p()
        before = rt.live()
        for _ in range(2):
            assert lib.vorentil_gpu_create_context(OPENCL, 0, ctypes.byref(out)) == 4
            assert out.value is None  # does nothing else
            assert "injected" in rt.detail() and "vorentil_gpu_create_context" in rt.detail()
        assert rt.live() == before
        context = rt.context()
        lib.vorentil_gpu_destroy_context(context)

    def test_injection_only_affects_the_named_function(self, rt):
        lib = rt.lib
        context = rt.context()
        buffer = rt.buffer(context, 8)
        rt.write(buffer, [5, 6])
        assert lib.vorentil_testing_inject_status(b"vorentil_gpu_copy_h2d", 13, 1) == 0
        assert rt.read(buffer, 2) == [5, 6]
        assert lib.vorentil_gpu_copy_h2d(buffer, (ctypes.c_int32 * 2)(1, 1), 8, None) == 13
        assert rt.read(buffer, 2) == [5, 6]  # the failed copy wrote nothing
        rt.write(buffer, [1, 1])
        assert rt.read(buffer, 2) == [1, 1]
        lib.vorentil_gpu_destroy_buffer(buffer)
        lib.vorentil_gpu_destroy_context(context)

    def test_plain_value_functions_report_their_failure_value(self, rt):
        lib = rt.lib
        context = rt.context()
        buffer = rt.buffer(context, 8)
        event = rt.event(context)
        cases = [
            ("vorentil_get_current_backend", lambda: lib.vorentil_get_current_backend(), AUTO, OPENCL),
            ("vorentil_is_backend_compiled", lambda: lib.vorentil_is_backend_compiled(OPENCL), 0, 1),
            ("vorentil_get_runtime_mode", lambda: lib.vorentil_get_runtime_mode(), None, b"native"),
            ("vorentil_gpu_context_get_device_id", lambda: lib.vorentil_gpu_context_get_device_id(context), -1, 0),
            ("vorentil_gpu_event_is_complete", lambda: lib.vorentil_gpu_event_is_complete(event), 0, 1),
        ]
        for name, call, failed, normal in cases:
            assert lib.vorentil_testing_inject_status(name.encode(), 3, 1) == 0
            assert call() == failed, name
            assert call() == normal, name
        for function, handle in (("event", event), ("buffer", buffer), ("context", context)):
            getattr(lib, f"vorentil_gpu_destroy_{function}")(handle)

    def test_reset_and_zero_times_disarm(self, rt):
        lib = rt.lib
        out = ctypes.c_void_p()
        assert lib.vorentil_testing_inject_status(b"vorentil_gpu_create_context", 3, 5) == 0
        lib.vorentil_testing_reset()
        assert lib.vorentil_gpu_create_context(OPENCL, 0, ctypes.byref(out)) == 0
        lib.vorentil_gpu_destroy_context(out)
        assert lib.vorentil_testing_inject_status(b"vorentil_gpu_create_context", 3, 5) == 0
        assert lib.vorentil_testing_inject_status(b"vorentil_gpu_create_context", 3, 0) == 0
        assert lib.vorentil_gpu_create_context(OPENCL, 0, ctypes.byref(out)) == 0
        lib.vorentil_gpu_destroy_context(out)
