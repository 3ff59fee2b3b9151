// The accumulator of floating-point sums: double where the shader is built with ACC_DOUBLE (devices
// with 64-bit floats), else float with compensated (Kahan) summation. ACC_ADD(sum, carry, value)
// adds to a running sum whose true value is sum - carry; both must be declared `precise`, so that
// the compensation is not optimised away. An infinite or NaN sum keeps a zero carry, so that it
// cannot turn an infinity into NaN.

#if ACC_DOUBLE
#define ACC double
#define ACC_ADD(sum, carry, value) sum += ACC(value)
#else
#define ACC float
#define ACC_ADD(sum, carry, value)                                         \
    {                                                                      \
        precise const float y_ = float(value) - carry;                     \
        precise const float t_ = sum + y_;                                 \
        carry = (isinf(t_) || isnan(t_)) ? 0.0 : (t_ - sum) - y_;          \
        sum = t_;                                                          \
    }
#endif

// Partial sums stored between the passes, in the accumulator's type.
#if ACC_DOUBLE
#define AccArray DoubleArray
#define load_acc load_double
#define store_acc store_double
#else
#define AccArray FloatArray
#define load_acc load_float
#define store_acc store_float
#endif
