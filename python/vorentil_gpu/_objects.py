"""Devices, queues and events in Python style over the extension's capsules."""

from __future__ import annotations

import operator
import threading
from typing import Any, Optional, Self

from vorentil_gpu_ext import runtime as _runtime

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


class Device:
    """A device: a backend and the device's ordinal among that backend's devices.

    The extension reads the two attributes ``backend`` and ``ordinal`` wherever it takes a
    ``device`` argument. Their types are checked here; the backend name and whether the device
    exists are checked when the device is first used. Two devices are equal when their backend and
    ordinal are.

    Parameters
    ----------
    backend : str, optional
        "cuda", "hip", "metal", "opencl", "vulkan" or "auto"; None means "auto", the first backend
        with a usable device.
    ordinal : int, optional
        The device's position among the backend's devices, a signed 32-bit integer; None means 0.
    name : str, optional
        The driver's name of the device, as :func:`devices` fills it in.
    memory : int, optional
        The device's total memory in bytes, as :func:`devices` fills it in.

    Raises
    ------
    TypeError
        When ``backend`` is not a str or None, or ``ordinal`` not an integer or None.
    ValueError
        When ``ordinal`` does not fit a signed 32-bit integer.

    Example
    -------
    >>> import vorentil_gpu as vg
    >>> vg.Device("opencl")
    Device(backend='opencl', ordinal=None)
    >>> vg.Device("opencl", 0) == vg.Device("opencl", 0)
    True
    >>> t = vg.empty(4, "float32", device=vg.Device("opencl", 0))
    >>> t.device
    'opencl'
    """

    __slots__ = ("_backend", "_ordinal", "_name", "_memory")

    def __init__(self, backend: Optional[str] = None, ordinal: Optional[int] = None, *,
                 name: Optional[str] = None, memory: Optional[int] = None) -> None:
        if backend is not None and not isinstance(backend, str):
            raise TypeError(f"Device backend must be a str or None, not {type(backend).__name__}")
        if ordinal is not None:
            try:
                ordinal = operator.index(ordinal)
            except TypeError:
                raise TypeError(f"Device ordinal must be an int or None, not {type(ordinal).__name__}") from None
            if not _INT32_MIN <= ordinal <= _INT32_MAX:
                raise ValueError(f"Device ordinal {ordinal} does not fit a signed 32-bit integer")
        self._backend = backend
        self._ordinal = ordinal
        self._name = name
        self._memory = memory

    @property
    def backend(self) -> Optional[str]:
        """The backend name as given, or None for "auto"."""
        return self._backend

    @property
    def ordinal(self) -> Optional[int]:
        """The device's ordinal as given, or None for 0."""
        return self._ordinal

    @property
    def name(self) -> Optional[str]:
        """The driver's device name, for devices listed by ``devices()`` (else None)."""
        return self._name

    @property
    def memory(self) -> Optional[int]:
        """The device's total memory in bytes, for devices listed by ``devices()`` (else None)."""
        return self._memory

    def __repr__(self) -> str:
        listed = "" if self._name is None else f", name={self._name!r}, memory={self._memory!r}"
        return f"Device(backend={self._backend!r}, ordinal={self._ordinal!r}{listed})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Device):
            return NotImplemented
        return (self._backend, self._ordinal) == (other._backend, other._ordinal)

    def __hash__(self) -> int:
        return hash((Device, self._backend, self._ordinal))


def as_device(device: Any) -> Any:
    """A ``device`` argument as the extension reads it.

    Parameters
    ----------
    device : str, Device, None or any object with ``backend`` and ``ordinal``
        A backend name ("opencl") or "backend:ordinal" ("opencl:0") becomes a :class:`Device`;
        None, a :class:`Device` and other objects with the ``backend`` and ``ordinal`` attributes
        the extension reads pass unchanged.

    Returns
    -------
    Device or the object given

    Raises
    ------
    TypeError
        For an object of any other type (such as an int), naming the accepted forms.
    ValueError
        For a string of another form: an empty backend name, or text after the colon that is not a
        decimal ordinal.

    Example
    -------
    >>> from vorentil_gpu._objects import as_device
    >>> as_device("opencl:1")
    Device(backend='opencl', ordinal=1)
    >>> as_device(None) is None
    True
    """
    if not isinstance(device, str):
        if device is None or isinstance(device, Device) or (hasattr(device, "backend") and hasattr(device, "ordinal")):
            return device
        raise TypeError("device must be a Device, a backend name or 'backend:ordinal' (such as 'opencl' or "
                        f"'opencl:0'), or None, not {type(device).__name__}")
    backend, separator, ordinal = device.partition(":")
    if not backend or (separator and not ordinal.isdecimal()):
        raise ValueError(f"device {device!r} must be a backend name or 'backend:ordinal', such as 'opencl:0'")
    return Device(backend, int(ordinal)) if separator else Device(backend)


# Further ordinals of a backend are looked for until the first that does not open, at most this many.
_MAX_ORDINALS = 64


def devices() -> list[Device]:
    """Every usable device.

    Returns
    -------
    list of Device
        For each available backend of the capability report, its ordinals in order; ordinal 0 with
        the driver's name and total memory from the report.

    Example
    -------
    >>> import vorentil_gpu as vg
    >>> first = vg.devices()[0]
    >>> first.backend in ("cuda", "hip", "metal", "opencl", "vulkan"), first.ordinal
    (True, 0)
    """
    from vorentil_gpu_ext import get_capabilities

    listed = []
    for backend, report in get_capabilities()["backends"].items():
        if not report["available"]:
            continue
        memory = report["memory"]["total_bytes"] or None
        listed.append(Device(backend, 0, name=report["device_name"], memory=memory))
        for ordinal in range(1, _MAX_ORDINALS):
            try:
                _runtime.queue_close(_runtime.queue_create(Device(backend, ordinal), -1))
            except Exception:
                break
            listed.append(Device(backend, ordinal))
    return listed


class _LazyHandle:
    """A runtime object whose capsule is created on first use (``_ensure_handle``) and closed once.

    After ``close()`` the closed capsule stays in ``_handle``, so passing the object to the
    extension afterwards fails as a closed object instead of creating a new one."""

    _handle: Any

    def __init__(self) -> None:
        self._handle = None
        self._closed = False
        # Creation and closing are serialised: threads that first use one object at the same time
        # must share one runtime object, or work sent through it would no longer be ordered.
        self._lock = threading.Lock()

    def _create(self, origin: Any = None) -> Any:
        raise NotImplementedError

    def _close_capsule(self, capsule: Any) -> None:
        raise NotImplementedError

    def _ensure_handle(self, origin: Any = None) -> Any:
        """The capsule, created by the first caller; ``origin`` is a queue whose context a new
        runtime object may be created in."""
        if self._handle is not None or self._closed:
            return self._handle
        with self._lock:
            if self._handle is None and not self._closed:
                self._handle = self._create(origin)
            return self._handle

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return self._closed

    def close(self) -> None:
        """Releases the runtime object (a queue waits for its work first); closing twice does
        nothing, and the object cannot be used afterwards."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            if self._handle is not None:
                self._close_capsule(self._handle)

    def __enter__(self) -> Self:
        self._ensure_handle()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


class Queue(_LazyHandle):
    """An ordered stream of device work.

    Work enqueued with a queue runs asynchronously and in order; :meth:`sync` waits for it and
    releases the device memory the queue kept alive for it. The runtime queue is created on first
    use; closing the queue (or leaving its ``with`` block) waits for its work first.

    Parameters
    ----------
    device : Device, str or None, optional
        The device the queue runs on (see :class:`Device`; a backend name or "backend:ordinal" is
        accepted too); None lets the runtime choose.
    priority : int, optional
        The queue's priority, passed to the runtime; -1 is the backend's default.

    Raises
    ------
    ValueError
        When ``device`` is a malformed "backend:ordinal" text.

    Example
    -------
    >>> import numpy as np
    >>> import vorentil_gpu as vg
    >>> with vg.Queue("opencl") as queue:
    ...     x = vg.from_numpy(np.ones(4, dtype=np.float32), device="opencl", queue=queue)
    ...     y = vg.from_numpy(np.arange(4, dtype=np.float32), device="opencl", queue=queue)
    ...     _ = vg.linalg.axpy(x, y, 2.0, queue=queue)
    ...     queue.sync()
    ...     y.to_numpy(queue=queue)
    array([2., 3., 4., 5.], dtype=float32)
    """

    def __init__(self, device: Any = None, priority: int = -1) -> None:
        super().__init__()
        self._device = as_device(device)
        self._priority = priority

    @property
    def device(self) -> Any:
        """The device as given (a text given is a :class:`Device` here)."""
        return self._device

    @property
    def priority(self) -> int:
        """The priority as given."""
        return self._priority

    def _create(self, origin: Any = None) -> Any:
        return _runtime.queue_create(self._device, self._priority)

    def _close_capsule(self, capsule: Any) -> None:
        _runtime.queue_close(capsule)

    def sync(self) -> None:
        """Blocks until all work enqueued so far has finished, then releases the memory the queue
        kept alive for it.

        Raises
        ------
        VorentilGpuError
            The status class of a device failure reported by the wait.
        """
        _runtime.queue_sync(self)

    def __repr__(self) -> str:
        state = "closed" if self._closed else ("open" if self._handle is not None else "not created")
        return f"Queue(device={self._device!r}, priority={self._priority!r}) [{state}]"


class Event(_LazyHandle):
    """A marker recorded on a queue, which other queues or the host can wait for.

    Parameters
    ----------
    device : Device, str or None, optional
        The device of the event. Without one the event is created, on first use, in the context of
        the first queue it is recorded on (or on the default device if it is used otherwise first).

    Example
    -------
    >>> import vorentil_gpu as vg
    >>> with vg.Queue("opencl") as producer, vg.Queue("opencl") as consumer, vg.Event() as done:
    ...     t = vg.empty(1024, "float32", device="opencl")
    ...     _ = done.record(producer)
    ...     done.wait(consumer)
    ...     done.sync()
    ...     done.is_complete()
    True
    """

    def __init__(self, device: Any = None) -> None:
        super().__init__()
        self._device = as_device(device)

    @property
    def device(self) -> Any:
        """The device as given, or None."""
        return self._device

    def _create(self, origin: Any = None) -> Any:
        if self._device is None and origin is not None:
            return _runtime.event_create_from_queue(origin)
        return _runtime.event_create(self._device)

    def _close_capsule(self, capsule: Any) -> None:
        _runtime.event_close(capsule)

    def record(self, queue: Any) -> "Event":
        """Places the event on ``queue``, after the work enqueued on it so far (recording again
        moves it).

        Parameters
        ----------
        queue : Queue
            The queue to mark.

        Returns
        -------
        Event
            This event, so that ``Event().record(queue)`` can be kept in one expression.
        """
        self._ensure_handle(queue)
        _runtime.event_record(self, queue)
        return self

    def wait(self, queue: Any) -> None:
        """Makes ``queue`` wait for the event before it runs later work; the host does not wait.

        Parameters
        ----------
        queue : Queue
            The queue that waits.
        """
        _runtime.event_wait(queue, self)

    def sync(self) -> None:
        """Blocks the host until the event has completed (an event never recorded has)."""
        _runtime.event_sync(self)

    def is_complete(self) -> bool:
        """Whether the event has completed, without waiting.

        Returns
        -------
        bool
            True once the work before the event has finished; an event never recorded is complete.
        """
        return _runtime.event_is_complete(self)

    def __repr__(self) -> str:
        state = "closed" if self._closed else ("open" if self._handle is not None else "not created")
        return f"Event(device={self._device!r}) [{state}]"
