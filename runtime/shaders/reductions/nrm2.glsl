// The Euclidean norm of `count` floats, overflow- and underflow-safe. Units are elements. With
// ACC_DOUBLE a plain sum of squares is safe for any float input (the square of the largest float is
// about 1.2e77), so the scale stays 1. Without it every work-item keeps a scaled pair (norm =
// scale * sqrt(ssq)), and pairs are merged by rescaling to the larger scale; infinities give +inf
// and NaN gives NaN as a plain sum of squares would. Elements are read 4 at a time (`quad_loads`: x
// 16-byte aligned) as runs of 4, the last count % 4 by the work-item that writes the result.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "common.glsl"
#include "reductions/accumulator.glsl"

layout(buffer_reference, std430, buffer_reference_align = 16) buffer Vec4Array { vec4 v[]; };

layout(push_constant) uniform Arguments {
    FloatArray x;
    FloatArray result;
    uint64_t partial_scales;  // one accumulator value per partial work-group
    uint64_t partial_sums;
    uint64_t units;
    uint64_t groups;
    uint mode;
    uint quad_loads;
} args;

struct State {
    ACC scale;
    ACC ssq;
};

#if ACC_DOUBLE
State identity_state() { return State(ACC(1), ACC(0)); }

State combine(State a, State b) { return State(ACC(1), a.ssq + b.ssq); }

void add_element(inout State state, float x) {
    const ACC value = ACC(x);
    state.ssq = fma(value, value, state.ssq);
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

void add_element(inout State state, float x) {
    const ACC value = abs(x);
    if (value != 0.0) state = combine(state, State(value, ACC(1)));  // NaN takes this path too
}
#endif

// The units accumulate() walks: the whole runs of 4 elements.
uint64_t loop_units() { return args.units / 4; }

State accumulate(uint64_t first, uint64_t end, uint64_t stride) {
#if ACC_DOUBLE
    State state = State(ACC(1), ACC(0));
#else
    State state = identity_state();
#endif
    if (args.quad_loads != 0u) {
        for (uint64_t q = first; q < end; q += stride) {
            const vec4 values = Vec4Array(uint64_t(args.x) + q * 16).v[0];
            [[unroll]] for (uint j = 0; j < 4; ++j) add_element(state, values[j]);
        }
    } else {
        for (uint64_t q = first; q < end; q += stride) {
            [[unroll]] for (uint j = 0; j < 4; ++j) add_element(state, load_float(args.x, q * 4 + j));
        }
    }
    return state;
}

State load_partial(uint64_t group) {
    return State(load_acc(AccArray(args.partial_scales), group), load_acc(AccArray(args.partial_sums), group));
}

void store_partial(uint64_t group, State state) {
    store_acc(AccArray(args.partial_scales), group, state.scale);
    store_acc(AccArray(args.partial_sums), group, state.ssq);
}

void write_result(State state) {
    for (uint64_t i = args.units / 4 * 4; i < args.units; ++i) add_element(state, load_float(args.x, i));
    store_float(args.result, 0, state.scale == ACC(0) ? 0.0 : float(state.scale * sqrt(state.ssq)));
}

#include "reductions/reduce.glsl"
