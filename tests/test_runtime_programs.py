"""User programs in the runtime library, through ctypes: building, the program cache, launching,
and their failures. ctypes releases the interpreter lock around each call, so the threaded test
really runs the runtime's program entry points concurrently."""

import ctypes
import struct
import threading

import pytest

import opencl_driver
from runtime_lib import (CUDA, SLOW_STORE, lib, needs_programs, opencl_ready, rt)  # noqa: F401 (fixtures)

pytestmark = pytest.mark.usefixtures("opencl_ready", "needs_programs")

OPENCL_C, OPENCL_BINARY, SPIRV = 2, 3, 5

STORE = "__kernel void store(__global int* out) { out[get_global_id(0)] = {value}; }"


def store_source(value):
    return STORE.replace("{value}", str(value))


@pytest.fixture
def device(rt):
    """A context, a queue and an int32 buffer of 64 elements on the OpenCL device."""
    context = rt.context()
    queue = rt.queue(context)
    out = rt.buffer(context, 64 * 4)
    yield context, queue, out
    for function, handle in (("buffer", out), ("queue", queue), ("context", context)):
        getattr(rt.lib, f"vorentil_gpu_destroy_{function}")(handle)


def create_status(rt, context, kind, source, entry=b"store"):
    out = ctypes.c_void_p()
    status = rt.lib.vorentil_gpu_create_program(context, kind, source, len(source) if source else 0, entry,
                                                ctypes.byref(out))
    if status == 0:
        rt.lib.vorentil_gpu_destroy_program(out.value)
    return status


def launch_status(rt, queue, program, buffers, grid=(1, 1, 1), block=(1, 1, 1)):
    args = (ctypes.c_void_p * max(len(buffers), 1))(*buffers)
    return rt.lib.vorentil_gpu_launch_program(queue, program, args, len(buffers), *grid, *block)


def test_program_runs_and_its_handle_is_counted(rt, device):
    context, queue, out = device
    before = rt.live()[4]
    program = rt.program(context, store_source(5), "store")
    again = rt.program(context, store_source(5), "store")
    assert rt.live()[4] == before + 2
    # Two handles of one source are independent: releasing one leaves the other usable.
    assert rt.lib.vorentil_gpu_destroy_program(program) == 0
    rt.launch(queue, again, [out], grid=(8, 1, 1), block=(8, 1, 1))
    assert rt.lib.vorentil_gpu_queue_sync(queue) == 0
    assert rt.read(out, 64) == [5] * 64
    assert rt.detail() == ""
    assert rt.lib.vorentil_gpu_destroy_program(again) == 0
    assert rt.live()[4] == before


def test_null_queue_launch_runs_after_queued_work_and_before_returning(rt, device):
    context, queue, out = device
    slow = rt.program(context, SLOW_STORE, "slow_store")
    store = rt.program(context, store_source(7), "store")
    rt.launch(queue, slow, [out])
    rt.launch(None, store, [out], grid=(64, 1, 1))
    # Complete on return without a sync, and ordered after the slow kernel's stores.
    for program in (slow, store):
        assert rt.lib.vorentil_gpu_destroy_program(program) == 0
    assert rt.read(out, 2, queue) == [7, 7]


def test_destroying_a_program_while_its_launch_runs(rt, device):
    context, queue, out = device
    program = rt.program(context, SLOW_STORE, "slow_store")
    rt.launch(queue, program, [out])
    assert rt.lib.vorentil_gpu_destroy_program(program) == 0
    assert rt.lib.vorentil_gpu_queue_sync(queue) == 0
    assert rt.read(out, 1) == [42]


def test_concurrent_builds_and_launches(rt, device):
    # Every thread builds and launches a source shared by all and one of its own, many times, on
    # its own queue and buffer; each result must be the thread's.
    context = device[0]
    failures = []

    def work(index):
        queue = rt.queue(context)
        out = rt.buffer(context, 64 * 4)
        try:
            for round_ in range(30):
                for source, value in ((store_source(7), 7), (store_source(100 + index), 100 + index)):
                    program = rt.program(context, source, "store")
                    rt.launch(queue, program, [out], grid=(8, 1, 1), block=(8, 1, 1))
                    rt.lib.vorentil_gpu_destroy_program(program)
                    if rt.lib.vorentil_gpu_queue_sync(queue) != 0 or rt.read(out, 64) != [value] * 64:
                        failures.append((index, round_, value))
        except Exception as error:  # reported below, with the thread that saw it
            failures.append((index, error))
        finally:
            rt.lib.vorentil_gpu_destroy_buffer(out)
            rt.lib.vorentil_gpu_destroy_queue(queue)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


@pytest.mark.parametrize(
    "kind, source, entry, status",
    [
        (OPENCL_C, b"", b"store", 2),
        (OPENCL_C, None, b"store", 2),
        (OPENCL_C, store_source(1).encode(), None, 2),
        (OPENCL_C, store_source(1).encode(), b"", 2),
        (OPENCL_C, store_source(1).encode(), b"absent", 11),
        (OPENCL_C, b"__kernel void store(__global int* out) { out[0] = missing; }", b"store", 7),
        (OPENCL_BINARY, b"\x7fELF but not a program binary", b"store", 7),
        (0, store_source(1).encode(), b"store", 5),
        (4, store_source(1).encode(), b"store", 5),
        (10, store_source(1).encode(), b"store", 5),
        (11, store_source(1).encode(), b"store", 5),
    ],
    ids=["empty source", "null source", "null entry", "empty entry", "entry not in program", "build error",
         "bad binary", "cuda source", "glsl source", "metallib", "unknown kind"],
)
def test_create_program_failures(rt, device, kind, source, entry, status):
    before = rt.live()[4]
    assert create_status(rt, device[0], kind, source, entry) == status
    assert rt.detail() != ""
    assert rt.live()[4] == before


SPIRV_MAGIC = struct.pack("<I", 0x07230203)
EXECUTABLE = 4


def layout_binary(version, length_change, module):
    """A binary laid out as Mesa's rusticl writes them: layout version, module length, binary type,
    then the module; `length_change` makes the recorded length disagree with the module."""
    return struct.pack("<III", version, len(module) + length_change, EXECUTABLE) + module


@pytest.mark.parametrize(
    "binary",
    [
        layout_binary(2, 0, SPIRV_MAGIC + bytes(60)),
        layout_binary(1, 8, SPIRV_MAGIC + bytes(60)),
        layout_binary(1, -4, SPIRV_MAGIC + bytes(60)),
        layout_binary(1, 0, b"\xff" * 64),
        b"\x01\x00\x00\x00\x00",
        b"poclbin\x00" + bytes(56),
    ],
    ids=["other layout version", "length past the end", "length short of the end", "no SPIR-V module",
         "shorter than a header", "another driver's binary"],
)
def test_foreign_binaries_fail_without_ending_the_process(rt, device, binary):
    # A driver that aborts on binaries it did not write never sees these: the runtime refuses them.
    before = rt.live()[4]
    assert create_status(rt, device[0], OPENCL_BINARY, binary) == 7
    assert "program binary" in rt.detail()
    assert rt.live()[4] == before


def test_binary_the_driver_wrote_builds_and_runs(rt, device):
    # The guard against foreign binaries lets through every binary the driver wrote itself.
    context, queue, out = device
    binary = opencl_driver.program_binary(store_source(5))
    program = ctypes.c_void_p()
    assert rt.lib.vorentil_gpu_create_program(context, OPENCL_BINARY, binary, len(binary), b"store",
                                              ctypes.byref(program)) == 0, rt.detail()
    try:
        rt.launch(queue, program.value, [out], grid=(64, 1, 1))
        assert rt.read(out, 64, queue) == [5] * 64
    finally:
        rt.lib.vorentil_gpu_destroy_program(program.value)


def test_build_error_detail_is_the_compiler_log(rt, device):
    source = b"__kernel void store(__global int* out) { out[0] = not_declared_anywhere; }"
    assert create_status(rt, device[0], OPENCL_C, source) == 7
    assert "not_declared_anywhere" in rt.detail()


def test_spirv_needs_a_device_that_takes_il(rt, device):
    _, record = rt.capabilities(3)
    module = b"\x03\x02\x23\x07" + bytes(60)  # a SPIR-V header and nothing valid after it
    assert create_status(rt, device[0], SPIRV, module) == (7 if record.supports_il else 5)


def test_null_context_is_an_invalid_handle(rt):
    source = store_source(1).encode()
    assert create_status(rt, None, OPENCL_C, source) == 1


@pytest.mark.parametrize(
    "call, status, detail",
    [
        (lambda lib, context: lib.vorentil_gpu_create_program(context, OPENCL_C, b"x", 1, b"store", None), 2,
         "null output pointer for the program"),
        (lambda lib, context: lib.vorentil_gpu_create_program(None, OPENCL_C, b"x", 1, b"store",
                                                              ctypes.byref(ctypes.c_void_p())), 1,
         "null context handle"),
        (lambda lib, context: lib.vorentil_gpu_destroy_program(None), 1, "null program handle"),
        (lambda lib, context: lib.vorentil_gpu_launch_program(None, None, None, 0, 1, 1, 1, 1, 1, 1), 1,
         "null program handle"),
    ],
    ids=["create without output", "create without context", "destroy", "launch"],
)
def test_null_handles_are_named_like_everywhere_else(rt, device, call, status, detail):
    assert call(rt.lib, device[0]) == status
    assert rt.detail() == detail


LINEAR_ID = """__kernel void store(__global int* out) {
    size_t id = get_global_id(0) + get_global_size(0) * (get_global_id(1) + get_global_size(1) * get_global_id(2));
    out[id] = (int)id + 1;
}"""


@pytest.mark.parametrize(
    "grid, block",
    [((8, 1, 1), (2, 1, 1)), ((2, 2, 1), (2, 2, 1)), ((1, 4, 1), (1, 4, 1)), ((1, 1, 4), (1, 1, 4)),
     ((2, 1, 2), (1, 2, 2)), ((16, 1, 1), (1, 1, 1))],
    ids=["x", "xy", "y only", "z only", "xz with a y block", "single items"],
)
def test_every_dimension_of_the_grid_runs(rt, device, grid, block):
    # Trailing dimensions of one group of one item still count when an earlier one is 1: a launch
    # that dropped them would run fewer work-items and leave part of the output untouched.
    context, queue, out = device
    program = rt.program(context, LINEAR_ID, "store")
    try:
        rt.write(out, [0] * 64)
        assert launch_status(rt, queue, program, [out], grid, block) == 0
        assert rt.lib.vorentil_gpu_queue_sync(queue) == 0
        assert rt.read(out, 16) == list(range(1, 17))
        assert rt.read(out, 64)[16:] == [0] * 48
    finally:
        rt.lib.vorentil_gpu_destroy_program(program)


@pytest.fixture
def program(rt, device):
    handle = rt.program(device[0], store_source(3), "store")
    yield handle
    rt.lib.vorentil_gpu_destroy_program(handle)


@pytest.mark.parametrize(
    "case, status",
    [
        ("null program", 1),
        ("null argument", 1),
        ("null argument array", 2),
        ("too few arguments", 2),
        ("too many arguments", 2),
        ("zero grid", 2),
        ("zero block", 2),
        ("work-group larger than the device allows", 2),
        ("work-items overflow", 8),
    ],
)
def test_launch_failures(rt, device, program, case, status):
    _, queue, out = device
    rt.write(out, [9] * 64)
    if case == "null argument array":
        assert rt.lib.vorentil_gpu_launch_program(queue, program, None, 1, 1, 1, 1, 1, 1, 1) == status
    else:
        call = {
            "null program": lambda: launch_status(rt, queue, None, [out]),
            "null argument": lambda: launch_status(rt, queue, program, [None]),
            "too few arguments": lambda: launch_status(rt, queue, program, []),
            "too many arguments": lambda: launch_status(rt, queue, program, [out, out]),
            "zero grid": lambda: launch_status(rt, queue, program, [out], grid=(1, 0, 1)),
            "zero block": lambda: launch_status(rt, queue, program, [out], block=(1, 1, 0)),
            "work-group larger than the device allows": lambda: launch_status(rt, queue, program, [out],
                                                                              block=(1 << 20, 1, 1)),
            "work-items overflow": lambda: launch_status(rt, queue, program, [out], grid=(1 << 31,) * 3,
                                                         block=(1 << 31,) * 3),
        }[case]
        assert call() == status
    assert rt.detail() != ""
    # Nothing ran: the buffer still holds what was written before.
    assert rt.lib.vorentil_gpu_queue_sync(queue) == 0
    assert rt.read(out, 64) == [9] * 64


@pytest.mark.parametrize("parameter", ["int n", "long n", "__local int* n", "sampler_t n", "read_only image2d_t n"])
def test_parameters_that_cannot_take_a_buffer_are_refused(rt, device, parameter):
    context, queue, out = device
    program = rt.program(context, f"__kernel void store(__global int* out, {parameter}) {{ out[0] = 1; }}", "store")
    try:
        assert launch_status(rt, queue, program, [out, out]) == 2
        assert "parameter 1" in rt.detail()
    finally:
        rt.lib.vorentil_gpu_destroy_program(program)


def test_devices_do_not_mix(rt, device, program):
    _, queue, out = device
    assert rt.lib.vorentil_testing_simulate_backend(CUDA, 1) == 0
    foreign_context = rt.context(CUDA, 0)
    foreign_queue = rt.queue(foreign_context)
    foreign_buffer = rt.buffer(foreign_context, 64 * 4)
    try:
        assert launch_status(rt, queue, program, [foreign_buffer]) == 2
        assert launch_status(rt, foreign_queue, program, [foreign_buffer]) == 2
    finally:
        rt.lib.vorentil_gpu_destroy_buffer(foreign_buffer)
        rt.lib.vorentil_gpu_destroy_queue(foreign_queue)
        rt.lib.vorentil_gpu_destroy_context(foreign_context)


def test_release_keeps_the_detail_of_an_earlier_failure(rt, device, program):
    _, queue, out = device
    assert launch_status(rt, queue, program, []) == 2
    detail = rt.detail()
    other = rt.program(device[0], store_source(4), "store")
    assert rt.detail() == ""  # a successful build clears it
    assert launch_status(rt, queue, program, []) == 2
    assert rt.lib.vorentil_gpu_destroy_program(other) == 0
    assert rt.detail() == detail
