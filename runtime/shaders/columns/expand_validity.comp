// output[i] = bit i of the bitmap, or its complement when `invert` is 1, as one byte per row.
#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require
#extension GL_EXT_shader_8bit_storage : require
#include "columns/bitmap.glsl"

// Byte stores need 8-bit storage; only this shader uses them.
layout(buffer_reference, std430, buffer_reference_align = 1) buffer Uint8Ref { uint8_t value; };
void store_u8(uint64_t base, uint64_t i, uint value) { Uint8Ref(base + i).value = uint8_t(value); }

layout(local_size_x_id = 0) in;
layout(push_constant) uniform Arguments {
    uint64_t input_valid;
    uint64_t output_bytes;
    uint64_t count;
    uint invert;
} args;

void main() {
    const uint64_t word = global_index();
    if (word >= bitmap_words(args.count)) return;
    const uint bits = load_u32(args.input_valid, word) ^ (args.invert != 0u ? 0xffffffffu : 0u);
    for (uint j = 0; j < rows_in_word(word, args.count); ++j) store_u8(args.output_bytes, word * 32 + j, (bits >> j) & 1u);
}
