// The regression metrics over `count` rows: two sums a and b, r = t - p:
//   mse, rmse: a = sum r^2            mae: a = sum |r|            mape: a = sum |r / t|
//   r2: a = sum r^2, b = sum (t - y_mean)^2
//   explained variance: a = sum (r - mean_residuals)^2, b = sum (t - mean_true)^2
// `center_a` (mean_residuals) and `center_b` (y_mean or mean_true) are scalar buffers, read only by
// the metrics that use them. With count 0 the means are 0/0: the result is NaN. The including shader
// defines METRIC, one of the METRIC_ codes below: one shader per metric, as devices that run a
// work-group's lanes together (CPU drivers) would do the work of every branch not taken.
//
// Rows are read 4 at a time (`quad_loads`: y_true and y_pred 16-byte aligned) as runs of 4, the
// last count % 4 rows by the work-item that writes the result. Every term is at least 0, so a sum
// only grows. In float (no ACC_DOUBLE) every sum is held as value * 2^exponent, the exponent a
// multiple of RESCALE_STEP raised whenever the value or a scaled term reaches RESCALE_LIMIT: no
// partial sum overflows, and the result is finite whenever every term is (|r| below about 1.8e19
// for the squared metrics) and the exact result is below the float maximum. In double no sum of
// float terms can overflow and the exponent stays 0.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "common.glsl"
#include "reductions/accumulator.glsl"

layout(buffer_reference, std430, buffer_reference_align = 16) buffer Vec4Array { vec4 v[]; };

layout(push_constant) uniform Arguments {
    FloatArray y_true;
    FloatArray y_pred;
    FloatArray center_a;
    FloatArray center_b;
    FloatArray result;
    uint64_t partial_a;  // per partial work-group, 8 bytes: a double, or a float value and its exponent
    uint64_t partial_b;
    uint64_t units;  // rows
    uint64_t groups;
    uint mode;
    uint quad_loads;
} args;

#define METRIC_MSE 0u
#define METRIC_RMSE 1u
#define METRIC_MAE 2u
#define METRIC_MAPE 3u
#define METRIC_R2 4u
#define METRIC_EXPLAINED_VARIANCE 5u

const int RESCALE_STEP = 64;
const float RESCALE_LIMIT = 1.2676506e30;  // 2^100: a sum below it plus a term below 2^128 stays finite

struct State {
    ACC a;
    ACC b;
    int a_exponent;
    int b_exponent;
};

State identity_state() { return State(ACC(0), ACC(0), 0, 0); }

// x * 2^x_exponent + y * 2^y_exponent as a value and an exponent.
ACC merge(ACC x, int x_exponent, ACC y, int y_exponent, out int exponent) {
#if ACC_DOUBLE
    exponent = 0;
    return x + y;
#else
    exponent = max(x_exponent, y_exponent);
    float sum = ldexp(x, x_exponent - exponent) + ldexp(y, y_exponent - exponent);
    if (sum >= RESCALE_LIMIT) {
        sum = ldexp(sum, -RESCALE_STEP);
        exponent += RESCALE_STEP;
    }
    return sum;
#endif
}

State combine(State x, State y) {
    State sum;
    sum.a = merge(x.a, x.a_exponent, y.a, y.a_exponent, sum.a_exponent);
    sum.b = merge(x.b, x.b_exponent, y.b, y.b_exponent, sum.b_exponent);
    return sum;
}

// Adds `term` (at least 0) to the running sum (sum - carry) * 2^exponent.
#if ACC_DOUBLE
#define ADD_TERM(sum, carry, exponent, term) ACC_ADD(sum, carry, term)
#else
#define ADD_TERM(sum, carry, exponent, term)                                     \
    {                                                                            \
        float scaled_ = ldexp(float(term), -exponent);                           \
        if (max(sum, scaled_) >= RESCALE_LIMIT) {                                \
            sum = ldexp(sum, -RESCALE_STEP);                                     \
            carry = ldexp(carry, -RESCALE_STEP);                                 \
            scaled_ = ldexp(scaled_, -RESCALE_STEP);                             \
            exponent += RESCALE_STEP;                                            \
        }                                                                        \
        ACC_ADD(sum, carry, scaled_);                                            \
    }
#endif

// The running sums of one work-item.
struct Running {
    ACC a, a_carry, b, b_carry;
    int a_exponent, b_exponent;
};

void add_row(inout Running s, float true_value, float predicted, ACC mean_a, ACC mean_b) {
    const uint metric = METRIC;
    const ACC t = ACC(true_value);
    const ACC p = ACC(predicted);
    const ACC r = t - p;
    precise ACC a = s.a, a_carry = s.a_carry, b = s.b, b_carry = s.b_carry;
    if (metric == METRIC_MAE) {
        ADD_TERM(a, a_carry, s.a_exponent, abs(r));
    } else if (metric == METRIC_MAPE) {
        ADD_TERM(a, a_carry, s.a_exponent, abs(r / t));
    } else if (metric == METRIC_R2) {
        const ACC d = t - mean_b;
        ADD_TERM(a, a_carry, s.a_exponent, r * r);
        ADD_TERM(b, b_carry, s.b_exponent, d * d);
    } else if (metric == METRIC_EXPLAINED_VARIANCE) {
        const ACC e = r - mean_a;
        const ACC d = t - mean_b;
        ADD_TERM(a, a_carry, s.a_exponent, e * e);
        ADD_TERM(b, b_carry, s.b_exponent, d * d);
    } else {  // mse, rmse
        ADD_TERM(a, a_carry, s.a_exponent, r * r);
    }
    s.a = a;
    s.a_carry = a_carry;
    s.b = b;
    s.b_carry = b_carry;
}

ACC mean_a() { return METRIC == METRIC_EXPLAINED_VARIANCE ? ACC(load_float(args.center_a, 0)) : ACC(0); }
ACC mean_b() {
    return (METRIC == METRIC_R2 || METRIC == METRIC_EXPLAINED_VARIANCE) ? ACC(load_float(args.center_b, 0))
                                                                                   : ACC(0);
}

State finished(Running s) { return State(s.a - s.a_carry, s.b - s.b_carry, s.a_exponent, s.b_exponent); }

// The units accumulate() walks: the whole runs of 4 rows.
uint64_t loop_units() { return args.units / 4; }

State accumulate(uint64_t first, uint64_t end, uint64_t stride) {
    const ACC center_a = mean_a(), center_b = mean_b();
    Running s = Running(ACC(0), ACC(0), ACC(0), ACC(0), 0, 0);
    if (args.quad_loads != 0u) {
        for (uint64_t q = first; q < end; q += stride) {
            const vec4 t = Vec4Array(uint64_t(args.y_true) + q * 16).v[0];
            const vec4 p = Vec4Array(uint64_t(args.y_pred) + q * 16).v[0];
            [[unroll]] for (uint j = 0; j < 4; ++j) add_row(s, t[j], p[j], center_a, center_b);
        }
    } else {
        for (uint64_t q = first; q < end; q += stride) {
            [[unroll]] for (uint j = 0; j < 4; ++j) {
                add_row(s, load_float(args.y_true, q * 4 + j), load_float(args.y_pred, q * 4 + j), center_a, center_b);
            }
        }
    }
    return finished(s);
}

// The rows after the last whole run of 4.
State last_rows() {
    Running s = Running(ACC(0), ACC(0), ACC(0), ACC(0), 0, 0);
    const ACC center_a = mean_a(), center_b = mean_b();
    for (uint64_t i = args.units / 4 * 4; i < args.units; ++i) {
        add_row(s, load_float(args.y_true, i), load_float(args.y_pred, i), center_a, center_b);
    }
    return finished(s);
}

#if ACC_DOUBLE
State load_partial(uint64_t group) {
    return State(load_acc(AccArray(args.partial_a), group), load_acc(AccArray(args.partial_b), group), 0, 0);
}

void store_partial(uint64_t group, State state) {
    store_acc(AccArray(args.partial_a), group, state.a);
    store_acc(AccArray(args.partial_b), group, state.b);
}
#else
State load_partial(uint64_t group) {
    return State(load_float(FloatArray(args.partial_a), 2 * group), load_float(FloatArray(args.partial_b), 2 * group),
                 load_int(IntArray(args.partial_a), 2 * group + 1), load_int(IntArray(args.partial_b), 2 * group + 1));
}

void store_partial(uint64_t group, State state) {
    store_float(FloatArray(args.partial_a), 2 * group, state.a);
    store_int(IntArray(args.partial_a), 2 * group + 1, state.a_exponent);
    store_float(FloatArray(args.partial_b), 2 * group, state.b);
    store_int(IntArray(args.partial_b), 2 * group + 1, state.b_exponent);
}
#endif

void write_result(State state) {
    state = combine(state, last_rows());
    const ACC n = ACC(args.units);
    ACC value;
    if (METRIC == METRIC_RMSE) {
        value = ldexp(sqrt(state.a / n), state.a_exponent / 2);
    } else if (METRIC == METRIC_R2) {
        value = 1 - ldexp(state.a / state.b, state.a_exponent - state.b_exponent);
    } else if (METRIC == METRIC_EXPLAINED_VARIANCE) {
        value = 1 - ldexp((state.a / n) / (state.b / n), state.a_exponent - state.b_exponent);
    } else {  // mse, mae, mape
        value = ldexp(state.a / n, state.a_exponent);
    }
    store_float(args.result, 0, float(value));
}

#include "reductions/reduce.glsl"
