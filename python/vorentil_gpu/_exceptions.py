"""Exception classes raised by the extension, one per runtime status code.

The extension looks these classes up by name whenever a call fails with a status and raises them
with one message: the failing function's label, " failed: " and what failed. When the failure was a
runtime library call (the message then ends with the runtime function's name), the runtime's own
detail on it (the driver's error, a compiler log) is attached as an exception note.
"""

from __future__ import annotations

import re
import sys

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
]

# A failed runtime call reads "<label> failed: <runtime function>", the function's exported name
# and nothing after it. Validation messages may begin with "vorentil_gpu ..." too, but never stop there.
_RUNTIME_FUNCTION = re.compile(r"vorentil_[A-Za-z0-9_]+")


def _names_runtime_call(message: str) -> bool:
    _label, separator, reason = message.partition(" failed: ")
    return bool(separator) and _RUNTIME_FUNCTION.fullmatch(reason) is not None


class VorentilGpuError(Exception):
    """Base class of every error that carries a runtime status."""

    def __init__(self, message: str = "", *, detail: str | None = None) -> None:
        super().__init__(message)
        # Only a failed runtime call has a detail of its own; a validation error would otherwise
        # show the detail of some earlier, unrelated failure. The extension passes the detail it took
        # when the call failed; without it, the runtime's current detail is read.
        if isinstance(message, str) and _names_runtime_call(message):
            if detail is None:
                detail = last_error_detail()
            if detail:
                _add_note(self, detail)


def _add_note(error: BaseException, note: str) -> None:
    if sys.version_info >= (3, 11):
        error.add_note(note)
    else:
        notes = getattr(error, "__notes__", None)
        if notes is None:
            notes = []
            error.__notes__ = notes
        notes.append(note)


class InvalidHandleError(VorentilGpuError):
    """Status 1: an object that is closed, empty or not a valid handle."""


class InvalidArgumentError(VorentilGpuError, ValueError):
    """Status 2: a bad argument."""


class GpuRuntimeError(VorentilGpuError):
    """Status 3: the device or its driver failed."""


class OutOfMemoryError(VorentilGpuError, MemoryError):
    """Status 4: device or host memory is exhausted."""


class UnsupportedBackendError(VorentilGpuError):
    """Status 5: not implemented for this backend or device type."""


class VorentilIOError(VorentilGpuError, OSError):
    """Status 6: an input/output failure."""


class RuntimeFailureError(VorentilGpuError):
    """Status 7, and every status without a class of its own."""


class InvalidShapeError(VorentilGpuError, ValueError):
    """Status 8: a size or value out of range."""


class TimeoutGpuError(VorentilGpuError, TimeoutError):
    """Status 9: the device did not finish in time."""


class CancelledError(VorentilGpuError):
    """Status 10: the work was cancelled."""


class NotFoundError(VorentilGpuError, LookupError):
    """Status 11: no such device, backend or entry point."""


class AlreadyExistsError(VorentilGpuError):
    """Status 12: the object exists already."""


class PermissionDeniedError(VorentilGpuError, PermissionError):
    """Status 13: the operation is not permitted."""


class VorentilInternalError(VorentilGpuError):
    """Status 99: an internal failure."""
