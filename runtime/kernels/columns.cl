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
// Chunked kernels: a work-group handles CHUNK_WORDS consecutive bitmap words (32 rows each) at a
// time and grid-strides over the chunks. It stages the chunk's bitmap words in local memory, lets
// every work-item handle rows, and writes the chunk's output words after a barrier. A bitmap word
// is therefore read and written by one work-group only, and all reads of an input word happen
// before the output word is written: an output bitmap may be the same buffer as an input bitmap.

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

inline uint local_bit(__local const uint* words, ulong row_in_chunk) {
    return (words[row_in_chunk >> 5] >> (row_in_chunk & 31)) & 1u;
}

#define CHUNK_WORDS (get_local_size(0) >= 32 ? (ulong)(get_local_size(0) / 32) : (ulong)1)
#define FOR_EACH_CHUNK(first_word, total_words)                                                  \
    for (ulong first_word = get_group_id(0) * CHUNK_WORDS; first_word < (total_words);          \
         first_word += get_num_groups(0) * CHUNK_WORDS)
#define FOR_EACH_CHUNK_WORD(w) for (ulong w = get_local_id(0); w < CHUNK_WORDS; w += get_local_size(0))
#define FOR_EACH_CHUNK_ROW(r) for (ulong r = get_local_id(0); r < CHUNK_WORDS * 32; r += get_local_size(0))
#define CHUNK_BARRIER() barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE)
#define FOR_EACH_INDEX(i, count) for (ulong i = get_global_id(0); i < (count); i += get_global_size(0))

// ---- fills ----------------------------------------------------------------------------------------

// output[i] = data[i] where row i is valid, else fill_bits; output_valid: rows [0, count) valid.
// `words`: CHUNK_WORDS uints.
__kernel void fill_null(__global const uint* data, __global const uint* input_valid, __global uint* output,
                        __global uint* output_valid, ulong count, uint fill_bits, __local uint* words) {
    const ulong total_words = (count + 31) / 32;
    FOR_EACH_CHUNK(first, total_words) {
        FOR_EACH_CHUNK_WORD(w) words[w] = first + w < total_words ? input_valid[first + w] : 0;
        CHUNK_BARRIER();
        FOR_EACH_CHUNK_ROW(r) {
            const ulong row = first * 32 + r;
            if (row < count) output[row] = local_bit(words, r) ? data[row] : fill_bits;
        }
        CHUNK_BARRIER();
        FOR_EACH_CHUNK_WORD(w) {
            if (first + w < total_words) output_valid[first + w] = rows_mask(first + w, count);
        }
    }
}

// output[i] = start + i in two's complement int32 arithmetic.
__kernel void fill_range(__global int* output, ulong count, int start) {
    FOR_EACH_INDEX(i, count) output[i] = as_int((uint)start + (uint)i);
}

// Bits [0, count) set, the rest of the last word zero.
__kernel void fill_validity_all_valid(__global uint* output, ulong count) {
    const ulong words = (count + 31) / 32;
    FOR_EACH_INDEX(word, words) output[word] = rows_mask(word, count);
}

// ---- bitmap conversions -----------------------------------------------------------------------------

// output[i] = bit i of the bitmap, or its complement when `invert` is 1, as one byte per row.
__kernel void expand_validity(__global const uint* input_valid, __global uchar* output, ulong count,
                              uint invert) {
    FOR_EACH_INDEX(row, count) output[row] = (uchar)(row_is_valid(input_valid, row) ^ invert);
}

// ---- row movement -------------------------------------------------------------------------------------

// For each output row j: i = indices[j]; output[j] = data[i] with bit j set when 0 <= i < input_count
// and row i is valid, else output[j] = 0 with bit j clear. output_valid is overwritten.
// `words`: CHUNK_WORDS uints, the chunk's output bits.
__kernel void gather(__global const uint* data, __global const uint* input_valid, __global const int* indices,
                     __global uint* output, __global uint* output_valid, ulong input_count, ulong output_count,
                     __local uint* words) {
    const ulong total_words = (output_count + 31) / 32;
    FOR_EACH_CHUNK(first, total_words) {
        FOR_EACH_CHUNK_WORD(w) words[w] = 0;
        CHUNK_BARRIER();
        FOR_EACH_CHUNK_ROW(r) {
            const ulong row = first * 32 + r;
            if (row < output_count) {
                const int source = indices[row];
                uint value = 0;
                if (source >= 0 && (ulong)source < input_count && row_is_valid(input_valid, (ulong)source)) {
                    value = data[source];
                    atomic_or(&words[r >> 5], 1u << (r & 31));
                }
                output[row] = value;
            }
        }
        CHUNK_BARRIER();
        FOR_EACH_CHUNK_WORD(w) {
            if (first + w < total_words) output_valid[first + w] = words[w];
        }
        CHUNK_BARRIER();  // the next chunk clears `words`
    }
}

// For each input row i with 0 <= indices[i] < output_count: output[indices[i]] = data[i], and a valid
// source row sets the destination bit. Nothing else changes; among duplicate destinations one
// write wins.
__kernel void scatter(__global const uint* data, __global const uint* input_valid, __global const int* indices,
                      __global uint* output, __global uint* output_valid, ulong input_count, ulong output_count) {
    FOR_EACH_INDEX(row, input_count) {
        const int target = indices[row];
        if (target >= 0 && (ulong)target < output_count) {
            output[target] = data[row];
            if (row_is_valid(input_valid, row)) {
                atomic_or(&output_valid[(ulong)target >> 5], 1u << (target & 31));
            }
        }
    }
}

// For each row i with mask[i] == 1 and p = prefix_sum[i] < output_length: output[p] = data[i] and
// bit p = validity of row i. The host clears output_valid before this kernel runs.
__kernel void compact_by_mask(__global const uint* data, __global const uint* input_valid,
                              __global const uint* mask, __global const uint* prefix_sum, __global uint* output,
                              __global uint* output_valid, ulong count, ulong output_length) {
    FOR_EACH_INDEX(row, count) {
        if (mask[row] == 1u) {
            const ulong target = prefix_sum[row];
            if (target < output_length) {
                output[target] = data[row];
                if (row_is_valid(input_valid, row)) atomic_or(&output_valid[target >> 5], 1u << (target & 31));
            }
        }
    }
}

// output = col1 where col1 is valid, else col2 where col2 is valid, else 0; bit = either valid.
// `words`: 2 * CHUNK_WORDS uints, the chunk's col1 bits then its col2 bits.
__kernel void coalesce(__global const uint* col1, __global const uint* col1_valid, __global const uint* col2,
                       __global const uint* col2_valid, __global uint* output, __global uint* output_valid,
                       ulong count, __local uint* words) {
    const ulong total_words = (count + 31) / 32;
    __local uint* words2 = words + CHUNK_WORDS;
    FOR_EACH_CHUNK(first, total_words) {
        FOR_EACH_CHUNK_WORD(w) {
            const ulong word = first + w;
            const uint mask = rows_mask(word, count);
            words[w] = word < total_words ? col1_valid[word] & mask : 0;
            words2[w] = word < total_words ? col2_valid[word] & mask : 0;
        }
        CHUNK_BARRIER();
        FOR_EACH_CHUNK_ROW(r) {
            const ulong row = first * 32 + r;
            if (row < count) {
                output[row] = local_bit(words, r) ? col1[row] : local_bit(words2, r) ? col2[row] : 0u;
            }
        }
        CHUNK_BARRIER();
        FOR_EACH_CHUNK_WORD(w) {
            if (first + w < total_words) output_valid[first + w] = words[w] | words2[w];
        }
    }
}

// m = src_valid AND dst_valid; dst[i] = src[i] where m, unchanged elsewhere; out_valid = m.
// `words`: CHUNK_WORDS uints, the chunk's bits of m.
__kernel void copy_if_valid(__global const uint* src, __global const uint* src_valid,
                            __global const uint* dst_valid, __global uint* dst, __global uint* out_valid,
                            ulong count, __local uint* words) {
    const ulong total_words = (count + 31) / 32;
    FOR_EACH_CHUNK(first, total_words) {
        FOR_EACH_CHUNK_WORD(w) {
            const ulong word = first + w;
            words[w] = word < total_words ? src_valid[word] & dst_valid[word] & rows_mask(word, count) : 0;
        }
        CHUNK_BARRIER();
        FOR_EACH_CHUNK_ROW(r) {
            const ulong row = first * 32 + r;
            if (row < count && local_bit(words, r)) dst[row] = src[row];
        }
        CHUNK_BARRIER();
        FOR_EACH_CHUNK_WORD(w) {
            if (first + w < total_words) out_valid[first + w] = words[w];
        }
    }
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
