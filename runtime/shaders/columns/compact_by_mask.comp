// For each row i with mask[i] == 1 and p = prefix_sum[i] < output_length: output[p] = data[i] and bit
// p = validity of row i. output_valid is cleared before this runs. One input bitmap word per
// invocation: with a proper prefix sum its rows land in one or two output words.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "columns/bitmap.glsl"

layout(local_size_x_id = 0) in;
layout(push_constant) uniform Arguments {
    uint64_t data;
    uint64_t input_valid;
    uint64_t mask;
    uint64_t prefix_sum;
    uint64_t output_values;
    uint64_t output_valid;
    uint64_t count;
    uint64_t output_length;
} args;

void main() {
    const uint64_t word = global_index();
    if (word >= bitmap_words(args.count)) return;
    const uint bits = load_u32(args.input_valid, word);
    BitCollector collector = BitCollector(0, 0u);
    for (uint j = 0; j < rows_in_word(word, args.count); ++j) {
        const uint64_t row = word * 32 + j;
        if (load_u32(args.mask, row) != 1u) continue;
        const uint64_t target = load_u32(args.prefix_sum, row);
        if (target < args.output_length) {
            store_u32(args.output_values, target, load_u32(args.data, row));
            if (((bits >> j) & 1u) != 0u) collector_add(collector, args.output_valid, target);
        }
    }
    collector_flush(collector, args.output_valid);
}
