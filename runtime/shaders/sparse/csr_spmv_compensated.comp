// csr_spmv accumulating in float with Kahan compensation (devices without 64-bit floats): ACC_T is
// (sum, compensation).
#version 460
#extension GL_GOOGLE_include_directive : require
#define ACC_T vec2
#define ACC_ZERO vec2(0.0)
#define ACC_ADD_PRODUCT(acc, value, x) acc = kahan_add(acc, (value) * (x))
#define ACC_RESULT(acc) ((acc).x)
vec2 kahan_add(vec2 acc, float term) {
    const precise float y = term - acc.y;
    const precise float t = acc.x + y;
    return vec2(t, (t - acc.x) - y);
}
#include "sparse/csr_spmv.glsl"
