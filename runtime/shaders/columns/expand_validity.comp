// output[i] = bit i of the bitmap, or its complement when `invert` is 1, as one byte per row.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "columns/bitmap.glsl"

layout(push_constant) uniform Arguments {
    UintArray input_valid;
    Uint8Array output_bytes;
    uint64_t count;
    uint invert;
} args;

void main() {
    const uint64_t word = global_index();
    if (word >= bitmap_words(args.count)) return;
    const uint bits = load_uint(args.input_valid, word) ^ (args.invert != 0u ? 0xffffffffu : 0u);
    // A direct byte store needs only 8-bit storage; a uint8_t value passed to a function (store_uint8)
    // would need 8-bit arithmetic as well.
    for (uint j = 0; j < rows_in_word(word, args.count); ++j) {
        Uint8Array(uint64_t(args.output_bytes) + word * 32 + j).v[0] = uint8_t((bits >> j) & 1u);
    }
}
