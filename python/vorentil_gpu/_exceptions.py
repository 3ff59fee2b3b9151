"""Exception classes raised by the extension, one per runtime status code, and the DLPack errors.

The extension looks the status classes up by name whenever a call fails with a status and raises
them with one message: the failing function's label, " failed: " and what failed. It also sets the
instance's ``status``. When the failure was a runtime library call (the message then ends with the
runtime function's name), the runtime's own detail on it (the driver's error, a compiler log) is
attached as an exception note.
"""

from __future__ import annotations

import re

from ._runtime_library import last_error_detail

__all__ = [
    "VorentilGpuError",
    "InvalidHandleError",
    "InvalidArgumentError",
    "GpuRuntimeError",
    "OutOfMemoryError",
    "UnsupportedBackendError",
    "VorentilIOError",
    "RuntimeFailureError",
    "InvalidShapeError",
    "TimeoutGpuError",
    "CancelledError",
    "NotFoundError",
    "AlreadyExistsError",
    "PermissionDeniedError",
    "VorentilInternalError",
    "DLPackError",
    "DLPackTypeError",
    "DLPackValueError",
    "DLPackRuntimeError",
]

# A failed runtime call reads "<label> failed: <runtime function>", the function's exported name
# and nothing after it. Validation messages may begin with "vorentil_gpu ..." too, but never stop there.
_RUNTIME_FUNCTION = re.compile(r"vorentil_[A-Za-z0-9_]+")

# The runtime call that compiles user programs, and its status for a failed build (whose detail is
# the compiler's log).
_PROGRAM_BUILD_FUNCTION = "vorentil_gpu_create_program"
_BUILD_FAILURE_STATUS = 7


def _runtime_function(message: str) -> str | None:
    """The runtime function that a failure message names, or None for any other message."""
    _label, separator, reason = message.partition(" failed: ")
    if separator and _RUNTIME_FUNCTION.fullmatch(reason) is not None:
        return reason
    return None


class VorentilGpuError(Exception):
    """Base class of every error of the package.

    The extension raises the status classes below with one message: the failing function's label,
    " failed: " and what failed. When that was a runtime library call (the message then ends with
    the runtime function's name), the runtime's own detail on it, such as the driver's error or a
    compiler log, is attached as an exception note.

    Parameters
    ----------
    message : str, optional
        The message.
    detail : str, optional
        The runtime's detail on the failed call; when the message names a runtime function and no
        detail is given, the runtime's current detail is read.

    Attributes
    ----------
    status : int or None
        The runtime status code of the failure: the extension sets it on every error it raises for
        a status (several statuses share :class:`RuntimeFailureError`). On an instance made
        otherwise it is the status its class stands for, and None for errors without a status.

    Example
    -------
    >>> import vorentil_gpu as vg
    >>> try:
    ...     vg.empty(4, "no such type")
    ... except vg.VorentilGpuError as error:
    ...     print(type(error).__name__, error.status, error)
    InvalidArgumentError 2 tensor_empty failed: unsupported dtype: no such type
    """

    status: int | None = None

    def __init__(self, message: str = "", *, detail: str | None = None) -> None:
        super().__init__(message)
        self._failed_function: str | None = None
        self._detail: str | None = None
        # Only a failed runtime call has a detail of its own; a validation error would otherwise
        # show the detail of some earlier, unrelated failure. The extension passes the detail it took
        # when the call failed; without it, the runtime's current detail is read.
        if isinstance(message, str):
            self._failed_function = _runtime_function(message)
        if self._failed_function is not None:
            if detail is None:
                detail = last_error_detail()
            if detail:
                self._detail = detail
                self.add_note(detail)

    @property
    def build_log(self) -> str | None:
        """The compiler's log when this error is a failed build of a user program, else None.

        Example
        -------
        >>> import vorentil_gpu as vg
        >>> with vg.Queue("opencl") as queue:
        ...     out = vg.empty(1, "int32", device="opencl")
        ...     try:
        ...         vg.kernels.launch("__kernel void f(__global int* o) { o[0] = }", "f", [out], queue=queue)
        ...     except vg.RuntimeFailureError as error:
        ...         print("error" in error.build_log)
        True
        """
        if self.status == _BUILD_FAILURE_STATUS and self._failed_function == _PROGRAM_BUILD_FUNCTION:
            return self._detail
        return None


class InvalidHandleError(VorentilGpuError):
    """Status 1: an object that is closed, empty or not a valid handle."""

    status = 1


class InvalidArgumentError(VorentilGpuError, ValueError):
    """Status 2: a bad argument."""

    status = 2


class GpuRuntimeError(VorentilGpuError):
    """Status 3: the device or its driver failed."""

    status = 3


class OutOfMemoryError(VorentilGpuError, MemoryError):
    """Status 4: device or host memory is exhausted."""

    status = 4


class UnsupportedBackendError(VorentilGpuError):
    """Status 5: not implemented for this backend or device type."""

    status = 5


class VorentilIOError(VorentilGpuError, OSError):
    """Status 6: an input/output failure."""

    status = 6


class RuntimeFailureError(VorentilGpuError):
    """Status 7, and every status without a class of its own."""

    status = 7


class InvalidShapeError(VorentilGpuError, ValueError):
    """Status 8: a size or value out of range."""

    status = 8


class TimeoutGpuError(VorentilGpuError, TimeoutError):
    """Status 9: the device did not finish in time."""

    status = 9


class CancelledError(VorentilGpuError):
    """Status 10: the work was cancelled."""

    status = 10


class NotFoundError(VorentilGpuError, LookupError):
    """Status 11: no such device, backend or entry point."""

    status = 11


class AlreadyExistsError(VorentilGpuError):
    """Status 12: the object exists already."""

    status = 12


class PermissionDeniedError(VorentilGpuError, PermissionError):
    """Status 13: the operation is not permitted."""

    status = 13


class VorentilInternalError(VorentilGpuError):
    """Status 99: an internal failure."""

    status = 99


class DLPackError(VorentilGpuError):
    """A DLPack tensor that ``from_dlpack`` refuses before any runtime call; ``status`` is None.

    Each subclass also derives from the built-in class the extension raises for the failure, so
    code that catches that class keeps working."""


class DLPackTypeError(DLPackError, TypeError):
    """Not a DLPack capsule or producer, or an element type without a counterpart."""


class DLPackValueError(DLPackError, ValueError):
    """A malformed, consumed or non-contiguous DLPack tensor, or one of another major version."""


class DLPackRuntimeError(DLPackError, RuntimeError):
    """Memory that cannot be adopted without a copy: another device type, another backend than the
    one requested, or an offset out of range."""
