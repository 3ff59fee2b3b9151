"""Queue and event capsules, their life cycles, the wrapper protocol and the keep-alive of buffers."""

import ctypes
import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest

import vorentil_gpu as vg
import vorentil_gpu_ext as ext
from vorentil_gpu import _exceptions as errors
from vorentil_gpu import testing

from failures import raises

rt = ext.runtime

_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.argtypes = [ctypes.py_object]
_capsule_name.restype = ctypes.c_char_p

TOUCH = "kernel void touch(global float* x) { x[get_global_id(0)] += 1.0f; }"


def capsule_name(capsule):
    return _capsule_name(capsule).decode()


class Wrapper:
    """A queue or event wrapper that records how the extension used it."""

    def __init__(self, handle):
        self.calls = []
        self._stored = handle

    def _ensure_handle(self):
        self.calls.append("_ensure_handle")

    @property
    def _handle(self):
        self.calls.append("_handle")
        return self._stored


@pytest.fixture
def event():
    capsule = rt.event_create()
    yield capsule
    rt.event_close(capsule)


# ---- capsules and closing -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "create, close, sync, noun",
    [(rt.queue_create, rt.queue_close, rt.queue_sync, "queue"), (rt.event_create, rt.event_close, rt.event_sync,
                                                                  "event")],
    ids=["queue", "event"],
)
def test_capsule_life_cycle(create, close, sync, noun, live):
    kind = noun + "s"
    before = live(kind)
    capsule = create()
    assert capsule_name(capsule) == f"vorentil_gpu.{noun}"
    assert live(kind) == before + 1
    sync(capsule)
    assert close(capsule) is None
    assert capsule_name(capsule) == f"used_vorentil_gpu.{noun}"
    assert live(kind) == before
    close(capsule)  # closing twice does nothing
    close(None)
    label = "queue_sync" if noun == "queue" else "event_sync"
    with raises(errors.InvalidHandleError, f"{label} failed: {noun} is closed or invalid"):
        sync(capsule)
    del capsule
    # Freeing an open capsule releases the runtime object too.
    create()
    assert live(kind) == before


def test_queue_sync_of_none_does_nothing():
    assert rt.queue_sync(None) is None


@pytest.mark.parametrize(
    "argument, cls, message",
    [
        (None, errors.InvalidArgumentError, "queue is required"),
        (5, errors.InvalidHandleError, "queue has no runtime handle"),
        (object(), errors.InvalidHandleError, "queue has no runtime handle"),
        (SimpleNamespace(_handle=None), errors.InvalidHandleError, "queue has no runtime handle"),
        (SimpleNamespace(_handle=7), errors.InvalidArgumentError, "queue handle is not a PyCapsule"),
    ],
    ids=["None", "int", "object", "handle None", "handle not a capsule"],
)
def test_queue_argument_errors(argument, cls, message):
    with raises(cls, f"event_create_from_queue failed: {message}"):
        rt.event_create_from_queue(argument)


def test_foreign_capsules_are_not_queues_or_events(queue, event):
    with raises(errors.InvalidHandleError, "queue_sync failed: queue is closed or invalid"):
        rt.queue_sync(event)
    with raises(errors.InvalidHandleError, "event_sync failed: event is closed or invalid"):
        rt.event_sync(queue)
    with raises(errors.InvalidHandleError, "queue_sync failed: queue is closed or invalid"):
        rt.queue_sync(SimpleNamespace(_handle=event))
    # Closing a capsule of the other kind is the capsule API's own error, and changes nothing.
    with pytest.raises(ValueError):
        rt.queue_close(event)
    with pytest.raises(ValueError):
        rt.event_close(queue)
    assert capsule_name(queue) == "vorentil_gpu.queue"
    assert capsule_name(event) == "vorentil_gpu.event"
    rt.queue_sync(queue)
    rt.event_sync(event)


@pytest.mark.parametrize("close, noun", [(rt.queue_close, "queue"), (rt.event_close, "event")])
def test_close_wants_the_capsule_itself(close, noun, queue, event):
    capsule = queue if noun == "queue" else event
    for argument in (Wrapper(capsule), 3):
        with raises(errors.InvalidArgumentError, f"{noun}_close failed: {noun} handle is not a PyCapsule"):
            close(argument)
    assert capsule_name(capsule) == f"vorentil_gpu.{noun}"


def test_wrapper_protocol(queue):
    wrapper = Wrapper(queue)
    rt.queue_sync(wrapper)
    assert wrapper.calls == ["_ensure_handle", "_handle"]
    rt.queue_sync(wrapper)
    assert wrapper.calls == ["_ensure_handle", "_handle"] * 2


@pytest.mark.parametrize(
    "enqueue",
    [lambda q, t: ext.linalg.axpy(t, t, queue=q, sync=True),
     lambda q, t: ext.kernels.launch(TOUCH, "touch", [t], queue=q, grid=[1], block=[4], sync=True)],
    ids=["operation", "kernel launch"],
)
def test_one_call_resolves_its_queue_once(enqueue, queue, live):
    # The work, the keep-alive of its buffers and the synchronisation all use that one resolution.
    buffers = live("buffers")
    wrapper = Wrapper(queue)
    enqueue(wrapper, rt.tensor_from_numpy(np.ones(4, np.float32)))
    assert wrapper.calls == ["_ensure_handle", "_handle"]
    assert live("buffers") == buffers  # released by the synchronisation


def test_wrapper_errors_propagate_unchanged(queue):
    class Failing:
        def _ensure_handle(self):
            raise KeyError("cannot create")

        _handle = queue

    with pytest.raises(KeyError, match="cannot create"):
        rt.queue_sync(Failing())

    class FailingHandle:
        @property
        def _handle(self):
            raise ZeroDivisionError("no handle")

    with pytest.raises(ZeroDivisionError):
        rt.queue_sync(FailingHandle())


def test_wrapper_handing_out_a_fresh_capsule_each_time(live):
    # Nothing but the call itself holds such a capsule; it must stay valid for the whole call.
    class Fresh:
        @property
        def _handle(self):
            return rt.queue_create()

    queues = live("queues")
    event = rt.event_create()
    rt.event_record(event, Fresh())
    rt.event_wait(Fresh(), event)
    np.testing.assert_array_equal(rt.tensor_from_numpy(np.ones(3, np.float32), None, Fresh()).to_numpy(Fresh()), 1)
    x, y = (rt.tensor_from_numpy(np.full(3, value, np.float32)) for value in (1.0, 5.0))
    ext.linalg.axpy(x, y, 2.0, queue=Fresh())
    np.testing.assert_array_equal(y.to_numpy(), 7)
    rt.event_close(event)
    assert live("queues") == queues


@pytest.mark.parametrize("priority", [-1, 0, 1, -(2**31), 2**31 - 1])
def test_priority_is_passed_through(priority):
    rt.queue_close(rt.queue_create(None, priority))


@pytest.mark.parametrize("priority", [2**31, -(2**31) - 1, 1.5, "high", None])
def test_priority_must_be_an_int32(priority):
    with pytest.raises(TypeError):
        rt.queue_create(None, priority)


# ---- runtime failures ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "function, call, label",
    [
        ("vorentil_gpu_create_context", lambda q, e: rt.queue_create(), "queue_create"),
        ("vorentil_gpu_create_context", lambda q, e: rt.event_create(), "event_create"),
        ("vorentil_gpu_create_event", lambda q, e: rt.event_create(), "event_create"),
        ("vorentil_gpu_create_event", lambda q, e: rt.event_create_from_queue(q), "event_create_from_queue"),
        ("vorentil_gpu_queue_sync", lambda q, e: rt.queue_sync(q), "queue_sync"),
        ("vorentil_gpu_event_record", lambda q, e: rt.event_record(e, q), "event_record"),
        ("vorentil_gpu_event_wait", lambda q, e: rt.event_wait(q, e), "event_wait"),
        ("vorentil_gpu_event_synchronize", lambda q, e: rt.event_sync(e), "event_sync"),
    ],
)
def test_runtime_failures(function, call, label, queue, event, live):
    contexts = live("contexts")
    testing.inject_status(function, 9)
    with raises(errors.TimeoutGpuError, f"{label} failed: {function}"):
        call(queue, event)
    assert live("contexts") == contexts


# ---- events -------------------------------------------------------------------------------------


def test_event_round(queue):
    event = rt.event_create_from_queue(queue)
    assert rt.event_is_complete(event) is True  # never recorded
    tensor = rt.tensor_from_numpy(np.zeros(1024, np.float32))
    ext.kernels.launch(TOUCH, "touch", [tensor], queue=queue, grid=[16], block=[64])
    rt.event_record(event, queue)
    other = rt.queue_create()
    rt.event_wait(other, event)
    rt.event_sync(event)
    assert rt.event_is_complete(event) is True
    np.testing.assert_array_equal(tensor.to_numpy(other), 1)
    rt.queue_close(other)
    rt.event_close(event)


def test_event_outlives_the_queue_it_came_from(live):
    contexts = live("contexts")
    queue = rt.queue_create()
    event = rt.event_create_from_queue(queue)
    assert live("contexts") == contexts + 1  # the event shares the queue's context
    rt.queue_close(queue)
    assert live("contexts") == contexts + 1
    rt.event_sync(event)
    assert rt.event_is_complete(event) is True
    rt.event_close(event)
    assert live("contexts") == contexts


@pytest.mark.parametrize(
    "call, cls, message",
    [
        (lambda q, e: rt.event_record(e, None), errors.InvalidHandleError,
         "event_record failed: event record requires valid event and queue"),
        (lambda q, e: rt.event_record(None, q), errors.InvalidArgumentError, "event_record failed: event is required"),
        (lambda q, e: rt.event_record(None, None), errors.InvalidArgumentError,
         "event_record failed: event is required"),
        (lambda q, e: rt.event_wait(None, e), errors.InvalidHandleError,
         "event_wait failed: event wait requires valid queue and event"),
        (lambda q, e: rt.event_wait(q, None), errors.InvalidArgumentError, "event_wait failed: event is required"),
        (lambda q, e: rt.event_wait(None, None), errors.InvalidArgumentError, "event_wait failed: event is required"),
        (lambda q, e: rt.event_sync(None), errors.InvalidArgumentError, "event_sync failed: event is required"),
        (lambda q, e: rt.event_is_complete(None), errors.InvalidArgumentError,
         "event_is_complete failed: event is required"),
        (lambda q, e: rt.event_sync(object()), errors.InvalidHandleError,
         "event_sync failed: event has no runtime handle"),
        (lambda q, e: rt.event_sync(SimpleNamespace(_handle=None)), errors.InvalidHandleError,
         "event_sync failed: event has no runtime handle"),
        (lambda q, e: rt.event_sync(SimpleNamespace(_handle="x")), errors.InvalidArgumentError,
         "event_sync failed: event handle is not a PyCapsule"),
        (lambda q, e: rt.event_record(e, object()), errors.InvalidHandleError,
         "event_record failed: queue has no runtime handle"),
    ],
    ids=lambda value: value if isinstance(value, str) else None,
)
def test_event_argument_errors(call, cls, message, queue, event):
    with raises(cls, message):
        call(queue, event)


def test_closed_queue_is_reported_by_event_functions(event):
    queue = rt.queue_create()
    rt.queue_close(queue)
    with raises(errors.InvalidHandleError, "event_record failed: queue is closed or invalid"):
        rt.event_record(event, queue)
    with raises(errors.InvalidHandleError, "event_create_from_queue failed: queue is closed or invalid"):
        rt.event_create_from_queue(queue)


# ---- native streams -----------------------------------------------------------------------------


class StreamProducer:
    """An object with __dlpack__ that records its arguments and returns no capsule."""

    def __init__(self):
        self.calls = []

    def __dlpack__(self, *args, **kwargs):
        self.calls.append(args)
        return None


@pytest.mark.parametrize("native", [0, 1, 2])
def test_reserved_native_stream_numbers_are_refused(native, queue):
    testing.set_native_stream(native, True)
    producer = StreamProducer()
    with raises(errors.RuntimeFailureError,
                 "tensor_from_dlpack failed: backend returned a reserved DLPack stream sentinel as a native handle"):
        rt.tensor_from_dlpack(producer, None, queue)
    assert producer.calls == []


def test_native_stream_query_raises(queue):
    testing.inject_status("vorentil_gpu_queue_native_handle", 3)
    with raises(errors.GpuRuntimeError, "tensor_from_dlpack failed: vorentil_gpu_queue_native_handle"):
        rt.tensor_from_dlpack(StreamProducer(), None, queue)


@pytest.mark.parametrize("native, expected", [(None, ()), (3, (3,)), (2**64 - 1, (2**64 - 1,))])
def test_native_stream_reaches_the_producer(native, expected, queue):
    if native is not None:
        testing.set_native_stream(native, True)
    producer = StreamProducer()
    with pytest.raises(TypeError, match="did not return a PyCapsule"):
        rt.tensor_from_dlpack(producer, None, queue)
    assert producer.calls == [expected]


# ---- keep-alive of buffers on a queue -----------------------------------------------------------


def launch_touch(queue, memory, sync=False):
    ext.kernels.launch(TOUCH, "touch", [memory], queue=queue, grid=[4], block=[64], sync=sync)


@pytest.mark.parametrize(
    "make, enqueue",
    [
        (lambda: rt.buffer_empty(1024), launch_touch),
        (lambda: rt.tensor_empty([256], "float32"), launch_touch),
        (lambda: rt.tensor_empty([256], "float32"),
         lambda queue, tensor: ext.dataframe.fill_constant(tensor, 1.0, 256, queue=queue)),
    ],
    ids=["Buffer in a kernel", "Tensor in a kernel", "Tensor in an operation"],
)
def test_queue_keeps_buffers_alive_until_synchronised(make, enqueue, queue, live):
    buffers = live("buffers")
    memory = make()
    result = enqueue(queue, memory)
    memory.close()
    del memory, result
    assert live("buffers") == buffers + 1
    rt.queue_sync(queue)
    assert live("buffers") == buffers


def test_failed_sync_keeps_buffers_until_a_successful_one(queue, live):
    buffers = live("buffers")
    tensor = rt.tensor_from_numpy(np.zeros(256, np.float32))
    launch_touch(queue, tensor)
    launch_touch(queue, tensor)  # the same buffer may be retained twice
    del tensor
    testing.inject_status("vorentil_gpu_queue_sync", 3)
    with raises(errors.GpuRuntimeError, "queue_sync failed: vorentil_gpu_queue_sync"):
        rt.queue_sync(queue)
    assert live("buffers") == buffers + 1
    rt.queue_sync(queue)
    assert live("buffers") == buffers


def test_closing_the_queue_finishes_its_work_and_releases_buffers(live):
    buffers = live("buffers")
    queue = rt.queue_create()
    tensor = rt.tensor_from_numpy(np.zeros(256, np.float32))
    launch_touch(queue, tensor)
    launch_touch(queue, tensor)
    rt.queue_close(queue)
    np.testing.assert_array_equal(tensor.to_numpy(), 2)
    tensor.close()
    assert live("buffers") == buffers


def test_synchronous_launch_releases_its_buffers(queue, live):
    buffers = live("buffers")
    tensor = rt.tensor_from_numpy(np.zeros(256, np.float32))
    launch_touch(queue, tensor, sync=True)
    np.testing.assert_array_equal(tensor.to_numpy(), 1)
    del tensor
    assert live("buffers") == buffers


# ---- the package's Queue and Event --------------------------------------------------------------


def test_package_queue_is_created_lazily_and_closed_once(live):
    queues = live("queues")
    queue = vg.Queue()
    assert queue._handle is None and live("queues") == queues
    queue.sync()  # the extension calls _ensure_handle
    assert capsule_name(queue._handle) == "vorentil_gpu.queue"
    assert live("queues") == queues + 1
    queue.close()
    queue.close()
    assert queue.closed and live("queues") == queues
    with raises(errors.InvalidHandleError, "queue_sync failed: queue is closed or invalid"):
        queue.sync()
    assert live("queues") == queues


def test_package_queue_closed_before_use():
    queue = vg.Queue()
    queue.close()
    with raises(errors.InvalidHandleError, "queue_sync failed: queue has no runtime handle"):
        queue.sync()


def test_package_queue_and_event_together(live):
    queues, events = live("queues"), live("events")
    tensor = vg.from_numpy(np.zeros(256, np.float32))
    with vg.Queue(vg.Device("opencl", 0)) as queue, vg.Event() as event:
        launch_touch(queue, tensor)
        assert event.record(queue) is event
        other = vg.Queue()
        event.wait(other)
        event.sync()
        assert event.is_complete() is True
        np.testing.assert_array_equal(tensor.to_numpy(queue=other), 1)
        other.close()
    assert queue.closed and event.closed
    assert (live("queues"), live("events")) == (queues, events)


def test_package_event_on_its_own():
    with vg.Event() as event:
        assert event.is_complete() is True
        event.sync()
    with raises(errors.InvalidHandleError, "event_sync failed: event is closed or invalid"):
        event.sync()


def test_package_event_with_a_bad_device():
    event = vg.Event(vg.Device("OpenCL"))
    # The creation's own error comes through _ensure_handle unchanged.
    with raises(errors.InvalidArgumentError, "event_create failed: unknown backend: OpenCL"):
        event.sync()


@pytest.mark.parametrize(
    "make, first_use, kind",
    [(vg.Queue, lambda queue, _: queue.sync(), "queues"),
     (vg.Event, lambda event, _: event.sync(), "events"),
     (vg.Event, lambda event, queue: event.record(queue), "events")],
    ids=["Queue", "Event", "Event recorded"],
)
def test_first_use_from_many_threads_creates_one_runtime_object(make, first_use, kind, queue, live, monkeypatch):
    """Threads released at once by a barrier all use a new object first; one runtime object is made."""
    creations = []
    create = make._create

    def slow_create(self, origin=None):
        creations.append(threading.get_ident())
        time.sleep(0.05)  # keeps the first creation open while the other threads arrive
        return create(self, origin)

    monkeypatch.setattr(make, "_create", slow_create)
    before = live(kind)
    shared = make()
    barrier = threading.Barrier(8)
    failures = []

    def use():
        barrier.wait()
        try:
            first_use(shared, queue)
        except Exception as error:  # reported below, on the test's thread
            failures.append(error)

    threads = [threading.Thread(target=use) for _ in range(barrier.parties)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == [] and len(creations) == 1
    assert live(kind) == before + 1
    shared.close()
    assert live(kind) == before
