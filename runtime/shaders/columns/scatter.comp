// For each input row i with 0 <= indices[i] < output_count: output[indices[i]] = data[i], and a valid
// source row sets the destination bit. Nothing else changes; among duplicate destinations one write
// wins. One input bitmap word per invocation; destination bits are set with atomics.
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
    if (word >= bitmap_words(args.input_count)) return;
    const uint bits = load_uint(args.input_valid, word);
    BitCollector collector = BitCollector(0, 0u);
    for (uint j = 0; j < rows_in_word(word, args.input_count); ++j) {
        const uint64_t row = word * 32 + j;
        const int target = load_int(args.indices, row);
        if (target >= 0 && uint64_t(target) < args.output_count) {
            store_uint(args.output_values, uint64_t(target), load_uint(args.data, row));
            if (((bits >> j) & 1u) != 0u) collector_add(collector, args.output_valid, uint64_t(target));
        }
    }
    collector_flush(collector, args.output_valid);
}
