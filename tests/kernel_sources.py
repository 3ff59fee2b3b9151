"""The user kernels the launch tests run, written once per backend: OpenCL C for opencl, GLSL for
vulkan (and SPIR-V compiled from that GLSL with glslc). Each kernel does the same on every
backend, so one test checks every backend against the same expected values."""

import functools
import shutil
import subprocess
from dataclasses import dataclass

import pytest


@dataclass(frozen=True)
class Kernel:
    source: str | bytes
    entry: str
    kind: str  # the source kind's name in kernels.launch

    @property
    def code(self):
        """The runtime's code of the source kind."""
        return SOURCE_KIND_CODES[self.kind]


SOURCE_KIND_CODES = {"opencl_c": 2, "glsl": 4, "spirv": 5}

# Every GLSL kernel takes its work-group size from the launch's block.
GLSL_HEADER = "#version 450\nlayout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;\n"
GLSL_INTS = "layout(std430, binding = {}) buffer Ints{} {{ int {}[]; }};\n"


def glsl(body, *buffers):
    """A GLSL kernel whose int buffers are named `buffers` in binding order."""
    declarations = "".join(GLSL_INTS.format(i, i, name) for i, name in enumerate(buffers))
    return GLSL_HEADER + declarations + body


KERNELS = {
    "opencl": {
        # out[i] = 3 i
        "fill": Kernel("""
__kernel void fill(__global int* out) {
    size_t i = get_global_id(0);
    out[i] = (int)i * 3;
}
""", "fill", "opencl_c"),
        "copy": Kernel("__kernel void copy(__global const int* src, __global int* dst) "
                       "{ dst[get_global_id(0)] = src[get_global_id(0)]; }", "copy", "opencl_c"),
        # Work-item (0, 0, 0) records the work-groups per dimension, then the work-group size.
        "shape": Kernel("""
__kernel void shape(__global uint* out) {
    if (get_global_id(0) == 0 && get_global_id(1) == 0 && get_global_id(2) == 0) {
        for (uint d = 0; d < 3; ++d) {
            out[d] = (uint)get_num_groups(d);
            out[3 + d] = (uint)get_local_size(d);
        }
    }
}
""", "shape", "opencl_c"),
        # out[i] = VALUE
        "store": Kernel("__kernel void store(__global int* out) { out[get_global_id(0)] = VALUE; }", "store",
                        "opencl_c"),
        # Busy for tens of milliseconds, then out[0] = 42.
        "slow_store": Kernel("""
__kernel void slow_store(__global int* out) {
    uint acc = 1;
    for (int i = 0; i < 30000000; ++i) acc = acc * 1103515245u + 12345u;
    out[1] = (int)acc;
    out[0] = 42;
}
""", "slow_store", "opencl_c"),
        # Each work-item stores its linear global index + 1 there.
        "linear_id": Kernel("""__kernel void store(__global int* out) {
    size_t id = get_global_id(0) + get_global_size(0) * (get_global_id(1) + get_global_size(1) * get_global_id(2));
    out[id] = (int)id + 1;
}""", "store", "opencl_c"),
        "broken": Kernel("__kernel void fill(__global int* out) { out[0] = not_declared_anywhere; }", "fill",
                         "opencl_c"),
    },
    "vulkan": {
        "fill": Kernel(glsl("""void main() {
    uint i = gl_GlobalInvocationID.x;
    values[i] = int(i) * 3;
}
""", "values"), "main", "glsl"),
        "copy": Kernel(glsl("void main() { dst[gl_GlobalInvocationID.x] = src[gl_GlobalInvocationID.x]; }\n",
                            "src", "dst"), "main", "glsl"),
        "shape": Kernel(glsl("""void main() {
    if (gl_GlobalInvocationID == uvec3(0)) {
        for (uint d = 0; d < 3; ++d) {
            values[d] = int(gl_NumWorkGroups[d]);
            values[3 + d] = int(gl_WorkGroupSize[d]);
        }
    }
}
""", "values"), "main", "glsl"),
        "store": Kernel(glsl("void main() { values[gl_GlobalInvocationID.x] = VALUE; }\n", "values"), "main",
                        "glsl"),
        "slow_store": Kernel(glsl("""void main() {
    uint acc = 1u;
    for (int i = 0; i < 30000000; ++i) acc = acc * 1103515245u + 12345u;
    values[1] = int(acc);
    values[0] = 42;
}
""", "values"), "main", "glsl"),
        "linear_id": Kernel(glsl("""void main() {
    uvec3 size = gl_NumWorkGroups * gl_WorkGroupSize;
    uvec3 at = gl_GlobalInvocationID;
    uint id = at.x + size.x * (at.y + size.y * at.z);
    values[id] = int(id) + 1;
}
""", "values"), "main", "glsl"),
        "broken": Kernel(glsl("void main() { values[0] = not_declared_anywhere; }\n", "values"), "main", "glsl"),
    },
}


def kernel(backend, name, value=None):
    """The kernel `name` on `backend`; `value` replaces VALUE in its source."""
    chosen = KERNELS[backend][name]
    if value is None:
        return chosen
    return Kernel(chosen.source.replace("VALUE", str(value)), chosen.entry, chosen.kind)


@functools.lru_cache(maxsize=None)
def spirv_module(glsl_source, stage="comp", target="vulkan1.2"):
    """The SPIR-V module glslc makes of a GLSL shader of `stage` for the Vulkan version `target`."""
    if shutil.which("glslc") is None:
        pytest.skip("glslc is not installed")
    done = subprocess.run(["glslc", f"-fshader-stage={stage}", f"--target-env={target}", "-", "-o", "-"],
                          input=glsl_source.encode(), capture_output=True, check=True)
    return done.stdout


def as_spirv(glsl_kernel):
    """The same kernel as a SPIR-V module (bytes, kind "spirv")."""
    return Kernel(spirv_module(glsl_kernel.source), glsl_kernel.entry, "spirv")
