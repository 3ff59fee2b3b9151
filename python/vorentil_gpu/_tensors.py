"""Creating device tensors in Python style."""

from __future__ import annotations

import operator
import sys
from collections.abc import Sequence
from typing import Any, Literal, SupportsIndex, Union

from vorentil_gpu_ext import Tensor
from vorentil_gpu_ext import runtime as _runtime

from ._exceptions import DLPackError, DLPackRuntimeError, DLPackTypeError, DLPackValueError
from ._objects import as_device

# The native long codes that the buffer protocol uses for 64-bit integers on LP64 platforms, and the
# fixed-size codes that mean the same bytes.
_LONG_TO_FIXED: dict[str, Literal["q", "Q"]] = {"l": "q", "L": "Q"}


def dtype_name(dtype: Any) -> str:
    """The tensor dtype name of anything ``numpy.dtype()`` accepts.

    Parameters
    ----------
    dtype : object
        "f4", ``numpy.float32``, ``numpy.dtype("int32")``, ...; a string NumPy does not know (an
        alias such as "Float32", or "bfloat16") is passed on unchanged.

    Returns
    -------
    str

    Raises
    ------
    TypeError
        When ``dtype`` is neither a string nor anything NumPy reads as a dtype.

    Example
    -------
    >>> import numpy as np
    >>> from vorentil_gpu._tensors import dtype_name
    >>> dtype_name("f4"), dtype_name(np.int64), dtype_name("bfloat16")
    ('float32', 'int64', 'bfloat16')
    """
    import numpy

    try:
        return str(numpy.dtype(dtype).name)
    except TypeError:
        if isinstance(dtype, str):
            return dtype
        raise


def empty(shape: Union[int, Sequence[int]], dtype: Any = "float32", device: Any = None) -> Tensor:
    """A new, uninitialised tensor.

    Parameters
    ----------
    shape : int or sequence of int
        One extent, or the extents outermost first (``()`` for a scalar).
    dtype : object, optional
        Anything ``numpy.dtype()`` accepts, or a dtype name of the extension ("bfloat16");
        "float32" by default.
    device : Device, str or None, optional
        A :class:`Device`, a backend name or "backend:ordinal"; None lets the runtime choose.

    Returns
    -------
    Tensor

    Raises
    ------
    InvalidArgumentError
        For an unknown dtype or backend name.
    NotFoundError
        When no such device exists.
    OutOfMemoryError
        When the device cannot hold the tensor.

    Example
    -------
    >>> import numpy as np
    >>> import vorentil_gpu as vg
    >>> t = vg.empty((2, 3), np.int32, device="opencl")
    >>> t.shape, t.dtype, t.nbytes
    ([2, 3], 'int32', 24)
    """
    extents = [operator.index(shape)] if isinstance(shape, SupportsIndex) else list(shape)
    return _runtime.tensor_empty(extents, dtype_name(dtype), as_device(device))


def _fixed_size_view(array: Any) -> Any:
    """``array`` itself, or, for a 64-bit integer buffer that reports the native long code, a view of
    the same memory that reports the fixed-size code instead, so that the extension accepts it."""
    numpy = sys.modules.get("numpy")
    if numpy is not None and isinstance(array, numpy.ndarray):
        dtype = array.dtype
        if dtype.char in _LONG_TO_FIXED and dtype.itemsize == 8 and dtype.isnative:
            return array.view(numpy.longlong if dtype.kind == "i" else numpy.ulonglong)
        return array
    try:
        view = memoryview(array)
    except TypeError:
        return array
    fixed = _LONG_TO_FIXED.get(view.format)
    if fixed is None or view.itemsize != 8 or not view.c_contiguous:
        return array
    if view.ndim == 1:
        return view.cast("B").cast(fixed)
    shape = list(view.shape or ())
    if 0 in shape:
        return array  # a memoryview cannot describe this shape; the extension names the format
    return view.cast("B").cast(fixed, shape)


def _host_array(array: Any) -> Any:
    """`array` itself when it is a C-contiguous buffer exporter, else a C-contiguous NumPy copy of it
    (lists, nested sequences, strided arrays and views). An unaligned NumPy array (one over bytes
    received from elsewhere, such as a deserialised Arrow buffer) is copied too: its buffer reports a
    standard-size format ("=i") that the extension does not read."""
    import numpy

    if isinstance(array, numpy.ndarray):
        return array if array.flags.c_contiguous and array.flags.aligned else numpy.array(array, order="C")
    try:
        contiguous = memoryview(array).c_contiguous
    except TypeError:
        return numpy.ascontiguousarray(array)
    return array if contiguous else numpy.ascontiguousarray(array)


def _bool_tensor(array: Any, device: Any, queue: Any) -> Tensor:
    """A "bool" tensor of a NumPy bool array: its bytes uploaded as uint8, then copied on the device
    into a tensor of dtype bool (the buffer protocol has no format the extension reads as bool)."""
    import numpy

    from . import _engine

    raw = _runtime.tensor_from_numpy(array.view(numpy.uint8), device, queue)
    out = _runtime.tensor_empty(list(array.shape), "bool", device)
    if array.size:
        _engine.copy_bytes(raw, out, array.size, queue)
    return out


def from_numpy(array: Any, device: Any = None, queue: Any = None) -> Tensor:
    """A new device tensor holding a copy of ``array``.

    Parameters
    ----------
    array : array_like
        A NumPy array of any layout, a list, bytes, a memoryview, ...; copied to a C-contiguous host
        array first where it is not one. A bool array gives a tensor of dtype bool.
    device : Device, str or None, optional
        The device of the tensor; None lets the runtime choose.
    queue : Queue, optional
        The queue that orders the upload; without one it is complete when the call returns.

    Returns
    -------
    Tensor

    Raises
    ------
    TypeError
        For an element type without a tensor dtype (objects, strings, complex numbers).
    InvalidArgumentError
        For a device other than the queue's, or an unknown backend name.

    Example
    -------
    >>> import numpy as np
    >>> import vorentil_gpu as vg
    >>> t = vg.from_numpy(np.arange(6, dtype=np.float32).reshape(2, 3), device="opencl")
    >>> t
    Tensor(shape=[2, 3], dtype=float32, device=opencl:0)
    >>> t.to_numpy()
    array([[0., 1., 2.],
           [3., 4., 5.]], dtype=float32)
    >>> vg.from_numpy([True, False], device="opencl").dtype
    'bool'
    """
    device = as_device(device)
    if array is None:
        return _runtime.tensor_from_numpy(array, device, queue)
    host = _host_array(array)
    if getattr(host, "dtype", None) == "bool":
        return _bool_tensor(host, device, queue)
    return _runtime.tensor_from_numpy(_fixed_size_view(host), device, queue)


# The extension's own refusals of a DLPack import, by the built-in class it raises them with (the
# openings of their messages). Anything else, such as a failing producer's ``__dlpack__``, passes
# unchanged.
_DLPACK_REFUSALS: dict[type[Exception], tuple[type[DLPackError], tuple[str, ...]]] = {
    TypeError: (DLPackTypeError, (
        "Tensor.from_dlpack expects a DLPack capsule or object implementing __dlpack__",
        "__dlpack__ did not return a PyCapsule",
        "vorentil_gpu does not support DLPack vector lanes",
        "vorentil_gpu does not support DLPack dtype code=",
    )),
    ValueError: (DLPackValueError, (
        "Unsupported DLPack major version",
        "Malformed or already-consumed DLPack capsule",
        "vorentil_gpu currently requires contiguous row-major DLPack tensors",
        "DLPack tensor has invalid shape metadata",
        "DLPack tensor has negative shape dimension",
    )),
    RuntimeError: (DLPackRuntimeError, (
        "DLPack byte_offset is too large",
        "DLPack zero-copy import is currently implemented for CUDA/HIP tensors only",
        "Cannot zero-copy DLPack tensor into requested backend ",
    )),
}


def from_dlpack(obj: Any, device: Any = None, queue: Any = None) -> Tensor:
    """A tensor sharing the device memory of a DLPack capsule or of an object with ``__dlpack__``.

    Parameters
    ----------
    obj : object
        A DLPack capsule, or an object with ``__dlpack__`` (and ``__dlpack_device__``).
    device : Device, str or None, optional
        The backend to import into; only its backend is read, the device comes from the tensor.
    queue : Queue, optional
        The consumer's queue, whose stream the producer is asked to order its work on.

    Returns
    -------
    Tensor

    Raises
    ------
    DLPackTypeError
        Not a DLPack capsule or producer, or an element type without a counterpart (also a
        ``TypeError``).
    DLPackValueError
        A malformed, consumed or non-contiguous tensor, or one of another DLPack major version
        (also a ``ValueError``).
    DLPackRuntimeError
        Memory that cannot be shared without a copy (also a ``RuntimeError``).
    VorentilGpuError
        The status class of any other failure.

    Example
    -------
    Memory is shared with CUDA and HIP tensors; anything else is refused:

    >>> import vorentil_gpu as vg
    >>> try:
    ...     vg.from_dlpack(object())
    ... except vg.DLPackTypeError as error:
    ...     print(error)
    Tensor.from_dlpack expects a DLPack capsule or object implementing __dlpack__
    """
    try:
        return _runtime.tensor_from_dlpack(obj, as_device(device), queue)
    except (TypeError, ValueError, RuntimeError) as error:
        refusal = _DLPACK_REFUSALS.get(type(error))
        message = str(error)
        if refusal is None or not message.startswith(refusal[1]):
            raise
        raise refusal[0](message) from None
