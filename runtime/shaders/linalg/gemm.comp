// gemm (see gemm_tiles.glsl) tiled through shared memory, for any device.
//
// Work-group g computes a TILE_ROWS x TILE_COLS tile of C. Its work-items form a GROUP_SIZE / 16 x
// 16 grid; each computes an 8 x 8 block of the tile held in registers. A and B stream through
// shared memory DEPTH columns (rows) at a time, loaded by the whole group, 4 floats per load where
// the row lengths and addresses allow. GROUP_SIZE is 128 or 256 (every device offers 128
// work-items per group): tiles of 128 x 128 or 64 x 128.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "linalg/gemm_tiles.glsl"

const uint BLOCK = 8;  // outputs per work-item in each direction
const uint DEPTH = 16;  // the k extent of one shared tile
const uint ITEM_COLS = 16;
const uint ITEM_ROWS = GROUP_SIZE / ITEM_COLS;
const uint TILE_COLS = ITEM_COLS * BLOCK;
const uint TILE_ROWS = ITEM_ROWS * BLOCK;
const uint MAX_TILE_ROWS = 128;

// a_tile holds TILE_ROWS rows of DEPTH floats as they are in A, b_tile DEPTH rows of TILE_COLS
// floats as they are in B, 4 floats per vec4: a work-item reads 4 depths of one of its rows, or 4
// of its columns at one depth, with one vector load.
shared vec4 a_tile[MAX_TILE_ROWS][DEPTH / 4];
shared vec4 b_tile[DEPTH][TILE_COLS / 4];

void load_tiles(uint64_t row0, uint64_t col0, uint64_t k0, uint lid) {
    for (uint e = lid; e < TILE_ROWS * (DEPTH / 4); e += GROUP_SIZE) {
        const uint row = e / (DEPTH / 4), quad = e % (DEPTH / 4);
        a_tile[row][quad] = load_quad(args.a, args.m, args.k, row0 + row, k0 + quad * 4);
    }
    for (uint e = lid; e < DEPTH * (TILE_COLS / 4); e += GROUP_SIZE) {
        const uint depth = e / (TILE_COLS / 4), quad = e % (TILE_COLS / 4);
        b_tile[depth][quad] = load_quad(args.b, args.k, args.n, k0 + depth, col0 + quad * 4);
    }
}

void main() {
    uint64_t row0, col0;
    if (!tile_origin(TILE_ROWS, TILE_COLS, row0, col0)) return;
    const uint lid = gl_LocalInvocationID.x;
    const uint item_row = lid / ITEM_COLS, item_col = lid % ITEM_COLS;

    vec4 acc[BLOCK][2];
    [[unroll]] for (uint i = 0; i < BLOCK; ++i) acc[i][0] = acc[i][1] = vec4(0.0);
    for (uint64_t k0 = 0; k0 < args.k; k0 += DEPTH) {
        load_tiles(row0, col0, k0, lid);
        barrier();
        [[unroll]] for (uint quad = 0; quad < DEPTH / 4; ++quad) {
            vec4 a[BLOCK];
            [[unroll]] for (uint i = 0; i < BLOCK; ++i) a[i] = a_tile[item_row * BLOCK + i][quad];
            [[unroll]] for (uint j = 0; j < 4; ++j) {
                const vec4 b_low = b_tile[quad * 4 + j][item_col * 2], b_high = b_tile[quad * 4 + j][item_col * 2 + 1];
                [[unroll]] for (uint i = 0; i < BLOCK; ++i) {
                    acc[i][0] = fma(vec4(a[i][j]), b_low, acc[i][0]);
                    acc[i][1] = fma(vec4(a[i][j]), b_high, acc[i][1]);
                }
            }
        }
        barrier();
    }

    const uint64_t first_row = row0 + item_row * BLOCK, first_col = col0 + item_col * BLOCK;
    [[unroll]] for (uint i = 0; i < BLOCK; ++i) {
        store_quad(first_row + i, first_col, acc[i][0]);
        store_quad(first_row + i, first_col + 4, acc[i][1]);
    }
}
