// y[r] = sum of values[k] * x[col_indices[k]] over k in [row_offsets[r], row_offsets[r + 1]), one row
// per invocation. Offsets are clamped to [0, nnz], a row whose end lies below its start is 0, and
// entries whose column is at or beyond `cols` are skipped, so no offset or index reaches outside
// the arrays. The including file defines ACC_T, ACC_ZERO, ACC_ADD_PRODUCT(acc, value, x),
// ACC_RESULT(acc) and, with SUBGROUP_ROWS, ACC_SUBGROUP_SUM(acc) (the accumulator and how a product
// enters it; the sum of a subgroup's accumulators).
//
// With SUBGROUP_ROWS (devices with subgroup vote, ballot and arithmetic operations), rows of more
// than LONG_ROW entries are summed by the whole subgroup of the row's invocation instead, its lanes
// taking every lane-count-th entry, one such row after another: a long row costs its subgroup
// entries / lanes steps rather than one lane all of them. Shorter rows are summed as they were.
#extension GL_EXT_control_flow_attributes : require
#if SUBGROUP_ROWS
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_vote : require
#extension GL_KHR_shader_subgroup_ballot : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#endif
#include "common.glsl"

// Entries per loop step, unrolled: some drivers end a work-item's loops after 65535 iterations in all,
// so a row of up to 65535 steps of entries (524,280 entries in one work-item, 65535 steps per lane of
// a subgroup with SUBGROUP_ROWS) is summed whole there. Steps of 8 rather than more: the entries of
// a step past the row's end cost as much as the others on drivers that run lanes together, and
// most rows are short.
#define ENTRIES_PER_STEP 8u
const uint64_t LONG_ROW = 1024;

layout(push_constant) uniform Arguments {
    UintArray row_offsets;
    UintArray col_indices;
    FloatArray values;
    FloatArray x;
    FloatArray y;
    uint64_t rows;
    uint64_t cols;
    uint64_t nnz;
} args;

// The sum over entries first, first + stride, ... below end, in that order.
ACC_T entries_sum(uint64_t first, uint64_t end, uint64_t stride) {
    ACC_T sum = ACC_ZERO;
    for (uint64_t step = first; step < end; step += stride * ENTRIES_PER_STEP) {
        [[unroll]] for (uint j = 0; j < ENTRIES_PER_STEP; ++j) {
            const uint64_t k = step + j * stride;
            const uint64_t col = k < end ? load_uint(args.col_indices, k) : args.cols;
            if (col < args.cols) ACC_ADD_PRODUCT(sum, load_float(args.values, k), load_float(args.x, col));
        }
    }
    return sum;
}

void main() {
    const uint64_t row = global_index();
    const bool in_range = row < args.rows;
    uint start = 0, end = 0;  // offsets are uint32, and so are their clamps to nnz
    if (in_range) {
        start = uint(min(uint64_t(load_uint(args.row_offsets, row)), args.nnz));
        end = uint(min(uint64_t(load_uint(args.row_offsets, row + 1)), args.nnz));
    }
#if SUBGROUP_ROWS
    bool pending = in_range && end > start && uint64_t(end - start) > LONG_ROW;
#else
    const bool pending = false;
#endif
    if (in_range && !pending) store_float(args.y, row, ACC_RESULT(entries_sum(start, end, 1)));
#if SUBGROUP_ROWS
    // Every invocation of the subgroup is here (none returned): they take its long rows in turn.
    if (!subgroupAny(pending)) return;
    const uvec4 present = subgroupBallot(true);
    const uint lanes = subgroupBallotBitCount(present), rank = subgroupBallotExclusiveBitCount(present);
    do {
        const uint owner = subgroupBallotFindLSB(subgroupBallot(pending));
        const uint row_start = subgroupBroadcast(start, owner), row_end = subgroupBroadcast(end, owner);
        const ACC_T sum = ACC_SUBGROUP_SUM(entries_sum(uint64_t(row_start) + rank, row_end, lanes));
        if (gl_SubgroupInvocationID == owner) {
            store_float(args.y, row, ACC_RESULT(sum));
            pending = false;
        }
    } while (subgroupAny(pending));
#endif
}
