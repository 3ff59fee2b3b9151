"""The runtime's kernel interface, through ctypes: what a device builds, launches that pass buffers
and a block of constants (one kernel source per language here), their refusals, and ordering a
queue after the work of the others. The column engine is built on these; its own kernels are
checked in test_engine.py."""

import ctypes
import struct

import numpy as np
import pytest

from runtime_lib import BACKEND_CODES, KernelTarget, lib, needs_programs, rt  # noqa: F401  (fixtures)

pytestmark = pytest.mark.usefixtures("needs_programs")

OPENCL_C, GLSL, SPIRV = 2, 4, 5
ROWS = 1000

# out[i] = first + i * step for i < rows: two constants after one buffer.
RAMP = {
    "opencl": (OPENCL_C, "ramp", """
typedef struct { ulong rows; ulong first; ulong step; } ramp_constants;
__kernel void ramp(__global uint* out, const ramp_constants c) {
    const ulong i = get_global_id(0) + get_global_id(1) * get_global_size(0);
    if (i < c.rows) out[i] = (uint)(c.first + i * c.step);
}
"""),
    "vulkan": (GLSL, "main", """#version 460
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Words { uint v[]; };
layout(push_constant, std430) uniform Arguments { Words out_words; uint64_t rows; uint64_t first; uint64_t step; } args;
layout(local_size_x = 64) in;
void main() {
    const uint64_t i = uint64_t(gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 64ul + gl_LocalInvocationID.x;
    if (i < args.rows) args.out_words.v[uint(i)] = uint(args.first + i * args.step);
}
"""),
}
BLOCK = 64
DEFERRED = 1


class Device:
    def __init__(self, rt, backend):
        self.rt, self.lib, self.backend = rt, rt.lib, backend
        self.context = rt.context(BACKEND_CODES[backend])
        self.queue = rt.queue(self.context)
        self.out = rt.buffer(self.context, ROWS * 4)
        kind, entry, source = RAMP[backend]
        self.program = rt.program(self.context, source, entry, kind)

    def launch(self, constants, buffers=None, grid=(16, 1), queue="own", flags=0):
        handles = (ctypes.c_void_p * 1)(self.out) if buffers is None else buffers
        count = len(handles)
        block = struct.pack(f"<{len(constants)}Q", *constants)
        return self.lib.vorentil_gpu_launch_kernel(self.queue if queue == "own" else queue, self.program, handles,
                                                   count, block, len(block), grid[0], grid[1], BLOCK, flags)

    def read(self):
        out = np.zeros(ROWS, np.uint32)
        self.rt.check("copy", self.lib.vorentil_gpu_copy_d2h(self.out, out.ctypes.data, out.nbytes, self.queue))
        return out

    def close(self):
        self.lib.vorentil_gpu_destroy_program(self.program)
        self.lib.vorentil_gpu_destroy_buffer(self.out)
        self.lib.vorentil_gpu_destroy_queue(self.queue)
        self.lib.vorentil_gpu_destroy_context(self.context)


@pytest.fixture
def device(rt, available_backend):
    made = Device(rt, available_backend)
    yield made
    made.close()


def target_of(lib, context):
    target = KernelTarget()
    assert lib.vorentil_gpu_context_kernel_target(context, ctypes.byref(target)) == 0
    return target


def test_the_target_names_the_language_each_backend_builds(device):
    target = target_of(device.lib, device.context)
    assert target.source_kind == {"opencl": OPENCL_C, "vulkan": SPIRV}[device.backend]
    # Every device takes at least 128 bytes of arguments and a group of 64.
    assert target.max_argument_bytes >= 128 and target.max_groups_x >= 65535 and target.max_groups_y >= 65535
    assert target.preferred_group_size >= 64 and target.preferred_group_size & (target.preferred_group_size - 1) == 0


@pytest.mark.parametrize("grid", [(16, 1), (4, 4), (1, 16)], ids=["x", "folded", "y"])
@pytest.mark.parametrize("flags", [0, DEFERRED], ids=["started", "deferred"])
def test_buffers_and_constants_reach_the_kernel(device, grid, flags):
    # A deferred launch is started by the blocking read after it.
    assert device.launch([ROWS, 7, 3], grid=grid, flags=flags) == 0
    np.testing.assert_array_equal(device.read(), 7 + 3 * np.arange(ROWS, dtype=np.uint32))


@pytest.mark.parametrize("flags", [0, DEFERRED], ids=["started", "deferred"])
def test_a_buffer_released_after_a_launch_outlives_the_launch(rt, device, flags):
    # The launch writes into a buffer its caller has already released: the runtime must keep the
    # memory until the launch has run, also when the launch was not even flushed at the release.
    for round_ in range(200):
        scratch = rt.buffer(device.context, ROWS * 4)
        handles = (ctypes.c_void_p * 1)(scratch)
        assert device.launch([ROWS, round_, 1], buffers=handles, flags=flags) == 0
        assert device.lib.vorentil_gpu_destroy_buffer(scratch) == 0
    assert device.launch([ROWS, 5, 2]) == 0
    np.testing.assert_array_equal(device.read(), 5 + 2 * np.arange(ROWS, dtype=np.uint32))


def test_a_launch_on_the_null_queue_is_complete_on_return(device):
    assert device.launch([ROWS, 1, 1], queue=None) == 0
    np.testing.assert_array_equal(device.read(), 1 + np.arange(ROWS, dtype=np.uint32))


@pytest.mark.parametrize("case,status,detail", [
    ("too many constants", 2, "a launch passes at most"),
    ("unknown flag", 2, "unknown launch flags 2"),
    ("null buffer", 1, "kernel argument 0 is a null buffer handle"),
    ("zero grid", 2, "grid and block dimensions must be non-zero"),
])
def test_launch_refusals(rt, device, case, status, detail):
    target = target_of(device.lib, device.context)
    if case == "too many constants":
        code = device.launch([0] * (target.max_argument_bytes // 8))
    elif case == "unknown flag":
        code = device.launch([ROWS, 0, 0], flags=2)
    elif case == "null buffer":
        code = device.launch([ROWS, 0, 0], buffers=(ctypes.c_void_p * 1)(None))
    else:
        code = device.launch([ROWS, 0, 0], grid=(0, 1))
    assert code == status
    assert detail in rt.detail()


def test_a_kernel_with_bound_buffers_is_not_launched_as_a_kernel(rt, device):
    if device.backend != "vulkan":
        pytest.skip("only Vulkan programs bind buffers as descriptors")
    bound = """#version 460
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) buffer Out { uint v[]; };
void main() { v[gl_GlobalInvocationID.x] = 1u; }
"""
    program = rt.program(device.context, bound, "main", GLSL)
    try:
        code = rt.lib.vorentil_gpu_launch_kernel(None, program, (ctypes.c_void_p * 1)(device.out), 1, None, 0, 1, 1, 64,
                                                 0)
        assert code == 2
        assert "does not take its arguments in a push-constant block alone" in rt.detail()
    finally:
        rt.lib.vorentil_gpu_destroy_program(program)


def test_an_opencl_kernel_must_take_the_buffers_and_the_block(rt, device):
    if device.backend != "opencl":
        pytest.skip("parameter counts are checked where parameters are named (OpenCL C)")
    assert device.launch([]) == 2
    assert 'kernel "ramp" has 2 parameter(s) but 1 buffer(s) were given' in rt.detail()


def test_a_queue_ordered_after_the_device_sees_the_other_queues_work(rt, device):
    other = rt.queue(device.context)
    try:
        # Enqueued without waiting on the device's queue; `other` then reads the buffer.
        assert device.launch([ROWS, 5, 2]) == 0
        assert device.lib.vorentil_gpu_queue_order_after_device(other) == 0
        out = np.zeros(ROWS, np.uint32)
        assert device.lib.vorentil_gpu_copy_d2h(device.out, out.ctypes.data, out.nbytes, other) == 0
        np.testing.assert_array_equal(out, 5 + 2 * np.arange(ROWS, dtype=np.uint32))
    finally:
        device.lib.vorentil_gpu_destroy_queue(other)


def test_the_kernel_interface_entries_take_injected_failures(rt, device):
    assert device.lib.vorentil_testing_inject_status(b"vorentil_gpu_launch_kernel", 3, 1) == 0
    assert device.launch([ROWS, 0, 0]) == 3
    assert device.launch([ROWS, 0, 0]) == 0
    assert device.lib.vorentil_testing_inject_status(b"vorentil_gpu_queue_order_after_device", 3, 1) == 0
    assert device.lib.vorentil_gpu_queue_order_after_device(device.queue) == 3
    assert device.lib.vorentil_testing_inject_status(b"vorentil_gpu_context_kernel_target", 3, 1) == 0
    assert device.lib.vorentil_gpu_context_kernel_target(device.context, ctypes.byref(KernelTarget())) == 3
