"""Ordering of queued work, the null queue, events, and destruction while work is pending."""

import ctypes
import threading

import pytest

from kernel_sources import kernel
from runtime_lib import (BACKEND_CODES, CUDA, GATED_STORE, OPENCL_C, Gate, lib, needs_programs, opencl_ready,  # noqa: F401
                         rt)

pytestmark = pytest.mark.usefixtures("opencl_ready", "needs_programs")

JOIN_SECONDS = 60


class Scene:
    """A device with a few queues, an output buffer and a kernel; destroys what is left at the end."""

    def __init__(self, rt, backend, source, entry, kind=OPENCL_C):
        self.rt = rt
        self.contexts = [rt.context(backend), rt.context(backend)]
        # Two queues made in different contexts of the same device.
        self.busy = rt.queue(self.contexts[0])
        self.other = rt.queue(self.contexts[1])
        self.out = rt.buffer(self.contexts[1], 8)
        rt.write(self.out, [0, 0])
        self.program = rt.program(self.contexts[0], source, entry, kind)
        self.gate = Gate(rt, self.contexts[0]) if source is GATED_STORE else None
        self.owned = []

    def start(self):
        args = [self.gate.buffer, self.out] if self.gate else [self.out]
        self.rt.launch(self.busy, self.program, args)

    def event(self):
        event = self.rt.event(self.contexts[1])
        self.owned.append(("event", event))
        return event

    def destroy(self):
        lib = self.rt.lib
        if self.gate:
            self.gate.open()
        handles = self.owned + [("program", self.program), ("buffer", self.out), ("queue", self.busy),
                                ("queue", self.other)] + [("context", c) for c in self.contexts]
        for function, handle in handles:
            if handle is not None:
                getattr(lib, f"vorentil_gpu_destroy_{function}")(handle)
        if self.gate:
            self.gate.close()


@pytest.fixture
def slow(rt, available_backend):
    """A scene whose kernel keeps its queue busy for a while, on each available backend in turn."""
    busy = kernel(available_backend, "slow_store")
    scene = Scene(rt, BACKEND_CODES[available_backend], busy.source, busy.entry, busy.code)
    yield scene
    scene.destroy()


# Whether a gated kernel on this machine's simulated device keeps spinning until the host opens the
# gate, and then sees it: OpenCL does not promise that a running kernel sees host writes into memory
# it works on, and llvmpipe ends any loop of a work-item after 65535 iterations. Measured once.
_gate_holds = []

GATE_SETTLE_SECONDS = 0.2


def gate_holds(rt):
    if not _gate_holds:
        scene = Scene(rt, CUDA, GATED_STORE, "gated_store")
        try:
            event = scene.event()
            scene.start()
            assert rt.lib.vorentil_gpu_event_record(event, scene.busy) == 0
            waiter, _ = in_thread(lambda: rt.lib.vorentil_gpu_event_synchronize(event))
            waiter.join(GATE_SETTLE_SECONDS)
            held = waiter.is_alive()
            scene.gate.open()
            waiter.join(JOIN_SECONDS)
            _gate_holds.append(held and rt.read(scene.out, 2, scene.other) == [42, 1])
        finally:
            scene.destroy()
    return _gate_holds[0]


@pytest.fixture
def gated(rt, simulated_cuda):
    if not gate_holds(rt):
        pytest.skip("the simulated device's kernels do not wait on host writes into wrapped memory while "
                    "they run (not promised by OpenCL; llvmpipe also ends a work-item's loops after 65535 "
                    "iterations), so work cannot be held pending")
    scene = Scene(rt, CUDA, GATED_STORE, "gated_store")
    yield scene
    scene.destroy()


def in_thread(function):
    """Runs `function` on a new thread; returns the thread and a list that receives its result."""
    result = []
    thread = threading.Thread(target=lambda: result.append(function()), daemon=True)
    thread.start()
    return thread, result


@pytest.mark.parametrize("copy_queue", ["same", "null"])
def test_reads_are_ordered_after_queued_work(rt, slow, copy_queue):
    slow.start()
    queue = slow.busy if copy_queue == "same" else None
    assert rt.read(slow.out, 1, queue) == [42]


@pytest.mark.parametrize("reader", ["other queue", "null queue"])
def test_sync_completes_flushed_work(rt, slow, reader):
    # Every submission is flushed at once, and a sync must still wait for the work to run (rusticl's
    # clFinish returns early on flushed work); later work on any queue then sees its result.
    slow.start()
    assert rt.lib.vorentil_gpu_queue_sync(slow.busy) == 0
    assert rt.read(slow.out, 1, slow.other if reader == "other queue" else None) == [42]


def test_null_queue_write_lands_after_queued_work(rt, slow):
    slow.start()
    rt.write(slow.out, [7], None)  # had it run first, the kernel's later store would show
    assert rt.read(slow.out, 1, slow.busy) == [7]


def test_event_orders_work_across_queues(rt, slow):
    lib = rt.lib
    event = slow.event()
    slow.start()
    assert lib.vorentil_gpu_event_record(event, slow.busy) == 0
    assert lib.vorentil_gpu_event_wait(slow.other, event) == 0
    assert rt.read(slow.out, 1, slow.other) == [42]
    assert lib.vorentil_gpu_event_synchronize(event) == 0
    assert lib.vorentil_gpu_event_is_complete(event) == 1


def test_never_recorded_event_is_complete_and_blocks_nothing(rt, gated):
    lib = rt.lib
    event = gated.event()
    gated.start()
    assert lib.vorentil_gpu_event_is_complete(event) == 1
    assert lib.vorentil_gpu_event_synchronize(event) == 0
    assert lib.vorentil_gpu_event_wait(gated.other, event) == 0
    assert rt.read(gated.out, 1, gated.other) == [0]  # the other queue did not wait for the gated work
    assert lib.vorentil_gpu_event_is_complete(event) == 1


def test_recorded_event_completes_with_its_queue(rt, gated):
    lib = rt.lib
    event = gated.event()
    gated.start()
    assert lib.vorentil_gpu_event_record(event, gated.busy) == 0
    assert lib.vorentil_gpu_event_is_complete(event) == 0
    waiter, result = in_thread(lambda: lib.vorentil_gpu_event_synchronize(event))
    waiter.join(0.2)
    assert waiter.is_alive()
    gated.gate.open()
    waiter.join(JOIN_SECONDS)
    assert result == [0]
    assert lib.vorentil_gpu_event_is_complete(event) == 1
    assert rt.read(gated.out, 2, gated.other) == [42, 1]


def test_rerecording_replaces_the_marker(rt, gated):
    lib = rt.lib
    event = gated.event()
    gated.start()
    assert lib.vorentil_gpu_event_record(event, gated.busy) == 0
    assert lib.vorentil_gpu_event_is_complete(event) == 0
    assert lib.vorentil_gpu_event_record(event, gated.other) == 0  # an idle queue
    assert lib.vorentil_gpu_event_synchronize(event) == 0
    assert lib.vorentil_gpu_event_is_complete(event) == 1
    assert rt.read(gated.out, 1, gated.other) == [0]  # the gated work is still pending


def test_waiting_queue_holds_until_the_marker(rt, gated):
    lib = rt.lib
    event = gated.event()
    gated.start()
    assert lib.vorentil_gpu_event_record(event, gated.busy) == 0
    assert lib.vorentil_gpu_event_wait(gated.other, event) == 0  # enqueues, does not block
    reader, result = in_thread(lambda: rt.read(gated.out, 2, gated.other))
    reader.join(0.2)
    assert reader.is_alive()
    gated.gate.open()
    reader.join(JOIN_SECONDS)
    assert result == [[42, 1]]


@pytest.mark.parametrize("direction", ["read", "write"])
def test_null_queue_copy_waits_for_every_queue(rt, gated, direction):
    gated.start()
    if direction == "read":
        copier, result = in_thread(lambda: rt.read(gated.out, 2, None))
    else:
        copier, result = in_thread(lambda: rt.write(gated.out, [7, 7], None))
    copier.join(0.2)
    assert copier.is_alive()
    gated.gate.open()
    copier.join(JOIN_SECONDS)
    assert result == ([[42, 1]] if direction == "read" else [None])
    if direction == "write":
        assert rt.read(gated.out, 2, gated.other) == [7, 7]


def test_null_queue_waits_for_work_submitted_after_a_sync(rt, gated):
    lib = rt.lib
    gated.start()
    gated.gate.open()
    assert lib.vorentil_gpu_queue_sync(gated.busy) == 0  # everything so far has completed
    rt.write(gated.out, [0, 0], gated.other)
    gated.gate.cell[0] = 0  # closed again for the next launch
    gated.start()
    reader, result = in_thread(lambda: rt.read(gated.out, 2, None))
    reader.join(0.2)
    assert reader.is_alive()
    gated.gate.open()
    reader.join(JOIN_SECONDS)
    assert result == [[42, 1]]


def test_destroying_handles_while_work_is_pending(rt, gated):
    lib = rt.lib
    before = rt.live()
    context = gated.contexts[0]
    target = rt.buffer(context, 8)
    program = rt.program(context, GATED_STORE, "gated_store")
    event = rt.event(context)
    rt.launch(gated.busy, program, [gated.gate.buffer, target])
    assert lib.vorentil_gpu_event_record(event, gated.busy) == 0

    def destroy_all():
        return [lib.vorentil_gpu_destroy_buffer(target), lib.vorentil_gpu_destroy_program(program),
                lib.vorentil_gpu_destroy_event(event)]

    destroyer, result = in_thread(destroy_all)
    destroyer.join(JOIN_SECONDS)  # destroying does not wait for the work
    assert result == [[0, 0, 0]]
    assert rt.live() == before
    gated.gate.open()
    assert lib.vorentil_gpu_queue_sync(gated.busy) == 0


def test_destroying_wrapped_memory_waits_for_the_work_using_it(rt, gated):
    # The caller may free wrapped memory as soon as the destroy call returns, so the device must be
    # done writing into it by then.
    host = (ctypes.c_int32 * 2)()
    out = ctypes.c_void_p()
    assert rt.lib.vorentil_gpu_wrap_device_ptr(gated.contexts[0], host, 8, ctypes.byref(out)) == 0
    rt.launch(gated.busy, gated.program, [gated.gate.buffer, out.value])
    destroyer, result = in_thread(lambda: rt.lib.vorentil_gpu_destroy_buffer(out.value))
    destroyer.join(0.2)
    assert destroyer.is_alive()
    gated.gate.open()
    destroyer.join(JOIN_SECONDS)
    assert result == [0]
    assert list(host) == [42, 1]


def test_destroying_a_queue_finishes_its_work(rt, gated):
    lib = rt.lib
    gated.start()
    destroyer, result = in_thread(lambda: lib.vorentil_gpu_destroy_queue(gated.busy))
    destroyer.join(0.2)
    assert destroyer.is_alive()
    gated.gate.open()
    destroyer.join(JOIN_SECONDS)
    assert result == [0]
    gated.busy = None
    assert rt.read(gated.out, 2, None) == [42, 1]


def test_concurrent_handles_and_copies_from_many_threads(rt, available_backend):
    lib = rt.lib
    before = rt.live()
    failures = []

    def worker(seed):
        for round_ in range(20):
            context = rt.context(BACKEND_CODES[available_backend])
            queue = rt.queue(context)
            buffer = rt.buffer(context, 64)
            event = rt.event(context)
            values = [seed * 1000 + round_ + i for i in range(16)]
            rt.write(buffer, values, queue if round_ % 2 else None)
            if lib.vorentil_gpu_event_record(event, queue) != 0:
                failures.append("record")
            if rt.read(buffer, 16, None if round_ % 2 else queue) != values:
                failures.append(f"data {seed}/{round_}")
            statuses = [lib.vorentil_gpu_destroy_event(event), lib.vorentil_gpu_destroy_buffer(buffer),
                        lib.vorentil_gpu_destroy_queue(queue), lib.vorentil_gpu_destroy_context(context)]
            if any(statuses):
                failures.append(f"destroy {statuses}")

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_SECONDS)
    assert not failures
    assert rt.live() == before
