// degrees[v] = offsets[v + 1] - offsets[v], or 0 where that would be negative: out-degrees from CSR
// row offsets and in-degrees from CSC column offsets alike.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(push_constant) uniform Arguments {
    UintArray offsets;
    UintArray degrees;
    uint64_t vertex_count;
} args;

void main() {
    const uint64_t v = global_index();
    if (v >= args.vertex_count) return;
    const uint start = load_uint(args.offsets, v);
    const uint end = load_uint(args.offsets, v + 1);
    store_uint(args.degrees, v, end >= start ? end - start : 0u);
}
