// Dense linear algebra on float32 data: axpy and a tiled general matrix product.
// Counts and dimensions are 64-bit; the host rounds global sizes up and every kernel guards its
// indices (axpy_exact excepted: the host launches it with no work-item past the count), so any local
// size the device allows works.

// y = alpha * x + y, one element per work-item (the kernel for GPUs). x and y may be the same buffer.
__kernel void axpy(__global const float* x, __global float* y, ulong count, float alpha) {
    const ulong i = get_global_id(0);
    if (i < count) y[i] = alpha * x[i] + y[i];
}

// The same for a launch of exactly as many work-items as elements, which the host makes when the
// count is a whole number of groups. One argument fewer: the driver copies every argument on each
// enqueue and frees the copy when the command is done, about a twentieth of a small call's cost.
__kernel void axpy_exact(__global const float* x, __global float* y, float alpha) {
    const size_t i = get_global_id(0);
    y[i] = alpha * x[i] + y[i];
}

// The same for CPU devices: work-item g updates the contiguous elements [g * per_item, (g + 1) *
// per_item) below count, AXPY_LANES at a time, then the rest one by one. One element per work-item
// would cut the vectors into short runs that the worker threads take in turn, and a core's
// hardware prefetcher starts over at every run: on two cores that halved the memory bandwidth.
// Each element is computed by the same expression as in axpy, so the results are the same. A step
// is two 8-lane vectors: PoCL's CPU target splits an unaligned 16-lane store into four 128-bit
// stores, which ran this loop at half speed.
#define AXPY_LANES 16
__kernel void axpy_ranges(__global const float* x, __global float* y, ulong count, float alpha, ulong per_item) {
    const ulong first = get_global_id(0) * per_item;
    if (first >= count) return;
    const ulong end = first + min(per_item, count - first);
    ulong i = first;
    for (; end - i >= AXPY_LANES; i += AXPY_LANES) {
        vstore8(alpha * vload8(0, x + i) + vload8(0, y + i), 0, y + i);
        vstore8(alpha * vload8(1, x + i) + vload8(1, y + i), 1, y + i);
    }
    for (; i < end; ++i) y[i] = alpha * x[i] + y[i];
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
// across work-items, blocked for caches the way CPU matrix libraries are. Three launches:
//
// - gemm_pack_a copies A into row panels of MICRO_ROWS rows, each stored k-major (for every k the
//   panel's MICRO_ROWS values of A side by side), and gemm_pack_b copies B into column panels of
//   MICRO_COLS columns, each stored k-major as well. Rows past m and columns past n are stored as 0,
//   so the product never needs an edge case inside its inner loop. Every panel is then read strictly
//   in order, once per use, with no power-of-two stride that would make rows evict each other; A
//   and B are each copied once per call rather than once per block of C.
// - gemm_packed: a work-group is a single work-item and computes one block of C, `block_rows` x
//   `block_cols` (multiples of MICRO_ROWS and MICRO_COLS chosen by the host; blocks at the edges are
//   smaller), over k in slices of `depth` values (the host takes all of k up to a limit, so C is
//   normally written once). For each column panel and each row panel of the block, a micro-tile of
//   MICRO_ROWS x MICRO_COLS results is accumulated in registers (16 float16 values, two vector loads
//   of B and eight broadcast values of A per step of k), then stored into C. The first slice
//   applies beta (and does not read C when beta is 0); later slices add to what the first stored.
//   The column panel stays in cache while the row panels of the block stream past it. Group id 0
//   numbers the row blocks, so that work-groups run one after the other (and the compute units
//   side by side) take row blocks of the same column block and find its panels of B in the shared
//   cache; only A, a third of a block's reads, comes from memory again.
//
// With k = 0 there is nothing to pack: a single empty slice still writes alpha * 0 + beta * C, and
// the packed arguments may be null.
#define MICRO_ROWS 8
#define MICRO_COLS 32
#define PACK_A_CHUNK 16  // a float16 of each row; the transposed 8 x 16 run fits in registers

// gemm_packed asks for the panels its next micro-tiles read for the first time ahead of use, a cache
// line at a time spread over the current tile, so that they arrive from memory while it computes
// instead of stalling the tile that first reads them. Only compilers for x86 CPUs (PoCL) get the
// hint; elsewhere it is nothing.
#define LINE_FLOATS 16                            // floats per 64-byte cache line
#define A_AHEAD_STEPS (LINE_FLOATS / MICRO_ROWS)  // a line of a row panel holds this many steps of k
#define B_AHEAD_STEPS 8
#if defined(__x86_64__)
#define PREFETCH_TO_L2(address) __builtin_prefetch((address), 0, 2)
#else
#define PREFETCH_TO_L2(address)
#endif

// One work-item per (run of PACK_A_CHUNK values of k, row panel):
// packed[(panel * k + q) * MICRO_ROWS + r] = A[row r of the panel][q]. A whole run of a whole panel
// is read as one vector per row and transposed in registers; the run at the end of k and the panel
// past m are copied value by value.
__kernel void gemm_pack_a(__global const float* a, __global float* packed, ulong m, ulong k) {
    const ulong q0 = get_global_id(0) * PACK_A_CHUNK, panel = get_global_id(1);
    if (q0 >= k) return;
    const ulong row0 = panel * MICRO_ROWS;
    __global float* out = packed + (panel * k + q0) * MICRO_ROWS;
    if (q0 + PACK_A_CHUNK <= k && row0 + MICRO_ROWS <= m) {
        float run[MICRO_ROWS][PACK_A_CHUNK];
#pragma unroll
        for (uint r = 0; r < MICRO_ROWS; ++r) vstore16(vload16(0, a + (row0 + r) * k + q0), 0, run[r]);
#pragma unroll
        for (uint q = 0; q < PACK_A_CHUNK; ++q) {
            vstore8((float8)(run[0][q], run[1][q], run[2][q], run[3][q], run[4][q], run[5][q], run[6][q], run[7][q]),
                    q, out);
        }
        return;
    }
    const uint steps = (uint)min((ulong)PACK_A_CHUNK, k - q0);
    for (uint q = 0; q < steps; ++q) {
        for (uint r = 0; r < MICRO_ROWS; ++r) {
            const ulong row = row0 + r;
            out[q * MICRO_ROWS + r] = row < m ? a[row * k + q0 + q] : 0.0f;
        }
    }
}

// One work-item per (k index, column panel): packed[(panel * k + q) * MICRO_COLS + j] = B[q][column j of the panel].
__kernel void gemm_pack_b(__global const float* b, __global float* packed, ulong n, ulong k) {
    const ulong q = get_global_id(0), panel = get_global_id(1);
    if (q >= k) return;
    const ulong col0 = panel * MICRO_COLS;
    __global const float* in = b + q * n + col0;
    __global float* out = packed + (panel * k + q) * MICRO_COLS;
    if (col0 + MICRO_COLS <= n) {
        vstore16(vload16(0, in), 0, out);
        vstore16(vload16(1, in), 1, out);
    } else {
        for (uint j = 0; j < MICRO_COLS; ++j) out[j] = col0 + j < n ? in[j] : 0.0f;
    }
}

__kernel void gemm_packed(__global const float* a_packed, __global const float* b_packed, __global float* c,
                          ulong m, ulong n, ulong k, float alpha, float beta, ulong block_rows, ulong block_cols,
                          ulong depth) {
    const ulong row0 = get_group_id(0) * block_rows;
    const ulong col0 = get_group_id(1) * block_cols;
    if (row0 >= m || col0 >= n) return;
    const ulong row_end = min(row0 + block_rows, m);
    const ulong col_end = min(col0 + block_cols, n);
    for (ulong k0 = 0;; k0 += depth) {
        const uint steps = (uint)min(depth, k - k0);
        const bool first = k0 == 0;
        // The next column panel's slice, in cache lines, shared out among the row panels' tiles.
        const uint row_panels = (uint)((row_end - row0 + MICRO_ROWS - 1) / MICRO_ROWS);
        const uint panel_lines = steps * MICRO_COLS / LINE_FLOATS;
        const uint tile_lines = (panel_lines + row_panels - 1) / row_panels;
        for (ulong col = col0; col < col_end; col += MICRO_COLS) {
            __global const float* b_panel = b_packed + ((col / MICRO_COLS) * k + k0) * MICRO_COLS;
            const bool next_col_panel = col + MICRO_COLS < col_end;
            uint tile = 0;
            for (ulong row = row0; row < row_end; row += MICRO_ROWS, ++tile) {
                __global const float* a_panel = a_packed + ((row / MICRO_ROWS) * k + k0) * MICRO_ROWS;
                // This tile's share of the next column panel (none after the last one), and on the
                // first column panel, where every row panel is read for the first time, the whole
                // next row panel: one line of each per B_AHEAD_STEPS and A_AHEAD_STEPS steps of k.
                const uint b_first_line = min(tile * tile_lines, panel_lines);
                const uint b_lines = next_col_panel ? min(tile_lines, panel_lines - b_first_line) : 0;
                // (No address past the last panel is formed, not even one that is never read.)
                __global const float* b_ahead =
                    next_col_panel ? b_panel + k * MICRO_COLS + b_first_line * LINE_FLOATS : b_panel;
                const bool a_ahead = col == col0 && row + MICRO_ROWS < row_end;
                __global const float* a_next = a_ahead ? a_panel + k * MICRO_ROWS : a_panel;
                float16 acc[MICRO_ROWS][2];
#pragma unroll
                for (uint r = 0; r < MICRO_ROWS; ++r) acc[r][0] = acc[r][1] = 0.0f;
                for (uint q = 0; q < steps; ++q) {
                    if (q % B_AHEAD_STEPS == 0 && q / B_AHEAD_STEPS < b_lines) {
                        PREFETCH_TO_L2(b_ahead + q / B_AHEAD_STEPS * LINE_FLOATS);
                    }
                    if (a_ahead && q % A_AHEAD_STEPS == 0) PREFETCH_TO_L2(a_next + q * MICRO_ROWS);
                    const float16 low = vload16(0, b_panel + q * MICRO_COLS);
                    const float16 high = vload16(1, b_panel + q * MICRO_COLS);
#pragma unroll
                    for (uint r = 0; r < MICRO_ROWS; ++r) {
                        const float16 a_value = (float16)(a_panel[q * MICRO_ROWS + r]);
                        acc[r][0] = fma(a_value, low, acc[r][0]);
                        acc[r][1] = fma(a_value, high, acc[r][1]);
                    }
                }
                if (row + MICRO_ROWS <= m && col + MICRO_COLS <= n) {
#pragma unroll
                    for (uint r = 0; r < MICRO_ROWS; ++r) {
                        __global float* c_row = c + (row + r) * n + col;
#pragma unroll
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
                    for (uint r = 0; r < MICRO_ROWS && row + r < m; ++r) {
                        __global float* c_row = c + (row + r) * n + col;
                        float values[MICRO_COLS];
                        vstore16(acc[r][0], 0, values);
                        vstore16(acc[r][1], 1, values);
                        for (uint j = 0; j < MICRO_COLS && col + j < n; ++j) {
                            c_row[j] = first ? scaled(values[j], alpha, beta, c_row + j) : c_row[j] + alpha * values[j];
                        }
                    }
                }
            }
        }
        if (k0 + depth >= k) break;
    }
}
