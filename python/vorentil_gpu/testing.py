"""Testing hooks of the runtime library: fault injection, overrides and live-object counts.

These act on the runtime the extension has loaded, process-wide. Call :func:`reset` when a test is
done so that injections and overrides do not leak into the next one.

Example
-------
>>> import vorentil_gpu as vg
>>> from vorentil_gpu import testing
>>> testing.inject_status("vorentil_gpu_create_buffer", 4)
>>> try:
...     vg.empty(4, device="opencl")
... except vg.OutOfMemoryError as error:
...     print(error)
tensor_empty failed: vorentil_gpu_create_buffer
>>> testing.reset()
"""

from __future__ import annotations

from typing import overload

from ._runtime_library import last_error_detail, runtime_library

__all__ = [
    "LIVE_OBJECT_KINDS",
    "force_gpu_paths",
    "inject_status",
    "last_error_detail",
    "live_objects",
    "reset",
    "set_native_stream",
    "simulate_backend",
]

#: The kinds of runtime objects that :func:`live_objects` counts, by their runtime code.
LIVE_OBJECT_KINDS = {"contexts": 0, "queues": 1, "events": 2, "buffers": 3, "programs": 4}

_SIMULATED_BACKENDS = {"cuda": 0, "hip": 1}


def inject_status(function: str, status: int, times: int = 1) -> None:
    """Makes the next calls of a runtime function fail with a status and do nothing else.

    Parameters
    ----------
    function : str
        The runtime function's exported name, such as "vorentil_gpu_create_buffer".
    status : int
        The status the calls return (see the status classes, such as 4 for
        :class:`~vorentil_gpu.OutOfMemoryError`).
    times : int, optional
        How many calls fail; 1 by default.

    Raises
    ------
    ValueError
        When ``function`` is not a runtime function.

    Example
    -------
    >>> from vorentil_gpu import testing
    >>> testing.inject_status("no_such_function", 4)
    Traceback (most recent call last):
    ...
    ValueError: 'no_such_function' is not a runtime function
    """
    result = runtime_library().vorentil_testing_inject_status(function.encode("utf-8"), status, times)
    if result != 0:
        raise ValueError(f"{function!r} is not a runtime function")


def set_native_stream(handle: int, has_native: bool = True) -> None:
    """Makes every queue report ``handle`` as its native stream from now on.

    Parameters
    ----------
    handle : int
        The native stream handle reported.
    has_native : bool, optional
        False makes queues report no native stream instead.

    Raises
    ------
    RuntimeError
        When the runtime refuses the override.
    """
    result = runtime_library().vorentil_testing_set_native_stream(handle, 1 if has_native else 0)
    if result != 0:
        raise RuntimeError(f"setting the native stream failed with status {result}")


def simulate_backend(backend: str | int, enable: bool = True) -> None:
    """Makes "cuda" or "hip" available as a simulated backend, or withdraws it.

    A simulated backend runs on the host's OpenCL device with host-addressable memory, so that the
    paths of those backends (DLPack sharing among them) can be tested without their hardware.

    Parameters
    ----------
    backend : str or int
        "cuda" or "hip", or its backend code.
    enable : bool, optional
        False withdraws the simulated backend.

    Raises
    ------
    ValueError
        For a backend name other than "cuda" and "hip".
    RuntimeError
        When the runtime cannot simulate the backend.

    Example
    -------
    >>> import vorentil_gpu as vg
    >>> from vorentil_gpu import testing
    >>> testing.simulate_backend("cuda")
    >>> vg.empty(2, device="cuda").device
    'cuda'
    >>> testing.reset()
    """
    code = _SIMULATED_BACKENDS.get(backend, backend) if isinstance(backend, str) else backend
    if not isinstance(code, int):
        raise ValueError(f"cannot simulate backend {backend!r}; choose 'cuda' or 'hip'")
    result = runtime_library().vorentil_testing_simulate_backend(code, 1 if enable else 0)
    if result != 0:
        raise RuntimeError(f"simulating backend {backend!r} failed with status {result}")


def force_gpu_paths(enable: bool = True) -> None:
    """Makes the built-in operations take the code paths meant for GPUs on every device.

    Parameters
    ----------
    enable : bool, optional
        True: the paths meant for GPUs (tiled gemm, coalesced reductions) on every device, CPU
        devices included; False restores each device's own choice.
    """
    runtime_library().vorentil_testing_force_gpu_paths(1 if enable else 0)


@overload
def live_objects(kind: None = None) -> dict[str, int]: ...


@overload
def live_objects(kind: str | int) -> int: ...


def live_objects(kind: str | int | None = None) -> int | dict[str, int]:
    """The number of live runtime objects.

    The column engine's own queues, scratch memory and built kernels are released first, so the
    counts are the objects that the program itself holds (call it while no other thread runs
    Column methods).

    Parameters
    ----------
    kind : str or int, optional
        "contexts", "queues", "events", "buffers" or "programs" (or its code in
        :data:`LIVE_OBJECT_KINDS`); None counts every kind.

    Returns
    -------
    int or dict of str to int
        The count of that kind, or of each kind.

    Raises
    ------
    KeyError
        For an unknown kind name.

    Example
    -------
    >>> import vorentil_gpu as vg
    >>> from vorentil_gpu import testing
    >>> before = testing.live_objects("buffers")
    >>> t = vg.empty(8, device="opencl")
    >>> testing.live_objects("buffers") - before
    1
    >>> t.close()
    >>> testing.live_objects("buffers") - before
    0
    """
    from . import _engine

    _engine.release_resources()
    library = runtime_library()
    if kind is None:
        return {name: int(library.vorentil_testing_live_objects(code)) for name, code in LIVE_OBJECT_KINDS.items()}
    code = LIVE_OBJECT_KINDS[kind] if isinstance(kind, str) else kind
    return int(library.vorentil_testing_live_objects(code))


def reset() -> None:
    """Clears injected failures, the native-stream override, forced GPU code paths and simulated
    backends."""
    runtime_library().vorentil_testing_reset()
