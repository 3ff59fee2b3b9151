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
// loads of indices and values, a masked gather of x), two chunks per step while a row has them,
// the row's last partial chunk included: its lanes past the row read the entries after it (or, at
// the arrays' end, repeat its last one) and are masked off. A lane whose column is out of range
// gathers x[0] and is masked off too, so with cols = 0 no lane may read x at all and the rows are
// written as 0. Lane j adds entries j, j + 8, j + 16, ... in order; at the end of the row
// p_j = s_j + s_(j+4), and the row's value is (p0 + p1) + (p2 + p3), computed for four rows at once
// so that those additions fill vectors.
#define SPMV_LANES 8
#define SPMV_ROWS_PER_STEP 4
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
#define CSR_INLINE inline __attribute__((always_inline))

// x[at] for eight columns known to be in range. With `narrow` every column fits an int, which lets
// the gather use 32-bit indices (its cheapest form); otherwise they are widened to 64 bits.
CSR_INLINE float8 csr_gather(__global const float* x, uint8 at, bool narrow) {
    if (narrow) {
        const int8 i = as_int8(at);
        return (float8)(x[i.s0], x[i.s1], x[i.s2], x[i.s3], x[i.s4], x[i.s5], x[i.s6], x[i.s7]);
    }
    return (float8)(x[at.s0], x[at.s1], x[at.s2], x[at.s3], x[at.s4], x[at.s5], x[at.s6], x[at.s7]);
}

// The products of the chunk of SPMV_LANES entries at k (all inside the row), 0 in masked lanes.
CSR_INLINE acc8_t csr_chunk(__global const uint* col_indices, __global const float* values, __global const float* x,
                            ulong k, uint last_col, bool narrow) {
    const uint8 col = vload8(0, col_indices + k);
    const int8 keep = col <= (uint8)(last_col);
    const float8 gathered = csr_gather(x, select((uint8)(0), col, keep), narrow);
    return select((acc8_t)(0), convert_acc8(vload8(0, values + k)) * convert_acc8(gathered), LANE_MASK(keep));
}

// The SPMV_LANES lane sums of entries [start, end) of a row (end <= nnz, the arrays' length).
CSR_INLINE acc8_t csr_row_sum(__global const uint* col_indices, __global const float* values, __global const float* x,
                              ulong start, ulong end, ulong nnz, uint last_col, bool narrow) {
    acc8_t sum = 0;
    ulong k = start;
    for (; k + 2 * SPMV_LANES <= end; k += 2 * SPMV_LANES) {
        sum += csr_chunk(col_indices, values, x, k, last_col, narrow);
        sum += csr_chunk(col_indices, values, x, k + SPMV_LANES, last_col, narrow);
    }
    if (k + SPMV_LANES <= end) {
        sum += csr_chunk(col_indices, values, x, k, last_col, narrow);
        k += SPMV_LANES;
    }
    if (k < end) {
        const uint8 lane = (uint8)(0, 1, 2, 3, 4, 5, 6, 7);
        const uint left = (uint)(end - k);
        uint8 col;
        float8 value;
        if (k + SPMV_LANES <= nnz) {  // the lanes past the row read the next entries of the arrays
            col = vload8(0, col_indices + k);
            value = vload8(0, values + k);
        } else {  // at the arrays' end: the lanes past the row repeat its last entry
            const uint8 entry = min(lane, (uint8)(left - 1));
            __global const uint* chunk_cols = col_indices + k;
            __global const float* chunk_values = values + k;
            col = (uint8)(chunk_cols[entry.s0], chunk_cols[entry.s1], chunk_cols[entry.s2], chunk_cols[entry.s3],
                          chunk_cols[entry.s4], chunk_cols[entry.s5], chunk_cols[entry.s6], chunk_cols[entry.s7]);
            value = (float8)(chunk_values[entry.s0], chunk_values[entry.s1], chunk_values[entry.s2],
                             chunk_values[entry.s3], chunk_values[entry.s4], chunk_values[entry.s5],
                             chunk_values[entry.s6], chunk_values[entry.s7]);
        }
        const int8 keep = (col <= (uint8)(last_col)) & (lane < (uint8)(left));
        const float8 gathered = csr_gather(x, select((uint8)(0), col, keep), narrow);
        sum += select((acc8_t)(0), convert_acc8(value) * convert_acc8(gathered), LANE_MASK(keep));
    }
    return sum;
}

// The lane sums of one row, its offsets clamped to [0, nnz] (a row ending before it starts is empty).
CSR_INLINE acc8_t csr_row_lanes(__global const uint* row_offsets, __global const uint* col_indices,
                                __global const float* values, __global const float* x, ulong row, ulong nnz,
                                uint last_col, bool narrow) {
    const ulong start = min((ulong)row_offsets[row], nnz);
    const ulong end = min((ulong)row_offsets[row + 1], nnz);
    return csr_row_sum(col_indices, values, x, start, end, nnz, last_col, narrow);
}

// A row's value from its lane sums: the halves added lane by lane, then the pairs.
CSR_INLINE float csr_row_total(acc8_t lanes) {
    const acc4_t pairs = lanes.lo + lanes.hi;
    return (float)((pairs.s0 + pairs.s1) + (pairs.s2 + pairs.s3));
}

CSR_INLINE void csr_rows(__global const uint* row_offsets, __global const uint* col_indices,
                         __global const float* values, __global const float* x, __global float* y, ulong first,
                         ulong last, ulong nnz, uint last_col, bool narrow) {
    ulong row = first;
    for (; row + SPMV_ROWS_PER_STEP <= last; row += SPMV_ROWS_PER_STEP) {
        const acc8_t a = csr_row_lanes(row_offsets, col_indices, values, x, row, nnz, last_col, narrow);
        const acc8_t b = csr_row_lanes(row_offsets, col_indices, values, x, row + 1, nnz, last_col, narrow);
        const acc8_t c = csr_row_lanes(row_offsets, col_indices, values, x, row + 2, nnz, last_col, narrow);
        const acc8_t d = csr_row_lanes(row_offsets, col_indices, values, x, row + 3, nnz, last_col, narrow);
        // The same additions as csr_row_total, one row per vector lane.
        const acc4_t pa = a.lo + a.hi, pb = b.lo + b.hi, pc = c.lo + c.hi, pd = d.lo + d.hi;
        const acc4_t low = (acc4_t)(pa.s0, pb.s0, pc.s0, pd.s0) + (acc4_t)(pa.s1, pb.s1, pc.s1, pd.s1);
        const acc4_t high = (acc4_t)(pa.s2, pb.s2, pc.s2, pd.s2) + (acc4_t)(pa.s3, pb.s3, pc.s3, pd.s3);
        vstore4(convert_float4(low + high), 0, y + row);
    }
    for (; row < last; ++row) {
        y[row] = csr_row_total(csr_row_lanes(row_offsets, col_indices, values, x, row, nnz, last_col, narrow));
    }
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
    if (last_col <= (uint)INT_MAX) {
        csr_rows(row_offsets, col_indices, values, x, y, first, last, nnz, last_col, true);
    } else {
        csr_rows(row_offsets, col_indices, values, x, y, first, last, nnz, last_col, false);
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
