// output[i] = data[i] where row i is valid, else the fill value's bits; output_valid: rows [0, count)
// valid. One bitmap word per invocation (float32 and int32 alike).
#version 460
#extension GL_GOOGLE_include_directive : require
#include "columns/bitmap.glsl"

layout(push_constant) uniform Arguments {
    UintArray data;
    UintArray input_valid;
    UintArray output_values;
    UintArray output_valid;
    uint64_t count;
    uint fill_bits;
} args;

void main() {
    const uint64_t word = global_index();
    if (word >= bitmap_words(args.count)) return;
    const uint rows = rows_mask(word, args.count);
    const uint bits = load_uint(args.input_valid, word) & rows;
    for (uint j = 0; j < rows_in_word(word, args.count); ++j) {
        const uint64_t row = word * 32 + j;
        store_uint(args.output_values, row, ((bits >> j) & 1u) != 0u ? load_uint(args.data, row) : args.fill_bits);
    }
    store_uint(args.output_valid, word, rows);
}
