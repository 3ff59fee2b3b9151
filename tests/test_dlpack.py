"""DLPack exchange: zero-copy export and import of tensors.

Zero-copy exchange exists for CUDA and HIP memory. Without a GPU, the runtime's simulated CUDA
backend serves memory that is host-addressable, so the tests read and write exported memory through
its raw address and import capsules built over host arrays.
"""

import gc
import threading
from types import SimpleNamespace

import numpy as np
import pytest

import vorentil_gpu_ext as ext
from vorentil_gpu import _exceptions as errors
from vorentil_gpu import testing

import dlpack_capsules as dl
from dlpack_capsules import HostProducer
from failures import raises

rt = ext.runtime

CUDA = SimpleNamespace(backend="cuda", ordinal=0)
HIP = SimpleNamespace(backend="hip", ordinal=0)
OPENCL = SimpleNamespace(backend="opencl", ordinal=0)
LIVE_BUFFERS = 3


def live_exports():
    return ext.get_capabilities()["live_dlpack_exports"]


@pytest.fixture(autouse=True)
def reset_runtime():
    testing.reset()
    yield
    gc.collect()
    testing.reset()


class ClaimsLength(list):
    """A list whose len() reports one element, whatever it holds."""

    def __len__(self):
        return 1


class ClaimsEmpty(tuple):
    def __len__(self):
        return 0


def filled(shape, dtype="float32", device=CUDA):
    """A tensor on `device` holding 0, 1, 2, ... in row-major order."""
    return rt.tensor_from_numpy(np.arange(np.prod(shape, dtype=np.int64)).reshape(shape).astype(dtype), device)


# ---- export -------------------------------------------------------------------------------------


@pytest.mark.usefixtures("simulated_cuda")
class TestExport:
    @pytest.mark.parametrize(
        "export",
        [
            lambda t, **kw: t.__dlpack__(**kw),
            lambda t, **kw: t.to_dlpack(**kw),
            lambda t, **kw: rt.tensor_to_dlpack(t, **kw),
        ],
        ids=["__dlpack__", "to_dlpack", "tensor_to_dlpack"],
    )
    @pytest.mark.parametrize(
        "max_version, name",
        [(None, "dltensor"), ((1, 0), "dltensor_versioned"), ([1], "dltensor_versioned"), (2, "dltensor_versioned"),
         (ClaimsEmpty((1, 0)), "dltensor_versioned")],
    )
    def test_capsule_describes_the_tensor_memory(self, export, max_version, name):
        tensor = filled([2, 3])
        before = live_exports()
        capsule = export(tensor, max_version=max_version)
        assert dl.capsule_name(capsule) == name
        managed = dl.managed_tensor(capsule)
        fields = dl.tensor_fields(managed)
        assert fields["device"] == (2, 0) == tuple(tensor.__dlpack_device__())
        assert (fields["ndim"], fields["shape"], fields["strides"], fields["byte_offset"]) == (2, (2, 3), None, 0)
        assert fields["dtype"] == (2, 32, 1)
        # The data pointer is the tensor's own memory.
        np.testing.assert_array_equal(dl.float32_view(fields["data"], 6), np.arange(6, dtype=np.float32))
        if name == "dltensor_versioned":
            assert (managed.contents.version.major, managed.contents.version.minor) == (1, 0)
            assert managed.contents.flags == 0
        assert live_exports() == before + 1
        del capsule  # never consumed: the capsule destructor releases the export
        assert live_exports() == before
        tensor.close()

    @pytest.mark.parametrize(
        "shape, dtype, expected",
        [
            ([], "float32", (2, 32, 1)),
            ([0, 5], "int8", (0, 8, 1)),
            ([2], "bf16", (4, 16, 1)),
            ([3], "UInt16", (1, 16, 1)),
            ([4], "float64", (2, 64, 1)),
        ],
    )
    def test_shapes_and_dtypes(self, shape, dtype, expected):
        tensor = rt.tensor_empty(shape, dtype, CUDA)
        capsule = tensor.__dlpack__()
        fields = dl.tensor_fields(dl.managed_tensor(capsule))
        assert fields["shape"] == tuple(shape) and fields["ndim"] == len(shape)
        assert fields["dtype"] == expected

    def test_hip_tensor_exports_as_rocm(self):
        testing.simulate_backend(1, True)
        tensor = rt.tensor_empty([2], "float32", HIP)
        assert tensor.__dlpack_device__() == (10, 0)
        capsule = tensor.__dlpack__()
        assert dl.tensor_fields(dl.managed_tensor(capsule))["device"] == (10, 0)

    @pytest.mark.parametrize("stream", [None, 0, 1, 7, True, False, 2**64 - 1])
    def test_stream_tokens_accepted_for_cuda(self, stream):
        tensor = rt.tensor_empty([2], "float32", CUDA)
        assert dl.capsule_name(tensor.__dlpack__(stream=stream)) == "dltensor"
        assert dl.capsule_name(tensor.__dlpack__(stream, (1, 0))) == "dltensor_versioned"

    @pytest.mark.parametrize(
        "stream, max_version, error, message",
        [
            (-1, None, OverflowError, None),
            (2**64, None, OverflowError, None),
            (1.0, None, TypeError, "DLPack stream must be None or a non-negative integer token"),
            ("1", None, TypeError, "DLPack stream must be None or a non-negative integer token"),
            (None, (0, 9), ValueError, "vorentil_gpu requires DLPack max_version >= 1 for versioned export"),
            (None, 0, ValueError, "vorentil_gpu requires DLPack max_version >= 1 for versioned export"),
            (None, -1, ValueError, "vorentil_gpu requires DLPack max_version >= 1 for versioned export"),
            (None, ("1", 0), ValueError, "vorentil_gpu requires DLPack max_version >= 1 for versioned export"),
            (None, 2**32, ValueError, "vorentil_gpu requires DLPack max_version >= 1 for versioned export"),
            (None, (), ValueError, "Malformed DLPack max_version"),
            (None, [], ValueError, "Malformed DLPack max_version"),
            (None, "1.0", ValueError, "Malformed DLPack max_version"),
            (None, 1.0, ValueError, "Malformed DLPack max_version"),
            # What the sequence holds counts, not what its len() says.
            (None, ClaimsLength(), ValueError, "Malformed DLPack max_version"),
            # The stream is checked before the version.
            (1.5, "bad", TypeError, "DLPack stream must be None or a non-negative integer token"),
        ],
    )
    def test_argument_errors_leave_no_export(self, stream, max_version, error, message):
        tensor = rt.tensor_empty([2], "float32", CUDA)
        with pytest.raises(error) as caught:
            tensor.__dlpack__(stream, max_version)
        if message is not None:
            assert str(caught.value) == message
        assert live_exports() == 0
        tensor.close()

    def test_dlpack_keywords_of_newer_consumers_are_refused(self):
        tensor = rt.tensor_empty([2], "float32", CUDA)
        with pytest.raises(TypeError):
            tensor.__dlpack__(max_version=(1, 0), dl_device=(2, 0))
        with pytest.raises(TypeError):
            tensor.__dlpack__(copy=False)

    @pytest.mark.parametrize(
        "make, error, message",
        [
            (
                lambda: rt.tensor_empty([3], "bool", CUDA),
                errors.InvalidArgumentError,
                "Tensor.__dlpack__ failed: vorentil_gpu does not support DLPack dtype bool",
            ),
            (
                lambda: rt.tensor_empty([2**63, 0], "int8", CUDA),
                errors.InvalidShapeError,
                "Tensor.__dlpack__ failed: DLPack shape dimension overflows int64",
            ),
        ],
        ids=["bool", "extent-2**63"],
    )
    def test_failed_export_leaves_counters_unchanged(self, make, error, message):
        tensor = make()
        for max_version in (None, (1, 0)):
            with pytest.raises(error, match="^" + message.replace("(", r"\(") + "$"):
                tensor.__dlpack__(max_version=max_version)
        assert live_exports() == 0
        tensor.close()  # no export survived the failure

    def test_failed_address_query_fails_the_export(self):
        tensor = rt.tensor_empty([4], "float32", CUDA)
        for max_version in (None, (1, 0)):
            testing.inject_status("vorentil_gpu_buffer_ptr", 3)
            with raises(errors.RuntimeFailureError, "Tensor.__dlpack__ failed: vorentil_gpu_buffer_ptr") as caught:
                tensor.__dlpack__(max_version=max_version)
            assert caught.value.__notes__ == ["injected failure of vorentil_gpu_buffer_ptr"]
        assert live_exports() == 0
        tensor.close()  # no export survived the failure

    def test_closed_tensor(self):
        tensor = rt.tensor_empty([2], "float32", CUDA)
        tensor.close()
        with pytest.raises(errors.InvalidHandleError, match="^Tensor.__dlpack__ failed: tensor is closed$"):
            tensor.__dlpack__()
        with pytest.raises(errors.InvalidHandleError, match="^tensor_to_dlpack failed: tensor is closed$"):
            rt.tensor_to_dlpack(tensor, 3, (1, 0))
        with pytest.raises(errors.InvalidHandleError, match="^Tensor.__dlpack_device__ failed: tensor is closed$"):
            tensor.__dlpack_device__()
        with pytest.raises(errors.InvalidHandleError, match="^tensor_dlpack_device failed: tensor is closed$"):
            rt.tensor_dlpack_device(tensor)
        assert live_exports() == 0


@pytest.mark.usefixtures("simulated_cuda")
class TestExportLifetime:
    def test_counters_and_close(self):
        tensor = filled([4])
        capsules = [tensor.__dlpack__(), tensor.to_dlpack(max_version=(1, 0))]
        assert live_exports() == 2
        message = (
            "Tensor.close failed: tensor has live DLPack exports; release or consume exported capsules before close"
        )
        with pytest.raises(errors.RuntimeFailureError, match="^" + message + "$"):
            tensor.close()
        with pytest.raises(errors.RuntimeFailureError, match="^tensor_close failed: tensor has live DLPack"):
            rt.tensor_close(tensor)
        assert not tensor.closed
        # A consumed capsule stays live until its consumer calls the deleter.
        managed = dl.consume(capsules.pop())
        del capsules[:]
        assert live_exports() == 1
        with pytest.raises(errors.RuntimeFailureError):
            tensor.close()
        dl.call_deleter(managed)
        assert live_exports() == 0
        tensor.close()
        assert tensor.closed

    @pytest.mark.parametrize("versioned", [False, True])
    def test_deleter_on_another_thread_releases_the_buffer(self, versioned):
        tensor = filled([1024])
        buffers = testing.live_objects(LIVE_BUFFERS)
        managed = dl.consume(tensor.__dlpack__(max_version=(1, 0) if versioned else None))
        del tensor  # the export alone keeps the memory alive now
        gc.collect()
        assert testing.live_objects(LIVE_BUFFERS) == buffers
        worker = threading.Thread(target=dl.call_deleter, args=(managed,))  # ctypes drops the GIL
        worker.start()
        worker.join()
        assert live_exports() == 0
        assert testing.live_objects(LIVE_BUFFERS) == buffers - 1

    def test_exchange_leaves_no_runtime_objects_behind(self):
        gc.collect()
        before = testing.live_objects()
        tensor = filled([2, 3])
        unconsumed = tensor.__dlpack__(max_version=(1, 0))
        dl.call_deleter(dl.consume(tensor.__dlpack__()))
        imported = rt.tensor_from_dlpack(tensor)
        producer = HostProducer(host_array(), versioned=True)
        adopted = rt.tensor_from_dlpack(producer.capsule)
        with pytest.raises(ValueError):
            rt.tensor_from_dlpack(HostProducer(host_array(), strides=(1, 1)).capsule)
        del tensor, unconsumed, imported, adopted
        gc.collect()
        assert testing.live_objects() == before
        assert live_exports() == 0
        assert producer.deleter_calls == 1

    def test_concurrent_deleters_keep_exact_counts(self):
        tensor = filled([16])
        managed = [dl.consume(tensor.__dlpack__(max_version=(1, 0))) for _ in range(64)]
        assert live_exports() == 64
        workers = [threading.Thread(target=lambda part: [dl.call_deleter(m) for m in part], args=(managed[i::4],))
                   for i in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        assert live_exports() == 0
        tensor.close()


# ---- device query and refusals without simulation ----------------------------------------------


class TestOpenCLTensors:
    def test_device_query_works_but_export_is_refused(self):
        tensor = rt.tensor_empty([2, 2], "float32", OPENCL)
        assert tensor.__dlpack_device__() == (4, 0)
        assert rt.tensor_dlpack_device(tensor) == (4, 0)
        zero_copy = (
            "DLPack zero-copy export is currently implemented for CUDA/HIP tensors only; "
            "use Tensor.to_numpy() for explicit copies"
        )
        stream = (
            "DLPack stream handoff is currently supported only for CUDA/HIP tensors; "
            "pass stream=None or use explicit copy"
        )
        for max_version in (None, (1, 0)):
            with pytest.raises(RuntimeError) as caught:
                tensor.__dlpack__(max_version=max_version)
            assert str(caught.value) == zero_copy
            assert type(caught.value) is RuntimeError
            with pytest.raises(RuntimeError) as caught:
                tensor.__dlpack__(7, max_version)
            assert str(caught.value) == stream
        # The stream test comes before the version test.
        with pytest.raises(RuntimeError, match="stream handoff"):
            tensor.__dlpack__(7, (0, 1))
        assert live_exports() == 0
        tensor.close()


# ---- import -------------------------------------------------------------------------------------


def host_array(shape=(2, 3), dtype=np.float32):
    return np.arange(np.prod(shape, dtype=np.int64), dtype=dtype).reshape(shape)


@pytest.mark.usefixtures("simulated_cuda")
class TestImport:
    @pytest.mark.parametrize("versioned", [False, True])
    def test_capsule_import_adopts_host_memory(self, versioned):
        producer = HostProducer(host_array(), versioned=versioned)
        tensor = rt.tensor_from_dlpack(producer.capsule)
        assert (tensor.shape, tensor.dtype, tensor.device, tensor.nbytes) == ([2, 3], "float32", "cuda", 24)
        assert tensor.readonly is False
        assert dl.capsule_name(producer.capsule) == ("used_dltensor_versioned" if versioned else "used_dltensor")
        np.testing.assert_array_equal(tensor.to_numpy(), producer.array)
        # Zero copy: a write to the producer's memory is what the tensor holds.
        producer.array[1, 2] = 42.0
        assert tensor.to_numpy()[1, 2] == 42.0
        with pytest.raises(ValueError, match="^Malformed or already-consumed DLPack capsule$"):
            rt.tensor_from_dlpack(producer.capsule)
        assert producer.deleter_calls == 0
        tensor.close()
        gc.collect()
        assert producer.deleter_calls == 1
        del producer.capsule  # the producer's own destructor must not free it a second time
        assert producer.deleter_calls == 1

    @pytest.mark.parametrize("flags, readonly", [(0, False), (dl.READ_ONLY, True), (dl.READ_ONLY | 6, True), (6, False)])
    def test_read_only_flag(self, flags, readonly):
        producer = HostProducer(host_array(), versioned=True, flags=flags)
        tensor = rt.tensor_from_dlpack(producer.capsule)
        assert tensor.readonly is readonly
        # Re-exported, the versioned form carries the flag and the unversioned form cannot.
        capsule = tensor.__dlpack__(max_version=(1, 0))
        assert dl.managed_tensor(capsule).contents.flags == (1 if readonly else 0)
        assert dl.capsule_name(tensor.__dlpack__()) == "dltensor"

    @pytest.mark.parametrize(
        "shape, strides",
        [((2, 3), (3, 1)), ((4,), (1,)), ((2, 1, 3), (3, 3, 1)), ((0, 3), (3, 1)), ((), ())],
    )
    def test_row_major_strides_are_accepted(self, shape, strides):
        producer = HostProducer(host_array(shape), shape=shape, strides=strides)
        tensor = rt.tensor_from_dlpack(producer.capsule)
        assert tensor.shape == list(shape)
        np.testing.assert_array_equal(tensor.to_numpy(), producer.array)

    def test_byte_offset_is_added_to_the_pointer(self):
        producer = HostProducer(host_array((8,)), shape=(6,), byte_offset=8)
        tensor = rt.tensor_from_dlpack(producer.capsule)
        assert tensor.nbytes == 24
        np.testing.assert_array_equal(tensor.to_numpy(), producer.array[2:])

    @pytest.mark.parametrize(
        "dtype, canonical",
        [
            ((2, 16, 1), "float16"),
            ((4, 16, 1), "bfloat16"),
            ((2, 64, 1), "float64"),
            ((0, 8, 1), "int8"),
            ((0, 64, 1), "int64"),
            ((1, 8, 1), "uint8"),
            ((1, 32, 1), "uint32"),
        ],
    )
    def test_dtypes(self, dtype, canonical):
        producer = HostProducer(np.zeros(16, np.uint8), shape=(2,), dtype=dtype)
        tensor = rt.tensor_from_dlpack(producer.capsule)
        assert tensor.dtype == canonical
        assert tensor.nbytes == 2 * dtype[1] // 8

    @pytest.mark.parametrize(
        "device, accepted",
        [(None, True), (SimpleNamespace(backend="auto", ordinal=None), True), (CUDA, True),
         (SimpleNamespace(backend="cuda", ordinal=5), True), (HIP, False), (OPENCL, False)],
    )
    def test_requested_device(self, device, accepted):
        producer = HostProducer(host_array())
        if accepted:
            assert rt.tensor_from_dlpack(producer.capsule, device).device == "cuda"
            return
        with pytest.raises(RuntimeError) as caught:
            rt.tensor_from_dlpack(producer.capsule, device=device)
        assert str(caught.value) == (
            f"Cannot zero-copy DLPack tensor into requested backend {device.backend}; use explicit copy"
        )
        assert producer.deleter_calls == 1

    # Every failure after the capsule was consumed hands the memory back exactly once.
    @pytest.mark.parametrize(
        "options, error, message",
        [
            (dict(versioned=True, major=2), ValueError, "Unsupported DLPack major version"),
            (dict(versioned=True, major=0), ValueError, "Unsupported DLPack major version"),
            (dict(strides=(1, 2)), ValueError, "vorentil_gpu currently requires contiguous row-major DLPack tensors"),
            (dict(shape=(3, 1), strides=(1, 5)), ValueError,
             "vorentil_gpu currently requires contiguous row-major DLPack tensors"),
            (dict(shape=(1, 3), strides=(1, 1)), ValueError,
             "vorentil_gpu currently requires contiguous row-major DLPack tensors"),
            (dict(ndim=-1, strides=(1,)), ValueError, "DLPack tensor has invalid shape metadata"),
            (dict(ndim=-1), ValueError, "DLPack tensor has invalid shape metadata"),
            (dict(null_shape=True), ValueError, "DLPack tensor has invalid shape metadata"),
            (dict(null_shape=True, strides=(3, 1)), ValueError, "DLPack tensor has invalid shape metadata"),
            (dict(shape=(2, -3)), ValueError, "DLPack tensor has negative shape dimension"),
            (dict(byte_offset=2**63), RuntimeError, "DLPack byte_offset is too large"),
            (dict(device=(dl.KDL_CPU, 0)), errors.UnsupportedBackendError,
             "tensor_from_dlpack failed: vorentil_gpu cannot consume DLPack tensor on unsupported device type"),
            (dict(device=(3, 0)), errors.UnsupportedBackendError,
             "tensor_from_dlpack failed: vorentil_gpu cannot consume DLPack tensor on unsupported device type"),
            *[(dict(device=(code, 0)), RuntimeError,
               "DLPack zero-copy import is currently implemented for CUDA/HIP tensors only; "
               "use Tensor.from_numpy() for explicit copies") for code in (dl.KDL_OPENCL, dl.KDL_METAL, dl.KDL_VULKAN)],
            (dict(dtype=(1, 32, 2)), TypeError, "vorentil_gpu does not support DLPack vector lanes"),
            (dict(dtype=(6, 8, 1)), TypeError, "vorentil_gpu does not support DLPack dtype code=6, bits=8, lanes=1"),
            (dict(dtype=(2, 8, 1)), TypeError, "vorentil_gpu does not support DLPack dtype code=2, bits=8, lanes=1"),
            (dict(shape=(2**32, 2**32, 2)), errors.InvalidShapeError,
             "tensor_from_dlpack failed: tensor shape overflows uint64 element count"),
            (dict(shape=(2**62,)), errors.InvalidShapeError,
             "tensor_from_dlpack failed: DLPack tensor byte size overflows size_t"),
            (dict(null_data=True), errors.InvalidArgumentError,
             "tensor_from_dlpack failed: DLPack tensor has null device pointer"),
            (dict(null_data=True, byte_offset=64), errors.InvalidArgumentError,
             "tensor_from_dlpack failed: DLPack tensor has null device pointer"),
            (dict(device=(dl.KDL_CUDA, 7)), errors.NotFoundError, None),
        ],
    )
    @pytest.mark.parametrize("how", ["capsule", "producer"])
    def test_failure_after_consumption_calls_the_deleter_once(self, options, error, message, how):
        producer = HostProducer(host_array(), **options)
        source = producer.capsule if how == "capsule" else SimpleNamespace(__dlpack__=lambda: producer.capsule)
        with pytest.raises(error) as caught:
            rt.tensor_from_dlpack(source)
        assert type(caught.value) is error
        if message is not None:
            assert str(caught.value) == message
        assert producer.deleter_calls == 1
        assert dl.capsule_name(producer.capsule).startswith("used_")
        with pytest.raises(ValueError, match="^Malformed or already-consumed DLPack capsule$"):
            rt.tensor_from_dlpack(producer.capsule)
        del producer.capsule
        gc.collect()
        assert producer.deleter_calls == 1

    def test_runtime_refusing_the_wrap(self):
        producer = HostProducer(host_array())
        testing.inject_status("vorentil_gpu_wrap_device_ptr", 4, 1)
        with pytest.raises(errors.OutOfMemoryError) as caught:
            rt.tensor_from_dlpack(producer.capsule)
        assert str(caught.value) == "tensor_from_dlpack failed: vorentil_gpu_wrap_device_ptr"
        assert caught.value.__notes__ == ["injected failure of vorentil_gpu_wrap_device_ptr"]
        assert producer.deleter_calls == 1

    def test_null_pointer_of_an_empty_tensor_is_accepted(self):
        producer = HostProducer(np.zeros((0, 3), np.float32), null_data=True)
        tensor = rt.tensor_from_dlpack(producer.capsule)
        assert (tensor.shape, tensor.nbytes) == ([0, 3], 0)
        tensor.close()
        assert producer.deleter_calls == 1

    @pytest.mark.parametrize(
        "source, message",
        [
            (object(), "Tensor.from_dlpack expects a DLPack capsule or object implementing __dlpack__"),
            (np.float32(1.0).tobytes(), "Tensor.from_dlpack expects a DLPack capsule or object implementing __dlpack__"),
            (SimpleNamespace(__dlpack__=lambda: 5), "__dlpack__ did not return a PyCapsule"),
        ],
    )
    def test_objects_that_are_not_producers(self, source, message):
        with pytest.raises(TypeError) as caught:
            rt.tensor_from_dlpack(source)
        assert str(caught.value) == message

    def test_capsule_of_another_kind_is_not_consumed(self):
        queue = rt.queue_create(CUDA)  # a capsule named "vorentil_gpu.queue"
        with pytest.raises(ValueError, match="^Malformed or already-consumed DLPack capsule$"):
            rt.tensor_from_dlpack(queue)
        assert dl.capsule_name(queue) == "vorentil_gpu.queue"
        rt.queue_close(queue)

    def test_producer_errors_propagate(self):
        class Failing:
            def __dlpack__(self, *args):
                raise KeyError("producer failed")

        with pytest.raises(KeyError, match="producer failed"):
            rt.tensor_from_dlpack(Failing())

    @pytest.mark.parametrize(
        "native, use_queue, expected",
        [((0x7F00DEAD, 1), True, (0x7F00DEAD,)), ((0x7F00DEAD, 0), True, ()), ((0x7F00DEAD, 1), False, ())],
    )
    def test_producer_receives_the_queue_stream(self, native, use_queue, expected):
        testing.set_native_stream(*native)
        producer = HostProducer(host_array())
        calls = []

        class Producer:
            def __dlpack__(self, *args, **kwargs):
                calls.append((args, kwargs))
                return producer.capsule

        queue = rt.queue_create(CUDA) if use_queue else None
        tensor = rt.tensor_from_dlpack(Producer(), queue=queue)
        assert calls == [(expected, {})]
        np.testing.assert_array_equal(tensor.to_numpy(), producer.array)

    def test_a_capsule_ignores_the_queue(self):
        producer = HostProducer(host_array())
        tensor = rt.tensor_from_dlpack(producer.capsule, queue="not a queue")
        assert tensor.shape == [2, 3]

    def test_imported_memory_outlives_its_tensor_while_exported(self):
        producer = HostProducer(host_array())
        tensor = rt.tensor_from_dlpack(producer.capsule)
        managed = dl.consume(tensor.__dlpack__())
        assert dl.tensor_fields(managed)["data"] == producer.array.ctypes.data
        del tensor
        gc.collect()
        assert producer.deleter_calls == 0
        worker = threading.Thread(target=dl.call_deleter, args=(managed,))
        worker.start()
        worker.join()
        assert producer.deleter_calls == 1
        assert producer.deleter_threads == [worker.ident]


class TestImportWithoutSimulation:
    def test_cuda_capsule_without_a_cuda_backend(self):
        producer = HostProducer(host_array())
        with pytest.raises(errors.UnsupportedBackendError, match="^tensor_from_dlpack failed: "):
            rt.tensor_from_dlpack(producer.capsule)
        assert producer.deleter_calls == 1

    @pytest.mark.parametrize(
        "device, error",
        [((dl.KDL_OPENCL, 0), RuntimeError), ((dl.KDL_CPU, 0), errors.UnsupportedBackendError),
         ((11, 0), errors.UnsupportedBackendError), ((13, 0), errors.UnsupportedBackendError)],
    )
    def test_opencl_and_host_memory_are_refused(self, device, error):
        producer = HostProducer(host_array(), versioned=True, device=device)
        with pytest.raises(error):
            rt.tensor_from_dlpack(producer.capsule)
        assert producer.deleter_calls == 1


# ---- zero copy in both directions ---------------------------------------------------------------


@pytest.mark.usefixtures("simulated_cuda")
class TestZeroCopy:
    def test_writes_through_the_exported_pointer_are_the_tensor(self):
        tensor = rt.tensor_empty([6], "float32", CUDA)
        managed = dl.consume(tensor.__dlpack__(max_version=(1, 0)))
        view = dl.float32_view(dl.tensor_fields(managed)["data"], 6)
        view[:] = [5, 4, 3, 2, 1, 0]
        np.testing.assert_array_equal(tensor.to_numpy(), [5, 4, 3, 2, 1, 0])
        dl.call_deleter(managed)

    def test_device_work_on_a_tensor_is_visible_through_the_exported_pointer(self):
        tensor = filled([8])
        managed = dl.consume(tensor.__dlpack__())
        view = dl.float32_view(dl.tensor_fields(managed)["data"], 8)
        queue = rt.queue_create(CUDA)
        ext.dataframe.fill_constant(tensor, 2.5, 8, queue=queue)
        rt.queue_sync(queue)
        np.testing.assert_array_equal(view, np.full(8, 2.5, np.float32))
        dl.call_deleter(managed)

    def test_export_imported_back_shares_one_device_address(self):
        original = filled([2, 4])
        imported = rt.tensor_from_dlpack(original)
        assert (imported.shape, imported.dtype, imported.device) == ([2, 4], "float32", "cuda")
        exports = [original.__dlpack__(), imported.__dlpack__()]
        original_address, imported_address = (dl.tensor_fields(dl.managed_tensor(c))["data"] for c in exports)
        assert imported_address == original_address
        del exports
        # The import holds one export of the original until the imported memory is released.
        assert live_exports() == 1
        with pytest.raises(errors.RuntimeFailureError):
            original.close()
        # An operation on the imported tensor is visible through the original.
        queue = rt.queue_create(CUDA)
        ext.linalg.axpy(imported, imported, 1.0, queue=queue, sync=True)
        np.testing.assert_array_equal(original.to_numpy(), 2 * np.arange(8, dtype=np.float32).reshape(2, 4))
        imported.close()
        gc.collect()
        assert live_exports() == 0
        original.close()

    def test_device_work_on_an_imported_tensor_reaches_the_producer(self):
        producer = HostProducer(host_array((16,)))
        tensor = rt.tensor_from_dlpack(producer.capsule)
        queue = rt.queue_create(CUDA)
        ext.dataframe.fill_constant(tensor, -1.0, 16, queue=queue)
        rt.queue_sync(queue)
        np.testing.assert_array_equal(producer.array, np.full(16, -1.0, np.float32))
        # The queue released its hold on the buffer at the sync: closing hands the memory back.
        tensor.close()
        assert producer.deleter_calls == 1
