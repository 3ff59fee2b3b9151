"""ctypes bindings of libgpu_runtime for the runtime's own tests and benchmarks.

Loads the libgpu_runtime.so that lies beside the vorentil_gpu_ext module on the import path (or the
one named by VORENTIL_GPU_RUNTIME_LIB) and declares the argument and result types of every exported
function once.
"""

import ctypes
import importlib.util
import os
from pathlib import Path

import pytest


STATUS_NAMES = {
    0: "success", 1: "invalid_handle", 2: "invalid_param", 3: "gpu_error", 4: "out_of_memory",
    5: "not_implemented", 6: "io_error", 7: "runtime_error", 8: "overflow_error", 9: "timeout",
    10: "cancelled", 11: "not_found", 12: "already_exists", 13: "permission_denied", 99: "internal_error",
}

CUDA, HIP, METAL, OPENCL, VULKAN, AUTO = 0, 1, 2, 3, 4, 255
BACKEND_CODES = {"cuda": CUDA, "hip": HIP, "metal": METAL, "opencl": OPENCL, "vulkan": VULKAN}
LIVE_CONTEXTS, LIVE_QUEUES, LIVE_EVENTS, LIVE_BUFFERS, LIVE_PROGRAMS = range(5)
LIVE_KINDS = (LIVE_CONTEXTS, LIVE_QUEUES, LIVE_EVENTS, LIVE_BUFFERS, LIVE_PROGRAMS)

CAPABILITIES_SIZE = 424
DEVICE_NAME_OFFSET = 132


class Capabilities(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("backend", ctypes.c_uint32),
        ("ordinal", ctypes.c_int32),
        ("device_count", ctypes.c_uint32),
        ("compute_units", ctypes.c_uint32),
        ("clock_mhz", ctypes.c_uint32),
        ("global_memory_bytes", ctypes.c_uint64),
        ("local_memory_bytes", ctypes.c_uint64),
        ("max_allocation_bytes", ctypes.c_uint64),
        ("max_work_group_size", ctypes.c_uint64),
        ("max_work_item_sizes", ctypes.c_uint32 * 3),
        ("address_bits", ctypes.c_uint32),
        ("simulated", ctypes.c_uint32),
        ("host_addressable", ctypes.c_uint32),
        ("supports_il", ctypes.c_uint32),
        ("reserved0", ctypes.c_uint32),
        ("version", ctypes.c_char * 44),
        ("device_name", ctypes.c_char * 256),
        ("reserved", ctypes.c_uint8 * 36),
    ]


class KernelTarget(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in (
        "source_kind", "has_fp64", "max_argument_bytes", "max_groups_x", "max_groups_y", "preferred_group_size",
        "host_unified_memory", "loop_iteration_limit")]


_H = ctypes.c_void_p
_U32, _I32, _U64, _U8 = ctypes.c_uint32, ctypes.c_int32, ctypes.c_uint64, ctypes.c_uint8
_P = ctypes.POINTER

_SIGNATURES = {
    "vorentil_get_backend_capabilities": (_I32, [_U32, _I32, _P(Capabilities)]),
    "vorentil_get_backend_memory_info": (_I32, [_U32, _I32, _P(_U64), _P(_U64), _P(_U8)]),
    "vorentil_get_current_backend": (_U32, []),
    "vorentil_is_backend_compiled": (_I32, [_U32]),
    "vorentil_is_backend_initialized": (_I32, [_U32]),
    "vorentil_get_runtime_mode": (ctypes.c_char_p, []),
    "vorentil_get_release_version": (ctypes.c_char_p, []),
    "vorentil_gpu_create_context": (_I32, [_U32, _I32, _P(_H)]),
    "vorentil_gpu_destroy_context": (_I32, [_H]),
    "vorentil_gpu_context_get_backend": (_U32, [_H]),
    "vorentil_gpu_context_get_device_id": (_I32, [_H]),
    "vorentil_gpu_create_queue": (_I32, [_H, _I32, _P(_H)]),
    "vorentil_gpu_destroy_queue": (_I32, [_H]),
    "vorentil_gpu_queue_sync": (_I32, [_H]),
    "vorentil_gpu_queue_native_handle": (_I32, [_H, _P(_U64), _P(_U8)]),
    "vorentil_gpu_create_event": (_I32, [_H, _P(_H)]),
    "vorentil_gpu_destroy_event": (_I32, [_H]),
    "vorentil_gpu_event_record": (_I32, [_H, _H]),
    "vorentil_gpu_event_wait": (_I32, [_H, _H]),
    "vorentil_gpu_event_synchronize": (_I32, [_H]),
    "vorentil_gpu_event_is_complete": (_I32, [_H]),
    "vorentil_gpu_create_buffer": (_I32, [_H, _U64, _P(_H)]),
    "vorentil_gpu_destroy_buffer": (_I32, [_H]),
    "vorentil_gpu_buffer_ptr": (ctypes.c_void_p, [_H]),
    "vorentil_gpu_wrap_device_ptr": (_I32, [_H, ctypes.c_void_p, _U64, _P(_H)]),
    "vorentil_gpu_copy_h2d": (_I32, [_H, ctypes.c_void_p, _U64, _H]),
    "vorentil_gpu_copy_d2h": (_I32, [_H, ctypes.c_void_p, _U64, _H]),
    "vorentil_gpu_create_program": (_I32, [_H, _U32, ctypes.c_void_p, _U64, ctypes.c_char_p, _P(_H)]),
    "vorentil_gpu_destroy_program": (_I32, [_H]),
    "vorentil_gpu_launch_program": (_I32, [_H, _H, _P(_H), _U64, _U32, _U32, _U32, _U32, _U32, _U32]),
    "vorentil_gpu_context_kernel_target": (_I32, [_H, _P(KernelTarget)]),
    "vorentil_gpu_launch_kernel": (_I32, [_H, _H, _P(_H), _U64, ctypes.c_void_p, _U64, _U32, _U32, _U32, _U32]),
    "vorentil_gpu_queue_order_after_device": (_I32, [_H]),
    "vorentil_gpu_axpy_f32": (_I32, [_H, _H, _U64, ctypes.c_float, _H]),
    "vorentil_gpu_dataframe_fill_constant_f32": (_I32, [_H, _U64, ctypes.c_float, _H]),
    "vorentil_gpu_last_error_detail": (ctypes.c_char_p, []),
    "vorentil_testing_inject_status": (_I32, [ctypes.c_char_p, _I32, _U32]),
    "vorentil_testing_set_native_stream": (_I32, [_U64, _U8]),
    "vorentil_testing_simulate_backend": (_I32, [_U32, _I32]),
    "vorentil_testing_live_objects": (_U64, [_U32]),
    "vorentil_testing_force_gpu_paths": (_I32, [_I32]),
    "vorentil_testing_reset": (None, []),
}


def library_path():
    override = os.environ.get("VORENTIL_GPU_RUNTIME_LIB")
    if override:
        return Path(override)
    extension = importlib.util.find_spec("vorentil_gpu_ext")
    if extension is None or extension.origin is None:
        raise RuntimeError("vorentil_gpu_ext is not on the import path, so its runtime cannot be found")
    return Path(extension.origin).resolve().parent / "libgpu_runtime.so"


def load(path=None):
    lib = ctypes.CDLL(str(path or library_path()))
    for name, (restype, argtypes) in _SIGNATURES.items():
        function = getattr(lib, name, None)
        if function is None:  # a family this build does not export yet
            continue
        function.restype = restype
        function.argtypes = argtypes
    return lib


class RuntimeError_(Exception):
    """A runtime call that returned a non-zero status."""

    def __init__(self, function, status, detail):
        super().__init__(f"{function} returned {status} ({STATUS_NAMES.get(status, '?')}): {detail}")
        self.status = status
        self.detail = detail


class Runtime:
    """Thin helpers over the loaded library: handle creation that raises on failure."""

    def __init__(self, lib):
        self.lib = lib

    def detail(self):
        return (self.lib.vorentil_gpu_last_error_detail() or b"").decode()

    def check(self, function, status):
        if status != 0:
            raise RuntimeError_(function, status, self.detail())

    def _create(self, function, *args):
        out = ctypes.c_void_p()
        self.check(function, getattr(self.lib, function)(*args, ctypes.byref(out)))
        return out.value

    def context(self, backend=OPENCL, ordinal=0):
        return self._create("vorentil_gpu_create_context", backend, ordinal)

    def queue(self, context, priority=-1):
        return self._create("vorentil_gpu_create_queue", context, priority)

    def event(self, context):
        return self._create("vorentil_gpu_create_event", context)

    def buffer(self, context, nbytes):
        return self._create("vorentil_gpu_create_buffer", context, nbytes)

    def live(self):
        return {kind: self.lib.vorentil_testing_live_objects(kind) for kind in LIVE_KINDS}

    def capabilities(self, backend, ordinal=0):
        record = Capabilities()
        status = self.lib.vorentil_get_backend_capabilities(backend, ordinal, ctypes.byref(record))
        return status, record


OPENCL_C = 2


def _runtime_method(function):
    setattr(Runtime, function.__name__, function)
    return function


@_runtime_method
def program(self, context, source, entry, kind=OPENCL_C):
    data = source.encode() if isinstance(source, str) else source
    out = ctypes.c_void_p()
    self.check("vorentil_gpu_create_program",
               self.lib.vorentil_gpu_create_program(context, kind, data, len(data), entry.encode(),
                                                    ctypes.byref(out)))
    return out.value


@_runtime_method
def launch(self, queue, program, buffers, grid=(1, 1, 1), block=(1, 1, 1)):
    args = (ctypes.c_void_p * max(len(buffers), 1))(*buffers)
    self.check("vorentil_gpu_launch_program",
               self.lib.vorentil_gpu_launch_program(queue, program, args, len(buffers), *grid, *block))


@_runtime_method
def write(self, buffer, values, queue=None, ctype=ctypes.c_int32):
    data = (ctype * len(values))(*values)
    self.check("vorentil_gpu_copy_h2d", self.lib.vorentil_gpu_copy_h2d(buffer, data, ctypes.sizeof(data), queue))


@_runtime_method
def read(self, buffer, count, queue=None, ctype=ctypes.c_int32):
    data = (ctype * count)()
    self.check("vorentil_gpu_copy_d2h", self.lib.vorentil_gpu_copy_d2h(buffer, data, ctypes.sizeof(data), queue))
    return list(data)


def has_programs(lib):
    return hasattr(lib, "vorentil_gpu_launch_program") and lib.vorentil_gpu_launch_program.argtypes is not None


# A kernel that waits until the host sets gate[0] (a host-addressable buffer of a simulated
# device), then stores 42 in out[0] and, in out[1], whether the gate was really opened (1) rather
# than given up on after a long bound.
GATED_STORE = """
__kernel void gated_store(__global volatile int* gate, __global int* out) {
    for (long i = 0; i < 4000000000L && gate[0] == 0; ++i) { }
    out[1] = gate[0] != 0;
    out[0] = 42;
}
"""


class Gate:
    """Host memory wrapped as a buffer of a simulated device; a GATED_STORE launch waits on it."""

    def __init__(self, rt, context):
        self.rt = rt
        self.cell = (ctypes.c_int32 * 4)()
        out = ctypes.c_void_p()
        rt.check("vorentil_gpu_wrap_device_ptr",
                 rt.lib.vorentil_gpu_wrap_device_ptr(context, ctypes.addressof(self.cell), 16, ctypes.byref(out)))
        self.buffer = out.value

    def open(self):
        self.cell[0] = 1

    def close(self):
        self.rt.lib.vorentil_gpu_destroy_buffer(self.buffer)


# ---- pytest fixtures (test modules import them by name) ----------------------------------------


@pytest.fixture(scope="session")
def lib():
    return load(library_path())


@pytest.fixture(autouse=True)
def rt(lib):
    """The runtime with injections, overrides and simulated backends cleared around each test."""
    lib.vorentil_testing_reset()
    yield Runtime(lib)
    lib.vorentil_testing_reset()


@pytest.fixture
def opencl_ready(rt):
    status, _ = rt.capabilities(OPENCL)
    if status != 0:
        pytest.skip(f"no OpenCL device: {rt.detail()}")


@pytest.fixture
def needs_programs(lib):
    if not has_programs(lib):
        pytest.skip("this runtime build has no program entry points")

