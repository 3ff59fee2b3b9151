// Bits [0, count) set, the rest of the last word zero.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "columns/bitmap.glsl"

layout(local_size_x_id = 0) in;
layout(push_constant) uniform Arguments {
    uint64_t output_valid;
    uint64_t count;
} args;

void main() {
    const uint64_t word = global_index();
    if (word < bitmap_words(args.count)) store_u32(args.output_valid, word, rows_mask(word, args.count));
}
