// Validity bitmaps: row r is bit (r % 32) of word (r / 32). Writers of a bitmap give each invocation
// one word and its 32 rows, so an output bitmap may be an input bitmap too; bits at rows >= count
// are written as zero and ignored when read.
#ifndef COLUMNS_BITMAP_GLSL
#define COLUMNS_BITMAP_GLSL
#include "common.glsl"

uint64_t bitmap_words(uint64_t rows) { return (rows + 31) / 32; }

// The bits of word `word` that stand for rows below `count`.
uint rows_mask(uint64_t word, uint64_t count) {
    const uint64_t first = word * 32;
    if (first >= count) return 0u;
    const uint64_t rows = count - first;
    return rows >= 32 ? 0xffffffffu : ((1u << uint(rows)) - 1u);
}

// The number of rows of word `word` below `count` (0 to 32).
uint rows_in_word(uint64_t word, uint64_t count) { return uint(bitCount(rows_mask(word, count))); }

// Sets `bits` of bitmap word `word` atomically.
void or_bits(UintArray bitmap, uint64_t word, uint bits) {
    atomicOr(UintArray(uint64_t(bitmap) + word * 4).v[0], bits);
}

// Sets bits of `bitmap` with one atomic per run of rows landing in the same word: rows handled in
// order are added, and the bits gathered so far are flushed when the word changes.
struct BitCollector {
    uint64_t word;
    uint bits;
};

void collector_flush(inout BitCollector collector, UintArray bitmap) {
    if (collector.bits != 0u) or_bits(bitmap, collector.word, collector.bits);
    collector.bits = 0u;
}

void collector_add(inout BitCollector collector, UintArray bitmap, uint64_t row) {
    if ((row >> 5) != collector.word) {
        collector_flush(collector, bitmap);
        collector.word = row >> 5;
    }
    collector.bits |= 1u << uint(row & 31);
}

#endif
