"""Element types, Buffer and Tensor: allocation, sizes, properties and closing."""

import numpy as np
import pytest

import vorentil_gpu as vg
import vorentil_gpu_ext as ext
from vorentil_gpu import _exceptions as errors
from vorentil_gpu import testing

from failures import raises

rt = ext.runtime

# (name, aliases, element size)
DTYPES = [
    ("float16", ["Float16"], 2),
    ("bfloat16", ["BFloat16", "bf16"], 2),
    ("float32", ["Float32"], 4),
    ("float64", ["Float64"], 8),
    ("int8", ["Int8"], 1),
    ("int16", ["Int16"], 2),
    ("int32", ["Int32"], 4),
    ("int64", ["Int64"], 8),
    ("uint8", ["UInt8"], 1),
    ("uint16", ["UInt16"], 2),
    ("uint32", ["UInt32"], 4),
    ("uint64", ["UInt64"], 8),
    ("bool", ["Bool"], 1),
]
NAMES = [(name, size) for canonical, aliases, size in DTYPES for name in [canonical, *aliases]]


@pytest.mark.parametrize("dtype, size", NAMES)
def test_every_name_and_alias_allocates_and_is_kept_as_given(dtype, size):
    tensor = rt.tensor_empty([3, 5], dtype)
    assert tensor.dtype == dtype
    assert tensor.nbytes == 15 * size
    assert tensor.shape == [3, 5]
    assert tensor.device == "opencl"
    assert tensor.readonly is False and tensor.closed is False


@pytest.mark.parametrize("dtype", ["float", "FLOAT32", "float32 ", " float32", "Float", "bfloat", "f4", "", "int",
                                   "float32\0", "float32\0x"])
def test_unknown_dtype_names(dtype, live):
    contexts = live("contexts")
    with raises(errors.InvalidArgumentError, f"tensor_empty failed: unsupported dtype: {dtype}"):
        rt.tensor_empty([2], dtype)
    assert live("contexts") == contexts  # refused before any context was made


@pytest.mark.parametrize(
    "shape, dtype, nbytes",
    [([], "float32", 4), ([0, 5], "int8", 0), ([5, 0], "float64", 0), ([1, 1, 1, 1], "uint16", 2),
     ([0, 2**40, 2**40], "float32", 0), ([2**20], "uint8", 2**20), ([2, 1, 3, 1, 2], "int32", 48),
     ([1, 2, 1, 2, 1, 2], "uint8", 8)],
)
def test_sizes(shape, dtype, nbytes):
    tensor = rt.tensor_empty(shape, dtype)
    assert tensor.shape == shape and tensor.nbytes == nbytes


@pytest.mark.parametrize(
    "shape, dtype, message",
    [
        ([2**32, 2**32], "int8", "tensor shape overflows uint64 element count"),
        ([2**40, 2**40, 0], "int8", "tensor shape overflows uint64 element count"),  # reported before the zero
        ([2**64 - 1, 2], "int8", "tensor shape overflows uint64 element count"),
        ([2**61], "float64", "tensor allocation size overflows size_t"),
        ([2**32, 2**30], "float32", "tensor allocation size overflows size_t"),
    ],
)
def test_overflowing_shapes(shape, dtype, message, live):
    contexts = live("contexts")
    with raises(errors.InvalidShapeError, f"tensor_empty failed: {message}"):
        rt.tensor_empty(shape, dtype)
    assert live("contexts") == contexts


def test_largest_countable_shape_that_fits():
    # 2**64 - 1 one-byte elements: the count fits, so only the runtime can refuse it.
    with pytest.raises(errors.VorentilGpuError) as caught:
        rt.tensor_empty([2**64 - 1], "uint8")
    assert str(caught.value) == "tensor_empty failed: vorentil_gpu_create_buffer"


@pytest.mark.parametrize("shape", [[-1], [2, -3], [1.5], ["2"], 3, None])
def test_shape_must_be_a_sequence_of_unsigned_ints(shape):
    with pytest.raises(TypeError):
        rt.tensor_empty(shape, "float32")


@pytest.mark.parametrize("nbytes", [0, 1, 4096])
def test_buffers(nbytes):
    buffer = rt.buffer_empty(nbytes)
    assert (buffer.nbytes, buffer.device, buffer.closed) == (nbytes, "opencl", False)


@pytest.mark.parametrize("nbytes", [-1, 2**64, 1.0, None])
def test_buffer_size_must_be_an_unsigned_int(nbytes):
    with pytest.raises(TypeError):
        rt.buffer_empty(nbytes)


def test_allocation_failures_leave_nothing_behind(live):
    counts = live()
    testing.inject_status("vorentil_gpu_create_buffer", 4)
    with raises(errors.OutOfMemoryError, "tensor_empty failed: vorentil_gpu_create_buffer"):
        rt.tensor_empty([4], "float32")
    testing.inject_status("vorentil_gpu_create_buffer", 4)
    with raises(errors.OutOfMemoryError, "buffer_empty failed: vorentil_gpu_create_buffer"):
        rt.buffer_empty(16)
    assert live() == counts


@pytest.mark.parametrize(
    "make, close",
    [
        (lambda: rt.tensor_empty([2, 3], "int16"), lambda t: t.close()),
        (lambda: rt.tensor_empty([2, 3], "int16"), rt.tensor_close),
        (lambda: rt.buffer_empty(12), lambda b: b.close()),
        (lambda: rt.buffer_empty(12), rt.buffer_close),
    ],
    ids=["Tensor.close", "tensor_close", "Buffer.close", "buffer_close"],
)
def test_close(make, close, live):
    buffers = live("buffers")
    memory = make()
    described = {name: getattr(memory, name) for name in ("shape", "dtype", "device", "readonly")
                 if hasattr(memory, name)}
    assert live("buffers") == buffers + 1
    assert close(memory) is None
    assert memory.closed is True and memory.nbytes == 0
    assert live("buffers") == buffers
    assert {name: getattr(memory, name) for name in described} == described
    close(memory)  # closing again does nothing
    assert memory.closed is True


@pytest.mark.parametrize(
    "function, other",
    [(rt.tensor_close, lambda: rt.buffer_empty(4)), (rt.buffer_close, lambda: rt.tensor_empty([1], "int8"))],
)
def test_close_functions_take_only_their_class(function, other):
    for argument in (None, 1, other()):
        with pytest.raises(TypeError):
            function(argument)


def test_package_empty():
    for extent in (4, np.int64(4), np.uint8(4)):
        tensor = vg.empty(extent)
        assert (tensor.shape, tensor.dtype) == ([4], "float32")
    tensor = vg.empty((2, 3), "uint8", vg.Device("opencl"))
    assert (tensor.shape, tensor.dtype, tensor.nbytes, tensor.device) == ([2, 3], "uint8", 6, "opencl")
    for dtype, name in [(np.float32, "float32"), (np.dtype("uint16"), "uint16"), (np.bool_, "bool")]:
        assert vg.empty([2], dtype).dtype == name
    with raises(errors.InvalidArgumentError, "tensor_empty failed: unsupported dtype: complex64"):
        vg.empty(2, np.complex64)
