"""The runtime library that the extension loaded, opened again through ctypes.

``libgpu_runtime.so`` lies beside the extension module; opening the same file returns the library
the extension already uses, so injected failures, overrides and the error detail are shared.
"""

from __future__ import annotations

import ctypes
import functools
import importlib.util
import os

LIBRARY_NAME = "libgpu_runtime.so"


def library_path() -> str:
    spec = importlib.util.find_spec("vorentil_gpu_ext")
    if spec is None or not spec.origin:
        raise ImportError("the extension module vorentil_gpu_ext is not installed")
    return os.path.join(os.path.dirname(os.path.abspath(spec.origin)), LIBRARY_NAME)


# Size of the capability record that the backend probe fills.
CAPABILITY_RECORD_SIZE = 424


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    library.vorentil_get_backend_capabilities.argtypes = [ctypes.c_uint32, ctypes.c_int32, ctypes.c_void_p]
    library.vorentil_get_backend_capabilities.restype = ctypes.c_int32
    library.vorentil_gpu_last_error_detail.argtypes = []
    library.vorentil_gpu_last_error_detail.restype = ctypes.c_char_p
    library.vorentil_testing_inject_status.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_uint32]
    library.vorentil_testing_inject_status.restype = ctypes.c_int32
    library.vorentil_testing_set_native_stream.argtypes = [ctypes.c_uint64, ctypes.c_uint8]
    library.vorentil_testing_set_native_stream.restype = ctypes.c_int32
    library.vorentil_testing_simulate_backend.argtypes = [ctypes.c_uint32, ctypes.c_int32]
    library.vorentil_testing_simulate_backend.restype = ctypes.c_int32
    library.vorentil_testing_live_objects.argtypes = [ctypes.c_uint32]
    library.vorentil_testing_live_objects.restype = ctypes.c_uint64
    library.vorentil_testing_force_gpu_paths.argtypes = [ctypes.c_int32]
    library.vorentil_testing_force_gpu_paths.restype = ctypes.c_int32
    library.vorentil_testing_reset.argtypes = []
    library.vorentil_testing_reset.restype = None
    return library


@functools.lru_cache(maxsize=None)
def runtime_library() -> ctypes.CDLL:
    """The loaded runtime library with the signatures of the functions the package calls."""
    return _declare(ctypes.CDLL(library_path()))


def last_error_detail() -> str:
    """The calling thread's detail on the runtime's most recent failure; empty when there is none."""
    try:
        text = runtime_library().vorentil_gpu_last_error_detail()
    except (ImportError, OSError, AttributeError):
        return ""
    return text.decode("utf-8", errors="replace") if text else ""


def backend_probe_failure(backend: int) -> str:
    """Why the runtime's probe of device 0 of ``backend`` (a backend code) fails, in the runtime's
    own words; empty when the probe succeeds or the runtime cannot be asked."""
    try:
        library = runtime_library()
    except (ImportError, OSError, AttributeError):
        return ""
    record = (ctypes.c_uint8 * CAPABILITY_RECORD_SIZE)()
    if library.vorentil_get_backend_capabilities(backend, 0, record) == 0:
        return ""
    return last_error_detail()
