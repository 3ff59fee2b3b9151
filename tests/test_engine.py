"""The column engine below Column: every kernel builds for every device's language, failures of
its runtime calls surface as the package's errors and leave it usable, and its calls order
themselves after work on the caller's queues."""

import numpy as np
import pytest

import vorentil_gpu as vg
from vorentil_gpu import _engine, exceptions as errors, testing


def probe(device):
    return vg.from_numpy(np.zeros(1, np.int32), device=device)


def test_every_engine_kernel_builds_for_the_device(operation_backend):
    like = probe(operation_backend)
    has_fp64 = _engine.kernel_target(like)["has_fp64"]
    built = 0
    for kernel, variant in _engine.kernel_variants():
        # Variants that add in double are only chosen for devices that have it.
        if "f64" in variant.split(",") and not has_fp64:
            continue
        _engine.build_kernel(like, kernel, variant)
        built += 1
    assert built > 0


def test_an_unknown_kernel_is_refused():
    with pytest.raises(errors.NotFoundError, match=r"^build_kernel failed: no engine kernel named nothing$"):
        _engine.build_kernel(probe(None), "nothing", "")


@pytest.mark.parametrize("function", ["vorentil_gpu_launch_kernel", "vorentil_gpu_queue_order_after_device",
                                      "vorentil_gpu_copy_d2h", "vorentil_gpu_create_buffer"])
def test_a_failed_runtime_call_raises_and_the_next_call_works(operation_backend, function):
    column = vg.Column.from_numpy(np.arange(100, dtype=np.int64), mask=np.arange(100) % 7 == 0,
                                  device=operation_backend)
    _engine.release_resources()  # so that the scratch pool has to allocate again
    testing.inject_status(function, 3, 1)
    with pytest.raises(errors.GpuRuntimeError, match=rf"^reduce failed: {function}\b"):
        column.sum()
    assert column.sum() == sum(v for v in range(100) if v % 7)


def test_calls_without_a_queue_follow_work_enqueued_on_a_queue(operation_backend):
    rows = 1 << 20
    x = vg.from_numpy(np.ones(rows, np.float32), device=operation_backend)
    y = vg.from_numpy(np.zeros(rows, np.float32), device=operation_backend)
    with vg.Queue(operation_backend) as queue:
        vg.linalg.axpy(x, y, 2.0, queue=queue)  # not waited for
        column = vg.Column(y, _engine.all_valid(y, rows), rows, "float32", None, 0)
        assert column.sum() == 2.0 * rows


def test_a_queue_of_another_device_is_refused():
    if len(vg.devices()) < 2:
        pytest.skip("one device only")
    first, second = vg.devices()[:2]
    column = vg.Column.from_numpy(np.arange(4, dtype=np.int32), device=first)
    with vg.Queue(second) as queue, pytest.raises(errors.InvalidArgumentError) as raised:
        column.sum(queue=queue)
    name = lambda device: f"{device.backend}:{device.ordinal}"  # noqa: E731
    assert str(raised.value) == f"reduce failed: the queue is on {name(second)}, the column on {name(first)}"
