// output = col1 where col1 is valid, else col2 where col2 is valid, else 0; bit = either valid.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "columns/bitmap.glsl"

layout(local_size_x_id = 0) in;
layout(push_constant) uniform Arguments {
    uint64_t col1;
    uint64_t col1_valid;
    uint64_t col2;
    uint64_t col2_valid;
    uint64_t output_values;
    uint64_t output_valid;
    uint64_t count;
} args;

void main() {
    const uint64_t word = global_index();
    if (word >= bitmap_words(args.count)) return;
    const uint rows = rows_mask(word, args.count);
    const uint first = load_u32(args.col1_valid, word) & rows;
    const uint second = load_u32(args.col2_valid, word) & rows;
    for (uint j = 0; j < rows_in_word(word, args.count); ++j) {
        const uint64_t row = word * 32 + j;
        uint value = 0u;
        if (((first >> j) & 1u) != 0u) value = load_u32(args.col1, row);
        else if (((second >> j) & 1u) != 0u) value = load_u32(args.col2, row);
        store_u32(args.output_values, row, value);
    }
    store_u32(args.output_valid, word, first | second);
}
