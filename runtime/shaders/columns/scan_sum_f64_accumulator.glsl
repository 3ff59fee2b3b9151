// The float32 running sum accumulated in double (devices with 64-bit floats).
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : require
#define ACC_T double
#define ACC_ZERO 0.0lf
#define ACC_ADD(a, b) ((a) + (b))
#define WIDEN(bits) double(uintBitsToFloat(bits))
#define STORE_ROW(output, row, acc) store_f32(output, row, float(acc))
#define LOAD_ACC(base, i) uint64BitsToDouble(load_u64(base, i))
#define STORE_ACC(base, i, acc) store_u64(base, i, doubleBitsToUint64(acc))
#define PREFIX_VALIDITY 1
