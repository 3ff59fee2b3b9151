// Device code of the column layer for Vulkan: the kernels of columns.cl in GLSL, one module each.
//
// The loader builds one module per (kernel, value type, reduction) by prepending `#version`, the
// extensions (64-bit integers, 8-bit storage) and macro definitions:
//   KERNEL_<name>  the kernel the module holds; its entry point is `main`
//   T, TS          the value type as the kernel computes with it and as it is stored (they differ
//                  only for bytes, which are uint in registers and uint8_t in memory: the device is
//                  asked for 8-bit storage, not for 8-bit arithmetic)
//   UT             the type in which T adds: its unsigned twin for integers, so sums wrap
//   R, RS, COMBINE(a, b), IDENTITY   the reduction's result type (computed, stored), operator
//                  and neutral element
//   SUM_OF_FLOATS, DOUBLE_SUMS, WG, SCAN_ITEMS   as in columns.cl
// Argument i is the storage buffer at set 0, binding i. A validity bitmap holds row r in bit
// (r % 32) of word (r / 32). Counts arrive in a `params` buffer of uint64. Every kernel guards every
// index it reads or writes against the counts it is given. Row indices fit 32 bits: no storage
// buffer binding reaches 2^32 bytes.
//
// A grid of more work-groups than a dimension allows is folded by the loader into (x, y); a
// work-group's index is then y * width + x, and groups past the work are idle.

layout(local_size_x_id = 0) in;

#define ARG(i, access, type, name) \
    layout(set = 0, binding = i, std430) access buffer Arg##i { type name[]; }

// Float sums accumulate in double where the device has it, else as an unevaluated pair of floats
// (high, low) kept exact by error-free additions. `precise` keeps every float addition of the
// pair rounded as written (no contraction into fused operations, no re-association).
#ifdef DOUBLE_SUMS
#define FLOAT_ACC double
#define FLOAT_ACC_ADD(a, b) ((a) + (b))
#else
#define FLOAT_ACC vec2
#define FLOAT_ACC_ADD(a, b) pair_add(a, b)
#endif

#if defined(SUM_OF_FLOATS) && !defined(DOUBLE_SUMS)
#define PAIR_RESULT
#define LIFT(v) vec2((v), 0.0)
#else
#define LIFT(v) R(v)
#endif

#define ADD(a, b) T(UT(a) + UT(b))
#define BIT_OF(bits, row) ((bits[(row) >> 5] >> ((row) & 31u)) & 1u)
#define FLT_MAX_BITS 0x7f7fffffu
#define QUIET_NAN uintBitsToFloat(0x7fc00000u)

bool finite(float x) { return !isinf(x) && !isnan(x); }
bool finite(double x) { return !isinf(x) && !isnan(x); }

// min and max skipping a NaN operand, as OpenCL's fmin and fmax do.
float fmin_skip_nan(float a, float b) { return isnan(a) ? b : (isnan(b) ? a : min(a, b)); }
float fmax_skip_nan(float a, float b) { return isnan(a) ? b : (isnan(b) ? a : max(a, b)); }

// (s, e) with s = fl(a + b) and s + e == a + b exactly, for any finite a and b (TwoSum).
vec2 two_sum(float a, float b) {
    precise float s = a + b;
    precise float b_part = s - a;
    precise float a_part = s - b_part;
    precise float e = (a - a_part) + (b - b_part);
    return vec2(s, e);
}

// As two_sum, when a is 0 or |a| >= |b| (Fast2Sum).
vec2 fast_two_sum(float a, float b) {
    precise float s = a + b;
    precise float e = b - (s - a);
    return vec2(s, e);
}

// The sum of two float pairs, as pair_add in columns.cl.
vec2 pair_add(vec2 a, vec2 b) {
    const vec2 high = two_sum(a.x, b.x);
    if (!finite(high.x)) return vec2(high.x, 0.0);
    const vec2 low = two_sum(a.y, b.y);
    precise float carry = high.y + low.x;
    const vec2 first = fast_two_sum(high.x, carry);
    precise float rest = first.y + low.y;
    const vec2 sum = fast_two_sum(first.x, rest);
    return finite(sum.x) ? sum : vec2(sum.x, 0.0);
}

// The work-group's index along the folded grid, and the work-item's global index.
uint group_index() { return gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x; }
uint global_index() { return group_index() * WG + gl_LocalInvocationID.x; }

// A count from `params`, clamped to 32 bits (no buffer holds more rows).
#define COUNT(i) uint(min(params[i], uint64_t(0xffffffffu)))

// ---- row movement ---------------------------------------------------------------------------------

#ifdef KERNEL_gather_rows
// One bitmap word (32 output rows) per work-item. params: input rows, output rows. An index that is
// negative or not below the input rows gives a null row holding 0, as does a null source row.
ARG(0, readonly, TS, data);
ARG(1, readonly, uint, valid);
ARG(2, readonly, int, indices);
ARG(3, writeonly, TS, out_rows);
ARG(4, writeonly, uint, out_valid);
ARG(5, readonly, uint64_t, params);
void main() {
    const uint n_in = COUNT(0), n_out = COUNT(1);
    const uint word = global_index();
    if (uint64_t(word) >= (uint64_t(n_out) + 31) / 32) return;
    uint bits = 0;
    for (uint k = 0; k < 32; ++k) {
        const uint row = word * 32 + k;
        if (row >= n_out) break;
        const int index = indices[row];
        T value = T(0);
        if (index >= 0 && uint(index) < n_in && BIT_OF(valid, uint(index)) != 0) {
            value = T(data[index]);
            bits |= 1u << k;
        }
        out_rows[row] = TS(value);
    }
    out_valid[word] = bits;
}
#endif

#ifdef KERNEL_take_indices
// Take indices of type T (with their bitmap) as int32 gather indices: a null index becomes -1; a
// valid index out of [0, input rows) also becomes -1 and lowers `bad_row` to its row (the host
// starts it at 0xffffffff). params: index rows, input rows.
ARG(0, readonly, TS, indices);
ARG(1, readonly, uint, valid);
ARG(2, writeonly, int, out_rows);
ARG(3, , uint, bad_row);
ARG(4, readonly, uint64_t, params);
void main() {
    const uint n = COUNT(0);
    const uint row = global_index();
    if (row >= n) return;
    int index = -1;
    if (BIT_OF(valid, row) != 0) {
        const int64_t wanted = int64_t(indices[row]);
        if (wanted >= 0 && uint64_t(wanted) < params[1])
            index = int(wanted);
        else
            atomicMin(bad_row[0], row);
    }
    out_rows[row] = index;
}
#endif

#ifdef KERNEL_fill_nulls
// out[i] = data[i] for valid rows, else fill[0]. params: rows. The bitmap is filled separately.
ARG(0, readonly, TS, data);
ARG(1, readonly, uint, valid);
ARG(2, writeonly, TS, out_rows);
ARG(3, readonly, TS, fill);
ARG(4, readonly, uint64_t, params);
void main() {
    const uint row = global_index();
    if (row >= COUNT(0)) return;
    out_rows[row] = TS(BIT_OF(valid, row) != 0 ? T(data[row]) : T(fill[0]));
}
#endif

#ifdef KERNEL_coalesce_pair
// The first non-null of two columns, one bitmap word per work-item (in-place safe). params: rows.
ARG(0, readonly, TS, first);
ARG(1, readonly, uint, first_valid);
ARG(2, readonly, TS, second);
ARG(3, readonly, uint, second_valid);
ARG(4, writeonly, TS, out_rows);
ARG(5, writeonly, uint, out_valid);
ARG(6, readonly, uint64_t, params);
void main() {
    const uint n = COUNT(0);
    const uint word = global_index();
    if (uint64_t(word) >= (uint64_t(n) + 31) / 32) return;
    const uint a = first_valid[word], b = second_valid[word];
    uint bits = 0;
    for (uint k = 0; k < 32; ++k) {
        const uint row = word * 32 + k;
        if (row >= n) break;
        const uint take_first = (a >> k) & 1u, take_second = (b >> k) & 1u;
        out_rows[row] = TS(take_first != 0 ? T(first[row]) : (take_second != 0 ? T(second[row]) : T(0)));
        bits |= (take_first | take_second) << k;
    }
    out_valid[word] = bits;
}
#endif

#ifdef KERNEL_compact_rows
// Rows with keep[i] != 0 go to out[prefix[i]] (prefix: exclusive prefix sum of keep); their
// validity bits are or-ed into out_valid, which the host clears first, one atomic per output word
// touched (see columns.cl). params: rows, output rows.
ARG(0, readonly, TS, data);
ARG(1, readonly, uint, valid);
ARG(2, readonly, uint, keep);
ARG(3, readonly, uint, prefix);
ARG(4, writeonly, TS, out_rows);
ARG(5, , uint, out_valid);
ARG(6, readonly, uint64_t, params);
void main() {
    const uint n = COUNT(0), n_out = COUNT(1);
    const uint word = global_index();
    if (uint64_t(word) >= (uint64_t(n) + 31) / 32) return;
    const uint valid_bits = valid[word];
    uint pending_word = 0;
    uint pending = 0;
    for (uint k = 0; k < 32; ++k) {
        const uint row = word * 32 + k;
        if (row >= n) break;
        if (keep[row] == 0) continue;
        const uint target = prefix[row];
        if (target >= n_out) continue;
        out_rows[target] = data[row];
        if (((valid_bits >> k) & 1u) == 0) continue;
        if (pending != 0 && (target >> 5) != pending_word) {
            atomicOr(out_valid[pending_word], pending);
            pending = 0;
        }
        pending_word = target >> 5;
        pending |= 1u << (target & 31u);
    }
    if (pending != 0) atomicOr(out_valid[pending_word], pending);
}
#endif

#ifdef KERNEL_keep_mask
// keep[i] = 1 where the mask row is valid and true, else 0. params: rows.
ARG(0, readonly, uint8_t, mask);
ARG(1, readonly, uint, valid);
ARG(2, writeonly, uint, keep);
ARG(3, readonly, uint64_t, params);
void main() {
    const uint row = global_index();
    if (row >= COUNT(0)) return;
    keep[row] = (uint(mask[row]) != 0 && BIT_OF(valid, row) != 0) ? 1u : 0u;
}
#endif

#ifdef KERNEL_copy_rows
// out[i] = in[i]. params: rows.
ARG(0, readonly, TS, in_rows);
ARG(1, writeonly, TS, out_rows);
ARG(2, readonly, uint64_t, params);
void main() {
    const uint row = global_index();
    if (row >= COUNT(0)) return;
    out_rows[row] = in_rows[row];
}
#endif

// ---- validity -------------------------------------------------------------------------------------

#ifdef KERNEL_first_null
// Lowers first[0] to the first null row below `rows` (the host starts it at 0xffffffff), one bitmap
// word per work-item. params: rows.
ARG(0, readonly, uint, valid);
ARG(1, , uint, first);
ARG(2, readonly, uint64_t, params);
void main() {
    const uint n = COUNT(0);
    const uint word = global_index();
    if (uint64_t(word) >= (uint64_t(n) + 31) / 32) return;
    const uint rows = n - word * 32;
    const uint in_range = rows >= 32 ? 0xffffffffu : ((1u << rows) - 1u);
    const uint nulls = ~valid[word] & in_range;
    if (nulls != 0) atomicMin(first[0], word * 32 + uint(findLSB(nulls)));
}
#endif

#ifdef KERNEL_valid_below
// out_valid marks rows below min(first[0], rows) valid and every other bit zero. params: rows.
ARG(0, readonly, uint, first);
ARG(1, writeonly, uint, out_valid);
ARG(2, readonly, uint64_t, params);
void main() {
    const uint n = COUNT(0);
    const uint word = global_index();
    if (uint64_t(word) >= (uint64_t(n) + 31) / 32) return;
    const uint limit = min(first[0], n);
    const uint start = word * 32;
    out_valid[word] = start >= limit ? 0u : (limit - start >= 32 ? 0xffffffffu : ((1u << (limit - start)) - 1u));
}
#endif

// ---- reductions -----------------------------------------------------------------------------------

#if defined(KERNEL_reduce_partials) || defined(KERNEL_reduce_final)
shared R folded[WG];
shared uint64_t seen[WG];

// Folds every work-item's (acc, count) into folded[0] and seen[0] with a tree in shared memory;
// every work-item of the group must call it.
void fold_group(R acc, uint64_t count) {
    const uint lid = gl_LocalInvocationID.x;
    folded[lid] = acc;
    seen[lid] = count;
    barrier();
    for (uint width = WG / 2; width > 0; width >>= 1) {
        if (lid < width) {
            folded[lid] = COMBINE(folded[lid], folded[lid + width]);
            seen[lid] += seen[lid + width];
        }
        barrier();
    }
}
#endif

#ifdef KERNEL_reduce_partials
// Stage one: work-group g folds rows [g * chunk, (g + 1) * chunk) into partials[g] and counts the
// rows it took into counts[g]; null rows are skipped when params[2] is set. params: rows, chunk,
// use validity.
ARG(0, readonly, TS, data);
ARG(1, readonly, uint, valid);
ARG(2, writeonly, RS, partials);
ARG(3, writeonly, uint, counts);
ARG(4, readonly, uint64_t, params);
void main() {
    const uint64_t n = params[0], chunk = params[1];
    const bool use_valid = params[2] != 0;
    const uint group = group_index();
    const uint64_t begin = uint64_t(group) * chunk;
    const uint64_t end = min(begin + chunk, n);
    R acc = IDENTITY;
    uint64_t count = 0;
    for (uint64_t row = begin + gl_LocalInvocationID.x; row < end; row += WG) {
        const uint r = uint(row);
        if (!use_valid || BIT_OF(valid, r) != 0) {
            acc = COMBINE(acc, LIFT(T(data[r])));
            ++count;
        }
    }
    fold_group(acc, count);
    if (gl_LocalInvocationID.x == 0) {
        partials[group] = RS(folded[0]);
        counts[group] = uint(seen[0]);
    }
}
#endif

#ifdef KERNEL_reduce_final
// Stage two, one work-group: folds the partials of `groups` work-groups into out[0] and their row
// counts into total[0]. params: groups.
ARG(0, readonly, RS, partials);
ARG(1, readonly, uint, counts);
ARG(2, writeonly, RS, out_value);
ARG(3, writeonly, uint64_t, total);
ARG(4, readonly, uint64_t, params);
void main() {
    const uint groups = COUNT(0);
    R acc = IDENTITY;
    uint64_t count = 0;
    for (uint g = gl_LocalInvocationID.x; g < groups; g += WG) {
        if (counts[g] != 0) acc = COMBINE(acc, R(partials[g]));
        count += counts[g];
    }
    fold_group(acc, count);
    if (gl_LocalInvocationID.x == 0) {
        out_value[0] = RS(folded[0]);
        total[0] = seen[0];
    }
}
#endif

#ifdef KERNEL_mean_of
// out[0] = (a[0] - b[0]) / rows, or a[0] / rows when params[1] is 0. params: rows, subtract b.
ARG(0, readonly, RS, a);
ARG(1, readonly, RS, b);
ARG(2, writeonly, float, out_value);
ARG(3, readonly, uint64_t, params);
void main() {
    if (global_index() != 0) return;
#ifdef PAIR_RESULT
    const vec2 value = params[1] != 0 ? pair_add(a[0], -b[0]) : a[0];
    out_value[0] = (value.x + value.y) / float(params[0]);
#else
    R value = a[0];
    if (params[1] != 0) value -= b[0];
    out_value[0] = float(value / R(params[0]));
#endif
}
#endif

#if defined(KERNEL_split_sum) && defined(SUM_OF_FLOATS)
// A reduced float sum as floats (high, low, scale) whose (high + low) * scale on the host carries
// the accumulator's precision; a sum that is not finite is its high part alone.
#define SPLIT_SCALE 18446744073709551616.0
ARG(0, readonly, RS, sum);
ARG(1, writeonly, float, out_value);
void main() {
    if (global_index() != 0) return;
#ifdef PAIR_RESULT
    out_value[0] = sum[0].x;
    out_value[1] = sum[0].y;
    out_value[2] = 1.0;
#else
    R value = sum[0];
    float scale = 1.0;
    if (finite(value) && abs(value) > R(uintBitsToFloat(FLT_MAX_BITS))) {
        value /= R(SPLIT_SCALE);
        scale = float(SPLIT_SCALE);
    }
    const float high = float(value);
    out_value[0] = high;
    out_value[1] = finite(value) ? float(value - R(high)) : 0.0;
    out_value[2] = scale;
#endif
}
#endif

// ---- prefix sums ----------------------------------------------------------------------------------

#ifdef KERNEL_scan_blocks
// One level of a prefix sum, as scan_blocks in columns.cl: work-group g scans rows
// [g * WG * SCAN_ITEMS, ...) and writes its total to block_sums[g]. `in` and `out` may be the same
// buffer. params: rows, use validity, exclusive.
ARG(0, readonly, TS, in_rows);
ARG(1, readonly, uint, valid);
ARG(2, writeonly, TS, out_rows);
ARG(3, writeonly, TS, block_sums);
ARG(4, readonly, uint64_t, params);
shared T totals[WG];
void main() {
    const uint64_t n = params[0];
    const bool use_valid = params[1] != 0, exclusive = params[2] != 0;
    const uint group = group_index();
    // Groups of a folded grid past the last block (the whole group leaves together).
    if (uint64_t(group) * (WG * SCAN_ITEMS) >= n) return;
    const uint lid = gl_LocalInvocationID.x;
    const uint64_t first = (uint64_t(group) * WG + lid) * SCAN_ITEMS;
    T values[SCAN_ITEMS];
    T run = T(0);
    for (uint k = 0; k < SCAN_ITEMS; ++k) {
        const uint64_t row = first + k;
        T value = T(0);
        if (row < n && (!use_valid || BIT_OF(valid, uint(row)) != 0)) value = T(in_rows[uint(row)]);
        values[k] = value;
        run = ADD(run, value);
    }
    totals[lid] = run;
    barrier();
    for (uint offset = 1; offset < WG; offset <<= 1) {
        const T add = lid >= offset ? totals[lid - offset] : T(0);
        barrier();
        totals[lid] = ADD(totals[lid], add);
        barrier();
    }
    run = lid > 0 ? totals[lid - 1] : T(0);
    for (uint k = 0; k < SCAN_ITEMS; ++k) {
        const uint64_t row = first + k;
        if (row >= n) break;
        const T before = run;
        run = ADD(run, values[k]);
        out_rows[uint(row)] = TS(exclusive ? before : run);
    }
    if (lid == WG - 1) block_sums[group] = TS(totals[WG - 1]);
}
#endif

#ifdef KERNEL_scan_add
// Adds to every row of block g > 0 the inclusive prefix of the block totals before it. params: rows.
ARG(0, , TS, out_rows);
ARG(1, readonly, TS, scanned_sums);
ARG(2, readonly, uint64_t, params);
void main() {
    const uint row = global_index();
    if (row >= COUNT(0)) return;
    const uint block = row / (WG * SCAN_ITEMS);
    if (block > 0) out_rows[row] = TS(ADD(T(out_rows[row]), T(scanned_sums[block - 1])));
}
#endif
