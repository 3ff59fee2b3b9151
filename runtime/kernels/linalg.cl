// Dense linear algebra on float32 data: axpy and a tiled general matrix product.
// Counts and dimensions are 64-bit; the host rounds global sizes up and every kernel guards its
// indices, so any local size the device allows works.

// y = alpha * x + y, one element per work-item. x and y may be the same buffer.
__kernel void axpy(__global const float* x, __global float* y, ulong count, float alpha) {
    const ulong i = get_global_id(0);
    if (i < count) y[i] = alpha * x[i] + y[i];
}

// alpha * product + beta * old, where old is not read when beta is 0 (so that a NaN there does not
// survive).
inline float scaled(float product, float alpha, float beta, __global const float* old) {
    return beta == 0.0f ? alpha * product : fma(beta, *old, alpha * product);
}

// Row-major C[m,n] = alpha * A[m,k] * B[k,n] + beta * C[m,n]; the kernel for GPUs (gemm_rows below
// is the one for CPU devices).
//
// Register-blocked tiling. With local size T x T (T = get_local_size(0) = get_local_size(1)), a
// work-group computes a (4T) x (4T) block of C and each work-item a 4 x 4 block of it: rows
// 4 * ly .. 4 * ly + 3 and columns 4 * lx .. 4 * lx + 3, held as four float4 accumulators (16
// independent multiply-adds per k step). A and B stream through local memory in slices of T
// values of k: a_tile is (4T) x T of A, b_tile is T x (4T) of B, each loaded by the whole group.
// Values outside the matrices load as 0: a padded A value only ever meets a padded B value (same k)
// or lands in an output that is not stored. When beta is 0, C is only written: whatever it held
// (NaN included) does not reach the result.
__kernel void gemm(__global const float* a, __global const float* b, __global float* c, ulong m, ulong n,
                   ulong k, float alpha, float beta, __local float* a_tile, __local float* b_tile) {
    const size_t tile = get_local_size(0);
    const size_t block = 4 * tile;  // rows and columns of C per work-group
    const size_t lx = get_local_id(0);
    const size_t ly = get_local_id(1);
    const size_t lid = ly * tile + lx;
    const size_t items = tile * tile;
    const ulong block_row = get_group_id(1) * block;
    const ulong block_col = get_group_id(0) * block;

    float4 acc0 = 0.0f, acc1 = 0.0f, acc2 = 0.0f, acc3 = 0.0f;
    for (ulong k0 = 0; k0 < k; k0 += tile) {
        for (size_t e = lid; e < block * tile; e += items) {
            const ulong row = block_row + e / tile, ka = k0 + e % tile;
            a_tile[e] = (row < m && ka < k) ? a[row * k + ka] : 0.0f;
            const ulong kb = k0 + e / block, col = block_col + e % block;
            b_tile[e] = (kb < k && col < n) ? b[kb * n + col] : 0.0f;
        }
        barrier(CLK_LOCAL_MEM_FENCE);
        __local const float* a_rows = a_tile + 4 * ly * tile;
        for (size_t q = 0; q < tile; ++q) {
            const float4 b_values = vload4(lx, b_tile + q * block);
            acc0 = fma((float4)(a_rows[q]), b_values, acc0);
            acc1 = fma((float4)(a_rows[tile + q]), b_values, acc1);
            acc2 = fma((float4)(a_rows[2 * tile + q]), b_values, acc2);
            acc3 = fma((float4)(a_rows[3 * tile + q]), b_values, acc3);
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }

    const float4 rows[4] = {acc0, acc1, acc2, acc3};
    for (uint r = 0; r < 4; ++r) {
        const ulong row = block_row + 4 * ly + r;
        if (row >= m) break;
        const float values[4] = {rows[r].x, rows[r].y, rows[r].z, rows[r].w};
        for (uint j = 0; j < 4; ++j) {
            const ulong col = block_col + 4 * lx + j;
            if (col >= n) break;
            const ulong at = row * n + col;
            c[at] = scaled(values[j], alpha, beta, c + at);
        }
    }
}

// The same product for CPU devices, whose compilers vectorise within a work-item rather than
// across work-items. Each work-item computes a panel of PANEL_ROWS x PANEL_COLS of C, streaming
// over k: one row of B (two float16) per k step feeds 16 independent vector multiply-adds, and A
// and B are read sequentially. Panels at the edges of C are computed element by element.
// Work-groups are (x, 1): neighbouring column panels of the same rows, which share their A rows.
#define PANEL_ROWS 8
#define PANEL_COLS 32

__kernel void gemm_rows(__global const float* a, __global const float* b, __global float* c, ulong m, ulong n,
                        ulong k, float alpha, float beta) {
    const ulong col0 = get_global_id(0) * PANEL_COLS;
    const ulong row0 = get_global_id(1) * PANEL_ROWS;
    if (row0 >= m || col0 >= n) return;
    if (row0 + PANEL_ROWS <= m && col0 + PANEL_COLS <= n) {
        float16 acc[PANEL_ROWS][2];
        for (uint r = 0; r < PANEL_ROWS; ++r) acc[r][0] = acc[r][1] = 0.0f;
        for (ulong kk = 0; kk < k; ++kk) {
            __global const float* b_row = b + kk * n + col0;
            const float16 low = vload16(0, b_row);
            const float16 high = vload16(1, b_row);
            for (uint r = 0; r < PANEL_ROWS; ++r) {
                const float16 a_value = (float16)(a[(row0 + r) * k + kk]);
                acc[r][0] = fma(a_value, low, acc[r][0]);
                acc[r][1] = fma(a_value, high, acc[r][1]);
            }
        }
        for (uint r = 0; r < PANEL_ROWS; ++r) {
            __global float* c_row = c + (row0 + r) * n + col0;
            for (uint h = 0; h < 2; ++h) {
                const float16 product = (float16)(alpha) * acc[r][h];
                vstore16(beta == 0.0f ? product : fma((float16)(beta), vload16(h, c_row), product), h, c_row);
            }
        }
        return;
    }
    const ulong rows = min(m - row0, (ulong)PANEL_ROWS);
    const ulong cols = min(n - col0, (ulong)PANEL_COLS);
    for (ulong r = 0; r < rows; ++r) {
        for (ulong j = 0; j < cols; ++j) {
            float acc = 0.0f;
            for (ulong kk = 0; kk < k; ++kk) acc = fma(a[(row0 + r) * k + kk], b[kk * n + col0 + j], acc);
            const ulong at = (row0 + r) * n + col0 + j;
            c[at] = scaled(acc, alpha, beta, c + at);
        }
    }
}
