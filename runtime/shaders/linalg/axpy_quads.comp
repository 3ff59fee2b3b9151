// y = alpha * x + y over the first 4 * quads elements (x and y 16-byte aligned), in runs of 4 elements
// with one 4-float load and store of each.
//
// Each work-item takes QUADS_PER_ITEM runs: the work-items that the device runs together
// (SUBGROUP_LANES of them) take one contiguous stretch, lane by lane, so that a GPU's subgroup reads
// neighbouring memory at every step and a CPU driver, which runs one such vector's loop to its end
// before the next, walks memory forward. No other branch than the bounds check: CPU drivers would do
// the work of every branch not taken too.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(buffer_reference, std430, buffer_reference_align = 16) buffer Vec4Array { vec4 v[]; };

layout(push_constant) uniform Arguments {
    Vec4Array x;
    Vec4Array y;
    uint64_t quads;
    float alpha;
} args;

const uint QUADS_PER_ITEM = 16;  // operations_linalg.cpp's kAxpyQuadsPerItem

void main() {
    const uint lid = gl_LocalInvocationID.x;
    const uint64_t first = group_index() * (GROUP_SIZE * QUADS_PER_ITEM) +
                           (lid / SUBGROUP_LANES) * (SUBGROUP_LANES * QUADS_PER_ITEM) + lid % SUBGROUP_LANES;
    for (uint k = 0; k < QUADS_PER_ITEM; ++k) {
        const uint64_t quad = first + k * SUBGROUP_LANES;
        if (quad >= args.quads) return;
        Vec4Array y = Vec4Array(uint64_t(args.y) + quad * 16);
        y.v[0] = args.alpha * Vec4Array(uint64_t(args.x) + quad * 16).v[0] + y.v[0];
    }
}
