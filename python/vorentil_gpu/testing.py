"""Testing hooks of the runtime library: fault injection, overrides and live-object counts.

These act on the runtime the extension has loaded, process-wide. Call :func:`reset` when a test is
done so that injections and overrides do not leak into the next one.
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

# Kinds of runtime objects counted by live_objects, by their runtime code.
LIVE_OBJECT_KINDS = {"contexts": 0, "queues": 1, "events": 2, "buffers": 3, "programs": 4}

_SIMULATED_BACKENDS = {"cuda": 0, "hip": 1}


def inject_status(function: str, status: int, times: int = 1) -> None:
    """Makes the next ``times`` calls of the runtime function ``function`` (its exported name)
    fail with ``status`` and do nothing else."""
    result = runtime_library().vorentil_testing_inject_status(function.encode("utf-8"), status, times)
    if result != 0:
        raise ValueError(f"{function!r} is not a runtime function")


def set_native_stream(handle: int, has_native: bool = True) -> None:
    """From now on every queue reports ``handle`` as its native stream (or none when
    ``has_native`` is false)."""
    result = runtime_library().vorentil_testing_set_native_stream(handle, 1 if has_native else 0)
    if result != 0:
        raise RuntimeError(f"setting the native stream failed with status {result}")


def simulate_backend(backend: str | int, enable: bool = True) -> None:
    """Makes "cuda" or "hip" available as a simulated backend with host-addressable memory on the
    host's OpenCL device, or withdraws it."""
    code = _SIMULATED_BACKENDS.get(backend, backend) if isinstance(backend, str) else backend
    if not isinstance(code, int):
        raise ValueError(f"cannot simulate backend {backend!r}; choose 'cuda' or 'hip'")
    result = runtime_library().vorentil_testing_simulate_backend(code, 1 if enable else 0)
    if result != 0:
        raise RuntimeError(f"simulating backend {backend!r} failed with status {result}")


def force_gpu_paths(enable: bool = True) -> None:
    """Makes the built-in operations take the code paths meant for GPUs (tiled gemm, coalesced
    reductions) on every device, CPU devices included, or restores each device's own choice."""
    runtime_library().vorentil_testing_force_gpu_paths(1 if enable else 0)


@overload
def live_objects(kind: None = None) -> dict[str, int]: ...


@overload
def live_objects(kind: str | int) -> int: ...


def live_objects(kind: str | int | None = None) -> int | dict[str, int]:
    """The number of live runtime objects of one kind ("contexts", "queues", "events", "buffers",
    "programs"), or a dictionary of all of them when ``kind`` is None. The column engine's own
    queues, scratch memory and built kernels are released first, so the counts are the objects
    that the program itself holds (call it while no other thread runs Column methods)."""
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
