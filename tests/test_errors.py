"""Status codes become the exception classes of vorentil_gpu._exceptions, with labelled messages."""

import sys
import types

import numpy as np
import pytest

import vorentil_gpu_ext as ext
from vorentil_gpu import _exceptions as errors
from vorentil_gpu import testing

from dlpack_capsules import KDL_CPU, HostProducer
from failures import raises

rt = ext.runtime

STATUS_CLASSES = [
    (1, errors.InvalidHandleError),
    (2, errors.InvalidArgumentError),
    (3, errors.GpuRuntimeError),
    (4, errors.OutOfMemoryError),
    (5, errors.UnsupportedBackendError),
    (6, errors.VorentilIOError),
    (7, errors.RuntimeFailureError),
    (8, errors.InvalidShapeError),
    (9, errors.TimeoutGpuError),
    (10, errors.CancelledError),
    (11, errors.NotFoundError),
    (12, errors.AlreadyExistsError),
    (13, errors.PermissionDeniedError),
    (99, errors.VorentilInternalError),
    (14, errors.RuntimeFailureError),
    (42, errors.RuntimeFailureError),
    (98, errors.RuntimeFailureError),
    (100, errors.RuntimeFailureError),
    (-1, errors.RuntimeFailureError),
]

STATUS_NAMES = [
    (1, "invalid_handle"), (2, "invalid_param"), (3, "gpu_error"), (4, "out_of_memory"),
    (5, "not_implemented"), (6, "io_error"), (7, "runtime_error"), (8, "overflow_error"), (9, "timeout"),
    (10, "cancelled"), (11, "not_found"), (12, "already_exists"), (13, "permission_denied"),
    (99, "internal_error"), (14, "unknown_error"), (42, "unknown_error"), (98, "unknown_error"),
    (100, "unknown_error"), (-1, "unknown_error"),
]


@pytest.mark.parametrize("status, cls", STATUS_CLASSES)
def test_runtime_status_chooses_the_exception_class(status, cls):
    testing.inject_status("vorentil_gpu_create_queue", status)
    with pytest.raises(errors.VorentilGpuError) as caught:
        rt.queue_create()
    assert type(caught.value) is cls
    assert str(caught.value) == "queue_create failed: vorentil_gpu_create_queue"
    assert caught.value.args == ("queue_create failed: vorentil_gpu_create_queue",)
    # The class alone cannot tell the statuses that share RuntimeFailureError apart.
    assert caught.value.status == status


@pytest.mark.parametrize("status, name", STATUS_NAMES)
def test_status_names_in_the_capability_report(status, name):
    # cuda is probed first, so one injected failure of each query lands on its report.
    testing.inject_status("vorentil_get_backend_capabilities", status)
    testing.inject_status("vorentil_get_backend_memory_info", status)
    cuda = ext.get_capabilities()["backends"]["cuda"]
    assert cuda["probe_error_code"] == name
    assert cuda["memory"]["error_code"] == name


@pytest.mark.parametrize(
    "call, label",
    [
        pytest.param(lambda: rt.queue_sync(object()), "queue_sync", id="runtime function"),
        pytest.param(lambda: rt.tensor_to_numpy(closed_tensor()), "tensor_to_numpy", id="runtime function 2"),
        pytest.param(lambda: closed_tensor().to_numpy(), "Tensor.to_numpy", id="method"),
        pytest.param(lambda: ext.kernels.launch("kernel void k() {}", "k", [], queue=object()), "kernels.launch",
                     id="submodule function"),
    ],
)
def test_messages_begin_with_the_label(call, label):
    with pytest.raises(errors.InvalidHandleError) as caught:
        call()
    assert str(caught.value).startswith(label + " failed: ")
    assert caught.value.status == 1


@pytest.mark.parametrize(
    "function, call",
    [
        # Each failure makes the extension release a fresh context, and the upload one a fresh buffer,
        # while the exception is on its way: those releases must not wipe the failure's detail.
        ("vorentil_gpu_create_queue", lambda: rt.queue_create()),
        ("vorentil_gpu_create_event", lambda: rt.event_create()),
        ("vorentil_gpu_create_buffer", lambda: rt.tensor_empty([4], "float32")),
        ("vorentil_gpu_copy_h2d", lambda: rt.tensor_from_numpy(np.zeros(4, np.float32))),
    ],
)
def test_releases_while_unwinding_keep_the_failure_detail(function, call):
    testing.inject_status(function, 3)
    with pytest.raises(errors.GpuRuntimeError) as caught:
        call()
    assert caught.value.__notes__ == [f"injected failure of {function}"]


@pytest.mark.parametrize("function", ["vorentil_gpu_context_get_backend", "vorentil_gpu_context_get_device_id"])
@pytest.mark.parametrize(
    "call, label",
    [(lambda: rt.queue_create(), "queue_create"), (lambda: rt.event_create(), "event_create"),
     (lambda: rt.tensor_empty([4], "float32"), "tensor_empty"), (lambda: rt.buffer_empty(4), "buffer_empty")],
    ids=["queue", "event", "tensor", "buffer"],
)
def test_failed_context_query_fails_the_creation(function, call, label, live):
    # The queries report failure only through their value; a context must not be kept with it.
    before = live()
    testing.inject_status(function, 3)
    with raises(errors.RuntimeFailureError, f"{label} failed: {function}") as caught:
        call()
    assert caught.value.__notes__ == [f"injected failure of {function}"]
    del caught
    assert live() == before


class FreshQueue:
    """A queue wrapper whose _handle makes a new runtime queue each time: the call's own reference is
    the last one, so the queue is released (after a synchronisation) while a failure unwinds."""

    @property
    def _handle(self):
        return rt.queue_create()


@pytest.mark.parametrize(
    "function, call, label",
    [
        ("vorentil_gpu_axpy_f32",
         lambda: ext.linalg.axpy(rt.tensor_empty([4], "float32"), rt.tensor_empty([4], "float32"), queue=FreshQueue()),
         "linalg.axpy"),
        ("vorentil_gpu_launch_program",
         lambda: ext.kernels.launch("kernel void k(global int* x) { x[0] = 1; }", "k", [rt.tensor_empty([1], "int32")],
                                    queue=FreshQueue()),
         "kernels.launch"),
    ],
    ids=["operation", "kernel launch"],
)
def test_queue_released_while_a_failure_unwinds_keeps_the_failure_detail(function, call, label, live):
    queues = live("queues")
    testing.inject_status(function, 3)
    with raises(errors.GpuRuntimeError, f"{label} failed: {function}") as caught:
        call()
    assert caught.value.__notes__ == [f"injected failure of {function}"]
    assert live("queues") == queues


def closed_tensor():
    tensor = rt.tensor_empty([1], "float32")
    tensor.close()
    return tensor


@pytest.mark.parametrize(
    "validation, cls, message",
    [
        (lambda: rt.tensor_empty([1], "no such dtype"), errors.InvalidArgumentError,
         "tensor_empty failed: unsupported dtype: no such dtype"),
        # A message that begins like a runtime function's name but says more.
        (lambda: rt.tensor_from_dlpack(HostProducer(np.zeros(2, np.float32), device=(KDL_CPU, 0)).capsule),
         errors.UnsupportedBackendError,
         "tensor_from_dlpack failed: vorentil_gpu cannot consume DLPack tensor on unsupported device type"),
    ],
    ids=["unknown dtype", "DLPack device type"],
)
def test_runtime_failure_carries_the_runtime_detail_as_a_note(validation, cls, message):
    tensor = rt.tensor_from_numpy(np.zeros(4, np.float32))
    testing.inject_status("vorentil_gpu_copy_d2h", 3)
    with pytest.raises(errors.GpuRuntimeError) as caught:
        tensor.to_numpy()
    assert str(caught.value) == "Tensor.to_numpy failed: vorentil_gpu_copy_d2h"
    assert caught.value.__notes__ == ["injected failure of vorentil_gpu_copy_d2h"]
    # A later validation error is not a runtime failure: the earlier detail is not attached to it.
    with raises(cls, message) as caught:
        validation()
    assert not getattr(caught.value, "__notes__", None)


def test_classes_share_one_base_and_take_one_message():
    for status, cls in STATUS_CLASSES:
        error = cls("text")
        assert isinstance(error, errors.VorentilGpuError)
        assert str(error) == "text"
        # Made in Python, an error carries the status its class stands for.
        assert error.status == (7 if cls is errors.RuntimeFailureError else status)
        assert error.build_log is None
    assert errors.VorentilGpuError("text").status is None


BROKEN_KERNEL = "__kernel void broken(__global float* v) { v[0] = undeclared_name; }"


class TestBuildLog:
    """A user program that does not compile keeps its class and message and exposes the compiler's log."""

    def test_compiler_log_of_a_failed_build(self):
        queue = rt.queue_create()
        try:
            with raises(errors.RuntimeFailureError, "kernels.launch failed: vorentil_gpu_create_program") as caught:
                ext.kernels.launch(BROKEN_KERNEL, "broken", [], queue=queue)
        finally:
            rt.queue_close(queue)
        error = caught.value
        assert error.status == 7
        assert "undeclared_name" in error.build_log
        assert error.__notes__ == [error.build_log]

    @pytest.mark.parametrize(
        "function, status, call",
        [
            # The same runtime call failing otherwise: its detail is no compiler log.
            ("vorentil_gpu_create_program", 3,
             lambda queue: ext.kernels.launch(BROKEN_KERNEL, "broken", [], queue=queue)),
            # Status 7 of another runtime call.
            ("vorentil_gpu_create_queue", 7, lambda queue: rt.queue_create()),
        ],
        ids=["create_program status 3", "create_queue status 7"],
    )
    def test_other_failures_have_no_build_log(self, function, status, call):
        queue = rt.queue_create()
        testing.inject_status(function, status)
        try:
            with pytest.raises(errors.VorentilGpuError) as caught:
                call(queue)
        finally:
            rt.queue_close(queue)
        assert caught.value.status == status
        assert caught.value.__notes__ == [f"injected failure of {function}"]
        assert caught.value.build_log is None


class TestExceptionModuleLookup:
    """The exception module is imported anew for every status failure."""

    def test_unimportable_module_surfaces_as_the_import_error(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "vorentil_gpu._exceptions", None)
        with pytest.raises(ImportError):
            rt.queue_sync(object())
        # Failures that carry no status do not need the module.
        with pytest.raises(TypeError):
            rt.queue_sync()

    def test_missing_class_surfaces_as_attribute_error(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "vorentil_gpu._exceptions", types.ModuleType("vorentil_gpu._exceptions"))
        with pytest.raises(AttributeError, match="InvalidHandleError"):
            rt.queue_sync(object())

    def test_classes_are_looked_up_by_name_each_time(self, monkeypatch):
        class Replacement(Exception):
            pass

        module = types.ModuleType("vorentil_gpu._exceptions")
        module.InvalidHandleError = Replacement
        monkeypatch.setitem(sys.modules, "vorentil_gpu._exceptions", module)
        with pytest.raises(Replacement, match="^queue_sync failed: queue has no runtime handle$") as caught:
            rt.queue_sync(object())
        assert caught.value.status == 1

    def test_class_refusing_the_status_is_still_raised(self, monkeypatch):
        class Frozen(Exception):
            def __setattr__(self, name, value):
                raise AttributeError(name)

        module = types.ModuleType("vorentil_gpu._exceptions")
        module.InvalidHandleError = Frozen
        monkeypatch.setitem(sys.modules, "vorentil_gpu._exceptions", module)
        with pytest.raises(Frozen, match="^queue_sync failed: queue has no runtime handle$") as caught:
            rt.queue_sync(object())
        assert not hasattr(caught.value, "status")
