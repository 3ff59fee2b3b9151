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
// One work-item per row, accumulating in acc_t.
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

// degrees[v] = offsets[v + 1] - offsets[v], or 0 where that would be negative.
__kernel void vertex_degrees(__global const uint* offsets, __global uint* degrees, ulong vertex_count) {
    const ulong v = get_global_id(0);
    if (v >= vertex_count) return;
    const uint start = offsets[v];
    const uint end = offsets[v + 1];
    degrees[v] = end >= start ? end - start : 0u;
}
