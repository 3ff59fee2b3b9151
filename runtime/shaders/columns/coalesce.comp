// output = col1 where col1 is valid, else col2 where col2 is valid, else 0; bit = either valid.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "columns/bitmap.glsl"

layout(push_constant) uniform Arguments {
    UintArray col1;
    UintArray col1_valid;
    UintArray col2;
    UintArray col2_valid;
    UintArray output_values;
    UintArray output_valid;
    uint64_t count;
} args;

void main() {
    const uint64_t word = global_index();
    if (word >= bitmap_words(args.count)) return;
    const uint rows = rows_mask(word, args.count);
    const uint first = load_uint(args.col1_valid, word) & rows;
    const uint second = load_uint(args.col2_valid, word) & rows;
    for (uint j = 0; j < rows_in_word(word, args.count); ++j) {
        const uint64_t row = word * 32 + j;
        uint value = 0u;
        if (((first >> j) & 1u) != 0u) value = load_uint(args.col1, row);
        else if (((second >> j) & 1u) != 0u) value = load_uint(args.col2, row);
        store_uint(args.output_values, row, value);
    }
    store_uint(args.output_valid, word, first | second);
}
