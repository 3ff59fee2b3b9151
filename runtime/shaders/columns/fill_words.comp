// output[i] = pattern for the first `count` 32-bit words: constant fills and cleared bitmaps.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(push_constant) uniform Arguments {
    UintArray output_words;
    uint64_t count;
    uint pattern;
} args;

void main() {
    const uint64_t i = global_index();
    if (i < args.count) store_uint(args.output_words, i, args.pattern);
}
