// Row movement and prefix-scan bindings of `dataframe`: gather, scatter, compaction, coalesce,
// copy-if-valid and the two single-workgroup scans.
#pragma once

#include "ops/columns.h"
#include "ops/operation.h"

// Members left out of a description keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorentil_gpu::python::ops::rows {

using columns::count_in_uint32_range;
using columns::rows;

// Refers to the argument by its parameter name, so it fits only descriptions that declare a count
// called "input_count", as row_movement does.
inline constexpr Quantity input_rows = value_of("input_count");
// Unqualified, this name is the quantity; the enumerator of the same name needs its IndexedBy::
// prefix. row_movement uses both in one conditional expression, so the prefix decides which is
// meant.
inline constexpr Quantity output_rows = value_of("output_count");

// Gather has one index per output row, scatter one per input row.
enum class IndexedBy : uint8_t { output_rows, input_rows };

// Gather and scatter take the same seven parameters and differ in their rules only by the required
// length of indices. With input_count 100 and output_count 40, both need 100 data rows, 4 words of
// input_valid, 40 output rows and 2 words of output_valid; gather then needs 40 indices and
// scatter 100. value_dtype and dtype_message arrive separately and must name the same type.
constexpr Operation row_movement(const char* qualified_name, const char* value_dtype, const char* dtype_message,
                                 IndexedBy indexed_by, RuntimeFunction function, const char* summary,
                                 const char* detail, FixedList<const char*, kMaxDtypes> dtypes) {
    // The order of params is the positional order in Python and also the slot order in
    // CallArguments, so moving an entry changes the public signature. The rules refer to
    // parameters by name and must be renamed along with them. A count of 0 is inside the range and
    // then requires empty tensors on that side, because zero rows need zero bitmap words.
    return {
        .qualified_name = qualified_name,
        .params = {tensor("data"), tensor("input_valid"), tensor("indices"), tensor("output"), tensor("output_valid"),
                   count("input_count"), count("output_count")},
        .output = "output",
        .also_written = {"output_valid"},
        .rules =
            {
                DtypeRule{{{"data", value_dtype}, {"output", value_dtype}}, dtype_message},
                DtypeRule{{{"input_valid", "uint32"}, {"output_valid", "uint32"}}, "requires uint32 validity tensors"},
                DtypeRule{{{"indices", "int32"}}, "requires int32 indices"},
                RankRule{{{"data", 1}, {"input_valid", 1}, {"indices", 1}, {"output", 1}, {"output_valid", 1}},
                         "expects rank-1 data, indices, output, and validity tensors"},
                RangeRule{{input_rows, output_rows}, 0, kUint32Max, "counts exceed uint32 index range"},
                EqualRule{{{length_of("data"), input_rows},
                           {length_of("input_valid"), words(input_rows)},
                           {length_of("indices"), indexed_by == IndexedBy::output_rows ? output_rows : input_rows},
                           {length_of("output"), output_rows},
                           {length_of("output_valid"), words(output_rows)}},
                          "shape mismatch for counts and validity bitmaps"},
            },
        .function = function,
        .call_values = {input_rows, output_rows},
        .summary = summary,
        .detail = detail,
        .dtypes = dtypes,
    };
}

// By this contract a scatter sets validity bits but does not clear them, so the caller has to
// initialize output_valid beforehand, unlike for a gather. Take data [5, 7], indices [3, 0] and
// only source row 0 valid: output[3] becomes 5 and its bit is set, while output[0] receives 7 and
// its bit keeps the earlier state. With indices [2, 2] either value may remain in output[2].
inline constexpr const char* kScatterDetail =
    "For every in-range index, output[indices[i]] receives data[i]. Valid source rows set the destination validity "
    "bit; invalid source rows leave validity unchanged. Duplicate destination indices have contract-level undefined "
    "ordering.";

// The whole bitmap is rewritten, so output_valid needs no preparation by the caller; 33 output
// rows take 2 words. The dtype list names the value type first, then uint32 for the bitmaps and
// int32 for the indices. It feeds the docstring and the support table, whereas the DtypeRule
// entries state what the tensors must have.
inline constexpr Operation gather = define(row_movement(
    "dataframe.gather", "float32", "requires float32 data and output tensors", IndexedBy::output_rows,
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_gather_f32), "Gather float32 DataFrame values by int32 row indices.",
    "Invalid or out-of-range source rows become null output rows. output_valid is overwritten with ceil(output_count "
    "/ 32) uint32 words.",
    {"float32", "uint32", "int32"}));

// A null result is stored as 0, which is also an ordinary int32 value, so a reader must consult
// output_valid to tell the two apart. int32 appears once in the dtype list although it covers
// data, output and indices.
inline constexpr Operation gather_i32 = define(row_movement(
    "dataframe.gather_i32", "int32", "requires int32 data and output tensors", IndexedBy::output_rows,
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_gather_i32), "Gather int32 DataFrame values by int32 row indices.",
    "Out-of-range indices and null source rows produce output value 0 and clear the corresponding output validity "
    "bit.",
    {"int32", "uint32"}));

// Each source row names its own destination, hence IndexedBy::input_rows: scattering 100 rows into
// 10 takes 100 indices, 10 output rows and a single word of output_valid.
inline constexpr Operation scatter = define(row_movement(
    "dataframe.scatter", "float32", "requires float32 data and output tensors", IndexedBy::input_rows,
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_scatter_f32),
    "Scatter float32 DataFrame values by int32 destination indices.", kScatterDetail, {"float32", "uint32", "int32"}));

// Shares the detail text with the float32 scatter, so an edit to kScatterDetail changes both
// docstrings and has to hold for both runtime functions.
inline constexpr Operation scatter_i32 = define(row_movement(
    "dataframe.scatter_i32", "int32", "requires int32 data and output tensors", IndexedBy::input_rows,
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_scatter_i32),
    "Scatter int32 DataFrame values by int32 destination indices.", kScatterDetail, {"int32", "uint32"}));

// The output row count of a compaction is the length of `output`; it is passed after `count`.
constexpr Operation compaction(const char* qualified_name, const char* value_dtype, const char* dtype_message,
                               RuntimeFunction function, const char* summary, FixedList<const char*, kMaxDtypes> dtypes) {
    // There is no parameter for the output row count, so length_of("output") stands in for it in
    // the range rule, in the bitmap length and in the call values. prefix_sum has to be the
    // exclusive sum of mask: mask [1, 0, 1, 1] goes with [0, 1, 1, 2], which sends rows 0, 2 and 3
    // to outputs 0, 1 and 2. The inclusive sum [1, 1, 2, 3] would leave output 0 unwritten and aim
    // the last row one past a three-row output.
    return {
        .qualified_name = qualified_name,
        .params = {tensor("data"), tensor("input_valid"), tensor("mask"), tensor("prefix_sum"), tensor("output"),
                   tensor("output_valid"), count("count")},
        .output = "output",
        .also_written = {"output_valid"},
        .rules =
            {
                DtypeRule{{{"data", value_dtype}, {"output", value_dtype}}, dtype_message},
                DtypeRule{{{"input_valid", "uint32"}, {"mask", "uint32"}, {"prefix_sum", "uint32"}, {"output_valid", "uint32"}},
                          "requires uint32 validity, mask, and prefix-sum tensors"},
                RankRule{{{"data", 1}, {"input_valid", 1}, {"mask", 1}, {"prefix_sum", 1}, {"output", 1},
                          {"output_valid", 1}},
                         "expects rank-1 data, mask, prefix_sum, output, and validity tensors"},
                RangeRule{{rows, length_of("output")}, 0, kUint32Max, "counts exceed uint32 index range"},
                EqualRule{{{length_of("data"), rows},
                           {length_of("mask"), rows},
                           {length_of("prefix_sum"), rows},
                           {length_of("input_valid"), words(rows)},
                           {length_of("output_valid"), words(length_of("output"))}},
                          "shape mismatch for count and validity bitmaps"},
            },
        .function = function,
        .call_values = {rows, length_of("output")},
        .summary = summary,
        .detail = "Rows with mask[i] == 1 are copied to output[prefix_sum[i]]. Source validity bits are propagated to "
                  "output_valid, which is overwritten.",
        .dtypes = dtypes,
    };
}

// uint32 stands for four tensors here: both bitmaps, mask and prefix_sum. The positions are
// unsigned, unlike the int32 indices of gather and scatter, so int32 is absent from the list.
inline constexpr Operation compact_by_mask = define(compaction(
    "dataframe.compact_by_mask", "float32", "requires float32 data and output tensors",
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_compact_by_mask_f32),
    "Compact float32 DataFrame values by a uint32 selection mask.", {"float32", "uint32"}));

// The value dtype, its message and the runtime function are separate arguments that must change
// together. Changing only the dtype would admit tensors whose elements the named function reads as
// another type.
inline constexpr Operation compact_by_mask_i32 = define(compaction(
    "dataframe.compact_by_mask_i32", "int32", "requires int32 data and output tensors",
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_compact_by_mask_i32),
    "Compact int32 DataFrame values by a uint32 selection mask.", {"int32", "uint32"}));

// All three columns have the same length, so the single count fixes every shape: 33 rows need 33
// values per column and 2 words per bitmap. For two rows where col1 is valid only in row 0 and
// col2 in both, row 0 comes from col1 and row 1 from col2. A row valid in both columns takes col1,
// so swapping the column arguments can change the result.
inline constexpr Operation coalesce = define({
    .qualified_name = "dataframe.coalesce",
    .params = {tensor("col1"), tensor("col1_valid"), tensor("col2"), tensor("col2_valid"), tensor("output"),
               tensor("output_valid"), count("count")},
    .output = "output",
    .also_written = {"output_valid"},
    .rules =
        {
            DtypeRule{{{"col1", "float32"}, {"col2", "float32"}, {"output", "float32"}},
                      "requires float32 input and output tensors"},
            DtypeRule{{{"col1_valid", "uint32"}, {"col2_valid", "uint32"}, {"output_valid", "uint32"}},
                      "requires uint32 validity tensors"},
            RankRule{{{"col1", 1}, {"col1_valid", 1}, {"col2", 1}, {"col2_valid", 1}, {"output", 1}, {"output_valid", 1}},
                     "expects rank-1 columns and validity tensors"},
            count_in_uint32_range,
            EqualRule{{{length_of("col1"), rows},
                       {length_of("col2"), rows},
                       {length_of("output"), rows},
                       {length_of("col1_valid"), words(rows)},
                       {length_of("col2_valid"), words(rows)},
                       {length_of("output_valid"), words(rows)}},
                      "shape mismatch for count and validity bitmaps"},
        },
    .function = VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_coalesce_f32),
    .call_values = {rows},
    .summary = "Select the first non-null value from two float32 DataFrame columns.",
    .detail = "Rows prefer col1 when col1_valid is set; otherwise they use col2 when col2_valid is set. output_valid is "
              "overwritten with ceil(count / 32) uint32 words.",
    .dtypes = {"float32", "uint32"},
});

// dst_valid comes before dst, in Python and at the runtime boundary alike.
inline constexpr Operation copy_if_valid = define({
    .qualified_name = "dataframe.copy_if_valid",
    .params = {tensor("src"), tensor("src_valid"), tensor("dst_valid"), tensor("dst"), tensor("out_valid"),
               count("count")},
    .output = "dst",
    .also_written = {"out_valid"},
    .rules =
        {
            DtypeRule{{{"src", "float32"}, {"dst", "float32"}}, "requires float32 source and destination tensors"},
            DtypeRule{{{"src_valid", "uint32"}, {"dst_valid", "uint32"}, {"out_valid", "uint32"}},
                      "requires uint32 validity tensors"},
            RankRule{{{"src", 1}, {"src_valid", 1}, {"dst_valid", 1}, {"dst", 1}, {"out_valid", 1}},
                     "expects rank-1 columns and validity tensors"},
            count_in_uint32_range,
            EqualRule{{{length_of("src"), rows},
                       {length_of("dst"), rows},
                       {length_of("src_valid"), words(rows)},
                       {length_of("dst_valid"), words(rows)},
                       {length_of("out_valid"), words(rows)}},
                      "shape mismatch for count and validity bitmaps"},
        },
    .function = VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_copy_if_valid_f32),
    .call_values = {rows},
    .summary = "Copy float32 values where source and destination rows are both valid.",
    .detail = "dst is updated in place only at the intersection of src_valid and dst_valid; other dst rows are "
              "unchanged. out_valid is overwritten with that intersection bitmap.",
    .dtypes = {"float32", "uint32"},
});

// The scans run in one workgroup: at most 256 rows, refused as a bad argument rather than an overflow.
inline constexpr uint64_t kScanRowLimit = 256;

// Input and output dtypes are separate arguments so that a scan can widen its sums; the float32
// scan passes the same type twice. The null treatment is not part of the rules: it belongs to the
// runtime function, and the detail text has to describe the one that is passed in.
constexpr Operation scan(const char* qualified_name, const char* data_dtype, const char* output_dtype,
                         const char* dtype_message, RuntimeFunction function, const char* summary, const char* detail,
                         FixedList<const char*, kMaxDtypes> dtypes) {
    // The limit is inclusive: 256 rows pass and need 8 words per bitmap, while 257 rows are
    // refused with invalid_param. The number is also spelled out in this rule's message and in the
    // summaries of both scans, so a change to kScanRowLimit has to be carried into those strings
    // by hand.
    return {
        .qualified_name = qualified_name,
        .params = {tensor("data"), tensor("input_valid"), tensor("output"), tensor("output_valid"), count("count")},
        .output = "output",
        .also_written = {"output_valid"},
        .rules =
            {
                DtypeRule{{{"data", data_dtype}, {"output", output_dtype}}, dtype_message},
                DtypeRule{{{"input_valid", "uint32"}, {"output_valid", "uint32"}}, "requires uint32 validity tensors"},
                RankRule{{{"data", 1}, {"input_valid", 1}, {"output", 1}, {"output_valid", 1}},
                         "expects rank-1 data/output and validity tensors"},
                RangeRule{{rows}, 0, kScanRowLimit, "count exceeds formal single-workgroup limit of 256", Status::invalid_param},
                EqualRule{{{length_of("data"), rows},
                           {length_of("output"), rows},
                           {length_of("input_valid"), words(rows)},
                           {length_of("output_valid"), words(rows)}},
                          "shape mismatch for count and validity bitmaps"},
            },
        .function = function,
        .call_values = {rows},
        .summary = summary,
        .detail = detail,
        .dtypes = dtypes,
    };
}

// One null row invalidates its own prefix and all later ones, although the sum itself continues.
// Data [1, 2, 3, 4] with row 2 null gives sums 1, 3, 3, 7 and validity 1, 1, 0, 0.
inline constexpr Operation inclusive_scan_sum_valid_prefix = define(scan(
    "dataframe.inclusive_scan_sum_valid_prefix", "float32", "float32", "requires float32 data and output tensors",
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_inclusive_scan_sum_f32),
    "Compute a nullable float32 inclusive prefix sum with prefix-valid null propagation for up to 256 rows.",
    "Null rows contribute zero to the running sum. output_valid is set only for prefixes where every input row up to "
    "that point is valid.",
    {"float32", "uint32"}));

// Validity is judged row by row here: data [1, 2, 3, 4] with row 2 null gives sums 1, 3, 3, 7 and
// validity 1, 1, 0, 1. The row limit also bounds the sum: 256 values of magnitude up to 2^31 stay
// within 2^39, far inside int64, whereas 2147483647 + 1 would already exceed int32.
inline constexpr Operation inclusive_scan_sum_i32_to_i64_skip_nulls = define(scan(
    "dataframe.inclusive_scan_sum_i32_to_i64_skip_nulls", "int32", "int64",
    "requires int32 data and int64 output tensors",
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_dataframe_inclusive_scan_sum_i32_to_i64_skip_nulls),
    "Compute a skip-null int32 inclusive prefix sum widened to int64 for up to 256 rows.",
    "Null rows contribute zero to the running sum and output_valid follows input_valid. output uses int64 values to "
    "avoid int32 cumulative-sum overflow.",
    {"int32", "int64", "uint32"}));

}  // namespace vorentil_gpu::python::ops::rows

#pragma GCC diagnostic pop
