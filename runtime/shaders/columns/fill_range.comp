// output[i] = start + i in two's complement int32 arithmetic.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(push_constant) uniform Arguments {
    UintArray output_values;
    uint64_t count;
    int start;
} args;

void main() {
    const uint64_t i = global_index();
    if (i < args.count) store_uint(args.output_values, i, uint(args.start) + uint(i));
}
