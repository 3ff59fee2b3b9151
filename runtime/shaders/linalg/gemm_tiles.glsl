// What both gemm shaders share: their arguments, 4-float loads and stores, and the edges of the
// matrices. Row-major C[m,n] = alpha * A[m,k] * B[k,n] + beta * C[m,n]; values outside A and B load
// as 0. When beta is 0, C is only written: whatever it held (NaN included) does not reach the
// result. Every output is one sum over k in increasing order, fused multiply-adds from 0.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "common.glsl"

layout(buffer_reference, std430, buffer_reference_align = 16) buffer Vec4Array { vec4 v[]; };

layout(push_constant) uniform Arguments {
    FloatArray a;
    FloatArray b;
    FloatArray c;
    uint64_t m;
    uint64_t n;
    uint64_t k;
    uint64_t col_blocks;  // tiles per row of C
    float alpha;
    float beta;
    uint vector_loads;  // 1: k and n are multiples of 4 and a, b, c 16-byte aligned
} args;

vec4 load_vec4(FloatArray array, uint64_t index) { return Vec4Array(uint64_t(array) + index * 4).v[0]; }

void store_vec4(FloatArray array, uint64_t index, vec4 value) { Vec4Array(uint64_t(array) + index * 4).v[0] = value; }

// Four consecutive floats of row `row` of a rows x cols matrix from column `col` (those outside it 0).
vec4 load_quad(FloatArray array, uint64_t rows, uint64_t cols, uint64_t row, uint64_t col) {
    if (row >= rows) return vec4(0.0);
    if (args.vector_loads != 0u && col + 4 <= cols) return load_vec4(array, row * cols + col);
    vec4 quad = vec4(0.0);
    [[unroll]] for (uint j = 0; j < 4; ++j) {
        if (col + j < cols) quad[j] = load_float(array, row * cols + col + j);
    }
    return quad;
}

// Stores alpha * sums (+ beta * C) at C[row, col .. col + 3], the part inside C.
void store_quad(uint64_t row, uint64_t col, vec4 sums) {
    if (row >= args.m || col >= args.n) return;
    const vec4 values = args.alpha * sums;
    const uint64_t at = row * args.n + col;
    if (args.vector_loads != 0u && col + 4 <= args.n) {
        store_vec4(args.c, at, args.beta == 0.0 ? values : fma(vec4(args.beta), load_vec4(args.c, at), values));
        return;
    }
    [[unroll]] for (uint j = 0; j < 4; ++j) {
        if (col + j >= args.n) return;
        store_float(args.c, at + j, args.beta == 0.0 ? values[j] : fma(args.beta, load_float(args.c, at + j), values[j]));
    }
}

// The tile of work-group group_index() in a grid of tiles tile_rows x tile_cols: false for a folded
// grid's surplus (the whole group returns).
bool tile_origin(uint64_t tile_rows, uint64_t tile_cols, out uint64_t row0, out uint64_t col0) {
    const uint64_t group = group_index();
    const uint64_t row_blocks = (args.m + tile_rows - 1) / tile_rows;
    if (group >= row_blocks * args.col_blocks) return false;
    row0 = (group / args.col_blocks) * tile_rows;
    col0 = (group % args.col_blocks) * tile_cols;
    return true;
}
