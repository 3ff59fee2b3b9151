// Reductions to one value: null-aware column reductions, the count of valid rows, the Euclidean norm
// and the regression metrics. Each has three kernels over one shared group step (`*_group`, in
// which a work-group reduces its share of the input to one state):
//   `*_single`  one work-group over the whole input, writing the result (small inputs: one launch);
//   `*_partial` every work-group writes its state to partial arrays (one entry per work-group);
//   `*_finish`  a single work-group combines the partials and writes the result.
//
// Work layout of the group step. The input is cut into units: 128 rows (four bitmap words) for the
// column reductions, 32-row bitmap words for count_valid, 16-element chunks for nrm2 and 8-element
// chunks for the metrics.
// Work-item g takes the units g * item_stride + j * unit_stride for j < per_item; the host picks
// item_stride = per_item, unit_stride = 1 with work-groups of one work-item on CPU devices (a
// contiguous range walked with explicit 8-lane vectors, which the CPU compiler keeps as whole
// vector registers), or item_stride = 1, unit_stride = the number of work-items on GPUs
// (neighbouring work-items read neighbouring units). Rows after the last whole unit are reduced by
// work-item 0 alone, so that vector loads never reach past the input. Each work-item keeps vector
// accumulators (independent lanes), then the group combines them with a tree reduction in local
// memory.
//
// Floating-point sums accumulate in double precision where the device has cl_khr_fp64; elsewhere
// in single precision with compensated (Kahan) summation in every lane.
//
// Validity bitmaps: row r is bit (r % 32) of word (r / 32); bits at rows >= count are ignored.
// Every kernel takes `__local ulong* scratch` of one ulong per work-item.

#if defined(cl_khr_fp64)
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
typedef double acc_t;
typedef double8 acc8_t;
#define convert_acc8 convert_double8
#define ACC_COMPENSATED 0
#else
typedef float acc_t;
typedef float8 acc8_t;
#define convert_acc8 convert_float8
#define ACC_COMPENSATED 1
#endif

// Adds `value` to the running sum (sum, carry) of type T (scalar or vector); the true sum is
// sum - carry. Compensated only where acc_t is single precision. An infinite or NaN sum has no
// meaningful low-order part: the compensation stays 0 so that it cannot turn an infinity into NaN.
#if ACC_COMPENSATED
#define ACC_ADD(T, sum, carry, value)                                     \
    do {                                                                  \
        const T y_ = (value) - (carry);                                   \
        const T t_ = (sum) + y_;                                          \
        (carry) = select((T)0, (t_ - (sum)) - y_, isfinite(t_));          \
        (sum) = t_;                                                       \
    } while (0)
#else
#define ACC_ADD(T, sum, carry, value) ((sum) += (value))
#endif

// The sum of the 8 lanes of `v`, combined pairwise.
#define HORIZONTAL_SUM8(v) ((((v).s0 + (v).s1) + ((v).s2 + (v).s3)) + (((v).s4 + (v).s5) + ((v).s6 + (v).s7)))

// The units of work-item get_global_id(0) (see the layout above).
#define FOR_EACH_UNIT(unit, units)                                                             \
    for (ulong step_ = 0, unit = get_global_id(0) * item_stride; step_ < per_item && unit < (units); \
         ++step_, unit += unit_stride)

// Lanes of an 8-row vector whose rows have their bit set in bits 0..7 of `bits`: the bit of lane
// i is moved to the lane's sign bit, which is what select() tests.
#define LANES_LONG(bits) as_long8(((ulong8)(bits)) << (ulong8)(63, 62, 61, 60, 59, 58, 57, 56))
#define LANES_INT(bits) as_int8(((uint8)(bits)) << (uint8)(31, 30, 29, 28, 27, 26, 25, 24))
#if ACC_COMPENSATED
#define LANES_ACC(bits) LANES_INT(bits)
#else
#define LANES_ACC(bits) LANES_LONG(bits)
#endif

inline uint row_is_valid(__global const uint* bits, ulong row) {
    return (bits[row >> 5] >> (row & 31)) & 1u;
}

// The bits of bitmap word `word` that stand for rows below `count`.
inline uint rows_mask(ulong word, ulong count) {
    const ulong first = word * 32;
    if (first >= count) return 0;
    const ulong rows = count - first;
    return rows >= 32 ? 0xffffffffu : ((1u << rows) - 1u);
}

// Tree reductions over the work-group. Every work-item calls them with its value and gets the
// group's result; `scratch` holds one T per work-item. Any local size works.
#define DEFINE_GROUP_REDUCE(NAME, T, COMBINE)                                                        \
    inline T NAME(T value, __local T* scratch) {                                                     \
        const size_t lid = get_local_id(0);                                                          \
        scratch[lid] = value;                                                                        \
        barrier(CLK_LOCAL_MEM_FENCE);                                                                \
        for (size_t active = get_local_size(0); active > 1;) {                                       \
            const size_t upper = (active + 1) / 2;                                                   \
            if (lid < active - upper) scratch[lid] = COMBINE(scratch[lid], scratch[lid + upper]);    \
            barrier(CLK_LOCAL_MEM_FENCE);                                                            \
            active = upper;                                                                          \
        }                                                                                            \
        const T result = scratch[0];                                                                 \
        barrier(CLK_LOCAL_MEM_FENCE);                                                                \
        return result;                                                                               \
    }

#define COMBINE_ADD(a, b) ((a) + (b))
#define COMBINE_OR(a, b) ((a) | (b))
DEFINE_GROUP_REDUCE(group_sum_acc, acc_t, COMBINE_ADD)
DEFINE_GROUP_REDUCE(group_sum_ulong, ulong, COMBINE_ADD)
DEFINE_GROUP_REDUCE(group_or_uint, uint, COMBINE_OR)
DEFINE_GROUP_REDUCE(group_min_int, int, min)
DEFINE_GROUP_REDUCE(group_max_int, int, max)

#define PARTIAL_LAYOUT ulong per_item, ulong item_stride, ulong unit_stride
#define PASS_LAYOUT per_item, item_stride, unit_stride

// ---- null-aware column reductions ----------------------------------------------------------------
// Units are 128 rows: four bitmap words over sixteen 8-row vectors. A unit whose rows are all valid
// is added without masks (the common case, and as fast as a plain sum); otherwise every vector is
// masked by its word's bits. State: one value and an "any row valid" flag. The result is the value
// (0 when no row is valid) and output_valid word 0 whole (1 or 0).

#define UNIT_ROWS 128
#define UNIT_WORDS 4
#define UNIT_VECTORS 16
#define ALL_ROWS_VALID 0xffffffffu

typedef struct {
    acc_t value;
    uint any;
} SumState;

inline SumState reduce_sum_f32_group(__global const float* data, __global const uint* valid, ulong count,
                                     PARTIAL_LAYOUT, __local ulong* scratch) {
    const ulong units = count / UNIT_ROWS;
    acc8_t even = 0, even_carry = 0, odd = 0, odd_carry = 0;
    uint any = 0;
    FOR_EACH_UNIT(unit, units) {
        const uint4 bits = vload4(unit, valid);
        any |= bits.x | bits.y | bits.z | bits.w;
        const ulong first = unit * UNIT_VECTORS;
        if (all(bits == (uint4)(ALL_ROWS_VALID))) {
            for (uint part = 0; part < UNIT_VECTORS; part += 2) {
                ACC_ADD(acc8_t, even, even_carry, convert_acc8(vload8(first + part, data)));
                ACC_ADD(acc8_t, odd, odd_carry, convert_acc8(vload8(first + part + 1, data)));
            }
        } else {
            for (uint part = 0; part < UNIT_VECTORS; part += 2) {
                const uint word = valid[unit * UNIT_WORDS + part / 4] >> (8 * (part % 4));
                const acc8_t low = convert_acc8(vload8(first + part, data));
                const acc8_t high = convert_acc8(vload8(first + part + 1, data));
                ACC_ADD(acc8_t, even, even_carry, select((acc8_t)0, low, LANES_ACC(word)));
                ACC_ADD(acc8_t, odd, odd_carry, select((acc8_t)0, high, LANES_ACC(word >> 8)));
            }
        }
    }
    const acc8_t lanes = (even - even_carry) + (odd - odd_carry);
    acc_t sum = HORIZONTAL_SUM8(lanes);
    if (get_global_id(0) == 0) {
        for (ulong row = units * UNIT_ROWS; row < count; ++row) {
            if (row_is_valid(valid, row)) {
                sum += data[row];
                any = 1;
            }
        }
    }
    SumState state;
    state.value = group_sum_acc(sum, (__local acc_t*)scratch);
    state.any = group_or_uint(any != 0, (__local uint*)scratch);
    return state;
}

inline void reduce_sum_f32_write(SumState state, __global float* output, __global uint* output_valid) {
    output[0] = state.any ? (float)state.value : 0.0f;
    output_valid[0] = state.any;
}

__kernel void reduce_sum_f32_single(__global const float* data, __global const uint* valid, ulong count,
                                    PARTIAL_LAYOUT, __global float* output, __global uint* output_valid,
                                    __local ulong* scratch) {
    const SumState state = reduce_sum_f32_group(data, valid, count, PASS_LAYOUT, scratch);
    if (get_local_id(0) == 0) reduce_sum_f32_write(state, output, output_valid);
}

__kernel void reduce_sum_f32_partial(__global const float* data, __global const uint* valid, ulong count,
                                     PARTIAL_LAYOUT, __global acc_t* partial_values, __global uint* partial_any,
                                     __local ulong* scratch) {
    const SumState state = reduce_sum_f32_group(data, valid, count, PASS_LAYOUT, scratch);
    if (get_local_id(0) == 0) {
        partial_values[get_group_id(0)] = state.value;
        partial_any[get_group_id(0)] = state.any;
    }
}

__kernel void reduce_sum_f32_finish(__global const acc_t* partial_values, __global const uint* partial_any,
                                    ulong partials, __global float* output, __global uint* output_valid,
                                    __local ulong* scratch) {
    acc_t sum = 0, carry = 0;
    uint any = 0;
    for (ulong i = get_local_id(0); i < partials; i += get_local_size(0)) {
        ACC_ADD(acc_t, sum, carry, partial_values[i]);
        any |= partial_any[i];
    }
    SumState state;
    state.value = group_sum_acc(sum - carry, (__local acc_t*)scratch);
    state.any = group_or_uint(any, (__local uint*)scratch);
    if (get_local_id(0) == 0) reduce_sum_f32_write(state, output, output_valid);
}

// Integer reductions over int32 rows. VALUE_T/VALUE8_T hold partial values (scalar/vector),
// IDENTITY is their neutral element, LOAD8(chunk) loads 8 rows as VALUE8_T, LANES(bits) selects
// rows, COMBINE merges two values (element-wise on vectors), GROUP_REDUCE is the matching tree
// reduction and FINISH_T the output element type. The int64 sum adds in unsigned arithmetic
// (two's complement wrap-around, never undefined behaviour).
#define DEFINE_INT_REDUCTION(NAME, VALUE_T, VALUE8_T, IDENTITY, LOAD8, WIDEN, LANES, COMBINE, GROUP_REDUCE,    \
                             FINISH_T)                                                                         \
    typedef struct {                                                                                           \
        VALUE_T value;                                                                                         \
        uint any;                                                                                              \
    } NAME##_state;                                                                                            \
    inline NAME##_state NAME##_group(__global const int* data, __global const uint* valid, ulong count,        \
                                     PARTIAL_LAYOUT, __local ulong* scratch) {                                 \
        const ulong units = count / UNIT_ROWS;                                                                 \
        VALUE8_T even = (VALUE8_T)(IDENTITY), odd = (VALUE8_T)(IDENTITY);                                      \
        uint any = 0;                                                                                          \
        FOR_EACH_UNIT(unit, units) {                                                                           \
            const uint4 bits = vload4(unit, valid);                                                            \
            any |= bits.x | bits.y | bits.z | bits.w;                                                          \
            const ulong first = unit * UNIT_VECTORS;                                                           \
            if (all(bits == (uint4)(ALL_ROWS_VALID))) {                                                        \
                for (uint part = 0; part < UNIT_VECTORS; part += 2) {                                          \
                    even = COMBINE(even, LOAD8(first + part));                                                 \
                    odd = COMBINE(odd, LOAD8(first + part + 1));                                               \
                }                                                                                              \
            } else {                                                                                           \
                for (uint part = 0; part < UNIT_VECTORS; part += 2) {                                          \
                    const uint word = valid[unit * UNIT_WORDS + part / 4] >> (8 * (part % 4));                 \
                    even = COMBINE(even, select((VALUE8_T)(IDENTITY), LOAD8(first + part), LANES(word)));      \
                    odd = COMBINE(odd, select((VALUE8_T)(IDENTITY), LOAD8(first + part + 1), LANES(word >> 8))); \
                }                                                                                              \
            }                                                                                                  \
        }                                                                                                      \
        even = COMBINE(even, odd);                                                                             \
        const VALUE_T quarter0 = COMBINE(even.s0, even.s1), quarter1 = COMBINE(even.s2, even.s3);              \
        const VALUE_T quarter2 = COMBINE(even.s4, even.s5), quarter3 = COMBINE(even.s6, even.s7);              \
        VALUE_T value = COMBINE(COMBINE(quarter0, quarter1), COMBINE(quarter2, quarter3));                     \
        if (get_global_id(0) == 0) {                                                                           \
            for (ulong row = units * UNIT_ROWS; row < count; ++row) {                                          \
                if (row_is_valid(valid, row)) {                                                                \
                    value = COMBINE(value, WIDEN(data[row]));                                                  \
                    any = 1;                                                                                   \
                }                                                                                              \
            }                                                                                                  \
        }                                                                                                      \
        NAME##_state state;                                                                                    \
        state.value = GROUP_REDUCE(value, (__local VALUE_T*)scratch);                                          \
        state.any = group_or_uint(any != 0, (__local uint*)scratch);                                           \
        return state;                                                                                          \
    }                                                                                                          \
    inline void NAME##_write(NAME##_state state, __global FINISH_T* output, __global uint* output_valid) {     \
        output[0] = state.any ? (FINISH_T)state.value : (FINISH_T)0;                                           \
        output_valid[0] = state.any;                                                                           \
    }                                                                                                          \
    __kernel void NAME##_single(__global const int* data, __global const uint* valid, ulong count,             \
                                PARTIAL_LAYOUT, __global FINISH_T* output, __global uint* output_valid,        \
                                __local ulong* scratch) {                                                      \
        const NAME##_state state = NAME##_group(data, valid, count, PASS_LAYOUT, scratch);                     \
        if (get_local_id(0) == 0) NAME##_write(state, output, output_valid);                                   \
    }                                                                                                          \
    __kernel void NAME##_partial(__global const int* data, __global const uint* valid, ulong count,            \
                                 PARTIAL_LAYOUT, __global VALUE_T* partial_values, __global uint* partial_any, \
                                 __local ulong* scratch) {                                                     \
        const NAME##_state state = NAME##_group(data, valid, count, PASS_LAYOUT, scratch);                     \
        if (get_local_id(0) == 0) {                                                                            \
            partial_values[get_group_id(0)] = state.value;                                                     \
            partial_any[get_group_id(0)] = state.any;                                                          \
        }                                                                                                      \
    }                                                                                                          \
    __kernel void NAME##_finish(__global const VALUE_T* partial_values, __global const uint* partial_any,      \
                                ulong partials, __global FINISH_T* output, __global uint* output_valid,        \
                                __local ulong* scratch) {                                                      \
        VALUE_T value = IDENTITY;                                                                              \
        uint any = 0;                                                                                          \
        for (ulong i = get_local_id(0); i < partials; i += get_local_size(0)) {                                \
            value = COMBINE(value, partial_values[i]);                                                         \
            any |= partial_any[i];                                                                             \
        }                                                                                                      \
        NAME##_state state;                                                                                    \
        state.value = GROUP_REDUCE(value, (__local VALUE_T*)scratch);                                          \
        state.any = group_or_uint(any, (__local uint*)scratch);                                                \
        if (get_local_id(0) == 0) NAME##_write(state, output, output_valid);                                   \
    }

#define LOAD8_WIDENED(chunk) as_ulong8(convert_long8(vload8((chunk), data)))
#define LOAD8_INT(chunk) vload8((chunk), data)
#define WIDEN_TO_ULONG(x) ((ulong)(long)(x))
#define KEEP_INT(x) (x)
DEFINE_INT_REDUCTION(reduce_sum_i32_to_i64, ulong, ulong8, 0, LOAD8_WIDENED, WIDEN_TO_ULONG, LANES_LONG, COMBINE_ADD,
                     group_sum_ulong, long)
DEFINE_INT_REDUCTION(reduce_min_i32, int, int8, INT_MAX, LOAD8_INT, KEEP_INT, LANES_INT, min, group_min_int, int)
DEFINE_INT_REDUCTION(reduce_max_i32, int, int8, INT_MIN, LOAD8_INT, KEEP_INT, LANES_INT, max, group_max_int, int)

// ---- count of valid rows ---------------------------------------------------------------------------
// Units are bitmap words: popcount of each word masked to the rows below `count`. The uint32 output
// holds the count modulo 2^32.

inline ulong count_valid_group(__global const uint* valid, ulong count, PARTIAL_LAYOUT, __local ulong* scratch) {
    const ulong words = (count + 31) / 32;
    ulong total = 0;
    FOR_EACH_UNIT(word, words) total += popcount(valid[word] & rows_mask(word, count));
    return group_sum_ulong(total, scratch);
}

__kernel void count_valid_single(__global const uint* valid, ulong count, PARTIAL_LAYOUT, __global uint* output,
                                 __local ulong* scratch) {
    const ulong total = count_valid_group(valid, count, PASS_LAYOUT, scratch);
    if (get_local_id(0) == 0) output[0] = (uint)total;
}

__kernel void count_valid_partial(__global const uint* valid, ulong count, PARTIAL_LAYOUT,
                                  __global ulong* partial_counts, __local ulong* scratch) {
    const ulong total = count_valid_group(valid, count, PASS_LAYOUT, scratch);
    if (get_local_id(0) == 0) partial_counts[get_group_id(0)] = total;
}

__kernel void count_valid_finish(__global const ulong* partial_counts, ulong partials, __global uint* output,
                                 __local ulong* scratch) {
    ulong total = 0;
    for (ulong i = get_local_id(0); i < partials; i += get_local_size(0)) total += partial_counts[i];
    total = group_sum_ulong(total, scratch);
    if (get_local_id(0) == 0) output[0] = (uint)total;
}

// ---- Euclidean norm ----------------------------------------------------------------------------------
// Overflow- and underflow-safe. Units are 16-element chunks. The state is a scaled pair: norm =
// scale * sqrt(ssq). With double accumulation a plain sum of squares is safe for any float32 input
// (the square of the largest float32 is about 1.2e77), so the scale stays 1. Without it, every
// work-item keeps its own scale, and pairs are merged by rescaling to the larger scale; infinities
// give +inf and NaN gives NaN as a plain sum of squares would.

typedef struct {
    acc_t scale;
    acc_t ssq;
} Nrm2State;

inline void nrm2_write(Nrm2State state, __global float* result) {
    result[0] = state.scale == 0 ? 0.0f : (float)(state.scale * sqrt(state.ssq));
}

#if !ACC_COMPENSATED

inline Nrm2State nrm2_group(__global const float* x, ulong count, PARTIAL_LAYOUT, __local ulong* scratch) {
    // Two independent accumulators share every chunk.
    const ulong chunks = count / 16;
    acc8_t low_sum = 0, high_sum = 0;
    FOR_EACH_UNIT(chunk, chunks) {
        const float16 value = vload16(chunk, x);
        const acc8_t low = convert_acc8(value.lo);
        const acc8_t high = convert_acc8(value.hi);
        low_sum = fma(low, low, low_sum);
        high_sum = fma(high, high, high_sum);
    }
    const acc8_t lanes = low_sum + high_sum;
    acc_t sum = HORIZONTAL_SUM8(lanes);
    if (get_global_id(0) == 0) {
        for (ulong i = chunks * 16; i < count; ++i) sum += (acc_t)x[i] * (acc_t)x[i];
    }
    Nrm2State state;
    state.scale = 1;
    state.ssq = group_sum_acc(sum, (__local acc_t*)scratch);
    return state;
}

// Only the sums matter here: every scale is 1.
inline Nrm2State nrm2_combine_partials(__global const acc_t* partial_scales, __global const acc_t* partial_sums,
                                       ulong partials, __local ulong* scratch) {
    (void)partial_scales;
    acc_t sum = 0;
    for (ulong i = get_local_id(0); i < partials; i += get_local_size(0)) sum += partial_sums[i];
    Nrm2State state;
    state.scale = 1;
    state.ssq = group_sum_acc(sum, (__local acc_t*)scratch);
    return state;
}

#else

// Merges the pair (other_scale, other_ssq) into (*scale, *ssq).
inline void nrm2_merge(acc_t* scale, acc_t* ssq, acc_t other_scale, acc_t other_ssq) {
    if (other_scale > *scale) {
        const acc_t ratio = *scale / other_scale;
        *ssq = other_ssq + *ssq * ratio * ratio;
        *scale = other_scale;
    } else if (other_scale == *scale) {
        *ssq += other_ssq;
    } else {
        const acc_t ratio = other_scale / *scale;
        *ssq += other_ssq * ratio * ratio;
    }
}

inline void nrm2_add(acc_t* scale, acc_t* ssq, float x) {
    const acc_t value = fabs(x);
    if (value != 0) nrm2_merge(scale, ssq, value, 1);  // NaN takes this path too
}

// Merges the pairs of the work-group; scratch holds one ulong per work-item: room for two float
// arrays of the group's size.
inline Nrm2State group_nrm2(acc_t scale, acc_t ssq, __local ulong* scratch) {
    __local acc_t* scales = (__local acc_t*)scratch;
    __local acc_t* sums = scales + get_local_size(0);
    const size_t lid = get_local_id(0);
    scales[lid] = scale;
    sums[lid] = ssq;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (size_t active = get_local_size(0); active > 1;) {
        const size_t upper = (active + 1) / 2;
        if (lid < active - upper) {
            acc_t s = scales[lid], q = sums[lid];
            nrm2_merge(&s, &q, scales[lid + upper], sums[lid + upper]);
            scales[lid] = s;
            sums[lid] = q;
        }
        barrier(CLK_LOCAL_MEM_FENCE);
        active = upper;
    }
    Nrm2State state;
    state.scale = scales[0];
    state.ssq = sums[0];
    barrier(CLK_LOCAL_MEM_FENCE);
    return state;
}

inline Nrm2State nrm2_group(__global const float* x, ulong count, PARTIAL_LAYOUT, __local ulong* scratch) {
    const ulong chunks = count / 16;
    acc_t scale = 0, ssq = 0;
    FOR_EACH_UNIT(chunk, chunks) {
        for (uint i = 0; i < 16; ++i) nrm2_add(&scale, &ssq, x[chunk * 16 + i]);
    }
    if (get_global_id(0) == 0) {
        for (ulong i = chunks * 16; i < count; ++i) nrm2_add(&scale, &ssq, x[i]);
    }
    return group_nrm2(scale, ssq, scratch);
}

inline Nrm2State nrm2_combine_partials(__global const acc_t* partial_scales, __global const acc_t* partial_sums,
                                       ulong partials, __local ulong* scratch) {
    acc_t scale = 0, ssq = 0;
    for (ulong i = get_local_id(0); i < partials; i += get_local_size(0)) {
        nrm2_merge(&scale, &ssq, partial_scales[i], partial_sums[i]);
    }
    return group_nrm2(scale, ssq, scratch);
}

#endif

__kernel void nrm2_single(__global const float* x, ulong count, PARTIAL_LAYOUT, __global float* result,
                          __local ulong* scratch) {
    const Nrm2State state = nrm2_group(x, count, PASS_LAYOUT, scratch);
    if (get_local_id(0) == 0) nrm2_write(state, result);
}

__kernel void nrm2_partial(__global const float* x, ulong count, PARTIAL_LAYOUT, __global acc_t* partial_scales,
                           __global acc_t* partial_sums, __local ulong* scratch) {
    const Nrm2State state = nrm2_group(x, count, PASS_LAYOUT, scratch);
    if (get_local_id(0) == 0) {
        partial_scales[get_group_id(0)] = state.scale;
        partial_sums[get_group_id(0)] = state.ssq;
    }
}

__kernel void nrm2_finish(__global const acc_t* partial_scales, __global const acc_t* partial_sums,
                          ulong partials, __global float* result, __local ulong* scratch) {
    const Nrm2State state = nrm2_combine_partials(partial_scales, partial_sums, partials, scratch);
    if (get_local_id(0) == 0) nrm2_write(state, result);
}

// ---- regression metrics ----------------------------------------------------------------------------
// Two sums per metric, a and b, over all rows; r = t - p:
//   mse, rmse: a = sum r^2            mae: a = sum |r|            mape: a = sum |r / t|
//   r2: a = sum r^2, b = sum (t - y_mean)^2
//   explained variance: a = sum (r - mean_residuals)^2, b = sum (t - mean_true)^2
// `center_a` (mean_residuals) and `center_b` (y_mean or mean_true) are scalar buffers, read only by
// the metrics that use them. Units are 8-row chunks. With count 0 the means are 0/0: the result is
// NaN.
//
// Every term is non-negative, so a sum only grows. In double no sum of float32 terms overflows. In
// single precision a sum passes FLT_MAX long before its mean does (70,000 squares of 1.5e17 sum to
// 1.6e39), so each sum is split: sum = low + 2^64 * high, both parts compensated. `low` moves into
// `high` before an addition could take it past FLT_MAX / 2; a term that could pass float32's range
// on its own (a difference beyond 2^60 to be squared, an absolute residual or quotient beyond
// 2^100) is computed from its operands scaled by 2^-32 (squares) or 2^-64 and goes to `high`
// directly. No partial sum overflows while the true sum is below 2^64 * FLT_MAX (about 6.3e57).
// The partial arrays hold a (low, high) pair in the 8 bytes of each work-group.

#define METRIC_MSE 0
#define METRIC_RMSE 1
#define METRIC_MAE 2
#define METRIC_MAPE 3
#define METRIC_R2 4
#define METRIC_EXPLAINED_VARIANCE 5

// The comparison result of T, as select() takes it.
#define MASK_acc_t int
#define MASK_acc8_t int8
#define MASK_OF(T) MASK_##T

#if ACC_COMPENSATED

typedef float2 split_t;  // (low, high)
typedef float2 metric_partial_t;
#define PARTIAL_OF_SPLIT(split) (split)
#define SPLIT_OF_PARTIAL(partial) (partial)

#define SPLIT_SCALE 0x1p-64f  // one unit of `high` is 2^64
#define SQUARE_SCALE 0x1p-32f  // (x * 2^-32)^2 is x^2 in units of `high`
#define SPLIT_LOW_LIMIT (FLT_MAX / 2)
#define LOW_SQUARE_LIMIT 0x1p60f  // differences beyond it are squared in units of `high`
#define LOW_TERM_LIMIT 0x1p100f  // other terms beyond it are taken in units of `high`

// Adds `x` (>= 0) to the split sum s, moving low into high first wherever the addition could take
// it past SPLIT_LOW_LIMIT.
#define SPLIT_ADD(T, s, x)                                                                     \
    do {                                                                                       \
        const T x_ = (x);                                                                      \
        const MASK_OF(T) spill_ = isgreater(s##_low, (T)SPLIT_LOW_LIMIT - x_);                 \
        ACC_ADD(T, s##_high, s##_high_carry, select((T)0, (s##_low - s##_low_carry) * SPLIT_SCALE, spill_)); \
        s##_low = select(s##_low, (T)0, spill_);                                               \
        s##_low_carry = select(s##_low_carry, (T)0, spill_);                                   \
        ACC_ADD(T, s##_low, s##_low_carry, x_);                                                \
    } while (0)

// Adds `difference`^2, where `scaled` is the same difference computed from its operands times
// SQUARE_SCALE (so it is finite where the difference itself overflowed).
#define SPLIT_ADD_SQUARE(T, s, difference, scaled)                                             \
    do {                                                                                       \
        const T d_ = (difference);                                                             \
        const MASK_OF(T) big_ = isgreater(fabs(d_), (T)LOW_SQUARE_LIMIT);                      \
        const T scaled_ = (scaled);                                                            \
        SPLIT_ADD(T, s, select(d_ * d_, (T)0, big_));                                          \
        ACC_ADD(T, s##_high, s##_high_carry, select((T)0, scaled_ * scaled_, big_));           \
    } while (0)

// Adds the term |value| where `scaled` is |value| * SPLIT_SCALE computed without overflowing.
#define SPLIT_ADD_LARGE(T, s, value, scaled)                                                   \
    do {                                                                                       \
        const T v_ = (value);                                                                  \
        const MASK_OF(T) big_ = isgreater(v_, (T)LOW_TERM_LIMIT);                              \
        SPLIT_ADD(T, s, select(v_, (T)0, big_));                                               \
        ACC_ADD(T, s##_high, s##_high_carry, select((T)0, (scaled), big_));                    \
    } while (0)

// Two split sums added; neither low is above SPLIT_LOW_LIMIT, so their sum is finite.
inline split_t split_combine(split_t x, split_t y) {
    split_t sum = x + y;
    if (sum.x > SPLIT_LOW_LIMIT) sum = (split_t)(0, sum.y + sum.x * SPLIT_SCALE);
    return sum;
}

// The split sum's value divided by n, which may be finite where the sum is not.
inline acc_t split_mean(split_t s, acc_t n) { return s.x / n + (s.y / n) * 0x1p64f; }

// a / b of two split sums.
inline acc_t split_ratio(split_t a, split_t b) {
    if (a.y == 0 && b.y == 0) return a.x / b.x;
    return (a.x * SPLIT_SCALE + a.y) / (b.x * SPLIT_SCALE + b.y);
}

#else

typedef double2 split_t;  // (sum, 0): double needs no split
typedef double metric_partial_t;
#define PARTIAL_OF_SPLIT(split) ((split).x)
#define SPLIT_OF_PARTIAL(partial) ((split_t)((partial), 0))
#define SQUARE_SCALE 1
#define SPLIT_SCALE 1

#define SPLIT_ADD(T, s, x) ACC_ADD(T, s##_low, s##_low_carry, (x))
#define SPLIT_ADD_SQUARE(T, s, difference, scaled) \
    do {                                           \
        const T d_ = (difference);                 \
        SPLIT_ADD(T, s, d_ * d_);                  \
    } while (0)
#define SPLIT_ADD_LARGE(T, s, value, scaled) SPLIT_ADD(T, s, (value))

inline split_t split_combine(split_t x, split_t y) { return x + y; }
inline acc_t split_mean(split_t s, acc_t n) { return s.x / n; }
inline acc_t split_ratio(split_t a, split_t b) { return a.x / b.x; }

#endif

#if ACC_COMPENSATED
DEFINE_GROUP_REDUCE(group_sum_split, split_t, split_combine)
#else
// The high part is 0: only the sum itself is reduced (scratch holds one ulong per work-item).
inline split_t group_sum_split(split_t value, __local split_t* scratch) {
    return (split_t)(group_sum_acc(value.x, (__local acc_t*)scratch), 0);
}
#endif

// Adds the terms of rows (t, p), of type T (acc_t or acc8_t), to the split sums a and b.
#define METRIC_ADD(T, t, p)                                                                            \
    do {                                                                                               \
        switch (metric) {                                                                              \
            case METRIC_MAE:                                                                           \
                SPLIT_ADD_LARGE(T, a, fabs((t) - (p)), fabs((t) * SPLIT_SCALE - (p) * SPLIT_SCALE));   \
                break;                                                                                 \
            case METRIC_MAPE:                                                                          \
                SPLIT_ADD_LARGE(T, a, fabs(((t) - (p)) / (t)),                                         \
                                fabs(((t) * SPLIT_SCALE - (p) * SPLIT_SCALE) / (t)));                  \
                break;                                                                                 \
            case METRIC_R2:                                                                            \
                SPLIT_ADD_SQUARE(T, a, (t) - (p), (t) * SQUARE_SCALE - (p) * SQUARE_SCALE);            \
                SPLIT_ADD_SQUARE(T, b, (t) - mean_b, (t) * SQUARE_SCALE - mean_b * SQUARE_SCALE);      \
                break;                                                                                 \
            case METRIC_EXPLAINED_VARIANCE:                                                            \
                SPLIT_ADD_SQUARE(T, a, ((t) - (p)) - mean_a,                                           \
                                 ((t) * SQUARE_SCALE - (p) * SQUARE_SCALE) - mean_a * SQUARE_SCALE);   \
                SPLIT_ADD_SQUARE(T, b, (t) - mean_b, (t) * SQUARE_SCALE - mean_b * SQUARE_SCALE);      \
                break;                                                                                 \
            default: /* mse, rmse */                                                                   \
                SPLIT_ADD_SQUARE(T, a, (t) - (p), (t) * SQUARE_SCALE - (p) * SQUARE_SCALE);            \
                break;                                                                                 \
        }                                                                                              \
    } while (0)

// The split sums (low, low carry, high, high carry) a and b of type T.
#define METRIC_SUMS(T, prefix)                                                             \
    T prefix##a_low = 0, prefix##a_low_carry = 0, prefix##a_high = 0, prefix##a_high_carry = 0; \
    T prefix##b_low = 0, prefix##b_low_carry = 0, prefix##b_high = 0, prefix##b_high_carry = 0

// The split sum of lane `lane` of the vector sums s (low, high, compensated).
#define LANE_SPLIT(s, lane) ((split_t)((s##_low - s##_low_carry).lane, (s##_high - s##_high_carry).lane))

inline split_t horizontal_split(split_t s0, split_t s1, split_t s2, split_t s3, split_t s4, split_t s5,
                                split_t s6, split_t s7) {
    return split_combine(split_combine(split_combine(s0, s1), split_combine(s2, s3)),
                         split_combine(split_combine(s4, s5), split_combine(s6, s7)));
}

#define LANES_SPLIT(s)                                                                                  \
    horizontal_split(LANE_SPLIT(s, s0), LANE_SPLIT(s, s1), LANE_SPLIT(s, s2), LANE_SPLIT(s, s3),       \
                     LANE_SPLIT(s, s4), LANE_SPLIT(s, s5), LANE_SPLIT(s, s6), LANE_SPLIT(s, s7))

typedef struct {
    split_t a;
    split_t b;
} MetricState;

inline MetricState metric_group(__global const float* y_true, __global const float* y_pred,
                                __global const float* center_a, __global const float* center_b, ulong count,
                                uint metric, PARTIAL_LAYOUT, __local ulong* scratch) {
    const acc_t mean_a = metric == METRIC_EXPLAINED_VARIANCE ? (acc_t)center_a[0] : 0;
    const acc_t mean_b =
        (metric == METRIC_R2 || metric == METRIC_EXPLAINED_VARIANCE) ? (acc_t)center_b[0] : 0;
    const ulong chunks = count / 8;
    split_t lanes_a, lanes_b;
    {
        METRIC_SUMS(acc8_t, );
        FOR_EACH_UNIT(chunk, chunks) {
            const acc8_t t = convert_acc8(vload8(chunk, y_true));
            const acc8_t p = convert_acc8(vload8(chunk, y_pred));
            METRIC_ADD(acc8_t, t, p);
        }
        lanes_a = LANES_SPLIT(a);
        lanes_b = LANES_SPLIT(b);
    }
    METRIC_SUMS(acc_t, );
    if (get_global_id(0) == 0) {
        for (ulong i = chunks * 8; i < count; ++i) {
            const acc_t t = y_true[i];
            const acc_t p = y_pred[i];
            METRIC_ADD(acc_t, t, p);
        }
    }
    const split_t tail_a = (split_t)(a_low - a_low_carry, a_high - a_high_carry);
    const split_t tail_b = (split_t)(b_low - b_low_carry, b_high - b_high_carry);
    MetricState state;
    state.a = group_sum_split(split_combine(lanes_a, tail_a), (__local split_t*)scratch);
    state.b = group_sum_split(split_combine(lanes_b, tail_b), (__local split_t*)scratch);
    return state;
}

inline void metric_write(MetricState state, ulong count, uint metric, __global float* result) {
    const acc_t n = (acc_t)count;
    acc_t value;
    switch (metric) {
        case METRIC_RMSE:
            value = sqrt(split_mean(state.a, n));
            break;
        case METRIC_R2:
            value = 1 - split_ratio(state.a, state.b);
            break;
        case METRIC_EXPLAINED_VARIANCE:
            value = 1 - split_mean(state.a, n) / split_mean(state.b, n);
            if (state.a.y != 0 || state.b.y != 0) value = 1 - split_ratio(state.a, state.b);
            break;
        default:  // mse, mae, mape
            value = split_mean(state.a, n);
            break;
    }
    result[0] = (float)value;
}

__kernel void metric_single(__global const float* y_true, __global const float* y_pred,
                            __global const float* center_a, __global const float* center_b, ulong count,
                            uint metric, PARTIAL_LAYOUT, __global float* result, __local ulong* scratch) {
    const MetricState state = metric_group(y_true, y_pred, center_a, center_b, count, metric, PASS_LAYOUT, scratch);
    if (get_local_id(0) == 0) metric_write(state, count, metric, result);
}

__kernel void metric_partial(__global const float* y_true, __global const float* y_pred,
                             __global const float* center_a, __global const float* center_b, ulong count,
                             uint metric, PARTIAL_LAYOUT, __global metric_partial_t* partial_a,
                             __global metric_partial_t* partial_b, __local ulong* scratch) {
    const MetricState state = metric_group(y_true, y_pred, center_a, center_b, count, metric, PASS_LAYOUT, scratch);
    if (get_local_id(0) == 0) {
        partial_a[get_group_id(0)] = PARTIAL_OF_SPLIT(state.a);
        partial_b[get_group_id(0)] = PARTIAL_OF_SPLIT(state.b);
    }
}

__kernel void metric_finish(__global const metric_partial_t* partial_a, __global const metric_partial_t* partial_b,
                            ulong partials, ulong count, uint metric, __global float* result,
                            __local ulong* scratch) {
    METRIC_SUMS(acc_t, );
    for (ulong i = get_local_id(0); i < partials; i += get_local_size(0)) {
        const split_t from_a = SPLIT_OF_PARTIAL(partial_a[i]), from_b = SPLIT_OF_PARTIAL(partial_b[i]);
        SPLIT_ADD(acc_t, a, from_a.x);
        ACC_ADD(acc_t, a_high, a_high_carry, from_a.y);
        SPLIT_ADD(acc_t, b, from_b.x);
        ACC_ADD(acc_t, b_high, b_high_carry, from_b.y);
    }
    MetricState state;
    state.a = group_sum_split((split_t)(a_low - a_low_carry, a_high - a_high_carry), (__local split_t*)scratch);
    state.b = group_sum_split((split_t)(b_low - b_low_carry, b_high - b_high_carry), (__local split_t*)scratch);
    if (get_local_id(0) == 0) metric_write(state, count, metric, result);
}
