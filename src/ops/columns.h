// Column bindings of `dataframe`: null-aware reductions, null fills, constant and range fills,
// validity-bitmap fills and bitmap conversions. A column is a rank-1 tensor of `count` values; its
// validity bitmap is a rank-1 uint32 tensor of ceil(count / 32) words.
#pragma once

#include "ops/operation.h"

// Members left out of a description keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorentil_gpu::python::ops::columns {

// Describes the column operations as constant data rather than as code that runs. Each description
// names its parameters, the rules its arguments must meet, the runtime function, and the values
// passed to that function in order. Operations with the same shape are built by a shared constexpr
// function, and the others are written out in full. The finished descriptions go through define
// into inline constants, which the catalog refers to by address. The quantity rows, the caller's
// count argument, ties tensor lengths, bitmap sizes and call values together.
inline constexpr Quantity rows = value_of("count");

// Shared by every rule list in this file, where it stands ahead of the rule that compares lengths
// with count. A negative count falls below the lower bound, and one too large for uint32 lies
// above the upper.
inline constexpr RangeRule count_in_uint32_range{{rows}, 0, kUint32Max, "count exceeds uint32 index range"};

// data, input_valid -> scalar output, one-word output_valid.
constexpr Operation reduction(const char* qualified_name, const char* data_dtype, const char* output_dtype,
                              const char* dtype_message, RuntimeFunction function, const char* summary,
                              const char* detail, FixedList<const char*, kMaxDtypes> dtypes) {
    // The output has rank 0 and therefore no length to compare, which is why it is absent from the
    // length rule. Its validity takes one word however long the column is: for a count of 40, data
    // has 40 values, input_valid has 2 words and output_valid has 1. A caller's dtype list must
    // name uint32 as well, because both bitmaps use it.
    return {
        .qualified_name = qualified_name,
        .params = {tensor("data"), tensor("input_valid"), tensor("output"), tensor("output_valid"), count("count")},
        .output = "output",
        .also_written = {"output_valid"},
        .rules =
            {
                DtypeRule{{{"data", data_dtype}, {"output", output_dtype}}, dtype_message},
                DtypeRule{{{"input_valid", "uint32"}, {"output_valid", "uint32"}}, "requires uint32 validity tensors"},
                RankRule{{{"data", 1}, {"input_valid", 1}, {"output", 0}, {"output_valid", 1}},
                         "expects rank-1 data/validity, scalar output, and rank-1 output_valid"},
                count_in_uint32_range,
                EqualRule{{{length_of("data"), rows},
                           {length_of("input_valid"), words(rows)},
                           {length_of("output_valid"), constant(1)}},
                          "shape mismatch for count and validity bitmap"},
            },
        .function = function,
        .call_values = {rows},
        .summary = summary,
        .detail = detail,
        .dtypes = dtypes,
    };
}

// Data and output share one dtype here, so the total is delivered in float32, with no wider output
// as in the int32 sum.
inline constexpr Operation reduce_sum = define(reduction(
    "dataframe.reduce_sum", "float32", "float32", "requires float32 data and output tensors",
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_reduce_sum_f32), "Compute a null-aware float32 column sum.",
    "The input_valid bitmap uses uint32 words with one bit per row. output is a scalar float32 tensor; output_valid "
    "bit 0 is set when at least one element is valid.",
    {"float32", "uint32"}));

// The output is wider than the data because two rows of 2147483647 already add up to 4294967294,
// which int32 cannot hold. With count limited to the uint32 range, int64 is wide enough for any
// total: even 4294967295 rows of -2147483648 stay just above the int64 minimum.
inline constexpr Operation reduce_sum_i32_to_i64 = define(reduction(
    "dataframe.reduce_sum_i32_to_i64", "int32", "int64", "requires int32 data and int64 output tensors",
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_reduce_sum_i32_to_i64),
    "Compute a null-aware int32 column sum widened to int64.",
    "The input_valid bitmap uses uint32 words with one bit per row. output is a scalar int64 tensor; output_valid "
    "bit 0 is set when at least one element is valid. Nulls are skipped and values are widened before accumulation.",
    {"int32", "int64", "uint32"}));

// A minimum is one of the input values, so the output needs no wider type than the data. Any int32
// can be a real minimum, so no output value can stand for "no valid rows"; a caller has to read
// bit 0 of output_valid to tell that case apart.
inline constexpr Operation reduce_min_i32 = define(reduction(
    "dataframe.reduce_min_i32", "int32", "int32", "requires int32 data and output tensors",
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_reduce_min_i32), "Compute a null-aware int32 column minimum.",
    "The input_valid bitmap uses uint32 words with one bit per row. output is a scalar int32 tensor; output_valid "
    "bit 0 is set when at least one element is valid.",
    {"int32", "uint32"}));

// Differs from the minimum only in its name, runtime function and summary. A change to the checks
// belongs in reduction, where it reaches the sums as well.
inline constexpr Operation reduce_max_i32 = define(reduction(
    "dataframe.reduce_max_i32", "int32", "int32", "requires int32 data and output tensors",
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_reduce_max_i32), "Compute a null-aware int32 column maximum.",
    "The input_valid bitmap uses uint32 words with one bit per row. output is a scalar int32 tensor; output_valid "
    "bit 0 is set when at least one element is valid.",
    {"int32", "uint32"}));

// Unlike a reduction, this writes a whole column, so output has count values and output_valid has
// as many words as input_valid: for a count of 33, two words each. The fill value is a real number
// without a range rule, and it follows the count in the call values. The int32 variant has the
// opposite order, so the two lists must not be copied from one another.
inline constexpr Operation fill_null = define({
    .qualified_name = "dataframe.fill_null",
    .params = {tensor("data"), tensor("input_valid"), tensor("output"), tensor("output_valid"), real("fill_value"),
               count("count")},
    .output = "output",
    .also_written = {"output_valid"},
    .rules =
        {
            DtypeRule{{{"data", "float32"}, {"output", "float32"}}, "requires float32 data and output tensors"},
            DtypeRule{{{"input_valid", "uint32"}, {"output_valid", "uint32"}}, "requires uint32 validity tensors"},
            RankRule{{{"data", 1}, {"input_valid", 1}, {"output", 1}, {"output_valid", 1}},
                     "expects rank-1 data/output and validity tensors"},
            count_in_uint32_range,
            EqualRule{{{length_of("data"), rows},
                       {length_of("output"), rows},
                       {length_of("input_valid"), words(rows)},
                       {length_of("output_valid"), words(rows)}},
                      "shape mismatch for count and validity bitmap"},
        },
    .function = VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_fill_null_f32),
    .call_values = {rows, value_of("fill_value")},
    .summary = "Replace null float32 column entries with a scalar fill value.",
    .detail = "The input_valid bitmap uses uint32 words with one bit per row. output_valid is overwritten so every "
              "row in [0, count) is valid.",
    .dtypes = {"float32", "uint32"},
});

// Has the same tensor layout as the float32 variant, plus a range rule on the fill value:
// 2147483647 is accepted and 2147483648 is refused. The rank and length messages are also worded
// slightly differently from that variant's, so building both from one shared function would change
// the error text of one of them.
inline constexpr Operation fill_null_i32 = define({
    .qualified_name = "dataframe.fill_null_i32",
    .params = {tensor("data"), tensor("input_valid"), tensor("output"), tensor("output_valid"), int32("fill_value"),
               count("count")},
    .output = "output",
    .also_written = {"output_valid"},
    .rules =
        {
            DtypeRule{{{"data", "int32"}, {"output", "int32"}}, "requires int32 data and output tensors"},
            DtypeRule{{{"input_valid", "uint32"}, {"output_valid", "uint32"}}, "requires uint32 validity tensors"},
            RankRule{{{"data", 1}, {"input_valid", 1}, {"output", 1}, {"output_valid", 1}},
                     "expects rank-1 data, output, and validity tensors"},
            count_in_uint32_range,
            EqualRule{{{length_of("data"), rows},
                       {length_of("output"), rows},
                       {length_of("input_valid"), words(rows)},
                       {length_of("output_valid"), words(rows)}},
                      "shape mismatch for count and validity bitmaps"},
            Int32Rule{"fill_value", "fill_value is outside int32 range"},
        },
    // The value travels before the count.
    .function = VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_fill_null_i32),
    .call_values = {value_of("fill_value"), rows},
    .summary = "Replace null int32 column entries with a scalar fill value.",
    .detail = "The input_valid bitmap uses uint32 words with one bit per row. output_valid is overwritten so every "
              "row in [0, count) is valid.",
    .dtypes = {"int32", "uint32"},
});

// input_valid -> output of `output_dtype`, of rank `output_rank` (a mask of `count` rows or a scalar).
constexpr Operation bitmap_conversion(const char* qualified_name, const char* output_dtype, uint8_t output_rank,
                                      const char* dtype_message, const char* rank_message, RuntimeFunction function,
                                      const char* summary, const char* detail,
                                      FixedList<const char*, kMaxDtypes> dtypes) {
    // The rules are left out at first because the length rule depends on output_rank; they are
    // assigned once that rule is complete.
    Operation op{
        .qualified_name = qualified_name,
        .params = {tensor("input_valid"), tensor("output"), count("count")},
        .output = "output",
        .function = function,
        .call_values = {rows},
        .summary = summary,
        .detail = detail,
        .dtypes = dtypes,
    };
    // Starts with the bitmap length, the one comparison that holds for both output ranks.
    EqualRule lengths{{{length_of("input_valid"), words(rows)}}, "shape mismatch for count and validity bitmap"};
    // Only a mask has a length to compare with count; a scalar output has no axis. For a count of
    // 70, the bitmap must have 3 words and a mask 70 values, while a scalar output is covered by
    // the rank rule alone.
    if (output_rank == 1) lengths.pairs.push({length_of("output"), rows});
    // The length rule goes into the list last, after its optional pair has been added, so any
    // further pair must be pushed before this assignment.
    op.rules = {
        DtypeRule{{{"input_valid", "uint32"}, {"output", output_dtype}}, dtype_message},
        RankRule{{{"input_valid", 1}, {"output", output_rank}}, rank_message},
        count_in_uint32_range,
        lengths,
    };
    return op;
}

// Passes rank 0, so the output length is not checked. The result cannot exceed count, which the
// range rule keeps within uint32, so a uint32 output can hold it.
inline constexpr Operation count_valid = define(bitmap_conversion(
    "dataframe.count_valid", "uint32", 0, "requires uint32 validity and output tensors",
    "expects rank-1 validity and scalar output tensors", VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_count_valid_u32),
    "Count valid rows in a uint32 validity bitmap.",
    "The input_valid bitmap uses uint32 words with one bit per row. output is a scalar uint32 tensor.", {"uint32"}));

// Passes rank 1, which adds the output length to the checks. The mask has one uint8 per row where
// the bitmap has one bit, so a count of 64 turns 2 words into 64 values.
inline constexpr Operation is_valid = define(bitmap_conversion(
    "dataframe.is_valid", "uint8", 1, "requires uint32 validity and uint8 output tensors",
    "expects rank-1 validity and output tensors", VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_is_valid_u8),
    "Expand a validity bitmap into a uint8 valid mask.",
    "input_valid is a rank-1 uint32 bitmap with ceil(count / 32) words. output is a rank-1 uint8 tensor of length "
    "count where 1 means valid.",
    {"uint32", "uint8"}));

// Takes the same checks and shapes as is_valid. Only the runtime function makes the mask mean the
// opposite, so nothing in the rules would reveal that the two functions had been swapped.
inline constexpr Operation is_null = define(bitmap_conversion(
    "dataframe.is_null", "uint8", 1, "requires uint32 validity and uint8 output tensors",
    "expects rank-1 validity and output tensors", VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_is_null_u8),
    "Expand a validity bitmap into a uint8 null mask.",
    "input_valid is a rank-1 uint32 bitmap with ceil(count / 32) words. output is a rank-1 uint8 tensor of length "
    "count where 1 means null.",
    {"uint32", "uint8"}));

// The checks shared by the single-tensor fills: dtype, rank 1, count range, output length.
constexpr FixedList<Rule, kMaxRules> single_output_rules(const char* dtype, const char* dtype_message,
                                                         Quantity output_length, const char* length_message) {
    // The expected length is a parameter because the callers differ: a column fill passes rows,
    // while a bitmap fill passes words(rows). The list may be extended by the caller; fill_range
    // adds two rules and ends with six, so kMaxRules must leave room for that.
    return {
        DtypeRule{{{"output", dtype}}, dtype_message},
        RankRule{{{"output", 1}}, "expects a rank-1 output tensor"},
        count_in_uint32_range,
        EqualRule{{{length_of("output"), output_length}}, length_message},
    };
}

// The count comes before the value in the call values, the reverse of the int32 variant. The
// parameters seen from Python keep the order output, value, count in both.
inline constexpr Operation fill_constant = define({
    .qualified_name = "dataframe.fill_constant",
    .params = {tensor("output"), real("value"), count("count")},
    .output = "output",
    // No range check on value: it is narrowed to single precision.
    .rules = single_output_rules("float32", "requires a float32 output tensor", rows, "output length must equal count"),
    .function = VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_fill_constant_f32),
    .call_values = {rows, value_of("value")},
    .summary = "Fill a float32 output tensor with a scalar value.",
    .detail = "output is a rank-1 float32 tensor with length count. value is converted to float32 by the runtime ABI.",
    .dtypes = {"float32"},
});

// Written as a function because the shared rule list needs one more rule, and adding it takes a
// statement after the initialiser. Everything still happens at compile time when the constant
// below is initialised.
constexpr Operation fill_constant_i32_description() {
    Operation op{
        .qualified_name = "dataframe.fill_constant_i32",
        .params = {tensor("output"), int32("value"), count("count")},
        .output = "output",
        .rules = single_output_rules("int32", "requires an int32 output tensor", rows, "output length must equal count"),
        // The value travels before the count.
        .function = VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_fill_constant_i32),
        .call_values = {value_of("value"), rows},
        .summary = "Fill an int32 output tensor with a scalar value.",
        .detail = "output is a rank-1 int32 tensor with length count. value must fit in the int32 range.",
        .dtypes = {"int32"},
    };
    // Follows the shared output and count rules. It covers what those cannot see, the value
    // itself: -2147483648 fits, while -2147483649 does not.
    op.rules.push(Int32Rule{"value", "value is outside int32 range"});
    return op;
}
inline constexpr Operation fill_constant_i32 = define(fill_constant_i32_description());

// Start has a default of 0 and so stands last in the parameters, although it goes first in the
// call values. The two orders are independent: one is what Python callers see, the other is what
// the runtime function receives.
constexpr Operation fill_range_description() {
    Operation op{
        .qualified_name = "dataframe.fill_range",
        .params = {tensor("output"), count("count"), int32("start", 0)},
        .output = "output",
        .rules = single_output_rules("int32", "requires an int32 output tensor", rows, "output length must equal count"),
        // The start travels before the count.
        .function = VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_fill_range_i32),
        .call_values = {value_of("start"), rows},
        .summary = "Fill an int32 DataFrame column with a sequential range.",
        .detail = "output[i] = start + i for count rows. The binding rejects ranges that cannot be represented as "
                  "int32 values.",
        .dtypes = {"int32"},
    };
    // Checks the first value on its own. A start outside int32 gets a message that names it, apart
    // from the message for a range that runs too far.
    op.rules.push(Int32Rule{"start", "start is outside int32 range"});
    // A start that fits is not enough, because the last value is start + count - 1. With a start
    // of 2147483640, a count of 8 ends at 2147483647 and fits, while a count of 9 would need
    // 2147483648.
    op.rules.push(SequenceEndRule{"start", "count", "output values exceed int32 range"});
    return op;
}
inline constexpr Operation fill_range = define(fill_range_description());

constexpr Operation validity_fill(const char* qualified_name, RuntimeFunction function, const char* summary,
                                  const char* detail) {
    // The output length is checked in words, but the call passes the number of rows. The runtime
    // function needs the row count to know where the last word stops being used: counts of 33 and
    // 64 both take 2 words, yet only the second fills them.
    return {
        .qualified_name = qualified_name,
        .params = {tensor("output"), count("count")},
        .output = "output",
        .rules = single_output_rules("uint32", "requires a uint32 output tensor", words(rows),
                                     "output length must equal ceil(count / 32)"),
        .function = function,
        .call_values = {rows},
        .summary = summary,
        .detail = detail,
        .dtypes = {"uint32"},
    };
}

// For a count of 40, the bitmap has 2 words: all 32 bits of the first are set, but only 8 of the
// second. The other 24 bits belong to no row and stay zero.
inline constexpr Operation fill_validity_all_valid = define(validity_fill(
    "dataframe.fill_validity_all_valid", VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_fill_validity_all_valid_u32),
    "Fill a uint32 validity bitmap so all rows are valid.",
    "output is a rank-1 uint32 tensor with ceil(count / 32) words. Unused trailing bits are zero."));

// A null row is a zero bit, so here the bits of real rows and the spare bits of the last word do
// not differ. The length check is still the one for the full bitmap: a count of 40 needs 2 words.
inline constexpr Operation fill_validity_all_null = define(validity_fill(
    "dataframe.fill_validity_all_null", VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_fill_validity_all_null_u32),
    "Fill a uint32 validity bitmap so all rows are null.",
    "output is a rank-1 uint32 tensor with ceil(count / 32) words."));

}  // namespace vorentil_gpu::python::ops::columns

#pragma GCC diagnostic pop
