// y = alpha * x + y over the first 4 * quads elements, a run of 4 per work-item with one 4-float load
// and store of each (x and y 16-byte aligned). No other branch than the bounds check: devices that
// run a work-group's lanes together (CPU drivers) would do the work of every branch not taken too.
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

void main() {
    const uint64_t quad = global_index();
    if (quad >= args.quads) return;
    Vec4Array y = Vec4Array(uint64_t(args.y) + quad * 16);
    y.v[0] = args.alpha * Vec4Array(uint64_t(args.x) + quad * 16).v[0] + y.v[0];
}
