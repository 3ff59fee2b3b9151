"""kernels.launch: user kernels compiled at run time and launched on a queue."""

import gc
import types

import numpy as np
import pytest

import vorentil_gpu_ext as ext
from vorentil_gpu import _exceptions as errors
from vorentil_gpu import testing

import dlpack_capsules as dl
from dlpack_capsules import HostProducer
from failures import raises
from kernel_sources import KERNELS, Kernel, as_spirv, kernel

rt = ext.runtime
CUDA = types.SimpleNamespace(backend="cuda", ordinal=0)

FILL = KERNELS["opencl"]["fill"].source


def int_tensor(count=64, device=None):
    return rt.tensor_from_numpy(np.zeros(count, dtype=np.int32), device)


def live(kind):
    gc.collect()
    return testing.live_objects(kind)


class Backend:
    """One available backend under test: its device, a queue on it and its kernels."""

    def __init__(self, name):
        self.name = name
        self.device = types.SimpleNamespace(backend=name, ordinal=0)
        self.queue = rt.queue_create(self.device)

    def kernel(self, name, value=None):
        return kernel(self.name, name, value)

    def tensor(self, count=64):
        return int_tensor(count, self.device)

    def launch(self, chosen, args, **options):
        """Launches `chosen` (a Kernel) on the backend's queue."""
        ext.kernels.launch(chosen.source, chosen.entry, args, source_kind=chosen.kind, queue=self.queue, **options)


@pytest.fixture
def backend(available_backend):
    chosen = Backend(available_backend)
    yield chosen
    rt.queue_close(chosen.queue)


def source_forms(chosen):
    """The kernel's source as str, bytes and bytearray, and with a non-ASCII comment in front."""
    text = chosen.source
    return {"str": text, "bytes": text.encode(), "bytearray": bytearray(text.encode()),
            "str-non-ascii": "// größer als\n" + text}


# ---- running kernels ------------------------------------------------------------------------------


@pytest.mark.parametrize("form", ["str", "bytes", "bytearray", "str-non-ascii", "spirv"])
def test_kernel_writes_into_tensor(backend, form):
    fill = backend.kernel("fill")
    if form == "spirv":
        if fill.kind != "glsl":
            pytest.skip("this backend's kernels are not GLSL")
        fill = as_spirv(fill)
    else:
        fill = Kernel(source_forms(fill)[form], fill.entry, fill.kind)
    out = backend.tensor()
    backend.launch(fill, [out], grid=[4], block=[16], sync=True)
    np.testing.assert_array_equal(out.to_numpy(), np.arange(64, dtype=np.int32) * 3)


def test_kernel_writes_into_buffer(backend):
    buffer = rt.buffer_empty(64 * 4, backend.device)
    out = backend.tensor()
    backend.launch(backend.kernel("fill"), [buffer], grid=[8], block=[8])
    backend.launch(backend.kernel("copy"), [buffer, out], grid=[64], sync=True)
    np.testing.assert_array_equal(out.to_numpy(), np.arange(64, dtype=np.int32) * 3)


@pytest.mark.parametrize(
    "dims, expected",
    [
        ({}, [1, 1, 1, 1, 1, 1]),
        ({"grid": [64], "block": [8, 8]}, [64, 1, 1, 8, 8, 1]),
        ({"grid": [2, 3], "block": [4]}, [2, 3, 1, 4, 1, 1]),
        ({"grid": [2, 3, 4], "block": [4, 2, 2]}, [2, 3, 4, 4, 2, 2]),
    ],
)
def test_grid_counts_work_groups_and_block_sizes_them(backend, dims, expected):
    out = backend.tensor(6)
    backend.launch(backend.kernel("shape"), [out], sync=True, **dims)
    assert out.to_numpy().tolist() == expected


def test_zero_byte_buffer_is_passed_as_null_pointer(queue):
    source = "__kernel void probe(__global int* empty, __global int* flag) { flag[0] = (empty == 0) ? 7 : 9; }"
    flag = int_tensor(1)
    ext.kernels.launch(source, "probe", [rt.buffer_empty(0), flag], queue=queue, sync=True)
    assert flag.to_numpy().tolist() == [7]


TWO_KERNELS = """
__kernel void first(__global int* out) { out[get_global_id(0)] = 1; }
__kernel void second(__global int* out) { out[get_global_id(0)] = 2; }
"""


def test_entry_point_selects_the_kernel(queue):
    # Launches of one source with different entry points each run what they name, however often
    # they repeat.
    out = int_tensor(8)
    for entry, expected in [("first", 1), ("second", 2), ("first", 1), ("second", 2)]:
        ext.kernels.launch(TWO_KERNELS, entry, [out], queue=queue, grid=[8], sync=True)
        assert out.to_numpy().tolist() == [expected] * 8


def test_sources_that_differ_in_one_byte_are_different_programs(backend):
    out = backend.tensor(8)
    for value in [5, 6, 5]:
        backend.launch(backend.kernel("store", value), [out], grid=[8], sync=True)
        assert out.to_numpy().tolist() == [value] * 8


def test_many_distinct_sources_then_the_first_again(backend):
    # More distinct programs than the runtime keeps built: the oldest is built again on demand.
    out = backend.tensor(1)

    def put(value):
        backend.launch(backend.kernel("store", value), [out], sync=True)
        return out.to_numpy()[0]

    assert [put(v) for v in range(70)] == list(range(70))
    assert put(0) == 0


# What each backend says of a source kind it does not build (the runtime's detail).
UNSUPPORTED_KIND = {
    "opencl": "source kind {} is not supported by the OpenCL backend",
    "vulkan": "source kind {} is not supported by the vulkan backend (it builds glsl and spirv programs)",
}
# The kinds each backend tries to build, with a part of the detail when the source is none of
# theirs: OpenCL C text is no OpenCL binary or SPIR-V module, and no GLSL shader.
TRIED_KINDS = {
    "opencl": {3: "program binary", 5: None},
    "vulkan": {4: "error:", 5: "not a SPIR-V module"},
}


@pytest.mark.parametrize(
    "name, code",
    [("cuda_cpp", 0), ("cuda", 0), ("hip_cpp", 1), ("hip", 1), ("opencl_binary", 3), ("glsl", 4), ("spirv", 5),
     ("spv", 5), ("msl", 6), ("metal", 6), ("ptx", 7), ("cubin", 8), ("hsaco", 9), ("metallib", 10)],
)
def test_source_kind_names_reach_the_runtime_as_their_codes(backend, name, code):
    # The runtime's detail names the code it received when it cannot build that kind, or says what
    # it tried (a SPIR-V module on OpenCL is refused by a device without intermediate-language
    # support and rejected by one with it).
    with pytest.raises(errors.VorentilGpuError) as caught:
        backend.launch(Kernel(FILL, "fill", name), [backend.tensor()])
    assert str(caught.value) == "kernels.launch failed: vorentil_gpu_create_program"
    detail = "\n".join(caught.value.__notes__)
    tried = TRIED_KINDS[backend.name]
    if code not in tried:
        assert detail == UNSUPPORTED_KIND[backend.name].format(code)
    elif tried[code] is not None:
        assert tried[code] in detail
    else:
        assert "source kind" not in detail and "program binary" not in detail


def test_opencl_is_an_alias_of_opencl_c(queue):
    out = int_tensor()
    ext.kernels.launch(FILL, "fill", [out], source_kind="opencl", queue=queue, grid=[64], sync=True)
    np.testing.assert_array_equal(out.to_numpy(), np.arange(64, dtype=np.int32) * 3)


def test_kernel_runs_on_a_simulated_backend():
    testing.simulate_backend("cuda")
    device = types.SimpleNamespace(backend="cuda", ordinal=0)
    q = rt.queue_create(device)
    out = rt.tensor_from_numpy(np.zeros(64, dtype=np.int32), device)
    ext.kernels.launch(FILL, "fill", [out], queue=q, grid=[4], block=[16], sync=True)
    np.testing.assert_array_equal(out.to_numpy(), np.arange(64, dtype=np.int32) * 3)
    rt.queue_close(q)


def test_arguments_from_another_device_are_refused(backend):
    testing.simulate_backend("cuda")
    foreign = rt.tensor_from_numpy(np.zeros(64, dtype=np.int32), CUDA)
    with pytest.raises(errors.InvalidArgumentError, match=r"^kernels\.launch failed: vorentil_gpu_launch_program\b"):
        backend.launch(backend.kernel("fill"), [foreign], grid=[4], block=[16])
    assert live("programs") == 0


# ---- lifetimes ------------------------------------------------------------------------------------


def test_arguments_stay_alive_until_the_queue_is_synchronised(backend):
    baseline = live("buffers")
    out = backend.tensor()
    buffer = rt.buffer_empty(16, backend.device)
    backend.launch(backend.kernel("fill"), [out], grid=[4], block=[16])
    backend.launch(backend.kernel("store", 1), [buffer])
    out.close()
    buffer.close()
    del out, buffer
    assert live("buffers") == baseline + 2
    rt.queue_sync(backend.queue)
    assert live("buffers") == baseline


def test_sync_releases_the_arguments_before_returning(backend):
    baseline = live("buffers")
    out = backend.tensor()
    backend.launch(backend.kernel("fill"), [out], grid=[4], block=[16], sync=True)
    out.close()
    assert live("buffers") == baseline


def test_program_is_released_as_soon_as_the_launch_is_enqueued(backend):
    out = backend.tensor()
    backend.launch(backend.kernel("fill"), [out], grid=[4], block=[16])
    assert live("programs") == 0
    np.testing.assert_array_equal(out.to_numpy(queue=backend.queue), np.arange(64, dtype=np.int32) * 3)


def test_failed_launch_releases_the_program_and_retains_nothing(backend):
    baseline = live("buffers")
    out = backend.tensor()
    testing.inject_status("vorentil_gpu_launch_program", 3)
    with pytest.raises(errors.GpuRuntimeError, match=r"^kernels\.launch failed: vorentil_gpu_launch_program\b"):
        backend.launch(backend.kernel("fill"), [out], grid=[4], block=[16])
    assert live("programs") == 0
    out.close()
    assert live("buffers") == baseline


def test_failed_sync_releases_the_program_and_keeps_the_arguments(backend):
    baseline = live("buffers")
    out = backend.tensor()
    testing.inject_status("vorentil_gpu_queue_sync", 9)
    with pytest.raises(errors.TimeoutGpuError, match=r"^kernels\.launch failed: vorentil_gpu_queue_sync\b"):
        backend.launch(backend.kernel("fill"), [out], grid=[4], block=[16], sync=True)
    assert live("programs") == 0
    out.close()
    assert live("buffers") == baseline + 1
    rt.queue_sync(backend.queue)
    assert live("buffers") == baseline


# ---- errors -------------------------------------------------------------------------------------


def test_compile_error_carries_the_build_log(backend):
    with pytest.raises(errors.RuntimeFailureError) as caught:
        backend.launch(backend.kernel("broken"), [backend.tensor()])
    assert str(caught.value) == "kernels.launch failed: vorentil_gpu_create_program"
    assert any("not_declared_anywhere" in note for note in caught.value.__notes__)
    assert live("programs") == 0


def test_launch_error_detail_survives_the_release_of_the_program(backend):
    fill = backend.kernel("fill")
    with pytest.raises(errors.InvalidArgumentError) as caught:
        backend.launch(fill, [])
    assert str(caught.value) == "kernels.launch failed: vorentil_gpu_launch_program"
    assert f'kernel "{fill.entry}" has 1 parameter(s) but 0 buffer(s) were given' in caught.value.__notes__


# Failures the runtime reports, on every backend: (case, changes to a valid launch of the fill
# kernel, error class, the runtime function named in the message).
RUNTIME_ERROR_CASES = [
    ("source kind the device cannot build", lambda b, out: {"kind": "cuda"},
     errors.UnsupportedBackendError, "vorentil_gpu_create_program"),
    ("missing entry point", lambda b, out: {"entry": "nowhere"}, errors.NotFoundError, "vorentil_gpu_create_program"),
    ("too few arguments", lambda b, out: {"args": []}, errors.InvalidArgumentError, "vorentil_gpu_launch_program"),
    ("too many arguments", lambda b, out: {"args": [out, out]},
     errors.InvalidArgumentError, "vorentil_gpu_launch_program"),
    ("work-group larger than the device allows", lambda b, out: {"block": [1 << 20]},
     errors.InvalidArgumentError, "vorentil_gpu_launch_program"),
]


@pytest.mark.parametrize("changes, error, function", [case[1:] for case in RUNTIME_ERROR_CASES],
                         ids=[case[0] for case in RUNTIME_ERROR_CASES])
def test_runtime_launch_errors(backend, changes, error, function):
    out = backend.tensor()
    baseline = live("buffers")
    fill = backend.kernel("fill")
    call = {"source": fill.source, "entry": fill.entry, "kind": fill.kind, "args": [out], "block": [64]}
    call.update(changes(backend, out))
    with raises(error, "kernels.launch failed: " + function):
        backend.launch(Kernel(call["source"], call["entry"], call["kind"]), call["args"], block=call["block"])
    # Nothing is left behind: no program, and the argument is not retained by the queue.
    assert live("programs") == 0
    out.close()
    assert live("buffers") == baseline - 1
    assert rt.queue_sync(backend.queue) is None


class Env:
    """Objects the error cases draw on, made fresh for each case."""

    def __init__(self, queue):
        self.queue = queue
        self.out = int_tensor()
        self.closed_tensor = int_tensor()
        self.closed_tensor.close()
        self.closed_buffer = rt.buffer_empty(8)
        self.closed_buffer.close()
        self.closed_queue = rt.queue_create()
        rt.queue_close(self.closed_queue)


SCALAR_PARAMETER = "__kernel void fill(__global int* out, int n) { out[0] = n; }"

# (case, changes to a valid call, error class, message after "kernels.launch failed: ").
# Cases that change two things show which check comes first.
ERROR_CASES = [
    ("empty entry point before queue", lambda e: {"entry_point": "", "queue": None},
     errors.InvalidArgumentError, "kernel entry_point must not be empty"),
    ("no queue", lambda e: {"queue": None}, errors.InvalidArgumentError, "queue is required"),
    ("closed queue", lambda e: {"queue": e.closed_queue}, errors.InvalidHandleError, "queue is closed or invalid"),
    ("queue without handle", lambda e: {"queue": 5}, errors.InvalidHandleError, "queue has no runtime handle"),
    ("queue before empty source", lambda e: {"source": "", "queue": None},
     errors.InvalidArgumentError, "queue is required"),
    ("source of wrong type before dims", lambda e: {"source": 42, "grid": []},
     errors.InvalidArgumentError, "kernel source must be str, bytes, or bytearray"),
    ("empty source before dims", lambda e: {"source": b"", "grid": []},
     errors.InvalidArgumentError, "kernel source must not be empty"),
    ("empty grid", lambda e: {"grid": []}, errors.InvalidArgumentError, "grid must have one to three positive dimensions"),
    ("four grid dims", lambda e: {"grid": [1, 1, 1, 1]},
     errors.InvalidArgumentError, "grid must have one to three positive dimensions"),
    ("zero grid dim before block", lambda e: {"grid": [4, 0], "block": []},
     errors.InvalidArgumentError, "grid dimensions must be positive"),
    ("four block dims", lambda e: {"block": [1, 1, 1, 1]},
     errors.InvalidArgumentError, "block must have one to three positive dimensions"),
    ("zero block dim", lambda e: {"block": [0]}, errors.InvalidArgumentError, "block dimensions must be positive"),
    ("dims before arguments", lambda e: {"block": [], "args": [1]},
     errors.InvalidArgumentError, "block must have one to three positive dimensions"),
    ("closed tensor", lambda e: {"args": [e.out, e.closed_tensor]},
     errors.InvalidHandleError, "kernel tensor argument is closed"),
    ("closed buffer", lambda e: {"args": [e.closed_buffer]}, errors.InvalidHandleError, "kernel buffer argument is closed"),
    ("scalar argument", lambda e: {"args": [e.out, 3]},
     errors.InvalidArgumentError, "kernel launch arguments must be vorentil_gpu Tensor or Buffer objects"),
    ("arguments before source kind", lambda e: {"args": [None], "source_kind": "nope"},
     errors.InvalidArgumentError, "kernel launch arguments must be vorentil_gpu Tensor or Buffer objects"),
    ("source kind is case-sensitive", lambda e: {"source_kind": "OPENCL_C"},
     errors.InvalidArgumentError, "unsupported program source kind: OPENCL_C"),
    ("empty source kind", lambda e: {"source_kind": ""},
     errors.InvalidArgumentError, "unsupported program source kind: "),
    ("source kind before a NUL in the entry point", lambda e: {"source_kind": "nope", "entry_point": "fill\0"},
     errors.InvalidArgumentError, "unsupported program source kind: nope"),
    ("NUL in the entry point", lambda e: {"entry_point": "fill\0anything"},
     errors.InvalidArgumentError, "kernel entry point contains a NUL character"),
    ("entry point that is only a NUL", lambda e: {"entry_point": "\0"},
     errors.InvalidArgumentError, "kernel entry point contains a NUL character"),
    ("parameter that is not a buffer", lambda e: {"source": SCALAR_PARAMETER, "args": [e.out, e.out]},
     errors.InvalidArgumentError, "vorentil_gpu_launch_program"),
]


@pytest.mark.parametrize("changes, error, message", [case[1:] for case in ERROR_CASES],
                         ids=[case[0] for case in ERROR_CASES])
def test_launch_errors(queue, changes, error, message):
    env = Env(queue)
    baseline = live("buffers")
    call = {"source": FILL, "entry_point": "fill", "args": [env.out], "queue": queue, "grid": [1], "block": [64]}
    call.update(changes(env))
    with pytest.raises(error) as caught:
        ext.kernels.launch(call.pop("source"), call.pop("entry_point"), call.pop("args"), **call)
    assert str(caught.value) == "kernels.launch failed: " + message
    # Nothing is left behind: no program, and the argument is not retained by the queue.
    assert live("programs") == 0
    env.out.close()
    assert live("buffers") == baseline - 1


@pytest.mark.parametrize("source_kind", ["opencl_c", "opencl_binary", "spirv", "cuda", "hip", "glsl", "msl", "ptx"])
def test_entry_point_with_a_nul_is_refused_for_every_source_kind(queue, source_kind):
    # The text before the NUL names a kernel that exists: it must not be the one that runs.
    out = int_tensor()
    with raises(errors.InvalidArgumentError, "kernels.launch failed: kernel entry point contains a NUL character"):
        ext.kernels.launch(FILL, "fill\0other", [out], source_kind=source_kind, queue=queue, grid=[4], block=[16],
                           sync=True)
    assert live("programs") == 0
    np.testing.assert_array_equal(out.to_numpy(), np.zeros(64, dtype=np.int32))


class TestReadOnlyArguments:
    """A tensor whose producer handed it over as read-only is never passed to a kernel, which could
    write through it; the checks of the launch that come first still report their own failures."""

    @pytest.fixture
    def cuda_queue(self, simulated_cuda):
        capsule = rt.queue_create(CUDA)
        yield capsule
        rt.queue_close(capsule)

    @staticmethod
    def read_only_tensor():
        producer = HostProducer(np.full(64, 5, dtype=np.int32), versioned=True, flags=dl.READ_ONLY)
        return producer, rt.tensor_from_dlpack(producer.capsule)

    @pytest.mark.parametrize("position", [0, 1])
    def test_read_only_argument_is_refused_and_left_unwritten(self, cuda_queue, position):
        producer, frozen = self.read_only_tensor()
        args = [rt.tensor_from_numpy(np.zeros(64, dtype=np.int32), CUDA)]
        args.insert(position, frozen)
        source = """
        __kernel void two(__global int* a, __global int* b) { a[get_global_id(0)] = 1; b[get_global_id(0)] = 1; }
        """
        with raises(errors.InvalidArgumentError, f"kernels.launch failed: kernel argument {position} is a read-only tensor"):
            ext.kernels.launch(source, "two", args, queue=cuda_queue, grid=[4], block=[16], sync=True)
        assert live("programs") == 0
        np.testing.assert_array_equal(producer.array, np.full(64, 5, dtype=np.int32))

    @pytest.mark.parametrize(
        "changes, message",
        [({"source_kind": "nope"}, "unsupported program source kind: nope"),
         ({"grid": []}, "grid must have one to three positive dimensions"),
         ({"entry_point": "fill\0"}, "kernel entry point contains a NUL character")],
        ids=["source kind", "grid", "NUL in the entry point"])
    def test_earlier_checks_win(self, cuda_queue, changes, message):
        _producer, frozen = self.read_only_tensor()
        call = {"entry_point": "fill", "queue": cuda_queue, **changes}
        with raises(errors.InvalidArgumentError, "kernels.launch failed: " + message):
            ext.kernels.launch(FILL, call.pop("entry_point"), [frozen], **call)


@pytest.mark.parametrize(
    "call",
    [
        lambda q, t: ext.kernels.launch(FILL, "fill", [t]),
        lambda q, t: ext.kernels.launch(FILL, "fill", [t], "opencl_c", q),
        lambda q, t: ext.kernels.launch(FILL, "fill", [t], queue=q, grid=[-1]),
        lambda q, t: ext.kernels.launch(FILL, "fill", [t], queue=q, block=[1 << 32]),
        lambda q, t: ext.kernels.launch(FILL, b"fill", [t], queue=q),
        lambda q, t: ext.kernels.launch(FILL, "fill", t, queue=q),
        lambda q, t: ext.kernels.launch(FILL, "fill", [t], queue=q, sync=1),
    ],
    ids=["no queue keyword", "queue positional", "negative grid", "block over 32 bits", "bytes entry point",
         "args not a sequence", "sync not a bool"],
)
def test_calls_that_do_not_fit_the_signature(queue, call):
    with pytest.raises(TypeError):
        call(queue, int_tensor())
