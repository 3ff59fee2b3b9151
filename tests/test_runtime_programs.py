"""User programs in the runtime library, through ctypes: building, the program cache, launching,
and their failures, on every available backend (each with its own kernel sources, see
kernel_sources.py), then what only one backend does. ctypes releases the interpreter lock around
each call, so the threaded test really runs the runtime's program entry points concurrently."""

import ctypes
import re
import struct
import threading

import pytest

import opencl_driver
from kernel_sources import GLSL_HEADER, kernel, spirv_module
from runtime_lib import (BACKEND_CODES, CUDA, OPENCL, VULKAN, lib, needs_programs, opencl_ready,  # noqa: F401
                         rt)

pytestmark = pytest.mark.usefixtures("needs_programs")

OPENCL_C, OPENCL_BINARY, GLSL, SPIRV = 2, 3, 4, 5


class Device:
    """A context, a queue and an int32 buffer of 64 elements on one backend's device 0."""

    def __init__(self, rt, backend):
        self.rt = rt
        self.backend = backend
        self.context = rt.context(BACKEND_CODES[backend])
        self.queue = rt.queue(self.context)
        self.out = rt.buffer(self.context, 64 * 4)

    def __iter__(self):
        return iter((self.context, self.queue, self.out))

    def kernel(self, name, value=None):
        return kernel(self.backend, name, value)

    def program(self, name, value=None):
        chosen = self.kernel(name, value)
        return self.rt.program(self.context, chosen.source, chosen.entry, chosen.code)

    def close(self):
        for function, handle in (("buffer", self.out), ("queue", self.queue), ("context", self.context)):
            getattr(self.rt.lib, f"vorentil_gpu_destroy_{function}")(handle)


@pytest.fixture
def device(rt, available_backend):
    """The device of each available backend in turn."""
    made = Device(rt, available_backend)
    yield made
    made.close()


@pytest.fixture
def opencl_device(rt, opencl_ready):
    made = Device(rt, "opencl")
    yield made
    made.close()


@pytest.fixture
def vulkan_device(rt):
    status, _ = rt.capabilities(VULKAN)
    if status != 0:
        pytest.skip(f"no Vulkan device: {rt.detail()}")
    made = Device(rt, "vulkan")
    yield made
    made.close()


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
    program = device.program("store", 5)
    again = device.program("store", 5)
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
    slow = device.program("slow_store")
    store = device.program("store", 7)
    rt.launch(queue, slow, [out])
    rt.launch(None, store, [out], grid=(64, 1, 1))
    # Complete on return without a sync, and ordered after the slow kernel's stores.
    for program in (slow, store):
        assert rt.lib.vorentil_gpu_destroy_program(program) == 0
    assert rt.read(out, 2, queue) == [7, 7]


def test_destroying_a_program_and_its_argument_while_the_launch_runs(rt, device):
    context, queue, out = device
    program = device.program("slow_store")
    first = device.program("store", 3)
    spare = rt.buffer(context, 64 * 4)
    rt.launch(queue, first, [spare], grid=(64, 1, 1))
    rt.launch(queue, program, [out])
    assert rt.lib.vorentil_gpu_destroy_program(program) == 0
    assert rt.lib.vorentil_gpu_destroy_program(first) == 0
    assert rt.lib.vorentil_gpu_destroy_buffer(spare) == 0
    assert rt.lib.vorentil_gpu_queue_sync(queue) == 0
    assert rt.read(out, 1) == [42]


def test_concurrent_builds_and_launches(rt, device):
    # Every thread builds and launches a source shared by all and one of its own, many times, on
    # its own queue and buffer; each result must be the thread's.
    context = device.context
    failures = []

    def work(index):
        queue = rt.queue(context)
        out = rt.buffer(context, 64 * 4)
        try:
            for round_ in range(30):
                for value in (7, 100 + index):
                    program = device.program("store", value)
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


OWN = object()  # the backend's own source kind, or the backend's store kernel as the source
STORE_ENTRY = object()  # the store kernel's entry point

# (case, source kind, source, entry point, status) on every backend.
CREATE_FAILURES = [
    ("empty source", OWN, b"", STORE_ENTRY, 2),
    ("null source", OWN, None, STORE_ENTRY, 2),
    ("null entry", OWN, OWN, None, 2),
    ("empty entry", OWN, OWN, b"", 2),
    ("entry not in program", OWN, OWN, b"absent", 11),
    ("cuda source", 0, OWN, STORE_ENTRY, 5),
    ("metallib", 10, OWN, STORE_ENTRY, 5),
    ("unknown kind", 11, OWN, STORE_ENTRY, 5),
]


@pytest.mark.parametrize("kind, source, entry, status", [case[1:] for case in CREATE_FAILURES],
                         ids=[case[0] for case in CREATE_FAILURES])
def test_create_program_failures(rt, device, kind, source, entry, status):
    store = device.kernel("store", 1)
    kind = store.code if kind is OWN else kind
    source = store.source.encode() if source is OWN else source
    entry = store.entry.encode() if entry is STORE_ENTRY else entry
    before = rt.live()[4]
    assert create_status(rt, device.context, kind, source, entry) == status
    assert rt.detail() != ""
    assert rt.live()[4] == before


def test_build_error_detail_is_the_compiler_log(rt, device):
    broken = device.kernel("broken")
    assert create_status(rt, device.context, broken.code, broken.source.encode(), broken.entry.encode()) == 7
    assert "not_declared_anywhere" in rt.detail()


def test_null_context_is_an_invalid_handle(rt):
    source = kernel("opencl", "store", 1).source.encode()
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
    assert call(rt.lib, device.context) == status
    assert rt.detail() == detail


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
    program = device.program("linear_id")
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
    handle = device.program("store", 3)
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
    other = device.program("store", 4)
    assert rt.detail() == ""  # a successful build clears it
    assert launch_status(rt, queue, program, []) == 2
    assert rt.lib.vorentil_gpu_destroy_program(other) == 0
    assert rt.detail() == detail


# ---- OpenCL only --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, source, status",
    [(OPENCL_BINARY, b"\x7fELF but not a program binary", 7), (GLSL, b"#version 450\nvoid main() {}\n", 5)],
    ids=["bad binary", "glsl source"],
)
def test_opencl_create_failures(rt, opencl_device, kind, source, status):
    assert create_status(rt, opencl_device.context, kind, source) == status
    assert rt.detail() != ""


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
def test_foreign_binaries_fail_without_ending_the_process(rt, opencl_device, binary):
    # A driver that aborts on binaries it did not write never sees these: the runtime refuses them.
    before = rt.live()[4]
    assert create_status(rt, opencl_device.context, OPENCL_BINARY, binary) == 7
    assert "program binary" in rt.detail()
    assert rt.live()[4] == before


def test_binary_the_driver_wrote_builds_and_runs(rt, opencl_device):
    # The guard against foreign binaries lets through every binary the driver wrote itself.
    context, queue, out = opencl_device
    binary = opencl_driver.program_binary(opencl_device.kernel("store", 5).source)
    program = ctypes.c_void_p()
    assert rt.lib.vorentil_gpu_create_program(context, OPENCL_BINARY, binary, len(binary), b"store",
                                              ctypes.byref(program)) == 0, rt.detail()
    try:
        rt.launch(queue, program.value, [out], grid=(64, 1, 1))
        assert rt.read(out, 64, queue) == [5] * 64
    finally:
        rt.lib.vorentil_gpu_destroy_program(program.value)


def test_spirv_needs_a_device_that_takes_il(rt, opencl_device):
    _, record = rt.capabilities(OPENCL)
    module = b"\x03\x02\x23\x07" + bytes(60)  # a SPIR-V header and nothing valid after it
    assert create_status(rt, opencl_device.context, SPIRV, module) == (7 if record.supports_il else 5)


@pytest.mark.parametrize("parameter", ["int n", "long n", "__local int* n", "sampler_t n", "read_only image2d_t n"])
def test_parameters_that_cannot_take_a_buffer_are_refused(rt, opencl_device, parameter):
    context, queue, out = opencl_device
    program = rt.program(context, f"__kernel void store(__global int* out, {parameter}) {{ out[0] = 1; }}", "store")
    try:
        assert launch_status(rt, queue, program, [out, out]) == 2
        assert "parameter 1" in rt.detail()
    finally:
        rt.lib.vorentil_gpu_destroy_program(program)




# ---- Vulkan only --------------------------------------------------------------------------------

VERTEX_SHADER = "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n"
INT16_KERNEL = GLSL_HEADER + """#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
layout(std430, binding = 0) buffer Ints { int values[]; };
void main() { int16_t small = int16_t(gl_GlobalInvocationID.x); values[gl_GlobalInvocationID.x] = int(small); }
"""

# 1.25 MiB of shared memory in two variables (structs, arrays of vectors): more than any device has.
SHARED_KERNEL = GLSL_HEADER + """layout(std430, binding = 0) buffer Ints { int values[]; };
struct Pair { float a; int b[1023]; };
shared Pair pairs[256];
shared vec4 tiles[256][64];
void main() { pairs[0].b[0] = 1; tiles[0][0] = vec4(1.0); barrier(); values[0] = pairs[0].b[0] + int(tiles[0][0].x); }
"""


def store_module(target="vulkan1.2"):
    return spirv_module(kernel("vulkan", "store", 1).source, target=target)


def swapped_words(module):
    return b"".join(module[i:i + 4][::-1] for i in range(0, len(module), 4))


def with_capability(module, capability):
    """`module` declaring one more SPIR-V capability (an OpCapability right after the header)."""
    return module[:20] + struct.pack("<II", (2 << 16) | 17, capability) + module[20:]


def with_header_word(module, index, value):
    return module[:4 * index] + struct.pack("<I", value) + module[4 * index + 4:]


INTS = "layout(std430, binding = {}) buffer Ints{} {{ int values{}[]; }};\n"


def buffers_kernel(count):
    """A GLSL kernel storing i into element 0 of each of its `count` storage buffers."""
    return GLSL_HEADER + "".join(INTS.format(i, i, i) for i in range(count)) + \
        "void main() {" + "".join(f" values{i}[0] = {i};" for i in range(count)) + " }\n"


ATOMIC_FLOAT_KERNEL = GLSL_HEADER + """#extension GL_EXT_shader_atomic_float : require
layout(std430, binding = 0) buffer Floats { float values[]; };
void main() { atomicAdd(values[0], 1.0); }
"""
GEOMETRY, TESSELLATION, CULL_DISTANCE, SAMPLE_RATE_SHADING = 2, 3, 33, 35
PER_STAGE_BUFFERS = "storage buffers, more than this device's limit of 32 storage buffers per shader stage " \
    "(maxPerStageDescriptorStorageBuffers)"
NO_COMPUTE_VERSION = ("kernel.comp: error: #version: compute shaders require es profile with version 310 or above, "
                      "or non-es profile with version 420 or above")


# (case, source kind, source (made when the case runs), entry point, status, part of the detail).
VULKAN_CREATE_FAILURES = [
    ("OpenCL C source", OPENCL_C, lambda: kernel("opencl", "store", 1).source.encode(), b"store", 5,
     "source kind 2 is not supported by the vulkan backend"),
    ("GLSL entry point other than main", GLSL, lambda: kernel("vulkan", "store", 1).source.encode(), b"store", 11,
     'no compute entry point named "store"'),
    ("text as SPIR-V", SPIRV, lambda: b"#version 450\nvoid main() {}\n", b"main", 7, "not a SPIR-V module"),
    ("SPIR-V in the other byte order", SPIRV, lambda: swapped_words(store_module()), b"main", 7, "other byte order"),
    ("SPIR-V with a partial word", SPIRV, lambda: store_module() + b"\0", b"main", 7, "whole number of 4-byte words"),
    ("SPIR-V header only", SPIRV, lambda: store_module()[:20], b"main", 7, "not valid for this Vulkan device"),
    ("truncated SPIR-V", SPIRV, lambda: store_module()[:-4], b"main", 7, "not valid for this Vulkan device"),
    ("vertex shader", SPIRV, lambda: spirv_module(VERTEX_SHADER, stage="vert"), b"main", 11, "another shader stage"),
    ("work-group size by LocalSizeId", SPIRV, lambda: store_module("vulkan1.3"), b"main", 5, "LocalSizeId"),
    ("capability the device does not enable", GLSL, lambda: INT16_KERNEL.encode(), b"main", 5, "Int16"),
    ("more shared memory than a work-group has", GLSL, lambda: SHARED_KERNEL.encode(), b"main", 7,
     "bytes of shared memory, more than the"),
    ("SPIR-V header with a schema", SPIRV, lambda: with_header_word(store_module(), 4, 1), b"main", 7,
     "Invalid SPIR-V header: its schema word is 1, where it must be 0"),
    ("SPIR-V header of an unknown version", SPIRV, lambda: with_header_word(store_module(), 1, 0x00010700), b"main",
     7, "Invalid SPIR-V header"),
    ("Geometry capability", SPIRV, lambda: with_capability(store_module(), GEOMETRY), b"main", 5,
     "the module needs the SPIR-V capability Geometry (geometryShader), which is not enabled on this Vulkan device"),
    ("Tessellation capability", SPIRV, lambda: with_capability(store_module(), TESSELLATION), b"main", 5,
     "capability Tessellation (tessellationShader), which is not enabled"),
    ("CullDistance capability", SPIRV, lambda: with_capability(store_module(), CULL_DISTANCE), b"main", 5,
     "capability CullDistance (shaderCullDistance), which is not enabled"),
    ("capability this runtime does not know", SPIRV, lambda: with_capability(store_module(), SAMPLE_RATE_SHADING), b"main", 5,
     "the module needs the SPIR-V capability 35, which is not enabled"),
    ("GLSL extension the device was not made with", GLSL, lambda: ATOMIC_FLOAT_KERNEL.encode(), b"main", 5,
     "capability AtomicFloat32AddEXT (shaderBufferFloat32AtomicAdd), which is not enabled"),
    # 32 on lavapipe; one over it lost two buffers' writes, two over it crashed the driver.
    ("33 storage buffers", GLSL, lambda: buffers_kernel(33).encode(), b"main", 2,
     "the kernel declares 33 " + PER_STAGE_BUFFERS),
    ("40 storage buffers", GLSL, lambda: buffers_kernel(40).encode(), b"main", 2,
     "the kernel declares 40 " + PER_STAGE_BUFFERS),
]


@pytest.mark.parametrize("kind, source, entry, status, detail", [case[1:] for case in VULKAN_CREATE_FAILURES],
                         ids=[case[0] for case in VULKAN_CREATE_FAILURES])
def test_vulkan_modules_refused_before_the_driver_sees_them(rt, vulkan_device, kind, source, entry, status, detail):
    before = rt.live()[4]
    assert create_status(rt, vulkan_device.context, kind, source(), entry) == status
    assert detail in rt.detail()
    assert rt.live()[4] == before


STORE_0 = "void main() { values0[gl_GlobalInvocationID.x] = 1; }\n"
# Sources glslang compiles at a version without compute shaders, whose built-ins it cannot build
# (it then printed its 4,500-line built-in table on standard output).
@pytest.mark.parametrize("source, detail", [
    ("layout(local_size_x = 1) in;\nvoid main() {}\n", "a GLSL kernel must begin with a #version directive"),
    ("// a comment first\nvoid main() {}\n#version 450\n", "a GLSL kernel must begin with a #version directive"),
    ("#version 110\nlayout(local_size_x = 1) in;\nvoid main() {}\n", NO_COMPUTE_VERSION),
    ("/* a comment first */ #  version 140\n#extension GL_ARB_compute_shader : require\nvoid main() {}\n",
     NO_COMPUTE_VERSION),
    ("#version 300 es\nlayout(local_size_x = 1) in;\nvoid main() {}\n", NO_COMPUTE_VERSION),
])
def test_vulkan_compiler_output_goes_to_the_detail_only(rt, vulkan_device, capfd, source, detail):
    assert create_status(rt, vulkan_device.context, GLSL, source.encode(), b"main") == 7
    assert detail in rt.detail()
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("source", [
    "#version 310 es\nlayout(local_size_x = 1) in;\nvoid main() {}\n",
    "/* a comment first */\n#  version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n",
    "#version 450\n#extension GL_KHR_shader_subgroup_arithmetic : require\n" + INTS.format(0, 0, 0)[:-1] +
    "\nlayout(local_size_x = 1) in;\nvoid main() { values0[0] = subgroupAdd(1); }\n",
], ids=["es", "after a comment", "subgroup operations"])
def test_vulkan_builds_what_the_device_offers(rt, vulkan_device, capfd, source):
    assert create_status(rt, vulkan_device.context, GLSL, source.encode(), b"main") == 0, rt.detail()
    assert capfd.readouterr() == ("", "")


def test_vulkan_kernel_with_as_many_buffers_as_a_stage_takes_writes_them_all(rt, vulkan_device):
    context, queue, _ = vulkan_device
    buffers = [rt.buffer(context, 16) for _ in range(32)]
    program = rt.program(context, buffers_kernel(32), "main", GLSL)
    try:
        for buffer in buffers:
            rt.write(buffer, [-1] * 4)
        rt.launch(queue, program, buffers)
        assert [rt.read(buffer, 1, queue)[0] for buffer in buffers] == list(range(32))
    finally:
        rt.lib.vorentil_gpu_destroy_program(program)
        for buffer in buffers:
            rt.lib.vorentil_gpu_destroy_buffer(buffer)


# A kernel with a fixed work-group size of 64: it stores 1 at each of its work-items.
FIXED_64 = "#version 450\nlayout(local_size_x = 64) in;\n" + INTS.format(0, 0, 0) + STORE_0

# (case, GLSL source, buffer sizes in bytes, grid, block, part of the detail): launches refused with
# status 2 before anything runs.
VULKAN_LAUNCH_FAILURES = [
    ("uniform buffer", GLSL_HEADER + "layout(binding = 1) uniform U { int u; };\n" + INTS.format(0, 0, 0) +
     "void main() { values0[0] = u; }\n", [256, 256], (1, 1, 1), (1, 1, 1), "uses a uniform buffer"),
    ("push constants", GLSL_HEADER + "layout(push_constant) uniform P { int p; };\n" + INTS.format(0, 0, 0) +
     "void main() { values0[0] = p; }\n", [256], (1, 1, 1), (1, 1, 1), "uses push constants"),
    ("storage image", GLSL_HEADER + "layout(binding = 1, r32f) uniform image2D picture;\n" + INTS.format(0, 0, 0) +
     "void main() { values0[0] = int(imageLoad(picture, ivec2(0)).x); }\n", [256, 256], (1, 1, 1), (1, 1, 1),
     "uses a storage image"),
    ("another descriptor set", GLSL_HEADER + "layout(std430, set = 1, binding = 0) buffer B { int b[]; };\n"
     "void main() { b[0] = 1; }\n", [256], (1, 1, 1), (1, 1, 1), "is in descriptor set 1"),
    ("gap in the bindings", GLSL_HEADER + INTS.format(0, 0, 0) + INTS.format(2, 2, 2) +
     "void main() { values0[0] = values2[0]; }\n", [256, 256], (1, 1, 1), (1, 1, 1), "bindings 0 to 1"),
    ("array of buffers", GLSL_HEADER + "layout(std430, binding = 0) buffer B { int b[]; } many[2];\n"
     "void main() { many[1].b[0] = 1; }\n", [256], (1, 1, 1), (1, 1, 1), "is an array of buffers"),
    ("fixed work-group size other than the block", FIXED_64, [256], (1, 1, 1), (32, 1, 1),
     "has the fixed work-group size 64x1x1 but the launch's block is 32x1x1"),
    ("grid beyond the device's limit", GLSL_HEADER + INTS.format(0, 0, 0) + STORE_0, [256], (1, 0xFFFFFFFF, 1),
     (1, 1, 1), "work-groups is more than the device's limit"),
    ("0-byte buffer", GLSL_HEADER + INTS.format(0, 0, 0) + STORE_0, [0], (1, 1, 1), (1, 1, 1),
     "kernel argument 0 is a 0-byte buffer"),
    ("buffer smaller than the block's fixed part",
     GLSL_HEADER + "layout(std430, binding = 0) buffer B { int head[4]; int rest[]; };\n"
     "void main() { head[3] = 1; }\n", [8], (1, 1, 1), (1, 1, 1), "smaller than the 16 bytes"),
]


@pytest.mark.parametrize("source, sizes, grid, block, detail", [case[1:] for case in VULKAN_LAUNCH_FAILURES],
                         ids=[case[0] for case in VULKAN_LAUNCH_FAILURES])
def test_vulkan_launches_refused_clearly(rt, vulkan_device, source, sizes, grid, block, detail):
    context, queue, _ = vulkan_device
    buffers = [rt.buffer(context, size) for size in sizes]
    program = rt.program(context, source, "main", GLSL)
    try:
        for buffer, size in zip(buffers, sizes):
            rt.write(buffer, [9] * (size // 4))
        assert launch_status(rt, queue, program, buffers, grid, block) == 2
        assert detail in rt.detail()
        assert rt.lib.vorentil_gpu_queue_sync(queue) == 0
        for buffer, size in zip(buffers, sizes):
            assert rt.read(buffer, size // 4) == [9] * (size // 4)  # nothing ran
    finally:
        rt.lib.vorentil_gpu_destroy_program(program)
        for buffer in buffers:
            rt.lib.vorentil_gpu_destroy_buffer(buffer)


def test_vulkan_fixed_work_group_size_runs_when_the_block_agrees(rt, vulkan_device):
    context, queue, out = vulkan_device
    program = rt.program(context, FIXED_64, "main", GLSL)
    try:
        rt.write(out, [0] * 64)
        rt.launch(queue, program, [out], block=(64, 1, 1))
        assert rt.read(out, 64, queue) == [1] * 64
    finally:
        rt.lib.vorentil_gpu_destroy_program(program)


STORAGE_RANGE_LIMIT = re.compile(r"more than the (\d+) bytes a storage buffer binding can span on this device$")


def test_vulkan_buffer_beyond_a_binding_range_is_refused(rt, vulkan_device):
    # lavapipe binds at most 128 MiB per storage buffer; devices that bind more skip this test.
    context, queue, _ = vulkan_device
    large = rt.buffer(context, (128 << 20) + 4)
    program = vulkan_device.program("store", 1)
    try:
        status = launch_status(rt, queue, program, [large])
        if status == 0:
            pytest.skip("this device binds storage buffers larger than 128 MiB")
        assert status == 2
        assert STORAGE_RANGE_LIMIT.search(rt.detail()), rt.detail()
    finally:
        assert rt.lib.vorentil_gpu_queue_sync(queue) == 0
        rt.lib.vorentil_gpu_destroy_program(program)
        rt.lib.vorentil_gpu_destroy_buffer(large)
