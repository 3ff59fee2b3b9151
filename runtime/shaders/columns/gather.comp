// For each output row j: i = indices[j]; output[j] = data[i] with bit j set when 0 <= i < input_count
// and row i is valid, else output[j] = 0 with bit j clear. output_valid is overwritten. One output
// bitmap word per invocation (float32 and int32 alike).
#version 460
#extension GL_GOOGLE_include_directive : require
#include "columns/bitmap.glsl"

layout(push_constant) uniform Arguments {
    UintArray data;
    UintArray input_valid;
    IntArray indices;
    UintArray output_values;
    UintArray output_valid;
    uint64_t input_count;
    uint64_t output_count;
} args;

void main() {
    const uint64_t word = global_index();
    if (word >= bitmap_words(args.output_count)) return;
    uint bits = 0u;
    for (uint j = 0; j < rows_in_word(word, args.output_count); ++j) {
        const uint64_t row = word * 32 + j;
        const int source = load_int(args.indices, row);
        uint value = 0u;
        if (source >= 0 && uint64_t(source) < args.input_count && row_valid(args.input_valid, uint64_t(source))) {
            value = load_uint(args.data, uint64_t(source));
            bits |= 1u << j;
        }
        store_uint(args.output_values, row, value);
    }
    store_uint(args.output_valid, word, bits);
}
