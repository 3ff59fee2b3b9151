// The Euclidean norm of `count` floats, overflow- and underflow-safe. Units are elements. With
// ACC_DOUBLE a plain sum of squares is safe for any float input (the square of the largest float is
// about 1.2e77), so the scale stays 1. Without it every work-item keeps a scaled pair (norm =
// scale * sqrt(ssq)), and pairs are merged by rescaling to the larger scale; infinities give +inf
// and NaN gives NaN as a plain sum of squares would.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "reductions/accumulator.glsl"

layout(push_constant) uniform Arguments {
    FloatArray x;
    FloatArray result;
    uint64_t partial_scales;  // one accumulator value per partial work-group
    uint64_t partial_sums;
    uint64_t units;
    uint64_t groups;
    uint mode;
} args;

struct State {
    ACC scale;
    ACC ssq;
};

#if ACC_DOUBLE
State identity_state() { return State(ACC(1), ACC(0)); }

State combine(State a, State b) { return State(ACC(1), a.ssq + b.ssq); }

State accumulate(uint64_t first, uint64_t stride) {
    ACC sum = ACC(0);
    for (uint64_t i = first; i < args.units; i += stride) {
        const ACC value = ACC(load_float(args.x, i));
        sum = fma(value, value, sum);
    }
    return State(ACC(1), sum);
}
#else
State identity_state() { return State(ACC(0), ACC(0)); }

State combine(State a, State b) {
    if (b.scale > a.scale) {
        const ACC ratio = a.scale / b.scale;
        return State(b.scale, b.ssq + a.ssq * ratio * ratio);
    }
    if (b.scale == a.scale) return State(a.scale, a.ssq + b.ssq);
    const ACC ratio = b.scale / a.scale;
    return State(a.scale, a.ssq + b.ssq * ratio * ratio);
}

State accumulate(uint64_t first, uint64_t stride) {
    State state = identity_state();
    for (uint64_t i = first; i < args.units; i += stride) {
        const ACC value = abs(load_float(args.x, i));
        if (value != 0.0) state = combine(state, State(value, ACC(1)));  // NaN takes this path too
    }
    return state;
}
#endif

State load_partial(uint64_t group) {
    return State(load_acc(AccArray(args.partial_scales), group), load_acc(AccArray(args.partial_sums), group));
}

void store_partial(uint64_t group, State state) {
    store_acc(AccArray(args.partial_scales), group, state.scale);
    store_acc(AccArray(args.partial_sums), group, state.ssq);
}

void write_result(State state) {
    store_float(args.result, 0, state.scale == ACC(0) ? 0.0 : float(state.scale * sqrt(state.ssq)));
}

#include "reductions/reduce.glsl"
