// Kernels over nullable columns: fills, bitmap conversions, row movement and prefix scans.
//
// A column is a value array plus a validity bitmap in which row r is bit (r % 32) of word (r / 32),
// least significant bit first. Kernels that overwrite a bitmap write zero bits for rows at and
// beyond the row count; bits of input bitmaps beyond the row count are ignored. No kernel reads or
// writes outside the counts it is given, whatever its index, mask or prefix-sum inputs hold.
//
// The data movement kernels work on 32-bit words (`uint`), so one kernel serves float32 and int32
// columns alike.
//
// Kernels that write a bitmap give each work-item one bitmap word and its 32 rows: the work-item
// reads the input words, handles the rows (whole words with 4-row vector loads and stores, the
// last partial word row by row, so that nothing past the row count is touched) and then writes the
// output word. No barrier or atomic is needed, and an output bitmap may be the same buffer as an
// input bitmap (in-place use), since every word is read and written by one work-item only.
// Scatter and compaction take one input word per work-item too and set output bits with atomics;
// the fills take one row per work-item.

#if defined(cl_khr_fp64)
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
typedef double acc_t;
#else
typedef float acc_t;
#endif

// The bits of word `word` that stand for rows below `count`.
inline uint rows_mask(ulong word, ulong count) {
    const ulong first = word * 32;
    if (first >= count) return 0;
    const ulong rows = count - first;
    return rows >= 32 ? 0xffffffffu : ((1u << rows) - 1u);
}

inline uint row_is_valid(__global const uint* bits, ulong row) {
    return (bits[row >> 5] >> (row & 31)) & 1u;
}

// Lanes of rows 4k..4k+3 of a word whose bits are set in `bits`, as select() masks.
inline int4 row_lanes(uint bits, uint k) {
    return as_int4(((uint4)(bits >> (4 * k))) << (uint4)(31, 30, 29, 28));
}

// The bitmap word of this work-item; returns from the kernel past the last word of `count` rows.
#define TAKE_WORD(word, count)                         \
    const ulong word = get_global_id(0);               \
    if (word >= ((count) + 31) / 32) return

// The row of this work-item; returns from the kernel past the last row.
#define TAKE_ROW(row, count)                           \
    const ulong row = get_global_id(0);                \
    if (row >= (count)) return

// ---- fills ----------------------------------------------------------------------------------------

// output[i] = data[i] where row i is valid, else fill_bits; output_valid: rows [0, count) valid.
__kernel void fill_null(__global const uint* data, __global const uint* input_valid, __global uint* output,
                        __global uint* output_valid, ulong count, uint fill_bits) {
    TAKE_WORD(word, count);
    const uint rows = rows_mask(word, count);
    const uint bits = input_valid[word] & rows;
    if (rows == 0xffffffffu) {
        for (uint k = 0; k < 8; ++k) {
            const ulong chunk = word * 8 + k;
            vstore4(select((uint4)(fill_bits), vload4(chunk, data), row_lanes(bits, k)), chunk, output);
        }
    } else {
        for (uint j = 0; j < popcount(rows); ++j) output[word * 32 + j] = (bits >> j) & 1u ? data[word * 32 + j] : fill_bits;
    }
    output_valid[word] = rows;
}

// output[i] = start + i in two's complement int32 arithmetic.
__kernel void fill_range(__global int* output, ulong count, int start) {
    TAKE_ROW(i, count);
    output[i] = as_int((uint)start + (uint)i);
}

// Bits [0, count) set, the rest of the last word zero.
__kernel void fill_validity_all_valid(__global uint* output, ulong count) {
    TAKE_WORD(word, count);
    output[word] = rows_mask(word, count);
}

// ---- bitmap conversions -----------------------------------------------------------------------------

// output[i] = bit i of the bitmap, or its complement when `invert` is 1, as one byte per row.
__kernel void expand_validity(__global const uint* input_valid, __global uchar* output, ulong count,
                              uint invert) {
    TAKE_WORD(word, count);
    const uint rows = rows_mask(word, count);
    const uint bits = (input_valid[word] ^ (invert ? 0xffffffffu : 0u)) & rows;
    if (rows == 0xffffffffu) {
        const uint16 shifts = (uint16)(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        vstore16(convert_uchar16(((uint16)(bits) >> shifts) & 1u), word * 2, output);
        vstore16(convert_uchar16(((uint16)(bits >> 16) >> shifts) & 1u), word * 2 + 1, output);
    } else {
        for (uint j = 0; j < popcount(rows); ++j) output[word * 32 + j] = (uchar)((bits >> j) & 1u);
    }
}

// Sets bits of `bitmap` with one atomic per run of rows that land in the same word: rows handled in
// order call add(), which flushes the bits gathered so far when the word changes; flush() ends.
typedef struct {
    ulong word;
    uint bits;
} BitCollector;

inline void collector_flush(BitCollector* collector, __global uint* bitmap) {
    if (collector->bits != 0) atomic_or(&bitmap[collector->word], collector->bits);
    collector->bits = 0;
}

inline void collector_add(BitCollector* collector, __global uint* bitmap, ulong row) {
    if ((row >> 5) != collector->word) {
        collector_flush(collector, bitmap);
        collector->word = row >> 5;
    }
    collector->bits |= 1u << (row & 31);
}

// ---- row movement -------------------------------------------------------------------------------------

// For each output row j: i = indices[j]; output[j] = data[i] with bit j set when 0 <= i < input_count
// and row i is valid, else output[j] = 0 with bit j clear. output_valid is overwritten.
__kernel void gather(__global const uint* data, __global const uint* input_valid, __global const int* indices,
                     __global uint* output, __global uint* output_valid, ulong input_count, ulong output_count) {
    TAKE_WORD(word, output_count);
    const uint rows = rows_mask(word, output_count);
    uint bits = 0;
    for (uint j = 0; j < popcount(rows); ++j) {
        const ulong row = word * 32 + j;
        const int source = indices[row];
        uint value = 0;
        if (source >= 0 && (ulong)source < input_count && row_is_valid(input_valid, (ulong)source)) {
            value = data[source];
            bits |= 1u << j;
        }
        output[row] = value;
    }
    output_valid[word] = bits;
}

// For each input row i with 0 <= indices[i] < output_count: output[indices[i]] = data[i], and a valid
// source row sets the destination bit. Nothing else changes; among duplicate destinations one
// write wins. One input word per work-item.
__kernel void scatter(__global const uint* data, __global const uint* input_valid, __global const int* indices,
                      __global uint* output, __global uint* output_valid, ulong input_count, ulong output_count) {
    TAKE_WORD(word, input_count);
    const uint rows = rows_mask(word, input_count);
    const uint bits = input_valid[word];
    BitCollector collector = {0, 0};
    for (uint j = 0; j < popcount(rows); ++j) {
        const ulong row = word * 32 + j;
        const int target = indices[row];
        if (target >= 0 && (ulong)target < output_count) {
            output[target] = data[row];
            if ((bits >> j) & 1u) collector_add(&collector, output_valid, (ulong)target);
        }
    }
    collector_flush(&collector, output_valid);
}

// For each row i with mask[i] == 1 and p = prefix_sum[i] < output_length: output[p] = data[i] and
// bit p = validity of row i. The host clears output_valid before this kernel runs. One input word
// per work-item: with a proper prefix sum its rows land in one or two output words.
__kernel void compact_by_mask(__global const uint* data, __global const uint* input_valid,
                              __global const uint* mask, __global const uint* prefix_sum, __global uint* output,
                              __global uint* output_valid, ulong count, ulong output_length) {
    TAKE_WORD(word, count);
    const uint rows = rows_mask(word, count);
    const uint bits = input_valid[word];
    BitCollector collector = {0, 0};
    for (uint j = 0; j < popcount(rows); ++j) {
        const ulong row = word * 32 + j;
        if (mask[row] != 1u) continue;
        const ulong target = prefix_sum[row];
        if (target < output_length) {
            output[target] = data[row];
            if ((bits >> j) & 1u) collector_add(&collector, output_valid, target);
        }
    }
    collector_flush(&collector, output_valid);
}

// output = col1 where col1 is valid, else col2 where col2 is valid, else 0; bit = either valid.
__kernel void coalesce(__global const uint* col1, __global const uint* col1_valid, __global const uint* col2,
                       __global const uint* col2_valid, __global uint* output, __global uint* output_valid,
                       ulong count) {
    TAKE_WORD(word, count);
    const uint rows = rows_mask(word, count);
    const uint first = col1_valid[word] & rows;
    const uint second = col2_valid[word] & rows;
    if (rows == 0xffffffffu) {
        for (uint k = 0; k < 8; ++k) {
            const ulong chunk = word * 8 + k;
            const uint4 fallback = select((uint4)(0), vload4(chunk, col2), row_lanes(second, k));
            vstore4(select(fallback, vload4(chunk, col1), row_lanes(first, k)), chunk, output);
        }
    } else {
        for (uint j = 0; j < popcount(rows); ++j) {
            const ulong row = word * 32 + j;
            output[row] = (first >> j) & 1u ? col1[row] : (second >> j) & 1u ? col2[row] : 0u;
        }
    }
    output_valid[word] = first | second;
}

// m = src_valid AND dst_valid; dst[i] = src[i] where m, unchanged elsewhere; out_valid = m.
__kernel void copy_if_valid(__global const uint* src, __global const uint* src_valid,
                            __global const uint* dst_valid, __global uint* dst, __global uint* out_valid,
                            ulong count) {
    TAKE_WORD(word, count);
    const uint rows = rows_mask(word, count);
    const uint both = src_valid[word] & dst_valid[word] & rows;
    if (rows == 0xffffffffu) {
        // Rows outside `both` get their own value back.
        for (uint k = 0; k < 8; ++k) {
            const ulong chunk = word * 8 + k;
            vstore4(select(vload4(chunk, dst), vload4(chunk, src), row_lanes(both, k)), chunk, dst);
        }
    } else {
        for (uint j = 0; j < popcount(rows); ++j) {
            if ((both >> j) & 1u) dst[word * 32 + j] = src[word * 32 + j];
        }
    }
    out_valid[word] = both;
}

// ---- inclusive prefix scans -----------------------------------------------------------------------------
// Reduce-then-scan over blocks of 32 * local_size rows; each work-item owns the 32 rows of one
// bitmap word (so it reads and writes whole bitmap words):
//   NAME_totals       one (sum, all-valid flag) per block; only needed with more than one block,
//   NAME_scan_totals  one work-group: inclusive scan of the block totals in place,
//   NAME              each block scans its rows starting from the inclusive total of the blocks
//                     before it (`carry_sums`/`carry_flags` may be null with a single block).
// The running state is a pair (sum, flag): null rows add 0 and clear the flag, which therefore
// tells whether every row so far is valid. ACC_T is the accumulator; WIDEN(x) turns a row value
// into it and NARROW(x) an accumulator into an output value. With PREFIX_VALIDITY 1 output bit i
// is the flag after row i (set only when rows 0..i are all valid); with 0 output_valid is
// input_valid. Every kernel takes `sums`, one ACC_T per work-item, and `flags`, one uint per
// work-item, in local memory.

#define DEFINE_INCLUSIVE_SCAN(NAME, DATA_T, OUT_T, ACC_T, WIDEN, NARROW, PREFIX_VALIDITY)                    \
    /* Turns each work-item's (sum, flag) into the exclusive prefix over the work-items before it,   */    \
    /* and returns the group's total in *total_sum, *total_flag.                                     */    \
    inline void NAME##_group_scan(ACC_T* sum, uint* flag, ACC_T* total_sum, uint* total_flag,              \
                                  __local ACC_T* sums, __local uint* flags) {                              \
        const size_t lid = get_local_id(0), size = get_local_size(0);                                      \
        sums[lid] = *sum;                                                                                  \
        flags[lid] = *flag;                                                                                \
        barrier(CLK_LOCAL_MEM_FENCE);                                                                      \
        for (size_t offset = 1; offset < size; offset <<= 1) {                                             \
            ACC_T s = sums[lid];                                                                           \
            uint f = flags[lid];                                                                           \
            if (lid >= offset) {                                                                           \
                s = sums[lid - offset] + s;                                                                \
                f &= flags[lid - offset];                                                                  \
            }                                                                                              \
            barrier(CLK_LOCAL_MEM_FENCE);                                                                  \
            sums[lid] = s;                                                                                 \
            flags[lid] = f;                                                                                \
            barrier(CLK_LOCAL_MEM_FENCE);                                                                  \
        }                                                                                                  \
        *sum = lid > 0 ? sums[lid - 1] : (ACC_T)0;                                                         \
        *flag = lid > 0 ? flags[lid - 1] : 1u;                                                             \
        *total_sum = sums[size - 1];                                                                       \
        *total_flag = flags[size - 1];                                                                     \
        barrier(CLK_LOCAL_MEM_FENCE);                                                                      \
    }                                                                                                      \
                                                                                                           \
    /* The (sum, flag) of the rows of bitmap word `word`. */                                               \
    inline void NAME##_word_total(__global const DATA_T* data, __global const uint* input_valid,           \
                                  ulong word, ulong count, ACC_T* sum, uint* flag) {                       \
        *sum = 0;                                                                                          \
        *flag = 1;                                                                                         \
        if (word >= (count + 31) / 32) return;                                                             \
        const uint bits = input_valid[word];                                                               \
        const ulong rows = min(count - word * 32, (ulong)32);                                              \
        for (uint j = 0; j < rows; ++j) {                                                                  \
            if ((bits >> j) & 1u) *sum += WIDEN(data[word * 32 + j]);                                      \
            else *flag = 0;                                                                                \
        }                                                                                                  \
    }                                                                                                      \
                                                                                                           \
    __kernel void NAME##_totals(__global const DATA_T* data, __global const uint* input_valid, ulong count, \
                                __global ACC_T* block_sums, __global uint* block_flags,                    \
                                __local ACC_T* sums, __local uint* flags) {                                \
        ACC_T sum, total_sum;                                                                              \
        uint flag, total_flag;                                                                             \
        NAME##_word_total(data, input_valid, get_global_id(0), count, &sum, &flag);                        \
        NAME##_group_scan(&sum, &flag, &total_sum, &total_flag, sums, flags);                              \
        if (get_local_id(0) == 0) {                                                                        \
            block_sums[get_group_id(0)] = total_sum;                                                       \
            block_flags[get_group_id(0)] = total_flag;                                                     \
        }                                                                                                  \
    }                                                                                                      \
                                                                                                           \
    __kernel void NAME##_scan_totals(__global ACC_T* block_sums, __global uint* block_flags, ulong blocks,  \
                                     __local ACC_T* sums, __local uint* flags) {                           \
        const size_t lid = get_local_id(0);                                                                \
        ACC_T carry_sum = 0;                                                                               \
        uint carry_flag = 1;                                                                               \
        for (ulong base = 0; base < blocks; base += (ulong)get_local_size(0) * 32) {                       \
            const ulong first = base + (ulong)lid * 32;                                                    \
            const ulong end = min(first + 32, blocks);                                                     \
            ACC_T sum = 0, total_sum;                                                                      \
            uint flag = 1, total_flag;                                                                     \
            for (ulong i = first; i < end; ++i) {                                                          \
                sum += block_sums[i];                                                                      \
                flag &= block_flags[i];                                                                    \
            }                                                                                              \
            NAME##_group_scan(&sum, &flag, &total_sum, &total_flag, sums, flags);                          \
            sum += carry_sum;                                                                              \
            flag &= carry_flag;                                                                            \
            for (ulong i = first; i < end; ++i) {                                                          \
                sum += block_sums[i];                                                                      \
                flag &= block_flags[i];                                                                    \
                block_sums[i] = sum;                                                                       \
                block_flags[i] = flag;                                                                     \
            }                                                                                              \
            carry_sum += total_sum;                                                                        \
            carry_flag &= total_flag;                                                                      \
        }                                                                                                  \
    }                                                                                                      \
                                                                                                           \
    __kernel void NAME(__global const DATA_T* data, __global const uint* input_valid, __global OUT_T* output, \
                       __global uint* output_valid, ulong count, __global const ACC_T* carry_sums,         \
                       __global const uint* carry_flags, __local ACC_T* sums, __local uint* flags) {       \
        const ulong word = get_global_id(0);                                                               \
        const size_t group = get_group_id(0);                                                              \
        ACC_T sum, total_sum;                                                                              \
        uint flag, total_flag;                                                                             \
        NAME##_word_total(data, input_valid, word, count, &sum, &flag);                                    \
        NAME##_group_scan(&sum, &flag, &total_sum, &total_flag, sums, flags);                              \
        if (group > 0) {                                                                                   \
            sum += carry_sums[group - 1];                                                                  \
            flag &= carry_flags[group - 1];                                                                \
        }                                                                                                  \
        if (word >= (count + 31) / 32) return;                                                             \
        const uint bits = input_valid[word];                                                               \
        const ulong rows = min(count - word * 32, (ulong)32);                                              \
        uint out_bits = 0;                                                                                 \
        for (uint j = 0; j < rows; ++j) {                                                                  \
            const ulong row = word * 32 + j;                                                               \
            if ((bits >> j) & 1u) sum += WIDEN(data[row]);                                                 \
            else flag = 0;                                                                                 \
            output[row] = NARROW(sum);                                                                     \
            out_bits |= flag << j;                                                                         \
        }                                                                                                  \
        output_valid[word] = PREFIX_VALIDITY ? out_bits : bits & rows_mask(word, count);                   \
    }

#define WIDEN_FLOAT(x) ((acc_t)(x))
#define NARROW_FLOAT(x) ((float)(x))
#define WIDEN_INT(x) ((ulong)(long)(x))
#define NARROW_LONG(x) as_long(x)
DEFINE_INCLUSIVE_SCAN(inclusive_scan_sum_f32, float, float, acc_t, WIDEN_FLOAT, NARROW_FLOAT, 1)
DEFINE_INCLUSIVE_SCAN(inclusive_scan_sum_i32_to_i64, int, long, ulong, WIDEN_INT, NARROW_LONG, 0)
