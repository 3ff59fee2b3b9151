// Inclusive prefix sums of a nullable column, reduce-then-scan over blocks of GROUP_SIZE bitmap words
// (32 * GROUP_SIZE rows); each invocation owns the 32 rows of one bitmap word. Three passes, chosen by
// SCAN_PASS, with a compute-to-compute barrier between them:
//   SCAN_TOTALS       one (sum, all-valid flag) per block into the scratch arrays,
//   SCAN_TOTALS_SCAN  one work-group: inclusive scan of the block totals in place,
//   SCAN_ROWS         each block scans its rows from the inclusive total of the blocks before it
//                     (with a single block the scratch is never read and its addresses may be 0).
// The running state is (sum, flag): null rows add 0 and clear the flag, which therefore tells
// whether every row so far is valid. The including file defines
//   ACC_T, ACC_ZERO, ACC_ADD(a, b)  the accumulator, its zero and the sum of two accumulators,
//   WIDEN(bits)                     the accumulator of one row's 32-bit value,
//   STORE_ROW(output, row, acc)     stores the running sum as output row `row`,
//   ACC_ARRAY, LOAD_ACC/STORE_ACC   the scratch array of block totals and its access,
//   OUTPUT_ARRAY                    the output array type,
//   PREFIX_VALIDITY                 1: bit i is the flag after row i; 0: output_valid = input_valid.
#include "columns/bitmap.glsl"

#define SCAN_TOTALS 0
#define SCAN_TOTALS_SCAN 1
#define SCAN_ROWS 2

layout(push_constant) uniform Arguments {
    UintArray data;
    UintArray input_valid;
    OUTPUT_ARRAY output_values;
    UintArray output_valid;
    uint64_t count;
    ACC_ARRAY block_sums;
    UintArray block_flags;
    uint64_t blocks;
} args;

shared ACC_T group_sums[GROUP_SIZE];
shared uint group_flags[GROUP_SIZE];

// Turns each invocation's (sum, flag) into the exclusive prefix over the invocations before it and
// returns the group's total. Every invocation of the group must call it.
void group_scan(inout ACC_T sum, inout uint flag, out ACC_T total_sum, out uint total_flag) {
    const uint lid = gl_LocalInvocationID.x;
    group_sums[lid] = sum;
    group_flags[lid] = flag;
    barrier();
    for (uint offset = 1; offset < GROUP_SIZE; offset <<= 1) {
        ACC_T s = group_sums[lid];
        uint f = group_flags[lid];
        if (lid >= offset) {
            s = ACC_ADD(group_sums[lid - offset], s);
            f &= group_flags[lid - offset];
        }
        barrier();
        group_sums[lid] = s;
        group_flags[lid] = f;
        barrier();
    }
    sum = lid > 0 ? group_sums[lid - 1] : ACC_ZERO;
    flag = lid > 0 ? group_flags[lid - 1] : 1u;
    total_sum = group_sums[GROUP_SIZE - 1];
    total_flag = group_flags[GROUP_SIZE - 1];
    barrier();
}

// The (sum, flag) of the rows of bitmap word `word`.
void word_total(uint64_t word, out ACC_T sum, out uint flag) {
    sum = ACC_ZERO;
    flag = 1u;
    if (word >= bitmap_words(args.count)) return;
    const uint bits = load_uint(args.input_valid, word);
    for (uint j = 0; j < rows_in_word(word, args.count); ++j) {
        if (((bits >> j) & 1u) != 0u) sum = ACC_ADD(sum, WIDEN(load_uint(args.data, word * 32 + j)));
        else flag = 0u;
    }
}

#if SCAN_PASS == SCAN_TOTALS
void main() {
    ACC_T sum, total_sum;
    uint flag, total_flag;
    word_total(global_index(), sum, flag);
    group_scan(sum, flag, total_sum, total_flag);
    const uint64_t block = group_index();
    if (gl_LocalInvocationID.x == 0 && block < args.blocks) {  // a folded grid's surplus stores nothing
        STORE_ACC(args.block_sums, block, total_sum);
        store_uint(args.block_flags, block, total_flag);
    }
}
#elif SCAN_PASS == SCAN_TOTALS_SCAN
// Each invocation takes 32 consecutive block totals per round, so one group covers any number.
void main() {
    const uint64_t lid = gl_LocalInvocationID.x;
    ACC_T carry_sum = ACC_ZERO;
    uint carry_flag = 1u;
    for (uint64_t base = 0; base < args.blocks; base += GROUP_SIZE * 32) {
        const uint64_t first = base + lid * 32;
        const uint64_t end = min(first + 32, args.blocks);
        ACC_T sum = ACC_ZERO, total_sum;
        uint flag = 1u, total_flag;
        for (uint64_t i = first; i < end; ++i) {
            sum = ACC_ADD(sum, LOAD_ACC(args.block_sums, i));
            flag &= load_uint(args.block_flags, i);
        }
        group_scan(sum, flag, total_sum, total_flag);
        sum = ACC_ADD(carry_sum, sum);
        flag &= carry_flag;
        for (uint64_t i = first; i < end; ++i) {
            sum = ACC_ADD(sum, LOAD_ACC(args.block_sums, i));
            flag &= load_uint(args.block_flags, i);
            STORE_ACC(args.block_sums, i, sum);
            store_uint(args.block_flags, i, flag);
        }
        carry_sum = ACC_ADD(carry_sum, total_sum);
        carry_flag &= total_flag;
    }
}
#elif SCAN_PASS == SCAN_ROWS
void main() {
    const uint64_t word = global_index();
    const uint64_t block = group_index();
    ACC_T sum, total_sum;
    uint flag, total_flag;
    word_total(word, sum, flag);
    group_scan(sum, flag, total_sum, total_flag);
    if (block > 0) {
        sum = ACC_ADD(LOAD_ACC(args.block_sums, block - 1), sum);
        flag &= load_uint(args.block_flags, block - 1);
    }
    if (word >= bitmap_words(args.count)) return;
    const uint bits = load_uint(args.input_valid, word);
    uint out_bits = 0u;
    for (uint j = 0; j < rows_in_word(word, args.count); ++j) {
        const uint64_t row = word * 32 + j;
        if (((bits >> j) & 1u) != 0u) sum = ACC_ADD(sum, WIDEN(load_uint(args.data, row)));
        else flag = 0u;
        STORE_ROW(args.output_values, row, sum);
        out_bits |= flag << j;
    }
    store_uint(args.output_valid, word, PREFIX_VALIDITY != 0 ? out_bits : bits & rows_mask(word, args.count));
}
#else
#error SCAN_PASS must be one of the passes above
#endif
