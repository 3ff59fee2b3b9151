"""The vulkan backend where it differs from OpenCL: its capability record, the staging copies of
buffers the host cannot map, events across queues, the release of buffers that pending work still
uses, queues released right after their work, and folded grids (its user programs are tested with
the other backends' in test_runtime_programs.py)."""

import ctypes
import threading

import numpy as np
import pytest

import operations_lib

from runtime_lib import (CAPABILITIES_SIZE, DEVICE_NAME_OFFSET, OPENCL, VULKAN, Capabilities,
                         lib, rt)  # noqa: F401 (fixtures)


@pytest.fixture
def vulkan(rt):
    """A context, a queue and a 16-byte buffer on Vulkan device 0, destroyed after the test."""
    status, _ = rt.capabilities(VULKAN)
    if status != 0:
        pytest.skip(f"no Vulkan device: {rt.detail()}")
    context = rt.context(VULKAN)
    queue = rt.queue(context)
    buffer = rt.buffer(context, 16)
    yield context, queue, buffer
    for function, handle in (("buffer", buffer), ("queue", queue), ("context", context)):
        assert getattr(rt.lib, f"vorentil_gpu_destroy_{function}")(handle) == 0


def test_probe_fills_the_record(rt, vulkan):
    raw = (ctypes.c_uint8 * CAPABILITIES_SIZE)()
    assert rt.lib.vorentil_get_backend_capabilities(VULKAN, 0, ctypes.cast(raw, ctypes.POINTER(Capabilities))) == 0
    name = bytes(raw[DEVICE_NAME_OFFSET:]).split(b"\0", 1)[0]
    record = Capabilities.from_buffer(raw)
    assert name and record.device_name == name
    assert (record.struct_size, record.backend, record.ordinal) == (CAPABILITIES_SIZE, VULKAN, 0)
    assert record.device_count >= 1
    assert record.global_memory_bytes >= record.max_allocation_bytes > 0
    assert record.max_work_group_size >= 128 and min(record.max_work_item_sizes) >= 64
    assert record.local_memory_bytes >= 16384
    assert (record.simulated, record.host_addressable, record.supports_il, record.address_bits) == (0, 0, 1, 64)
    assert record.version.startswith(b"Vulkan 1.")
    # Auto keeps the fixed order: OpenCL first wherever it is available.
    assert rt.lib.vorentil_get_current_backend() == OPENCL


# With the GPU code paths forced, new buffers are not mapped and every host copy goes through a
# staging buffer and the device's copy commands, as on a discrete GPU.
@pytest.mark.parametrize("staged", [False, True], ids=["mapped", "staged"])
def test_copies_with_and_without_queues(rt, vulkan, staged):
    context, queue, _ = vulkan
    rt.lib.vorentil_testing_force_gpu_paths(1 if staged else 0)
    buffer = rt.buffer(context, 4096)
    values = list(range(-512, 512))
    rt.write(buffer, values, queue)
    assert rt.read(buffer, 1024, None) == values
    rt.write(buffer, [7, 8, 9], None)  # a prefix, without a queue
    assert rt.read(buffer, 1024, queue) == [7, 8, 9] + values[3:]
    assert rt.lib.vorentil_gpu_queue_sync(queue) == 0
    assert rt.lib.vorentil_gpu_destroy_buffer(buffer) == 0


def test_events_order_queues_and_outlive_them(rt, vulkan):
    context, first, buffer = vulkan
    lib = rt.lib
    recorded, waiting = rt.queue(context), rt.queue(context)
    event = rt.event(context)
    assert lib.vorentil_gpu_event_is_complete(event) == 1  # never recorded
    assert lib.vorentil_gpu_event_wait(waiting, event) == 0  # waits for nothing
    rt.write(buffer, [1, 2, 3, 4], recorded)
    assert lib.vorentil_gpu_event_record(event, recorded) == 0
    assert lib.vorentil_gpu_event_wait(recorded, event) == 0  # its own queue: already in order
    # The event keeps what it stands for after its queue is gone.
    assert lib.vorentil_gpu_destroy_queue(recorded) == 0
    assert lib.vorentil_gpu_event_wait(waiting, event) == 0
    assert lib.vorentil_gpu_event_wait(first, event) == 0
    assert lib.vorentil_gpu_event_synchronize(event) == 0
    assert lib.vorentil_gpu_event_is_complete(event) == 1
    assert rt.read(buffer, 4, waiting) == [1, 2, 3, 4]
    assert lib.vorentil_gpu_queue_sync(waiting) == 0
    for destroy, handle in (("queue", waiting), ("event", event)):
        assert getattr(lib, f"vorentil_gpu_destroy_{destroy}")(handle) == 0


# Buffers and queues released while operations using them are still pending: the memory goes only
# after the work (the validation layer reports objects destroyed under pending work).
@pytest.mark.parametrize("staged", [False, True], ids=["mapped", "staged"])
def test_release_while_work_is_pending(rt, vulkan, staged):
    context, _, _ = vulkan
    lib = operations_lib.declare(rt.lib)
    rt.lib.vorentil_testing_force_gpu_paths(1 if staged else 0)
    count, repeats = 1 << 20, 8
    queue = rt.queue(context)
    x, y, other = (rt.buffer(context, 4 * count) for _ in range(3))
    norm = rt.buffer(context, 4)
    ones = np.ones(count, np.float32)
    for buffer in (x, y, other):
        assert lib.vorentil_gpu_copy_h2d(buffer, ones.ctypes.data, ones.nbytes, queue) == 0
    for _ in range(repeats):
        assert lib.vorentil_gpu_axpy_f32(x, y, count, 1.0, queue) == 0
        assert lib.vorentil_gpu_axpy_f32(x, other, count, 1.0, queue) == 0
    # Two passes over scratch memory of the call's own.
    assert lib.vorentil_gpu_nrm2_f32(other, norm, count, queue) == 0
    assert lib.vorentil_gpu_destroy_buffer(x) == 0
    assert lib.vorentil_gpu_destroy_buffer(other) == 0
    result = np.zeros(count, np.float32)
    assert lib.vorentil_gpu_copy_d2h(y, result.ctypes.data, result.nbytes, queue) == 0
    np.testing.assert_array_equal(result, np.full(count, 1 + repeats, np.float32))
    assert rt.read(norm, 1, queue, ctypes.c_float)[0] == pytest.approx((1 + repeats) * 2**10, rel=1e-6)
    assert lib.vorentil_gpu_destroy_buffer(norm) == 0
    assert lib.vorentil_gpu_axpy_f32(y, y, count, 1.0, queue) == 0
    assert lib.vorentil_gpu_destroy_queue(queue) == 0  # waits for the work
    assert lib.vorentil_gpu_copy_d2h(y, result.ctypes.data, result.nbytes, None) == 0
    np.testing.assert_array_equal(result, np.full(count, 2 * (1 + repeats), np.float32))
    assert lib.vorentil_gpu_destroy_buffer(y) == 0


# Queues released the moment their work is seen complete, one waiting for the other's event, from
# several threads at once: their semaphores outlive the driver's use of them (destroying them at
# once corrupted lavapipe's memory: crashes and hangs after a few thousand releases under load).
def test_queues_released_right_after_their_work(rt, vulkan):
    context, _, _ = vulkan
    lib = operations_lib.declare(rt.lib)
    count, rounds, threads = 1024, 2000, 3
    failures = []

    def release_queues(value):
        buffer = rt.buffer(context, 4 * count)
        result = np.zeros(count, np.float32)
        for _ in range(rounds):
            writer, reader, event = rt.queue(context), rt.queue(context), rt.event(context)
            statuses = [lib.vorentil_gpu_dataframe_fill_constant_f32(buffer, count, value, writer),
                        lib.vorentil_gpu_event_record(event, writer),
                        lib.vorentil_gpu_event_wait(reader, event),
                        lib.vorentil_gpu_copy_d2h(buffer, result.ctypes.data, result.nbytes, reader),
                        lib.vorentil_gpu_destroy_event(event),
                        lib.vorentil_gpu_destroy_queue(writer),
                        lib.vorentil_gpu_destroy_queue(reader)]
            if any(statuses) or not (result == value).all():
                failures.append((value, statuses))
        assert lib.vorentil_gpu_destroy_buffer(buffer) == 0

    workers = [threading.Thread(target=release_queues, args=(float(value),)) for value in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert failures == []


# More work-groups than one grid dimension holds (65535 on lavapipe): the grid is folded into y and
# every element is still computed once.
def test_wide_grids_are_folded(rt, vulkan):
    context, queue, _ = vulkan
    lib = operations_lib.declare(rt.lib)
    count = 65535 * 256 + 300
    x = np.arange(count, dtype=np.float32)
    y = np.ones(count, np.float32)
    buffers = [rt.buffer(context, array.nbytes) for array in (x, y)]
    for buffer, array in zip(buffers, (x, y)):
        assert lib.vorentil_gpu_copy_h2d(buffer, array.ctypes.data, array.nbytes, queue) == 0
    assert lib.vorentil_gpu_axpy_f32(*buffers, count, 2.0, queue) == 0
    assert lib.vorentil_gpu_copy_d2h(buffers[1], y.ctypes.data, y.nbytes, queue) == 0
    np.testing.assert_array_equal(y, 2 * x + 1)
    for buffer in buffers:
        assert lib.vorentil_gpu_destroy_buffer(buffer) == 0


# A folded grid of one work-item per element (axpy's work-items take 64 elements each, so its grid
# above fits in x): 65537 groups fold into 2 rows of 32769, the last group past the end, which must
# write nothing.
def test_wide_grids_are_folded_one_item_per_element(rt, vulkan):
    context, queue, _ = vulkan
    lib = operations_lib.declare(rt.lib)
    vertices = 65535 * 256 + 300
    offsets = (np.arange(vertices + 1, dtype=np.uint64) * 3 % (1 << 32)).astype(np.uint32)
    degrees = np.zeros(vertices + 64, np.uint32)  # room past the end, to see a stray write
    buffers = [rt.buffer(context, array.nbytes) for array in (offsets, degrees)]
    for buffer, array in zip(buffers, (offsets, degrees)):
        assert lib.vorentil_gpu_copy_h2d(buffer, array.ctypes.data, array.nbytes, queue) == 0
    assert lib.vorentil_gpu_graph_out_degree_u32(*buffers, vertices, queue) == 0
    assert lib.vorentil_gpu_copy_d2h(buffers[1], degrees.ctypes.data, degrees.nbytes, queue) == 0
    np.testing.assert_array_equal(degrees[:vertices], np.diff(offsets.astype(np.int64)).astype(np.uint32))
    np.testing.assert_array_equal(degrees[vertices:], 0)
    for buffer in buffers:
        assert lib.vorentil_gpu_destroy_buffer(buffer) == 0


def test_buffers_have_no_host_address_and_cannot_wrap(rt, vulkan):
    context, _, buffer = vulkan
    assert rt.lib.vorentil_gpu_buffer_ptr(buffer) is None
    out = ctypes.c_void_p()
    assert rt.lib.vorentil_gpu_wrap_device_ptr(context, (ctypes.c_uint8 * 16)(), 16, ctypes.byref(out)) == 5
    assert rt.detail() == "Vulkan buffers cannot adopt device addresses; copy host data with vorentil_gpu_copy_h2d"
    assert out.value is None


# Metric sums whose float total overflows while the mean is finite: on the float path (forced GPU
# paths take it on any device) every partial sum is scaled by a power of two, so the result is the
# float of the exact one, as it is where sums are kept in double. Counts above 65,536 rows take the
# partial and finishing passes, smaller ones one work-group; 5 rows leave one past the last run of 4.
@pytest.mark.parametrize("float_path", [False, True], ids=["device-paths", "float-path"])
@pytest.mark.parametrize("count, magnitude", [(70_000, 1.5e17), (1000, 1e19), (5, 1.7e19)])
@pytest.mark.parametrize("metric", ["mse", "rmse", "mae", "r2_score", "explained_variance_score"])
def test_metric_sums_do_not_overflow(rt, vulkan, float_path, count, magnitude, metric):
    operations_lib.declare(rt.lib)
    rt.lib.vorentil_testing_force_gpu_paths(1 if float_path else 0)
    session = operations_lib.Session(rt.lib, backend=VULKAN, use_queue=True)
    try:
        if metric == "mae":  # |t - p| = 3e38, finite; the sum of two of them is not
            t, p = np.full(count, 2e38, np.float32), np.full(count, -1e38, np.float32)
        else:  # t alternates in sign around a mean of 0 (count is odd for 5: close to 0)
            t = (magnitude * np.where(np.arange(count) % 2 == 0, 1.0, -1.0)).astype(np.float32)
            p = (t * 0.5).astype(np.float32) if metric in ("r2_score", "explained_variance_score") else np.zeros_like(t)
        t64, r = t.astype(np.float64), t.astype(np.float64) - p.astype(np.float64)
        centers = {"r2_score": [0.0], "explained_variance_score": [0.0, 0.0]}.get(metric, [])
        expected = {"mse": np.mean(r * r), "rmse": np.sqrt(np.mean(r * r)), "mae": np.mean(np.abs(r)),
                    "r2_score": 1 - np.sum(r * r) / np.sum(t64 * t64),
                    "explained_variance_score": 1 - np.mean(r * r) / np.mean(t64 * t64)}[metric]
        assert np.isfinite(np.float32(expected))
        handles = [session.upload(array) for array in (t, p, *(np.array([c], np.float32) for c in centers))]
        result = session.upload(np.zeros(1, np.float32))
        session.run(f"vorentil_gpu_ml_{metric}_f32", *handles, result, count)
        session.sync()
        np.testing.assert_allclose(session.download(result, np.float32, 1)[0], expected, rtol=1e-5)
    finally:
        session.close()
        rt.lib.vorentil_testing_force_gpu_paths(0)


# A row of more entries than one work-item's loop could take on llvmpipe (65535 steps of 32), beside
# short ones: long rows are summed by the whole subgroup of their work-item.
def test_csr_spmv_row_longer_than_one_work_item_runs(rt, vulkan):
    operations_lib.declare(rt.lib)
    rng = np.random.default_rng(7)
    session = operations_lib.Session(rt.lib, backend=VULKAN, use_queue=True)
    try:
        lengths = [3, 2_500_000, 0, 1500, 1]
        row_offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.uint32)
        cols = 5000
        col_indices = rng.integers(0, cols, int(row_offsets[-1])).astype(np.uint32)
        values = rng.standard_normal(col_indices.size).astype(np.float32)
        x = rng.standard_normal(cols).astype(np.float32)
        handles = [session.upload(array) for array in (row_offsets, col_indices, values, x)]
        y = session.upload(np.full(len(lengths), np.nan, np.float32))
        session.run("vorentil_gpu_csr_spmv_f32", *handles, y, len(lengths), cols, values.size)
        session.sync()
        terms = values.astype(np.float64) * x[col_indices].astype(np.float64)
        expected = np.add.reduceat(terms, row_offsets[:-1]) * (np.array(lengths) > 0)
        magnitude = np.add.reduceat(np.abs(terms), row_offsets[:-1])
        assert np.all(np.abs(session.download(y, np.float32, len(lengths)) - expected) <= 1e-6 * magnitude + 1e-30)
    finally:
        session.close()
