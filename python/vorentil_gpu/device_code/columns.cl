// Device code of the column layer: typed row kernels, two-stage reductions and multi-level scans.
//
// The loader builds this file once per value type by prepending macro definitions:
//   T      the value type (int, long, float, uchar, uint)
//   UT     the type in which T adds: its unsigned twin for integers, so sums wrap instead of
//          overflowing (undefined in OpenCL C), and T itself for float
//   R, COMBINE(a, b), IDENTITY   the reduction's result type, operator and neutral element
//   SUM_OF_FLOATS                set for float sums, whose R is FLOAT_ACC
//   DOUBLE_SUMS                  set where float sums may accumulate in double
//   WG, SCAN_ITEMS               the work-group size and the rows each scan work-item takes
// A validity bitmap holds row r in bit (r % 32) of word (r / 32), least significant bit first.
// Launches pass buffers only, so counts and scalars arrive in a small `params` buffer of ulong.
// Every kernel guards every index it reads or writes against the counts it is given.

// Float sums accumulate in double where the device has it, else as an unevaluated pair of floats
// (high, low) kept exact by error-free additions, which carries about 48 bits as well. The pair
// arithmetic relies on every float addition being rounded as written: these kernels are built
// without -cl-fast-relaxed-math and -cl-unsafe-math-optimizations, which would let the compiler
// re-associate it away.
#ifdef DOUBLE_SUMS
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#define FLOAT_ACC double
#define FLOAT_ACC_ADD(a, b) ((a) + (b))
#else
#define FLOAT_ACC float2
#define FLOAT_ACC_ADD(a, b) pair_add(a, b)
#endif

// A float pair result takes a row value as (value, 0); every other R converts it.
#if defined(SUM_OF_FLOATS) && !defined(DOUBLE_SUMS)
#define PAIR_RESULT
#define LIFT(v) ((float2)((v), 0.0f))
#else
#define LIFT(v) ((R)(v))
#endif

#define ADD(a, b) ((T)((UT)(a) + (UT)(b)))

// (s, e) with s = fl(a + b) and s + e == a + b exactly, for any finite a and b (TwoSum).
inline float2 two_sum(float a, float b) {
    const float s = a + b;
    const float b_part = s - a;
    const float a_part = s - b_part;
    return (float2)(s, (a - a_part) + (b - b_part));
}

// As two_sum, when a is 0 or |a| >= |b| (Fast2Sum).
inline float2 fast_two_sum(float a, float b) {
    const float s = a + b;
    return (float2)(s, b - (s - a));
}

// The sum of two float pairs as a pair whose low part is at most half an ulp of its high part,
// within a few units of 2^-48 of the exact sum. A sum that is not finite gets a zero low part (the
// error terms would be NaN), so that high + low stays inf or NaN as a double sum would.
inline float2 pair_add(float2 a, float2 b) {
    const float2 high = two_sum(a.x, b.x);
    if (!isfinite(high.x)) return (float2)(high.x, 0.0f);
    const float2 low = two_sum(a.y, b.y);
    const float2 first = fast_two_sum(high.x, high.y + low.x);
    const float2 sum = fast_two_sum(first.x, first.y + low.y);
    return isfinite(sum.x) ? sum : (float2)(sum.x, 0.0f);
}

inline uint bit_of(__global const uint* bits, ulong row) {
    return (bits[row >> 5] >> (row & 31)) & 1u;
}

// ---- row movement ---------------------------------------------------------------------------------

// One bitmap word (32 output rows) per work-item. params: input rows, output rows. An index that is
// negative or not below the input rows gives a null row holding 0, as does a null source row.
__kernel void gather_rows(__global const T* data, __global const uint* valid, __global const int* indices,
                          __global T* out, __global uint* out_valid, __global const ulong* params) {
    const ulong n_in = params[0], n_out = params[1];
    const ulong word = get_global_id(0);
    if (word >= (n_out + 31) / 32) return;
    uint bits = 0;
    for (uint k = 0; k < 32; ++k) {
        const ulong row = word * 32 + k;
        if (row >= n_out) break;
        const int index = indices[row];
        T value = 0;
        if (index >= 0 && (ulong)index < n_in && bit_of(valid, (ulong)index)) {
            value = data[index];
            bits |= 1u << k;
        }
        out[row] = value;
    }
    out_valid[word] = bits;
}

// Turns take indices of type T (with their bitmap) into int32 gather indices: a null index becomes
// -1 (a null row); a valid index out of [0, input rows) also becomes -1 and lowers `bad_row` to its
// row, which the host initialises to 0xffffffff. params: index rows, input rows.
__kernel void take_indices(__global const T* indices, __global const uint* valid, __global int* out,
                           __global uint* bad_row, __global const ulong* params) {
    const ulong n = params[0], n_in = params[1];
    const ulong row = get_global_id(0);
    if (row >= n) return;
    int index = -1;
    if (bit_of(valid, row)) {
        const long wanted = (long)indices[row];
        if (wanted >= 0 && (ulong)wanted < n_in)
            index = (int)wanted;
        else
            atomic_min(bad_row, (uint)row);
    }
    out[row] = index;
}

// out[i] = data[i] for valid rows, else *fill. params: rows. The bitmap is filled separately.
__kernel void fill_nulls(__global const T* data, __global const uint* valid, __global T* out,
                         __global const T* fill, __global const ulong* params) {
    const ulong row = get_global_id(0);
    if (row >= params[0]) return;
    out[row] = bit_of(valid, row) ? data[row] : fill[0];
}

// The first non-null of two columns, one bitmap word per work-item (in-place safe). params: rows.
__kernel void coalesce_pair(__global const T* first, __global const uint* first_valid,
                            __global const T* second, __global const uint* second_valid, __global T* out,
                            __global uint* out_valid, __global const ulong* params) {
    const ulong n = params[0];
    const ulong word = get_global_id(0);
    if (word >= (n + 31) / 32) return;
    const uint a = first_valid[word], b = second_valid[word];
    uint bits = 0;
    for (uint k = 0; k < 32; ++k) {
        const ulong row = word * 32 + k;
        if (row >= n) break;
        const uint take_first = (a >> k) & 1u, take_second = (b >> k) & 1u;
        out[row] = take_first ? first[row] : (take_second ? second[row] : (T)0);
        bits |= (take_first | take_second) << k;
    }
    out_valid[word] = bits;
}

// Rows with keep[i] != 0 go to out[prefix[i]] (prefix: exclusive prefix sum of keep); their
// validity bits are or-ed into out_valid, which the host clears first. One input bitmap word per
// work-item: its kept rows land on consecutive output rows, so their bits are collected privately
// and merged with one atomic per output word touched. params: rows, output rows.
__kernel void compact_rows(__global const T* data, __global const uint* valid, __global const uint* keep,
                           __global const uint* prefix, __global T* out, __global uint* out_valid,
                           __global const ulong* params) {
    const ulong n = params[0], n_out = params[1];
    const ulong word = get_global_id(0);
    if (word >= (n + 31) / 32) return;
    const uint valid_bits = valid[word];
    ulong pending_word = 0;
    uint pending = 0;
    for (uint k = 0; k < 32; ++k) {
        const ulong row = word * 32 + k;
        if (row >= n) break;
        if (!keep[row]) continue;
        const ulong target = prefix[row];
        if (target >= n_out) continue;
        out[target] = data[row];
        if (!((valid_bits >> k) & 1u)) continue;
        if (pending && (target >> 5) != pending_word) {
            atomic_or(&out_valid[pending_word], pending);
            pending = 0;
        }
        pending_word = target >> 5;
        pending |= 1u << (target & 31);
    }
    if (pending) atomic_or(&out_valid[pending_word], pending);
}

// keep[i] = 1 where the mask row is valid and true, else 0 (a null mask row drops its row).
// params: rows.
__kernel void keep_mask(__global const uchar* mask, __global const uint* valid, __global uint* keep,
                        __global const ulong* params) {
    const ulong row = get_global_id(0);
    if (row >= params[0]) return;
    keep[row] = (mask[row] != 0 && bit_of(valid, row)) ? 1u : 0u;
}

// out[i] = in[i] reinterpreted as T (bool and uint8 share their bytes). params: rows.
__kernel void copy_rows(__global const T* in, __global T* out, __global const ulong* params) {
    const ulong row = get_global_id(0);
    if (row >= params[0]) return;
    out[row] = in[row];
}

// ---- validity -------------------------------------------------------------------------------------

// Lowers *first to the first null row below `rows` (the host initialises it to 0xffffffff), one
// bitmap word per work-item. params: rows.
__kernel void first_null(__global const uint* valid, __global uint* first, __global const ulong* params) {
    const ulong n = params[0];
    const ulong word = get_global_id(0);
    if (word >= (n + 31) / 32) return;
    const ulong rows = n - word * 32;
    const uint in_range = rows >= 32 ? 0xffffffffu : ((1u << rows) - 1u);
    const uint nulls = ~valid[word] & in_range;
    if (nulls) atomic_min(first, (uint)(word * 32 + (31 - clz(nulls & (0u - nulls)))));
}

// out_valid marks rows below min(*first, rows) valid and every other bit zero. params: rows.
__kernel void valid_below(__global const uint* first, __global uint* out_valid, __global const ulong* params) {
    const ulong n = params[0];
    const ulong word = get_global_id(0);
    if (word >= (n + 31) / 32) return;
    const ulong limit = min((ulong)first[0], n);
    const ulong start = word * 32;
    out_valid[word] = start >= limit ? 0u : (limit - start >= 32 ? 0xffffffffu : ((1u << (limit - start)) - 1u));
}

// ---- reductions -----------------------------------------------------------------------------------

// Folds every work-item's (acc, count) into folded[0] and seen[0] with a tree in local memory;
// every work-item of the group must call it.
inline void fold_group(__local R* folded, __local ulong* seen, R acc, ulong count) {
    const uint lid = get_local_id(0);
    folded[lid] = acc;
    seen[lid] = count;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint width = WG / 2; width > 0; width >>= 1) {
        if (lid < width) {
            folded[lid] = COMBINE(folded[lid], folded[lid + width]);
            seen[lid] += seen[lid + width];
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
}

// Stage one: work-group g folds rows [g * chunk, (g + 1) * chunk) with COMBINE into partials[g] and
// counts the rows it took into counts[g]; null rows are skipped when params[2] is set.
// params: rows, chunk, use validity.
__kernel void reduce_partials(__global const T* data, __global const uint* valid, __global R* partials,
                              __global uint* counts, __global const ulong* params) {
    __local R folded[WG];
    __local ulong seen[WG];
    const ulong n = params[0], chunk = params[1];
    const int use_valid = params[2] != 0;
    const ulong begin = get_group_id(0) * chunk;
    const ulong end = min(begin + chunk, n);
    R acc = IDENTITY;
    ulong count = 0;
    for (ulong row = begin + get_local_id(0); row < end; row += WG) {
        if (!use_valid || bit_of(valid, row)) {
            acc = COMBINE(acc, LIFT(data[row]));
            ++count;
        }
    }
    fold_group(folded, seen, acc, count);
    if (get_local_id(0) == 0) {
        partials[get_group_id(0)] = folded[0];
        counts[get_group_id(0)] = (uint)seen[0];
    }
}

// Stage two, one work-group: folds the partials of `groups` work-groups into out[0] and their row
// counts into total[0]. params: groups.
__kernel void reduce_final(__global const R* partials, __global const uint* counts, __global R* out,
                           __global ulong* total, __global const ulong* params) {
    __local R folded[WG];
    __local ulong seen[WG];
    const ulong groups = params[0];
    R acc = IDENTITY;
    ulong count = 0;
    for (ulong g = get_local_id(0); g < groups; g += WG) {
        if (counts[g]) acc = COMBINE(acc, partials[g]);
        count += counts[g];
    }
    fold_group(folded, seen, acc, count);
    if (get_local_id(0) == 0) {
        out[0] = folded[0];
        total[0] = seen[0];
    }
}

// out[0] = (a[0] - b[0]) / rows, or a[0] / rows when params[1] is 0: a mean from reduced sums, left
// on the device for the operations that take precomputed means. params: rows, subtract b.
__kernel void mean_of(__global const R* a, __global const R* b, __global float* out, __global const ulong* params) {
    if (get_global_id(0) != 0) return;
#ifdef PAIR_RESULT
    const float2 value = params[1] ? pair_add(a[0], -b[0]) : a[0];
    out[0] = (value.x + value.y) / (float)params[0];
#else
    R value = a[0];
    if (params[1]) value -= b[0];
    out[0] = (float)(value / (R)params[0]);
#endif
}

#ifdef SUM_OF_FLOATS
// A double sum beyond the float range is scaled by this before it is split (2^32 rows of float
// values stay far below SPLIT_SCALE * FLT_MAX).
#define SPLIT_SCALE 0x1p64f

// A reduced float sum as floats (high, low, scale) whose (high + low) * scale on the host carries
// the accumulator's precision (about 48 bits, from a double or a float pair). A sum that is not
// finite is its high part alone: its split would be NaN.
__kernel void split_sum(__global const R* sum, __global float* out) {
    if (get_global_id(0) != 0) return;
#ifdef PAIR_RESULT
    out[0] = sum[0].x;
    out[1] = sum[0].y;
    out[2] = 1.0f;
#else
    R value = sum[0];
    float scale = 1.0f;
    if (isfinite(value) && fabs(value) > (R)FLT_MAX) {
        value /= (R)SPLIT_SCALE;
        scale = SPLIT_SCALE;
    }
    const float high = (float)value;
    out[0] = high;
    out[1] = isfinite(value) ? (float)(value - (R)high) : 0.0f;
    out[2] = scale;
#endif
}
#endif

// ---- prefix sums ----------------------------------------------------------------------------------

// One level of a prefix sum: work-group g scans rows [g * WG * SCAN_ITEMS, ...) (each work-item a
// run of SCAN_ITEMS rows, then a scan of the run totals in local memory) and writes the block total
// to block_sums[g]. Null rows count as 0 when params[1] is set; params[2] selects an exclusive scan.
// `in` and `out` may be the same buffer. params: rows, use validity, exclusive.
__kernel void scan_blocks(__global const T* in, __global const uint* valid, __global T* out,
                          __global T* block_sums, __global const ulong* params) {
    __local T totals[WG];
    const ulong n = params[0];
    const int use_valid = params[1] != 0, exclusive = params[2] != 0;
    const uint lid = get_local_id(0);
    const ulong first = (get_group_id(0) * WG + lid) * (ulong)SCAN_ITEMS;
    T values[SCAN_ITEMS];
    T run = 0;
    for (uint k = 0; k < SCAN_ITEMS; ++k) {
        const ulong row = first + k;
        T value = 0;
        if (row < n && (!use_valid || bit_of(valid, row))) value = in[row];
        values[k] = value;
        run = ADD(run, value);
    }
    totals[lid] = run;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint offset = 1; offset < WG; offset <<= 1) {
        const T add = lid >= offset ? totals[lid - offset] : (T)0;
        barrier(CLK_LOCAL_MEM_FENCE);
        totals[lid] = ADD(totals[lid], add);
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    run = lid > 0 ? totals[lid - 1] : (T)0;
    for (uint k = 0; k < SCAN_ITEMS; ++k) {
        const ulong row = first + k;
        if (row >= n) break;
        const T before = run;
        run = ADD(run, values[k]);
        out[row] = exclusive ? before : run;
    }
    if (lid == WG - 1) block_sums[get_group_id(0)] = totals[WG - 1];
}

// Adds to every row of block g > 0 the inclusive prefix of the block totals before it. params: rows.
__kernel void scan_add(__global T* out, __global const T* scanned_sums, __global const ulong* params) {
    const ulong row = get_global_id(0);
    if (row >= params[0]) return;
    const ulong block = row / ((ulong)WG * SCAN_ITEMS);
    if (block > 0) out[row] = ADD(out[row], scanned_sums[block - 1]);
}
