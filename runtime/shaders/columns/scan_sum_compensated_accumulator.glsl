// The float32 running sum as an unevaluated pair (sum, error) of floats, for devices without 64-bit
// floats: adding two pairs keeps the rounding error of the leading sums (two-sum), so the result
// is about as accurate as a double sum for the column lengths the scans serve.
#define ACC_T vec2
#define ACC_ZERO vec2(0.0)
vec2 pair_add(vec2 a, vec2 b) {
    const precise float s = a.x + b.x;
    const precise float b_part = s - a.x;
    const precise float error = (a.x - (s - b_part)) + (b.x - b_part);
    return vec2(s, a.y + b.y + error);
}
#define ACC_ADD(a, b) pair_add(a, b)
#define WIDEN(bits) vec2(uintBitsToFloat(bits), 0.0)
#define STORE_ROW(output, row, acc) store_float(output, row, (acc).x + (acc).y)
#define OUTPUT_ARRAY FloatArray
#define ACC_ARRAY FloatArray
#define LOAD_ACC(base, i) vec2(load_float(base, 2 * (i)), load_float(base, 2 * (i) + 1))
#define STORE_ACC(base, i, acc) store_float(base, 2 * (i), (acc).x); store_float(base, 2 * (i) + 1, (acc).y)
#define PREFIX_VALIDITY 1
