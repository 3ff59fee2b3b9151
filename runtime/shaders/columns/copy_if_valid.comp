// m = src_valid AND dst_valid; dst[i] = src[i] where m, unchanged elsewhere; out_valid = m.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "columns/bitmap.glsl"

layout(push_constant) uniform Arguments {
    UintArray src;
    UintArray src_valid;
    UintArray dst_valid;
    UintArray dst;
    UintArray out_valid;
    uint64_t count;
} args;

void main() {
    const uint64_t word = global_index();
    if (word >= bitmap_words(args.count)) return;
    const uint both = load_uint(args.src_valid, word) & load_uint(args.dst_valid, word) & rows_mask(word, args.count);
    for (uint j = 0; j < rows_in_word(word, args.count); ++j) {
        if (((both >> j) & 1u) != 0u) store_uint(args.dst, word * 32 + j, load_uint(args.src, word * 32 + j));
    }
    store_uint(args.out_valid, word, both);
}
