// The float32 running sum accumulated in double (devices with 64-bit floats).
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : require
#define ACC_T double
#define ACC_ZERO 0.0lf
#define ACC_ADD(a, b) ((a) + (b))
#define WIDEN(bits) double(uintBitsToFloat(bits))
#define STORE_ROW(output, row, acc) store_float(output, row, float(acc))
#define OUTPUT_ARRAY FloatArray
#define ACC_ARRAY DoubleArray
#define LOAD_ACC(base, i) load_double(base, i)
#define STORE_ACC(base, i, acc) store_double(base, i, acc)
#define PREFIX_VALIDITY 1
