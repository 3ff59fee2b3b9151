// Reductions to one value: null-aware column reductions, the count of valid rows, the Euclidean norm
// and the regression metrics. Each runs in two stages: a `*_partial` kernel in which every
// work-group reduces a grid-stride share of the rows to one partial result per group (work-item
// accumulation, then a tree reduction in local memory), and a `*_finish` kernel, run as a single
// work-group, that combines the partials and writes the result.
//
// Floating-point sums accumulate in double precision where the device has cl_khr_fp64; elsewhere
// in single precision with compensated (Kahan) summation per work-item.
//
// Validity bitmaps: row r is bit (r % 32) of word (r / 32); bits at rows >= count are ignored.
// Every kernel takes `__local ulong* scratch` of one ulong per work-item.

#if defined(cl_khr_fp64)
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
typedef double acc_t;
#define ACC_COMPENSATED 0
#else
typedef float acc_t;
#define ACC_COMPENSATED 1
#endif

// Adds `value` to the running sum (*sum, *carry); the true sum is *sum - *carry.
inline void acc_add(acc_t* sum, acc_t* carry, acc_t value) {
#if ACC_COMPENSATED
    const acc_t y = value - *carry;
    const acc_t t = *sum + y;
    // An infinite or NaN sum has no meaningful low-order part: keep the compensation finite so
    // that it does not turn an infinity into NaN.
    *carry = isfinite(t) ? (t - *sum) - y : 0;
    *sum = t;
#else
    (void)carry;
    *sum += value;
#endif
}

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
            const size_t upper = (active + 1) / 2;                                                    \
            if (lid < active - upper) scratch[lid] = COMBINE(scratch[lid], scratch[lid + upper]);      \
            barrier(CLK_LOCAL_MEM_FENCE);                                                            \
            active = upper;                                                                           \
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

// ---- null-aware column reductions ----------------------------------------------------------------
// Partials: one value and one "any row valid" flag per work-group. The finish kernel writes the
// value (0 when no row is valid) and output_valid word 0 whole (1 or 0).

__kernel void reduce_sum_f32_partial(__global const float* data, __global const uint* valid, ulong count,
                                     __global acc_t* partial_values, __global uint* partial_any,
                                     __local ulong* scratch) {
    acc_t sum = 0, carry = 0;
    uint any = 0;
    for (ulong row = get_global_id(0); row < count; row += get_global_size(0)) {
        if (row_is_valid(valid, row)) {
            acc_add(&sum, &carry, data[row]);
            any = 1;
        }
    }
    sum = group_sum_acc(sum - carry, (__local acc_t*)scratch);
    any = group_or_uint(any, (__local uint*)scratch);
    if (get_local_id(0) == 0) {
        partial_values[get_group_id(0)] = sum;
        partial_any[get_group_id(0)] = any;
    }
}

__kernel void reduce_sum_f32_finish(__global const acc_t* partial_values, __global const uint* partial_any,
                                    ulong partials, __global float* output, __global uint* output_valid,
                                    __local ulong* scratch) {
    acc_t sum = 0, carry = 0;
    uint any = 0;
    for (ulong i = get_local_id(0); i < partials; i += get_local_size(0)) {
        acc_add(&sum, &carry, partial_values[i]);
        any |= partial_any[i];
    }
    sum = group_sum_acc(sum - carry, (__local acc_t*)scratch);
    any = group_or_uint(any, (__local uint*)scratch);
    if (get_local_id(0) == 0) {
        output[0] = any ? (float)sum : 0.0f;
        output_valid[0] = any;
    }
}

// Integer reductions over int32 rows: VALUE_T is what the partials hold, IDENTITY its neutral
// element, WIDEN(x) turns a row value into VALUE_T, COMBINE merges two values, GROUP_REDUCE is the
// matching tree reduction and FINISH_T the output element type. The int64 sum adds in unsigned
// arithmetic (two's complement wrap-around, never undefined behaviour).
#define DEFINE_INT_REDUCTION(NAME, VALUE_T, IDENTITY, WIDEN, COMBINE, GROUP_REDUCE, FINISH_T)         \
    __kernel void NAME##_partial(__global const int* data, __global const uint* valid, ulong count,     \
                                 __global VALUE_T* partial_values, __global uint* partial_any,          \
                                 __local ulong* scratch) {                                              \
        VALUE_T value = IDENTITY;                                                                       \
        uint any = 0;                                                                                   \
        for (ulong row = get_global_id(0); row < count; row += get_global_size(0)) {                    \
            if (row_is_valid(valid, row)) {                                                             \
                value = COMBINE(value, WIDEN(data[row]));                                               \
                any = 1;                                                                                \
            }                                                                                           \
        }                                                                                               \
        value = GROUP_REDUCE(value, (__local VALUE_T*)scratch);                                         \
        any = group_or_uint(any, (__local uint*)scratch);                                               \
        if (get_local_id(0) == 0) {                                                                     \
            partial_values[get_group_id(0)] = value;                                                    \
            partial_any[get_group_id(0)] = any;                                                         \
        }                                                                                               \
    }                                                                                                   \
    __kernel void NAME##_finish(__global const VALUE_T* partial_values, __global const uint* partial_any, \
                                ulong partials, __global FINISH_T* output, __global uint* output_valid, \
                                __local ulong* scratch) {                                               \
        VALUE_T value = IDENTITY;                                                                       \
        uint any = 0;                                                                                   \
        for (ulong i = get_local_id(0); i < partials; i += get_local_size(0)) {                         \
            value = COMBINE(value, partial_values[i]);                                                  \
            any |= partial_any[i];                                                                      \
        }                                                                                               \
        value = GROUP_REDUCE(value, (__local VALUE_T*)scratch);                                         \
        any = group_or_uint(any, (__local uint*)scratch);                                               \
        if (get_local_id(0) == 0) {                                                                     \
            output[0] = any ? (FINISH_T)value : (FINISH_T)0;                                            \
            output_valid[0] = any;                                                                      \
        }                                                                                               \
    }

#define WIDEN_TO_ULONG(x) ((ulong)(long)(x))
#define KEEP_INT(x) (x)
DEFINE_INT_REDUCTION(reduce_sum_i32_to_i64, ulong, 0, WIDEN_TO_ULONG, COMBINE_ADD, group_sum_ulong, long)
DEFINE_INT_REDUCTION(reduce_min_i32, int, INT_MAX, KEEP_INT, min, group_min_int, int)
DEFINE_INT_REDUCTION(reduce_max_i32, int, INT_MIN, KEEP_INT, max, group_max_int, int)

// ---- count of valid rows ---------------------------------------------------------------------------
// Works on whole words: popcount of each word masked to the rows below `count`. The uint32 output
// holds the count modulo 2^32.

__kernel void count_valid_partial(__global const uint* valid, ulong count, __global ulong* partial_counts,
                                  __local ulong* scratch) {
    const ulong words = (count + 31) / 32;
    ulong total = 0;
    for (ulong word = get_global_id(0); word < words; word += get_global_size(0)) {
        total += popcount(valid[word] & rows_mask(word, count));
    }
    total = group_sum_ulong(total, scratch);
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
// Overflow- and underflow-safe. With double accumulation a plain sum of squares is safe for any
// float32 input (the square of the largest float32 is about 1.2e77). Without it, every work-item
// keeps a scaled pair (scale, ssq), norm = scale * sqrt(ssq), and the pairs are merged by rescaling
// to the larger scale; infinities give +inf and NaN gives NaN as a plain sum of squares would.

#if !ACC_COMPENSATED

__kernel void nrm2_partial(__global const float* x, ulong count, __global acc_t* partial_scales,
                           __global acc_t* partial_sums, __local ulong* scratch) {
    acc_t sum = 0;
    for (ulong i = get_global_id(0); i < count; i += get_global_size(0)) {
        const acc_t value = x[i];
        sum += value * value;
    }
    sum = group_sum_acc(sum, (__local acc_t*)scratch);
    if (get_local_id(0) == 0) {
        partial_scales[get_group_id(0)] = 1;
        partial_sums[get_group_id(0)] = sum;
    }
}

__kernel void nrm2_finish(__global const acc_t* partial_scales, __global const acc_t* partial_sums,
                          ulong partials, __global float* result, __local ulong* scratch) {
    (void)partial_scales;
    acc_t sum = 0;
    for (ulong i = get_local_id(0); i < partials; i += get_local_size(0)) sum += partial_sums[i];
    sum = group_sum_acc(sum, (__local acc_t*)scratch);
    if (get_local_id(0) == 0) result[0] = (float)sqrt(sum);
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

// Merges the pairs of the work-group into work-item 0's; scales and sums are two halves of scratch.
inline void group_nrm2(acc_t* scale, acc_t* ssq, __local acc_t* scales, __local acc_t* sums) {
    const size_t lid = get_local_id(0);
    scales[lid] = *scale;
    sums[lid] = *ssq;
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
    *scale = scales[0];
    *ssq = sums[0];
    barrier(CLK_LOCAL_MEM_FENCE);
}

__kernel void nrm2_partial(__global const float* x, ulong count, __global acc_t* partial_scales,
                           __global acc_t* partial_sums, __local ulong* scratch) {
    acc_t scale = 0, ssq = 0;
    for (ulong i = get_global_id(0); i < count; i += get_global_size(0)) {
        const acc_t value = fabs(x[i]);
        if (value != 0) nrm2_merge(&scale, &ssq, value, 1);  // NaN takes this path too
    }
    // scratch holds one ulong per work-item: room for two float arrays of the group's size.
    __local acc_t* halves = (__local acc_t*)scratch;
    group_nrm2(&scale, &ssq, halves, halves + get_local_size(0));
    if (get_local_id(0) == 0) {
        partial_scales[get_group_id(0)] = scale;
        partial_sums[get_group_id(0)] = ssq;
    }
}

__kernel void nrm2_finish(__global const acc_t* partial_scales, __global const acc_t* partial_sums,
                          ulong partials, __global float* result, __local ulong* scratch) {
    acc_t scale = 0, ssq = 0;
    for (ulong i = get_local_id(0); i < partials; i += get_local_size(0)) {
        nrm2_merge(&scale, &ssq, partial_scales[i], partial_sums[i]);
    }
    __local acc_t* halves = (__local acc_t*)scratch;
    group_nrm2(&scale, &ssq, halves, halves + get_local_size(0));
    if (get_local_id(0) == 0) result[0] = scale == 0 ? 0.0f : scale * sqrt(ssq);
}

#endif

// ---- regression metrics ----------------------------------------------------------------------------
// Two sums per metric, a and b, over all rows; r = t - p:
//   mse, rmse: a = sum r^2            mae: a = sum |r|            mape: a = sum |r / t|
//   r2: a = sum r^2, b = sum (t - y_mean)^2
//   explained variance: a = sum (r - mean_residuals)^2, b = sum (t - mean_true)^2
// `center_a` (mean_residuals) and `center_b` (y_mean or mean_true) are scalar buffers, read only by
// the metrics that use them. With count 0 the means are 0/0: the result is NaN.

#define METRIC_MSE 0
#define METRIC_RMSE 1
#define METRIC_MAE 2
#define METRIC_MAPE 3
#define METRIC_R2 4
#define METRIC_EXPLAINED_VARIANCE 5

__kernel void metric_partial(__global const float* y_true, __global const float* y_pred,
                             __global const float* center_a, __global const float* center_b, ulong count,
                             uint metric, __global acc_t* partial_a, __global acc_t* partial_b,
                             __local ulong* scratch) {
    const acc_t mean_a = metric == METRIC_EXPLAINED_VARIANCE ? (acc_t)center_a[0] : 0;
    const acc_t mean_b =
        (metric == METRIC_R2 || metric == METRIC_EXPLAINED_VARIANCE) ? (acc_t)center_b[0] : 0;
    acc_t a = 0, a_carry = 0, b = 0, b_carry = 0;
    for (ulong i = get_global_id(0); i < count; i += get_global_size(0)) {
        const acc_t t = y_true[i];
        const acc_t r = t - (acc_t)y_pred[i];
        switch (metric) {
            case METRIC_MAE:
                acc_add(&a, &a_carry, fabs(r));
                break;
            case METRIC_MAPE:
                acc_add(&a, &a_carry, fabs(r / t));
                break;
            case METRIC_R2: {
                const acc_t d = t - mean_b;
                acc_add(&a, &a_carry, r * r);
                acc_add(&b, &b_carry, d * d);
                break;
            }
            case METRIC_EXPLAINED_VARIANCE: {
                const acc_t e = r - mean_a;
                const acc_t d = t - mean_b;
                acc_add(&a, &a_carry, e * e);
                acc_add(&b, &b_carry, d * d);
                break;
            }
            default:  // mse, rmse
                acc_add(&a, &a_carry, r * r);
                break;
        }
    }
    a = group_sum_acc(a - a_carry, (__local acc_t*)scratch);
    b = group_sum_acc(b - b_carry, (__local acc_t*)scratch);
    if (get_local_id(0) == 0) {
        partial_a[get_group_id(0)] = a;
        partial_b[get_group_id(0)] = b;
    }
}

__kernel void metric_finish(__global const acc_t* partial_a, __global const acc_t* partial_b, ulong partials,
                            ulong count, uint metric, __global float* result, __local ulong* scratch) {
    acc_t a = 0, a_carry = 0, b = 0, b_carry = 0;
    for (ulong i = get_local_id(0); i < partials; i += get_local_size(0)) {
        acc_add(&a, &a_carry, partial_a[i]);
        acc_add(&b, &b_carry, partial_b[i]);
    }
    a = group_sum_acc(a - a_carry, (__local acc_t*)scratch);
    b = group_sum_acc(b - b_carry, (__local acc_t*)scratch);
    if (get_local_id(0) != 0) return;
    const acc_t n = (acc_t)count;
    acc_t value;
    switch (metric) {
        case METRIC_RMSE:
            value = sqrt(a / n);
            break;
        case METRIC_R2:
            value = 1 - a / b;
            break;
        case METRIC_EXPLAINED_VARIANCE:
            value = 1 - (a / n) / (b / n);
            break;
        default:  // mse, mae, mape
            value = a / n;
            break;
    }
    result[0] = (float)value;
}
