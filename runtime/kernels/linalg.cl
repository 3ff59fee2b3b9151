// Dense linear algebra on float32 data: axpy and a tiled general matrix product.
// Counts and dimensions are 64-bit; the host rounds global sizes up and every kernel guards its
// indices, so any local size the device allows works.

// y = alpha * x + y, grid-stride over `count` elements. x and y may be the same buffer.
__kernel void axpy(__global const float* x, __global float* y, ulong count, float alpha) {
    for (ulong i = get_global_id(0); i < count; i += get_global_size(0)) {
        y[i] = alpha * x[i] + y[i];
    }
}

// Row-major C[m,n] = alpha * A[m,k] * B[k,n] + beta * C[m,n].
// Each work-group computes one TILE x TILE block of C, TILE = get_local_size(0) = get_local_size(1),
// one output per work-item; A and B stream through local memory one TILE-wide slice of k at a time.
// When beta is 0, C is only written: whatever it held (NaN included) does not reach the result.
//
// Local layout: a_tile[TILE * TILE] (rows of A) and b_tile[TILE * TILE] (rows of B).
__kernel void gemm(__global const float* a, __global const float* b, __global float* c, ulong m, ulong n,
                   ulong k, float alpha, float beta, __local float* a_tile, __local float* b_tile) {
    const size_t tile = get_local_size(0);
    const size_t lx = get_local_id(0);
    const size_t ly = get_local_id(1);
    const ulong col = get_global_id(0);
    const ulong row = get_global_id(1);

    float acc = 0.0f;
    for (ulong k0 = 0; k0 < k; k0 += tile) {
        // Zero padding outside the matrices: a padded A value only ever meets a padded B value
        // (same k index) or lands in an output that is not stored.
        const ulong ka = k0 + lx;
        const ulong kb = k0 + ly;
        a_tile[ly * tile + lx] = (row < m && ka < k) ? a[row * k + ka] : 0.0f;
        b_tile[ly * tile + lx] = (kb < k && col < n) ? b[kb * n + col] : 0.0f;
        barrier(CLK_LOCAL_MEM_FENCE);
        for (size_t q = 0; q < tile; ++q) {
            acc = fma(a_tile[ly * tile + q], b_tile[q * tile + lx], acc);
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (row < m && col < n) {
        const ulong at = row * n + col;
        c[at] = beta == 0.0f ? alpha * acc : fma(beta, c[at], alpha * acc);
    }
}
