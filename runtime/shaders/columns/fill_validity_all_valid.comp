// Bits [0, count) set, the rest of the last word zero.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "columns/bitmap.glsl"

layout(push_constant) uniform Arguments {
    UintArray output_valid;
    uint64_t count;
} args;

void main() {
    const uint64_t word = global_index();
    if (word < bitmap_words(args.count)) store_uint(args.output_valid, word, rows_mask(word, args.count));
}
