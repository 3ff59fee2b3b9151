// output[i] = pattern for the first `count` 32-bit words: constant fills and cleared bitmaps.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "element_refs.glsl"

layout(local_size_x_id = 0) in;
layout(push_constant) uniform Arguments {
    uint64_t output_words;
    uint64_t count;
    uint pattern;
} args;

void main() {
    const uint64_t i = global_index();
    if (i < args.count) store_u32(args.output_words, i, args.pattern);
}
