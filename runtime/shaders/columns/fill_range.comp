// output[i] = start + i in two's complement int32 arithmetic.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "element_refs.glsl"

layout(local_size_x_id = 0) in;
layout(push_constant) uniform Arguments {
    uint64_t output_values;
    uint64_t count;
    int start;
} args;

void main() {
    const uint64_t i = global_index();
    if (i < args.count) store_u32(args.output_values, i, uint(args.start) + uint(i));
}
