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

// Row-major C[m,n] = alpha * A[m,k] * B[k,n] + beta * C[m,n]; the kernel for GPUs (gemm_blocks
// below is the one for CPU devices).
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
// across work-items. It is blocked for caches the way CPU matrix libraries are:
//
// - A work-group is a single work-item and computes one block of C, `block_rows` x `block_cols`
//   (multiples of MICRO_ROWS and MICRO_COLS chosen by the host; blocks at the edges are smaller).
// - The product runs over k in slices of `depth` values. For each slice the work-item first copies
//   the slice of B under its block into local memory (`b_pack`, depth x block_cols floats), as
//   panels of MICRO_COLS columns stored one after the other: a panel is then read sequentially, stays
//   in the L1 cache while it is used for every row of the block, and has no power-of-two stride
//   that would make rows of B evict each other. Columns past n are stored as 0.
// - For each panel and each MICRO_ROWS rows of the block, a micro-tile of MICRO_ROWS x MICRO_COLS
//   results is accumulated in registers (16 float16 values, two vector loads of B and eight
//   broadcast values of A per step of k), then added into C. The first slice applies beta (and
//   does not read C when beta is 0), later slices add to what the first one stored.
//
// Rows past m inside a micro-tile repeat the block's last row of A: they are computed but never
// stored. With k = 0 a single empty slice still writes alpha * 0 + beta * C.
#define MICRO_ROWS 8
#define MICRO_COLS 32

__kernel void gemm_blocks(__global const float* a, __global const float* b, __global float* c, ulong m, ulong n,
                          ulong k, float alpha, float beta, ulong block_rows, ulong block_cols, ulong depth,
                          __local float* b_pack) {
    const ulong row0 = get_group_id(1) * block_rows;
    const ulong col0 = get_group_id(0) * block_cols;
    if (row0 >= m || col0 >= n) return;
    const uint rows = (uint)min(block_rows, m - row0);
    const uint cols = (uint)min(block_cols, n - col0);
    const uint panels = (cols + MICRO_COLS - 1) / MICRO_COLS;
    for (ulong k0 = 0;; k0 += depth) {
        const uint steps = (uint)min(depth, k - k0);
        for (uint p = 0; p < panels; ++p) {
            const uint panel_col = p * MICRO_COLS;
            __local float* panel = b_pack + p * steps * MICRO_COLS;
            __global const float* source = b + k0 * n + col0 + panel_col;
            if (panel_col + MICRO_COLS <= cols) {
                for (uint q = 0; q < steps; ++q) {
                    vstore16(vload16(0, source + q * n), 0, panel + q * MICRO_COLS);
                    vstore16(vload16(1, source + q * n), 1, panel + q * MICRO_COLS);
                }
            } else {
                for (uint q = 0; q < steps; ++q) {
                    for (uint j = 0; j < MICRO_COLS; ++j) {
                        panel[q * MICRO_COLS + j] = panel_col + j < cols ? source[q * n + j] : 0.0f;
                    }
                }
            }
        }
        const bool first = k0 == 0;
        for (uint p = 0; p < panels; ++p) {
            const uint panel_col = p * MICRO_COLS;
            __local const float* panel = b_pack + p * steps * MICRO_COLS;
            for (uint tile_row = 0; tile_row < rows; tile_row += MICRO_ROWS) {
                __global const float* a_rows[MICRO_ROWS];
#pragma unroll
                for (uint r = 0; r < MICRO_ROWS; ++r) {
                    a_rows[r] = a + (row0 + min(tile_row + r, rows - 1)) * k + k0;
                }
                float16 acc[MICRO_ROWS][2];
#pragma unroll
                for (uint r = 0; r < MICRO_ROWS; ++r) acc[r][0] = acc[r][1] = 0.0f;
                for (uint q = 0; q < steps; ++q) {
                    const float16 low = vload16(0, panel + q * MICRO_COLS);
                    const float16 high = vload16(1, panel + q * MICRO_COLS);
#pragma unroll
                    for (uint r = 0; r < MICRO_ROWS; ++r) {
                        const float16 a_value = (float16)(a_rows[r][q]);
                        acc[r][0] = fma(a_value, low, acc[r][0]);
                        acc[r][1] = fma(a_value, high, acc[r][1]);
                    }
                }
                if (tile_row + MICRO_ROWS <= rows && panel_col + MICRO_COLS <= cols) {
#pragma unroll
                    for (uint r = 0; r < MICRO_ROWS; ++r) {
                        __global float* c_row = c + (row0 + tile_row + r) * n + col0 + panel_col;
                        for (uint h = 0; h < 2; ++h) {
                            const float16 product = (float16)(alpha) * acc[r][h];
                            float16 value;
                            if (!first) {
                                value = vload16(h, c_row) + product;
                            } else if (beta == 0.0f) {
                                value = product;
                            } else {
                                value = fma((float16)(beta), vload16(h, c_row), product);
                            }
                            vstore16(value, h, c_row);
                        }
                    }
                } else {
                    for (uint r = 0; r < MICRO_ROWS && tile_row + r < rows; ++r) {
                        __global float* c_row = c + (row0 + tile_row + r) * n + col0 + panel_col;
                        float values[MICRO_COLS];
                        vstore16(acc[r][0], 0, values);
                        vstore16(acc[r][1], 1, values);
                        for (uint j = 0; j < MICRO_COLS && panel_col + j < cols; ++j) {
                            c_row[j] = first ? scaled(values[j], alpha, beta, c_row + j) : c_row[j] + alpha * values[j];
                        }
                    }
                }
            }
        }
        if (k0 + depth >= k) break;
    }
}
