// Sparse matrix and graph kernels on CSR/CSC structures with uint32 offsets and indices.
// Malformed structures are safe: offsets are clamped to [0, nnz], a row whose end lies below its
// start is empty, and column indices at or beyond `cols` are skipped.

#if defined(cl_khr_fp64)
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
typedef double acc_t;
#else
typedef float acc_t;
#endif

// y[r] = sum of values[k] * x[col_indices[k]] over k in [row_offsets[r], row_offsets[r + 1]).
// The kernel for GPUs: one work-item per row, accumulating in acc_t.
__kernel void csr_spmv(__global const uint* row_offsets, __global const uint* col_indices,
                       __global const float* values, __global const float* x, __global float* y, ulong rows,
                       ulong cols, ulong nnz) {
    const ulong row = get_global_id(0);
    if (row >= rows) return;
    const ulong start = min((ulong)row_offsets[row], nnz);
    const ulong end = min((ulong)row_offsets[row + 1], nnz);
    acc_t sum = 0;
    for (ulong k = start; k < end; ++k) {
        const ulong col = col_indices[k];
        if (col < cols) sum += (acc_t)values[k] * (acc_t)x[col];
    }
    y[row] = (float)sum;
}

// The same product for CPU devices, whose compilers vectorise within a work-item: each work-item
// takes `rows_per_item` consecutive rows and walks each row SPMV_LANES entries at a time (vector
// loads of indices and values, a masked gather of x), the row's last partial chunk included: its
// lanes read in-range entries (the last one repeated) and are masked off. A lane whose column is
// out of range gathers x[0] and is masked off too, so with cols = 0 no lane may read x at all and
// the rows are written as 0. The lanes accumulate separately and are added at the end of the row.
#define SPMV_LANES 8
#if defined(cl_khr_fp64)
typedef double4 acc4_t;
typedef double8 acc8_t;
#define convert_acc8 convert_double8
#define LANE_MASK(keep) convert_long8(keep)
#else
typedef float4 acc4_t;
typedef float8 acc8_t;
#define convert_acc8 convert_float8
#define LANE_MASK(keep) (keep)
#endif

inline acc_t csr_row_sum(__global const uint* col_indices, __global const float* values, __global const float* x,
                           ulong start, ulong end, uint last_col) {
    const uint8 lane = (uint8)(0, 1, 2, 3, 4, 5, 6, 7);
    acc8_t sum = 0;
    ulong k = start;
    for (; k + SPMV_LANES <= end; k += SPMV_LANES) {
        const uint8 col = vload8(0, col_indices + k);
        const int8 keep = col <= (uint8)(last_col);
        const uint8 at = select((uint8)(0), col, keep);
        const float8 gathered = (float8)(x[at.s0], x[at.s1], x[at.s2], x[at.s3], x[at.s4], x[at.s5], x[at.s6], x[at.s7]);
        sum += select((acc8_t)(0), convert_acc8(vload8(0, values + k)) * convert_acc8(gathered), LANE_MASK(keep));
    }
    if (k < end) {
        const uint left = (uint)(end - k);
        const uint8 entry = min(lane, (uint8)(left - 1));
        __global const uint* chunk_cols = col_indices + k;
        __global const float* chunk_values = values + k;
        const uint8 col = (uint8)(chunk_cols[entry.s0], chunk_cols[entry.s1], chunk_cols[entry.s2], chunk_cols[entry.s3],
                                  chunk_cols[entry.s4], chunk_cols[entry.s5], chunk_cols[entry.s6], chunk_cols[entry.s7]);
        const int8 keep = (col <= (uint8)(last_col)) & (lane < (uint8)(left));
        const uint8 at = select((uint8)(0), col, keep);
        const float8 gathered = (float8)(x[at.s0], x[at.s1], x[at.s2], x[at.s3], x[at.s4], x[at.s5], x[at.s6], x[at.s7]);
        const float8 value = (float8)(chunk_values[entry.s0], chunk_values[entry.s1], chunk_values[entry.s2],
                                      chunk_values[entry.s3], chunk_values[entry.s4], chunk_values[entry.s5],
                                      chunk_values[entry.s6], chunk_values[entry.s7]);
        sum += select((acc8_t)(0), convert_acc8(value) * convert_acc8(gathered), LANE_MASK(keep));
    }
    const acc4_t pairs = sum.lo + sum.hi;
    return (pairs.s0 + pairs.s1) + (pairs.s2 + pairs.s3);
}

__kernel void csr_spmv_rows(__global const uint* row_offsets, __global const uint* col_indices,
                            __global const float* values, __global const float* x, __global float* y, ulong rows,
                            ulong cols, ulong nnz, ulong rows_per_item) {
    const ulong first = get_global_id(0) * rows_per_item;
    if (first >= rows) return;
    const ulong last = min(first + rows_per_item, rows);
    if (cols == 0) {
        for (ulong row = first; row < last; ++row) y[row] = 0.0f;
        return;
    }
    const uint last_col = (uint)min(cols - 1, (ulong)UINT_MAX);
    for (ulong row = first; row < last; ++row) {
        const ulong start = min((ulong)row_offsets[row], nnz);
        const ulong end = min((ulong)row_offsets[row + 1], nnz);
        y[row] = end > start ? (float)csr_row_sum(col_indices, values, x, start, end, last_col) : 0.0f;
    }
}

// degrees[v] = offsets[v + 1] - offsets[v], or 0 where that would be negative.
__kernel void vertex_degrees(__global const uint* offsets, __global uint* degrees, ulong vertex_count) {
    const ulong v = get_global_id(0);
    if (v >= vertex_count) return;
    const uint start = offsets[v];
    const uint end = offsets[v + 1];
    degrees[v] = end >= start ? end - start : 0u;
}
