// Null-aware column reductions over `count` rows with a validity bitmap: the result is the value
// over the valid rows (0 when no row is valid) and output_valid word 0 (1 when any row is valid,
// else 0). Units are bitmap words; bits at rows >= count are ignored and those rows never read.
// The including shader defines exactly one of COLUMN_SUM_F32 (float rows, float result),
// COLUMN_SUM_I64 (int32 rows, int64 result wrapping like two's complement), COLUMN_MIN_I32 and
// COLUMN_MAX_I32, and ACC_DOUBLE for the float sum.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(push_constant) uniform Arguments {
    uint64_t data;  // float or int rows
    UintArray valid;
    uint64_t output_value;  // float, int64 or int
    UintArray output_valid;
    uint64_t partial_values;  // one value per partial work-group
    UintArray partial_any;  // one flag per partial work-group
    uint64_t count;
    uint64_t units;
    uint64_t groups;
    uint mode;
} args;

#if defined(COLUMN_SUM_F32)
#include "reductions/accumulator.glsl"
#define VALUE ACC
#define IDENTITY ACC(0)
#define PartialArray AccArray
#define load_value load_acc
#define store_value store_acc
#elif defined(COLUMN_SUM_I64)
#define VALUE int64_t
#define IDENTITY int64_t(0)
#define PartialArray Int64Array
#define load_value load_int64
#define store_value store_int64
#else
#define VALUE int
#if defined(COLUMN_MIN_I32)
#define IDENTITY 0x7fffffff
#else
#define IDENTITY (-0x7fffffff - 1)
#endif
#define PartialArray IntArray
#define load_value load_int
#define store_value store_int
#endif

struct State {
    VALUE value;
    uint any;
};

State identity_state() { return State(IDENTITY, 0u); }

VALUE combine_values(VALUE a, VALUE b) {
#if defined(COLUMN_MIN_I32)
    return min(a, b);
#elif defined(COLUMN_MAX_I32)
    return max(a, b);
#else
    return a + b;
#endif
}

State combine(State a, State b) { return State(combine_values(a.value, b.value), a.any | b.any); }

// The bits of bitmap word `word` that stand for rows below the count.
uint rows_mask(uint64_t word) {
    const uint64_t first = word * 32;
    if (first >= args.count) return 0u;
    const uint64_t rows = args.count - first;
    return rows >= 32 ? 0xffffffffu : ((1u << uint(rows)) - 1u);
}

uint64_t loop_units() { return args.units; }

State accumulate(uint64_t first, uint64_t end, uint64_t stride) {
#if defined(COLUMN_SUM_F32)
    precise ACC sum = ACC(0);
    precise ACC carry = ACC(0);
#else
    VALUE value = IDENTITY;
#endif
    uint any = 0u;
    for (uint64_t word = first; word < end; word += stride) {
        uint bits = load_uint(args.valid, word) & rows_mask(word);
        any |= bits;
        while (bits != 0u) {
            const int bit = findLSB(bits);
            bits &= bits - 1u;
            const uint64_t row = word * 32 + uint64_t(bit);
#if defined(COLUMN_SUM_F32)
            ACC_ADD(sum, carry, load_float(FloatArray(args.data), row));
#elif defined(COLUMN_SUM_I64)
            value += int64_t(load_int(IntArray(args.data), row));
#else
            value = combine_values(value, load_int(IntArray(args.data), row));
#endif
        }
    }
#if defined(COLUMN_SUM_F32)
    return State(sum - carry, any != 0u ? 1u : 0u);
#else
    return State(value, any != 0u ? 1u : 0u);
#endif
}

State load_partial(uint64_t group) {
    return State(load_value(PartialArray(args.partial_values), group), load_uint(args.partial_any, group));
}

void store_partial(uint64_t group, State state) {
    store_value(PartialArray(args.partial_values), group, state.value);
    store_uint(args.partial_any, group, state.any);
}

void write_result(State state) {
    const bool any = state.any != 0u;
#if defined(COLUMN_SUM_F32)
    store_float(FloatArray(args.output_value), 0, any ? float(state.value) : 0.0);
#elif defined(COLUMN_SUM_I64)
    store_int64(Int64Array(args.output_value), 0, any ? state.value : int64_t(0));
#else
    store_int(IntArray(args.output_value), 0, any ? state.value : 0);
#endif
    store_uint(args.output_valid, 0, any ? 1u : 0u);
}

#include "reductions/reduce.glsl"
