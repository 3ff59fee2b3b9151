// For each row i with mask[i] == 1 and p = prefix_sum[i] < output_length: output[p] = data[i] and bit
// p = validity of row i. output_valid is cleared before this runs. One input bitmap word per
// invocation: with a proper prefix sum its rows land in one or two output words.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "columns/bitmap.glsl"

layout(push_constant) uniform Arguments {
    UintArray data;
    UintArray input_valid;
    UintArray mask;
    UintArray prefix_sum;
    UintArray output_values;
    UintArray output_valid;
    uint64_t count;
    uint64_t output_length;
} args;

void main() {
    const uint64_t word = global_index();
    if (word >= bitmap_words(args.count)) return;
    const uint bits = load_uint(args.input_valid, word);
    BitCollector collector = BitCollector(0, 0u);
    for (uint j = 0; j < rows_in_word(word, args.count); ++j) {
        const uint64_t row = word * 32 + j;
        if (load_uint(args.mask, row) != 1u) continue;
        const uint64_t target = load_uint(args.prefix_sum, row);
        if (target < args.output_length) {
            store_uint(args.output_values, target, load_uint(args.data, row));
            if (((bits >> j) & 1u) != 0u) collector_add(collector, args.output_valid, target);
        }
    }
    collector_flush(collector, args.output_valid);
}
