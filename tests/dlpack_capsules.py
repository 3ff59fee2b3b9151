"""DLPack structures through ctypes, for the DLPack tests.

Consumer side: read the managed tensor inside a capsule, consume it (rename) and call its deleter.
Producer side: `HostProducer` builds a capsule over host memory (a NumPy array), with a capsule
destructor that frees an unconsumed capsule as a well-behaved producer does, and a deleter that
counts its calls.
"""

import ctypes
import threading

import numpy as np

c_int32, c_int64, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p = (
    ctypes.c_int32,
    ctypes.c_int64,
    ctypes.c_uint8,
    ctypes.c_uint16,
    ctypes.c_uint32,
    ctypes.c_uint64,
    ctypes.c_void_p,
)

KDL_CPU, KDL_CUDA, KDL_OPENCL, KDL_VULKAN, KDL_METAL, KDL_ROCM = 1, 2, 4, 7, 8, 10
READ_ONLY = 1


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", c_int32), ("device_id", c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", c_uint8), ("bits", c_uint8), ("lanes", c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", c_void_p),
        ("device", DLDevice),
        ("ndim", c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(c_int64)),
        ("strides", ctypes.POINTER(c_int64)),
        ("byte_offset", c_uint64),
    ]


class DLManagedTensor(ctypes.Structure):
    pass


DELETER = ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensor))
DLManagedTensor._fields_ = [("dl_tensor", DLTensor), ("manager_ctx", c_void_p), ("deleter", DELETER)]


class DLPackVersion(ctypes.Structure):
    _fields_ = [("major", c_uint32), ("minor", c_uint32)]


class DLManagedTensorVersioned(ctypes.Structure):
    pass


VERSIONED_DELETER = ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensorVersioned))
DLManagedTensorVersioned._fields_ = [
    ("version", DLPackVersion),
    ("manager_ctx", c_void_p),
    ("deleter", VERSIONED_DELETER),
    ("flags", c_uint64),
    ("dl_tensor", DLTensor),
]

# Capsule names live as long as the module: the interpreter keeps the name pointer it is given.
DLTENSOR = b"dltensor"
DLTENSOR_VERSIONED = b"dltensor_versioned"
USED = {DLTENSOR: b"used_dltensor", DLTENSOR_VERSIONED: b"used_dltensor_versioned"}
MANAGED_TYPE = {DLTENSOR: DLManagedTensor, DLTENSOR_VERSIONED: DLManagedTensorVersioned}

_api = ctypes.pythonapi
_api.PyCapsule_GetName.restype = ctypes.c_char_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]
_api.PyCapsule_GetPointer.restype = c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_SetName.restype = ctypes.c_int
_api.PyCapsule_SetName.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_New.restype = ctypes.py_object
_api.PyCapsule_New.argtypes = [c_void_p, ctypes.c_char_p, c_void_p]
_api.PyCapsule_IsValid.restype = ctypes.c_int
_api.PyCapsule_IsValid.argtypes = [c_void_p, ctypes.c_char_p]
# The same entry point on a raw object address, for use while the capsule is being deallocated
# (a py_object argument would take a reference to a dying object).
_raw_get_pointer = ctypes.PYFUNCTYPE(c_void_p, c_void_p, ctypes.c_char_p)(("PyCapsule_GetPointer", _api))


def capsule_name(capsule):
    name = _api.PyCapsule_GetName(capsule)
    return None if name is None else name.decode()


def managed_tensor(capsule):
    """The managed tensor of an unconsumed capsule (a ctypes pointer of the form its name says)."""
    name = capsule_name(capsule).encode()
    address = _api.PyCapsule_GetPointer(capsule, name)
    return ctypes.cast(address, ctypes.POINTER(MANAGED_TYPE[name]))


def consume(capsule):
    """Takes ownership of the managed tensor as a consumer does; the caller must call its deleter."""
    managed = managed_tensor(capsule)
    name = capsule_name(capsule).encode()
    assert _api.PyCapsule_SetName(capsule, USED[name]) == 0
    return managed


def call_deleter(managed):
    managed.contents.deleter(managed)


def tensor_fields(managed):
    """The DLTensor of a managed tensor as plain Python values."""
    dl = managed.contents.dl_tensor
    return {
        "data": dl.data,
        "device": (dl.device.device_type, dl.device.device_id),
        "ndim": dl.ndim,
        "dtype": (dl.dtype.code, dl.dtype.bits, dl.dtype.lanes),
        "shape": tuple(dl.shape[i] for i in range(dl.ndim)),
        "strides": None if not dl.strides else tuple(dl.strides[i] for i in range(dl.ndim)),
        "byte_offset": dl.byte_offset,
    }


def float32_view(address, count):
    """A NumPy array over `count` float32 values at a raw host address (no copy)."""
    return np.ctypeslib.as_array((ctypes.c_float * count).from_address(address))


# Producers stay referenced for the whole session: a consumer may call a deleter late, and the
# capsule destructor below may run after the test that made the capsule has finished.
_producers = {}


@ctypes.CFUNCTYPE(None, c_void_p)
def _destroy_unconsumed(capsule):
    for name in (DLTENSOR, DLTENSOR_VERSIONED):
        if _api.PyCapsule_IsValid(capsule, name):
            managed = _raw_get_pointer(capsule, name)
            producer = _producers.get(managed)
            if producer is not None:
                producer._deleter_entry(managed)
            return


class HostProducer:
    """One DLPack capsule over host memory. Fields of the DLTensor can be overridden to build
    malformed tensors; `deleter_calls` counts the calls of the deleter and `deleter_threads` records
    the threads it ran on."""

    _dtype_codes = {"f": 2, "i": 0, "u": 1}

    def __init__(
        self,
        array,
        *,
        versioned=False,
        device=(KDL_CUDA, 0),
        shape=None,
        strides=None,
        byte_offset=0,
        dtype=None,
        ndim=None,
        null_shape=False,
        null_data=False,
        flags=0,
        major=1,
    ):
        self.array = np.ascontiguousarray(array)
        self.deleter_calls = 0
        self.deleter_threads = []
        shape = self.array.shape if shape is None else shape
        self._shape = (c_int64 * max(len(shape), 1))(*shape)
        self._strides = None if strides is None else (c_int64 * max(len(strides), 1))(*strides)
        if dtype is None:
            dtype = (self._dtype_codes[self.array.dtype.kind], self.array.dtype.itemsize * 8, 1)
        managed_type = DLManagedTensorVersioned if versioned else DLManagedTensor
        self.managed = managed_type()
        dl = self.managed.dl_tensor
        dl.data = None if null_data else self.array.ctypes.data
        dl.device = DLDevice(*device)
        dl.ndim = len(shape) if ndim is None else ndim
        dl.dtype = DLDataType(*dtype)
        dl.shape = None if null_shape else ctypes.cast(self._shape, ctypes.POINTER(c_int64))
        dl.strides = None if strides is None else ctypes.cast(self._strides, ctypes.POINTER(c_int64))
        dl.byte_offset = byte_offset
        self._deleter = (VERSIONED_DELETER if versioned else DELETER)(self._deleter_entry)
        self.managed.deleter = self._deleter
        if versioned:
            self.managed.version = DLPackVersion(major, 0)
            self.managed.flags = flags
        self.address = ctypes.addressof(self.managed)
        _producers[self.address] = self
        name = DLTENSOR_VERSIONED if versioned else DLTENSOR
        self.capsule = _api.PyCapsule_New(self.address, name, ctypes.cast(_destroy_unconsumed, c_void_p))

    def _deleter_entry(self, managed):
        address = managed if isinstance(managed, int) else ctypes.cast(managed, c_void_p).value
        assert address == self.address, "deleter called with a foreign managed tensor"
        self.deleter_calls += 1
        self.deleter_threads.append(threading.get_ident())
