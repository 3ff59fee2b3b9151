"""Copies between host buffers and device tensors: formats, shapes, round trips and failures."""

import array
import ctypes

import numpy as np
import pytest

import vorentil_gpu as vg
import vorentil_gpu_ext as ext
from vorentil_gpu import _exceptions as errors
from vorentil_gpu import testing

from failures import raises

rt = ext.runtime

# Every dtype that both the host import and NumPy's export know, with sample values at its limits.
ROUND_TRIP_DTYPES = ["float16", "float32", "float64", "int8", "int16", "int32", "int64", "uint8", "uint16",
                     "uint32", "uint64"]


def sample(dtype, shape=(3, 7)):
    count = int(np.prod(shape))
    if np.dtype(dtype).kind == "f":
        info = np.finfo(dtype)
        values = np.array([info.min, info.max, info.tiny, -0.0, np.inf, -np.inf, 1.5], dtype)
    else:
        info = np.iinfo(dtype)
        values = np.array([info.min, info.max, 0, 1], dtype)
    return np.resize(values, count).reshape(shape)


def fixed_size(array_):
    """The array with 64-bit integers reported by their fixed-size codes, as the extension wants."""
    return array_.view(np.longlong if array_.dtype.kind == "i" else np.ulonglong) if array_.dtype.itemsize == 8 \
        and array_.dtype.kind in "iu" else array_


@pytest.mark.parametrize("dtype", ROUND_TRIP_DTYPES)
@pytest.mark.parametrize("use_queue", [False, True], ids=["no queue", "queue"])
def test_round_trip(dtype, use_queue, available_backend):
    host = sample(dtype)
    device = vg.Device(available_backend)
    q = rt.queue_create(device) if use_queue else None
    tensor = rt.tensor_from_numpy(fixed_size(host), device, q)
    assert (tensor.shape, tensor.dtype, tensor.nbytes) == ([3, 7], dtype, host.nbytes)
    for back in (tensor.to_numpy(q), rt.tensor_to_numpy(tensor, q)):
        assert back.dtype == host.dtype and back.shape == host.shape
        np.testing.assert_array_equal(back, host)
    if q is not None:
        rt.queue_close(q)


@pytest.mark.parametrize("dtype", ROUND_TRIP_DTYPES)
def test_package_from_numpy_takes_numpy_arrays_as_they_are(dtype):
    host = sample(dtype)
    tensor = vg.from_numpy(host)
    assert tensor.dtype == dtype
    np.testing.assert_array_equal(tensor.to_numpy(), host)


@pytest.mark.parametrize(
    "host",
    [np.array(-7, np.int64), np.zeros((2, 0), np.int64), np.zeros((0,), np.uint64),
     np.arange(24, dtype=np.uint64).reshape(2, 3, 4), array.array("l", [1, -2, 3]), array.array("L", [4, 5]),
     memoryview(np.arange(6, dtype=np.int64)).cast("B").cast("l", [2, 3])],
    ids=["0-d", "2-d empty", "1-d empty", "3-d", "array l", "array L", "memoryview 2-d"],
)
def test_package_from_numpy_native_long_buffers(host):
    tensor = vg.from_numpy(host)
    expected = np.asarray(host)
    assert tensor.dtype == ("int64" if expected.dtype.kind == "i" else "uint64")
    assert tensor.shape == list(expected.shape)
    np.testing.assert_array_equal(tensor.to_numpy(), expected)


FORMAT_TABLE = [
    (memoryview(np.zeros(4, np.float32)), "float32"),
    (memoryview(np.zeros(4, np.float64)), "float64"),
    (memoryview(np.zeros(4, np.float16)), "float16"),
    (memoryview(bytes(4)).cast("b"), "int8"),
    (memoryview(bytes(4)).cast("c"), "int8"),
    (memoryview(bytes(4)).cast("B"), "uint8"),
    (memoryview(bytes(8)).cast("h"), "int16"),
    (memoryview(bytes(8)).cast("H"), "uint16"),
    (memoryview(bytes(16)).cast("i"), "int32"),
    (memoryview(bytes(16)).cast("I"), "uint32"),
    (memoryview(bytes(32)).cast("q"), "int64"),
    (memoryview(bytes(32)).cast("Q"), "uint64"),
    (memoryview(bytes(16)).cast("f"), "float32"),
    (memoryview(bytes(16)).cast("d"), "float64"),
    (b"abcdef", "uint8"),
    (bytearray(3), "uint8"),
]


@pytest.mark.parametrize("source, dtype", FORMAT_TABLE, ids=lambda value: getattr(value, "format", None))
def test_accepted_buffer_formats(source, dtype):
    tensor = rt.tensor_from_numpy(source)
    view = memoryview(source)
    assert tensor.dtype == dtype
    assert tensor.shape == list(view.shape)
    assert tensor.to_numpy().tobytes() == view.tobytes()


@pytest.mark.parametrize(
    "source, fmt",
    [
        (np.zeros(3, bool), "?"),
        (np.zeros(3, np.int64), "l"),
        (np.zeros(3, np.uint64), "L"),
        (memoryview(bytes(16)).cast("n"), "n"),
        (memoryview(bytes(16)).cast("N"), "N"),
        (memoryview(bytes(16)).cast("P"), "P"),
        ((ctypes.c_float * 3)(), "<f"),
        ((ctypes.c_int32 * 3)(), "<i"),
        (memoryview(bytes(8)).cast("@f"), "@f"),
        ((ctypes.c_float.__ctype_be__ * 3)(), ">f"),
        (np.zeros(3, ">f4"), ">f"),
        (np.zeros(3, np.complex64), "Zf"),
        (np.zeros(3, "S2"), "2s"),
        (np.zeros(3, [("a", "f4")]), "T{f:a:}"),
    ],
    ids=lambda value: value if isinstance(value, str) else None,
)
def test_refused_buffer_formats(source, fmt, live):
    buffers = live("buffers")
    assert memoryview(source).format == fmt
    with raises(errors.InvalidArgumentError, f"tensor_from_numpy failed: unsupported Python buffer dtype format: {fmt}"):
        rt.tensor_from_numpy(source)
    assert live("buffers") == buffers


def test_scalars_and_empty_arrays():
    scalar = rt.tensor_from_numpy(np.array(2.5, np.float32))
    assert (scalar.shape, scalar.nbytes) == ([], 4)
    back = scalar.to_numpy()
    assert back.shape == () and back == np.float32(2.5)
    empty = rt.tensor_from_numpy(np.zeros((3, 0, 2), np.int32))
    assert (empty.shape, empty.nbytes) == ([3, 0, 2], 0)
    assert empty.to_numpy().shape == (3, 0, 2)


@pytest.mark.parametrize(
    "source",
    [np.arange(12, dtype=np.float32).reshape(3, 4).T, np.arange(10, dtype=np.int32)[::2], 5, "text", None],
    ids=["transposed", "strided", "int", "str", "None"],
)
def test_non_contiguous_and_non_buffers_are_the_exporters_errors(source, live):
    buffers, contexts = live("buffers"), live("contexts")
    with pytest.raises((TypeError, ValueError, BufferError)) as caught:
        rt.tensor_from_numpy(source)
    assert not isinstance(caught.value, errors.VorentilGpuError)
    if not isinstance(source, np.ndarray):  # the buffer protocol's own refusal, None included
        assert str(caught.value) == f"a bytes-like object is required, not '{type(source).__name__}'"
    assert (live("buffers"), live("contexts")) == (buffers, contexts)


def test_read_only_sources_are_accepted():
    host = np.arange(5, dtype=np.uint16)
    host.flags.writeable = False
    np.testing.assert_array_equal(rt.tensor_from_numpy(host).to_numpy(), host)


@pytest.mark.parametrize(
    "export, label",
    [(lambda t: t.to_numpy(), "Tensor.to_numpy"), (lambda t: rt.tensor_to_numpy(t), "tensor_to_numpy")],
)
def test_export_of_a_closed_tensor(export, label):
    tensor = rt.tensor_from_numpy(np.ones(2, np.float32))
    tensor.close()
    with raises(errors.InvalidHandleError, f"{label} failed: tensor is closed"):
        export(tensor)


@pytest.mark.parametrize("dtype, error", [("Float32", TypeError), ("bfloat16", TypeError), ("bf16", TypeError)])
def test_export_hands_the_stored_dtype_name_to_numpy(dtype, error):
    tensor = rt.tensor_empty([2], dtype)
    with pytest.raises(error) as caught:
        tensor.to_numpy()
    assert not isinstance(caught.value, errors.VorentilGpuError)


def test_bool_tensor_exports_as_numpy_bool():
    exported = rt.tensor_empty([3], "bool").to_numpy()
    assert exported.dtype == np.bool_ and exported.shape == (3,)


@pytest.mark.parametrize(
    "function, call, label",
    [
        ("vorentil_gpu_copy_h2d", lambda: rt.tensor_from_numpy(np.zeros(8, np.float32)), "tensor_from_numpy"),
        ("vorentil_gpu_create_buffer", lambda: rt.tensor_from_numpy(np.zeros(8, np.float32)), "tensor_from_numpy"),
        ("vorentil_gpu_copy_d2h", lambda: rt.tensor_to_numpy(rt.tensor_empty([8], "float32")), "tensor_to_numpy"),
    ],
)
def test_copy_failures_leave_nothing_behind(function, call, label, live):
    counts = live()
    testing.inject_status(function, 6)
    with raises(errors.VorentilIOError, f"{label} failed: {function}"):
        call()
    assert live() == counts


def test_queue_arguments_are_resolved(queue):
    tensor = rt.tensor_from_numpy(np.arange(4, dtype=np.int32), None, vg.Queue())
    np.testing.assert_array_equal(tensor.to_numpy(queue), [0, 1, 2, 3])
    closed = rt.queue_create()
    rt.queue_close(closed)
    with raises(errors.InvalidHandleError, "tensor_from_numpy failed: queue is closed or invalid"):
        rt.tensor_from_numpy(np.zeros(2, np.float32), None, closed)
    with raises(errors.InvalidHandleError, "Tensor.to_numpy failed: queue has no runtime handle"):
        tensor.to_numpy(object())


def test_host_copy_with_a_queue_does_not_release_its_retained_buffers(queue, live):
    buffers = live("buffers")
    tensor = rt.tensor_from_numpy(np.zeros(64, np.float32))
    ext.kernels.launch("kernel void k(global float* x) { x[get_global_id(0)] = 3.0f; }", "k", [tensor],
                       queue=queue, grid=[1], block=[64])
    np.testing.assert_array_equal(tensor.to_numpy(queue), 3)  # ordered after the launch
    tensor.close()
    assert live("buffers") == buffers + 1  # still retained: a host copy is no synchronisation
    rt.queue_sync(queue)
    assert live("buffers") == buffers


@pytest.mark.parametrize(
    "replacement, outcome",
    [
        (lambda shape, dtype: np.zeros(3, np.float32), "too small"),
        (lambda shape, dtype: np.zeros(9, np.float32), "larger"),
        (lambda shape, dtype: np.zeros((4, 2), np.float32).T, ValueError),
        (lambda shape, dtype: np.frombuffer(bytes(16), np.float32), ValueError),
    ],
    ids=["too small", "larger", "not contiguous", "read-only"],
)
def test_export_writes_only_into_a_large_enough_writable_array(monkeypatch, replacement, outcome):
    tensor = rt.tensor_from_numpy(np.arange(4, dtype=np.float32))
    calls = []

    def empty(*args, **kwargs):
        calls.append((args, kwargs))
        return replacement(*args)

    monkeypatch.setattr(np, "empty", empty)
    if outcome == "too small":
        with raises(errors.VorentilInternalError, "Tensor.to_numpy failed: NumPy output buffer is smaller than tensor"):
            tensor.to_numpy()
    elif outcome == "larger":
        np.testing.assert_array_equal(tensor.to_numpy()[:4], [0, 1, 2, 3])
    else:  # the array's own refusal of a writable C-contiguous view
        with pytest.raises(outcome, match="C-contiguous|read-only"):
            tensor.to_numpy()
    assert calls == [(([4], "float32"), {})]
