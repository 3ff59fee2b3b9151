"""Array conveniences of Tensor and Buffer, and the package's device, dtype, array-like and
validity conveniences."""

import numpy as np
import pytest

import vorentil_gpu as vg
import vorentil_gpu_ext as ext

TENSOR_ARRAY_MESSAGE = "Tensor is device memory and is not converted implicitly; call to_numpy() to copy it to the host"
BUFFER_ARRAY_MESSAGE = ("Buffer is untyped device memory and is not converted implicitly; copy data through a "
                        "Tensor and its to_numpy()")


@pytest.mark.parametrize("shape,dtype,length,size,text", [
    ([3, 4], "float32", 3, 12, "Tensor(shape=[3, 4], dtype=float32, device=opencl:0)"),
    ([0, 5], "int8", 0, 0, "Tensor(shape=[0, 5], dtype=int8, device=opencl:0)"),
    ([7], "Float32", 7, 7, "Tensor(shape=[7], dtype=Float32, device=opencl:0)"),
    ([], "uint64", None, 1, "Tensor(shape=[], dtype=uint64, device=opencl:0)"),
])
def test_tensor_repr_len_ndim_size(shape, dtype, length, size, text):
    tensor = ext.runtime.tensor_empty(shape, dtype)
    assert (repr(tensor), tensor.ndim, tensor.size) == (text, len(shape), size)
    assert bool(tensor), "a Tensor stays true whatever its length"
    if length is None:
        with pytest.raises(TypeError) as error:
            len(tensor)
        assert str(error.value) == "len() of a rank-0 Tensor"
    else:
        assert len(tensor) == length
    tensor.close()
    assert repr(tensor) == text.replace("opencl:0", "opencl, closed")
    assert (tensor.ndim, tensor.size) == (len(shape), size)


def test_buffer_repr_len_ndim_size():
    buffer = ext.runtime.buffer_empty(24)
    assert (repr(buffer), len(buffer), buffer.ndim, buffer.size) == ("Buffer(nbytes=24, device=opencl:0)", 24, 1, 24)
    buffer.close()
    assert (repr(buffer), len(buffer), buffer.size) == ("Buffer(nbytes=0, device=opencl, closed)", 0, 0)
    assert bool(buffer)


@pytest.mark.parametrize("convert", [np.asarray, np.array, lambda obj: np.asarray(obj, dtype=np.float32)])
@pytest.mark.parametrize("make,message", [
    (lambda: vg.from_numpy(np.zeros(3, np.float32)), TENSOR_ARRAY_MESSAGE),
    (lambda: ext.runtime.buffer_empty(8), BUFFER_ARRAY_MESSAGE),
])
def test_implicit_numpy_conversion_is_refused(convert, make, message):
    with pytest.raises(TypeError) as error:
        convert(make())
    assert str(error.value) == message


def test_devices_lists_the_available_devices():
    listed = vg.devices()
    report = vg.get_capabilities()["backends"]
    assert [d.backend for d in listed if d.ordinal == 0] == [b for b, r in report.items() if r["available"]]
    opencl = next(d for d in listed if d.backend == "opencl")
    assert (opencl.ordinal, opencl.name) == (0, report["opencl"]["device_name"])
    assert opencl.memory == report["opencl"]["memory"]["total_bytes"]
    assert opencl == vg.Device("opencl", 0)
    assert repr(opencl) == f"Device(backend='opencl', ordinal=0, name={opencl.name!r}, memory={opencl.memory!r})"


@pytest.mark.parametrize("device", ["opencl", "opencl:0", vg.Device("opencl"), vg.Device("opencl", 0), None, "auto"])
def test_device_arguments_accept_names_and_ordinals(device):
    assert vg.empty(2, device=device).device == "opencl"
    assert vg.from_numpy([1, 2], device=device).device == "opencl"
    with vg.Queue(device) as queue:
        assert vg.from_numpy([1.0], device=device, queue=queue).to_numpy(queue).tolist() == [1.0]


@pytest.mark.parametrize("device,error,message", [
    ("opencl:x", ValueError, "device 'opencl:x' must be a backend name or 'backend:ordinal', such as 'opencl:0'"),
    ("opencl:-1", ValueError, "device 'opencl:-1' must be a backend name or 'backend:ordinal', such as 'opencl:0'"),
    ("nonsense", vg.InvalidArgumentError, None),
    # These were taken as the default device.
    ("", ValueError, "device '' must be a backend name or 'backend:ordinal', such as 'opencl:0'"),
    (":0", ValueError, "device ':0' must be a backend name or 'backend:ordinal', such as 'opencl:0'"),
    # These failed reading an attribute the object does not have.
    (5, TypeError, "device must be a Device, a backend name or 'backend:ordinal' (such as 'opencl' or 'opencl:0'), "
                   "or None, not int"),
    (True, TypeError, "device must be a Device, a backend name or 'backend:ordinal' (such as 'opencl' or "
                      "'opencl:0'), or None, not bool"),
])
def test_bad_device_names(device, error, message):
    with pytest.raises(error) as raised:
        vg.empty(2, device=device)
    if message is not None:
        assert type(raised.value) is error and str(raised.value) == message


DEVICE_ENTRY_POINTS = {
    "from_numpy": lambda device: vg.from_numpy([1.0], device=device),
    "Queue": lambda device: vg.Queue(device),
    "Event": lambda device: vg.Event(device),
    "metrics": lambda device: vg.metrics.mean_squared_error([1.0], [1.0], device=device),
    "CSRMatrix": lambda device: vg.sparse.CSRMatrix.from_scipy(__import__("scipy.sparse").sparse.eye(2, format="csr"),
                                                               device=device),
}


@pytest.mark.parametrize("entry", DEVICE_ENTRY_POINTS)
@pytest.mark.parametrize("device,error", [(5, TypeError), ("", ValueError), (":0", ValueError)])
def test_every_entry_point_refuses_a_bad_device_alike(entry, device, error):
    with pytest.raises(error) as expected:
        vg.empty(2, device=device)
    with pytest.raises(error) as raised:
        DEVICE_ENTRY_POINTS[entry](device)
    assert str(raised.value) == str(expected.value)


def test_objects_with_the_device_attributes_still_pass_to_the_extension():
    from types import SimpleNamespace

    assert vg.empty(2, device=SimpleNamespace(backend="opencl", ordinal=0)).device == "opencl"


@pytest.mark.parametrize("dtype,stored", [
    ("f4", "float32"), ("<i8", "int64"), (np.float32, "float32"), (np.dtype("uint16"), "uint16"),
    ("bool", "bool"), ("Float32", "Float32"), ("bf16", "bf16"), (float, "float64"),
])
def test_dtypes_accept_what_numpy_accepts(dtype, stored):
    assert vg.empty([2], dtype).dtype == stored


def test_unknown_dtypes_keep_their_errors():
    with pytest.raises(vg.InvalidArgumentError) as error:
        vg.empty([2], "complex64")
    assert str(error.value) == "tensor_empty failed: unsupported dtype: complex64"
    with pytest.raises(TypeError):
        vg.empty([2], object())


def unaligned(values, dtype):
    """A NumPy array of `values` one byte into its buffer, as arrays over received bytes can be."""
    data = np.asarray(values, dtype=dtype).tobytes()
    return np.frombuffer(bytearray(b"\0" + data), dtype=dtype, offset=1)


@pytest.mark.parametrize("array_like,dtype,expected", [
    ([1, 2, 3], "int64", [1, 2, 3]),
    (unaligned([7, -8, 9], np.int32), "int32", [7, -8, 9]),
    (unaligned([2**40, -1], np.int64), "int64", [2**40, -1]),
    (unaligned([0.5, 1.5], np.float32), "float32", [0.5, 1.5]),
    ([[1.5, 2.5]], "float64", [[1.5, 2.5]]),
    (np.arange(12, dtype=np.int32).reshape(3, 4)[:, ::2], "int32", [[0, 2], [4, 6], [8, 10]]),
    (np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3)), "float32", [[0, 1, 2], [3, 4, 5]]),
    (np.array([[True, False], [False, True]]), "bool", [[True, False], [False, True]]),
    (np.array(True), "bool", True),
    (np.zeros(0, dtype=bool), "bool", []),
    (memoryview(np.arange(6, dtype=np.int16))[::2], "int16", [0, 2, 4]),
])
def test_from_numpy_takes_any_array_like(array_like, dtype, expected):
    tensor = vg.from_numpy(array_like)
    assert tensor.dtype == dtype
    assert tensor.to_numpy().tolist() == expected


def test_from_numpy_of_a_tensor_names_to_numpy():
    with pytest.raises(TypeError) as error:
        vg.from_numpy(vg.from_numpy([1.0]))
    assert str(error.value) == TENSOR_ARRAY_MESSAGE


@pytest.mark.parametrize("length", [0, 1, 31, 32, 33, 100])
def test_validity_packing_is_lsb_first_in_uint32_words(rng, length):
    mask = rng.random(length) < 0.5
    words = vg.pack_validity(mask)
    assert words.dtype == np.uint32 and words.size == -(-length // 32)
    for row in range(length):
        assert bool((words[row // 32] >> (row % 32)) & 1) == mask[row]
    assert all(int(w) >> (length - 32 * i) == 0 for i, w in enumerate(words) if length - 32 * i < 32)
    np.testing.assert_array_equal(vg.unpack_validity(words, length), mask)
    np.testing.assert_array_equal(vg.unpack_validity(vg.from_numpy(words), length), mask)
    # The operations read the same layout.
    if length:
        valid = vg.empty([], "uint32")
        vg.dataframe.count_valid(vg.from_numpy(words), valid, length)
        assert valid.to_numpy() == mask.sum()


@pytest.mark.parametrize("call,message", [
    (lambda: vg.pack_validity(np.zeros((2, 2), bool)), "pack_validity expects a one-dimensional mask, not 2 dimensions"),
    (lambda: vg.unpack_validity(np.zeros(1, np.uint32), 33), "unpack_validity count 33 does not fit 1 words of 32 rows"),
    (lambda: vg.unpack_validity(np.zeros(1, np.uint32), -1), "unpack_validity count -1 does not fit 1 words of 32 rows"),
    (lambda: vg.unpack_validity([-1], 1), "unpack_validity words must lie in the uint32 range"),
    (lambda: vg.unpack_validity(np.zeros(1, np.float32), 1),
     "unpack_validity expects one-dimensional integer words, not float32 of 1 dimensions"),
])
def test_validity_errors(call, message):
    with pytest.raises(ValueError) as error:
        call()
    assert str(error.value) == message
