// csr_spmv's accumulator in float with Kahan compensation (devices without 64-bit floats): ACC_T is
// (sum, compensation), the sum's true value sum - compensation.
#define ACC_T vec2
#define ACC_ZERO vec2(0.0)
#define ACC_ADD_PRODUCT(acc, value, x) acc = kahan_add(acc, (value) * (x))
#define ACC_RESULT(acc) ((acc).x)
#define ACC_SUBGROUP_SUM(acc) vec2(subgroupAdd((acc).x - (acc).y), 0.0)
vec2 kahan_add(vec2 acc, float term) {
    const precise float y = term - acc.y;
    const precise float t = acc.x + y;
    return vec2(t, (t - acc.x) - y);
}
