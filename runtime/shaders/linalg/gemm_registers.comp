// gemm (see gemm_tiles.glsl) for CPU devices: blocks held in registers, A and B read where they are.
//
// On a CPU the caches keep what shared memory would, and every shared-memory access of a work-item
// is one load per lane while a barrier switches between the work-items: staging tiles costs more
// than it saves. Each work-item computes ROWS x COLS outputs (rows item_row + 16 i of the tile,
// COLS consecutive columns), reading ROWS + COLS values of A and B per step of k for ROWS * COLS
// multiply-adds. Work-groups of GROUP_SIZE work-items compute tiles of 16 ROWS x GROUP_SIZE / 16 COLS.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "linalg/gemm_tiles.glsl"

const uint ROWS = 8;
const uint COLS = 16;
const uint ITEM_ROWS = 16;
const uint ITEM_COLS = GROUP_SIZE / ITEM_ROWS;
const uint TILE_ROWS = ITEM_ROWS * ROWS;
const uint TILE_COLS = ITEM_COLS * COLS;

// The sums of the work-item's outputs over all of k. `interior`: the whole tile lies inside C and
// vector_loads is set, so no load needs a bounds check (the branch between the two copies is the
// same for the whole group, and a CPU device runs only the one taken).
void multiply(const bool interior, uint64_t first_row, uint64_t first_col, out vec4 acc[ROWS][COLS / 4]) {
    [[unroll]] for (uint i = 0; i < ROWS; ++i) {
        [[unroll]] for (uint j = 0; j < COLS / 4; ++j) acc[i][j] = vec4(0.0);
    }
    for (uint64_t k0 = 0; k0 < args.k; k0 += 4) {
        vec4 a[ROWS];  // 4 depths of each row
        [[unroll]] for (uint i = 0; i < ROWS; ++i) {
            const uint64_t row = first_row + i * ITEM_ROWS;
            a[i] = interior ? load_vec4(args.a, row * args.k + k0) : load_quad(args.a, args.m, args.k, row, k0);
        }
        [[unroll]] for (uint d = 0; d < 4; ++d) {
            vec4 b[COLS / 4];
            [[unroll]] for (uint j = 0; j < COLS / 4; ++j) {
                const uint64_t col = first_col + j * 4;
                b[j] = interior ? load_vec4(args.b, (k0 + d) * args.n + col) : load_quad(args.b, args.k, args.n, k0 + d, col);
            }
            [[unroll]] for (uint i = 0; i < ROWS; ++i) {
                [[unroll]] for (uint j = 0; j < COLS / 4; ++j) acc[i][j] = fma(vec4(a[i][d]), b[j], acc[i][j]);
            }
        }
    }
}

void main() {
    uint64_t row0, col0;
    if (!tile_origin(TILE_ROWS, TILE_COLS, row0, col0)) return;
    const uint lid = gl_LocalInvocationID.x;
    const uint64_t first_row = row0 + lid % ITEM_ROWS, first_col = col0 + (lid / ITEM_ROWS) * COLS;
    vec4 acc[ROWS][COLS / 4];
    if (args.vector_loads != 0u && row0 + TILE_ROWS <= args.m && col0 + TILE_COLS <= args.n) {
        multiply(true, first_row, first_col, acc);
    } else {
        multiply(false, first_row, first_col, acc);
    }
    [[unroll]] for (uint i = 0; i < ROWS; ++i) {
        [[unroll]] for (uint j = 0; j < COLS / 4; ++j) store_quad(first_row + i * ITEM_ROWS, first_col + j * 4, acc[i][j]);
    }
}
