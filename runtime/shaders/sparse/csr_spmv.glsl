// y[r] = sum of values[k] * x[col_indices[k]] over k in [row_offsets[r], row_offsets[r + 1]), one row
// per invocation. Offsets are clamped to [0, nnz], a row whose end lies below its start is 0, and
// entries whose column is at or beyond `cols` are skipped, so no offset or index reaches outside
// the arrays. The including file defines ACC_T, ACC_ZERO, ACC_ADD_PRODUCT(acc, value, x) and
// ACC_RESULT(acc), the accumulator and how a product enters it.
#extension GL_EXT_control_flow_attributes : require
#include "common.glsl"

// Entries per loop step, unrolled: some drivers end a work-item's loops after 65535 iterations in all,
// so a row of up to 65535 steps of entries is summed whole there.
#define ENTRIES_PER_STEP 32u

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

void main() {
    const uint64_t row = global_index();
    if (row >= args.rows) return;
    const uint64_t start = min(uint64_t(load_uint(args.row_offsets, row)), args.nnz);
    const uint64_t end = min(uint64_t(load_uint(args.row_offsets, row + 1)), args.nnz);
    ACC_T sum = ACC_ZERO;
    for (uint64_t step = start; step < end; step += ENTRIES_PER_STEP) {
        [[unroll]] for (uint j = 0; j < ENTRIES_PER_STEP; ++j) {
            const uint64_t k = step + j;
            const uint64_t col = k < end ? load_uint(args.col_indices, k) : args.cols;
            if (col < args.cols) ACC_ADD_PRODUCT(sum, load_float(args.values, k), load_float(args.x, col));
        }
    }
    store_float(args.y, row, ACC_RESULT(sum));
}
