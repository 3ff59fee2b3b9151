// Row-major C[m,n] = alpha * A[m,k] * B[k,n] + beta * C[m,n].
//
// Each work-group computes a 16 x 16 block of C (block g of the row-major grid of blocks,
// `col_blocks` blocks wide); A and B stream through shared memory in 16 x 16 tiles, loaded by the
// whole group. Each work-item owns 256 / GROUP_SIZE outputs (GROUP_SIZE is 128 or 256). Values
// outside the matrices load as 0. When beta is 0, C is only written: whatever it held (NaN
// included) does not reach the result.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(push_constant) uniform Arguments {
    FloatArray a;
    FloatArray b;
    FloatArray c;
    uint64_t m;
    uint64_t n;
    uint64_t k;
    uint64_t col_blocks;
    float alpha;
    float beta;
} args;

const uint TILE = 16;
const uint TILE_VALUES = TILE * TILE;
const uint MAX_OUTPUTS = 2;  // TILE_VALUES / the smallest GROUP_SIZE (128)

shared float a_tile[TILE_VALUES];
shared float b_tile[TILE_VALUES];

void main() {
    const uint64_t group = group_index();
    const uint64_t row_blocks = (args.m + TILE - 1) / TILE;
    if (group >= row_blocks * args.col_blocks) return;  // a folded grid's surplus: the whole group
    const uint64_t block_row = (group / args.col_blocks) * TILE;
    const uint64_t block_col = (group % args.col_blocks) * TILE;
    const uint lid = gl_LocalInvocationID.x;

    float acc[MAX_OUTPUTS] = float[MAX_OUTPUTS](0.0, 0.0);
    for (uint64_t k0 = 0; k0 < args.k; k0 += TILE) {
        for (uint e = lid; e < TILE_VALUES; e += GROUP_SIZE) {
            const uint64_t row = block_row + e / TILE, ka = k0 + e % TILE;
            a_tile[e] = (row < args.m && ka < args.k) ? load_float(args.a, row * args.k + ka) : 0.0;
            const uint64_t kb = k0 + e / TILE, col = block_col + e % TILE;
            b_tile[e] = (kb < args.k && col < args.n) ? load_float(args.b, kb * args.n + col) : 0.0;
        }
        barrier();
        for (uint o = 0; o < MAX_OUTPUTS; ++o) {
            const uint e = lid + o * GROUP_SIZE;
            if (e >= TILE_VALUES) break;
            const uint r = e / TILE, col = e % TILE;
            for (uint q = 0; q < TILE; ++q) acc[o] = fma(a_tile[r * TILE + q], b_tile[q * TILE + col], acc[o]);
        }
        barrier();
    }

    for (uint o = 0; o < MAX_OUTPUTS; ++o) {
        const uint e = lid + o * GROUP_SIZE;
        if (e >= TILE_VALUES) break;
        const uint64_t row = block_row + e / TILE, col = block_col + e % TILE;
        if (row >= args.m || col >= args.n) continue;
        const uint64_t at = row * args.n + col;
        const float product = args.alpha * acc[o];
        store_float(args.c, at, args.beta == 0.0 ? product : fma(args.beta, load_float(args.c, at), product));
    }
}
