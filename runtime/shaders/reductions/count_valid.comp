// The number of valid rows among `count` (bits at rows >= count ignored), modulo 2^32.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(push_constant) uniform Arguments {
    UintArray valid;
    UintArray result;
    Uint64Array partial_counts;  // one per partial work-group
    uint64_t count;
    uint64_t units;  // bitmap words
    uint64_t groups;
    uint mode;
} args;

#define State uint64_t
State identity_state() { return 0ul; }
State combine(State a, State b) { return a + b; }

uint64_t loop_units() { return args.units; }

State accumulate(uint64_t first, uint64_t end, uint64_t stride) {
    uint64_t total = 0;
    for (uint64_t word = first; word < end; word += stride) {
        uint bits = load_uint(args.valid, word);
        const uint64_t rows = args.count - word * 32;  // more than 0: the word is below `units`
        if (rows < 32) bits &= (1u << uint(rows)) - 1u;
        total += uint64_t(bitCount(bits));
    }
    return total;
}

State load_partial(uint64_t group) { return load_uint64(args.partial_counts, group); }
void store_partial(uint64_t group, State state) { store_uint64(args.partial_counts, group, state); }
void write_result(State state) { store_uint(args.result, 0, uint(state)); }

#include "reductions/reduce.glsl"
