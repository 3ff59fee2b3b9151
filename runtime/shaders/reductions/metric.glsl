// The regression metrics over `count` rows: two sums a and b, r = t - p:
//   mse, rmse: a = sum r^2            mae: a = sum |r|            mape: a = sum |r / t|
//   r2: a = sum r^2, b = sum (t - y_mean)^2
//   explained variance: a = sum (r - mean_residuals)^2, b = sum (t - mean_true)^2
// `center_a` (mean_residuals) and `center_b` (y_mean or mean_true) are scalar buffers, read only by
// the metrics that use them. With count 0 the means are 0/0: the result is NaN.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "reductions/accumulator.glsl"

layout(push_constant) uniform Arguments {
    FloatArray y_true;
    FloatArray y_pred;
    FloatArray center_a;
    FloatArray center_b;
    FloatArray result;
    uint64_t partial_a;  // one accumulator value per partial work-group
    uint64_t partial_b;
    uint64_t units;  // rows
    uint64_t groups;
    uint mode;
    uint metric;
} args;

#define METRIC_MSE 0u
#define METRIC_RMSE 1u
#define METRIC_MAE 2u
#define METRIC_MAPE 3u
#define METRIC_R2 4u
#define METRIC_EXPLAINED_VARIANCE 5u

struct State {
    ACC a;
    ACC b;
};

State identity_state() { return State(ACC(0), ACC(0)); }
State combine(State x, State y) { return State(x.a + y.a, x.b + y.b); }

State accumulate(uint64_t first, uint64_t stride) {
    const uint metric = args.metric;
    const ACC mean_a = metric == METRIC_EXPLAINED_VARIANCE ? ACC(load_float(args.center_a, 0)) : ACC(0);
    const ACC mean_b =
        (metric == METRIC_R2 || metric == METRIC_EXPLAINED_VARIANCE) ? ACC(load_float(args.center_b, 0)) : ACC(0);
    precise ACC a = ACC(0);
    precise ACC a_carry = ACC(0);
    precise ACC b = ACC(0);
    precise ACC b_carry = ACC(0);
    for (uint64_t i = first; i < args.units; i += stride) {
        const ACC t = ACC(load_float(args.y_true, i));
        const ACC p = ACC(load_float(args.y_pred, i));
        const ACC r = t - p;
        if (metric == METRIC_MAE) {
            ACC_ADD(a, a_carry, abs(r));
        } else if (metric == METRIC_MAPE) {
            ACC_ADD(a, a_carry, abs(r / t));
        } else if (metric == METRIC_R2) {
            const ACC d = t - mean_b;
            ACC_ADD(a, a_carry, r * r);
            ACC_ADD(b, b_carry, d * d);
        } else if (metric == METRIC_EXPLAINED_VARIANCE) {
            const ACC e = r - mean_a;
            const ACC d = t - mean_b;
            ACC_ADD(a, a_carry, e * e);
            ACC_ADD(b, b_carry, d * d);
        } else {  // mse, rmse
            ACC_ADD(a, a_carry, r * r);
        }
    }
    return State(a - a_carry, b - b_carry);
}

State load_partial(uint64_t group) {
    return State(load_acc(AccArray(args.partial_a), group), load_acc(AccArray(args.partial_b), group));
}

void store_partial(uint64_t group, State state) {
    store_acc(AccArray(args.partial_a), group, state.a);
    store_acc(AccArray(args.partial_b), group, state.b);
}

void write_result(State state) {
    const ACC n = ACC(args.units);
    ACC value;
    if (args.metric == METRIC_RMSE) {
        value = sqrt(state.a / n);
    } else if (args.metric == METRIC_R2) {
        value = 1 - state.a / state.b;
    } else if (args.metric == METRIC_EXPLAINED_VARIANCE) {
        value = 1 - (state.a / n) / (state.b / n);
    } else {  // mse, mae, mape
        value = state.a / n;
    }
    store_float(args.result, 0, float(value));
}

#include "reductions/reduce.glsl"
