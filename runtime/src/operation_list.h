// The list of the built-in operations: every operation's id, exported name, parameters and the
// buffer sizes its counts need. Everything else about the operations (the OperationId enum, the
// exported functions, the fault-injection names, the argument names and the size checks) is
// generated from these two tables; a backend maps each id to its implementation.
#pragma once

// The parameter lists, one per argument layout, in the order of the exported function's parameters
// (the queue follows the last one). Each expands with four macros naming the kind of a parameter:
// BUFFER (a buffer handle), COUNT (uint64_t), REAL (float) and INTEGER (int32_t).
#define VORENTIL_ARGS_Axpy(BUFFER, COUNT, REAL, INTEGER) BUFFER(x) BUFFER(y) COUNT(count) REAL(alpha)
// The matrices are checked as tightly packed, a as m by k, b as k by n and c as m by n; there are
// no stride or transpose parameters. With m = 2, n = 3 and k = 4 they need 8, 12 and 6 elements.
#define VORENTIL_ARGS_Gemm(BUFFER, COUNT, REAL, INTEGER) \
    BUFFER(a) BUFFER(b) BUFFER(c) COUNT(m) COUNT(n) COUNT(k) REAL(alpha) REAL(beta)
// The result is a one-element buffer, so its need stays at 4 bytes whatever the count is.
#define VORENTIL_ARGS_Nrm2(BUFFER, COUNT, REAL, INTEGER) BUFFER(x) BUFFER(result) COUNT(count)
// Shared by the reductions and the inclusive scans, which take the same parameters but write
// different amounts. The size list in the operation's row tells them apart: COLUMN_REDUCTION asks
// for one output value, COLUMN_TO_COLUMN for one per input row.
#define VORENTIL_ARGS_Column(BUFFER, COUNT, REAL, INTEGER) \
    BUFFER(data) BUFFER(input_valid) BUFFER(output) BUFFER(output_valid) COUNT(count)
// Here the count comes before the fill value, while the integer layout below has them the other
// way round. The order is that of the exported function, so aligning the two would change its
// signature.
#define VORENTIL_ARGS_FillNullReal(BUFFER, COUNT, REAL, INTEGER) \
    BUFFER(data) BUFFER(input_valid) BUFFER(output) BUFFER(output_valid) COUNT(count) REAL(fill_value)
// The fill value precedes the count. Both are integers that convert into each other implicitly, so
// callers would still compile if the two were swapped here, and would then pass each value as the
// other.
#define VORENTIL_ARGS_FillNullInteger(BUFFER, COUNT, REAL, INTEGER) \
    BUFFER(data) BUFFER(input_valid) BUFFER(output) BUFFER(output_valid) INTEGER(fill_value) COUNT(count)
// There is no validity buffer in the fill layouts: they write values only, and a matching bitmap
// is filled by a separate call with the Validity layout.
#define VORENTIL_ARGS_FillReal(BUFFER, COUNT, REAL, INTEGER) BUFFER(output) COUNT(count) REAL(value)
// As in FillNullInteger, the integer value precedes the count, unlike the real variant.
#define VORENTIL_ARGS_FillInteger(BUFFER, COUNT, REAL, INTEGER) BUFFER(output) INTEGER(value) COUNT(count)
// It has the same parameter kinds as FillInteger but its own layout, because the parameter names
// become the argument names. Only the count enters the size check: a start of 5 with a count of 3
// needs room for three 4-byte elements, as any other start would.
#define VORENTIL_ARGS_FillRange(BUFFER, COUNT, REAL, INTEGER) BUFFER(output) INTEGER(start) COUNT(count)
// The output is itself a validity bitmap, so the rows using this layout size it with bitmap_bytes
// and not as an array of elements.
#define VORENTIL_ARGS_Validity(BUFFER, COUNT, REAL, INTEGER) BUFFER(output) COUNT(count)
// What the output must hold depends on the row. For 100 input rows count_valid_u32 needs a single
// 4-byte counter, while is_valid_u8 and is_null_u8 need one byte per row, 100 in all.
#define VORENTIL_ARGS_FromValidity(BUFFER, COUNT, REAL, INTEGER) BUFFER(input_valid) BUFFER(output) COUNT(count)
// Gather and scatter share this layout, and the length of the indices is what differs. With
// input_count 10 and output_count 3, gather needs 3 indices and scatter needs 10. A new row must
// therefore pick the size list that matches the count its indices run over.
#define VORENTIL_ARGS_Gather(BUFFER, COUNT, REAL, INTEGER)                                            \
    BUFFER(data) BUFFER(input_valid) BUFFER(indices) BUFFER(output) BUFFER(output_valid) COUNT(input_count) \
        COUNT(output_count)
// The caller supplies output_length, because the size checks work from the counts alone and do not
// read the mask or the prefix sum on the device. It sizes the output and its bitmap; the other
// four buffers go by count.
#define VORENTIL_ARGS_Compact(BUFFER, COUNT, REAL, INTEGER)                                                  \
    BUFFER(data) BUFFER(input_valid) BUFFER(mask) BUFFER(prefix_sum) BUFFER(output) BUFFER(output_valid) \
        COUNT(count) COUNT(output_length)
// One count covers both input columns and the output, so all three value buffers need the same
// size, and so do the three bitmaps.
#define VORENTIL_ARGS_Coalesce(BUFFER, COUNT, REAL, INTEGER)                                               \
    BUFFER(col1) BUFFER(col1_valid) BUFFER(col2) BUFFER(col2_valid) BUFFER(output) BUFFER(output_valid) \
        COUNT(count)
// Mind the order: dst_valid comes before dst, whereas src comes before src_valid. All five are
// buffer handles, so the compiler would not notice a swap. The resulting bitmap has a buffer of
// its own, out_valid, next to the dst_valid that is passed in.
#define VORENTIL_ARGS_CopyIfValid(BUFFER, COUNT, REAL, INTEGER) \
    BUFFER(src) BUFFER(src_valid) BUFFER(dst_valid) BUFFER(dst) BUFFER(out_valid) COUNT(count)
// One layout for the four error metrics that need nothing beyond the two columns. The result is a
// single 4-byte value.
#define VORENTIL_ARGS_Metric(BUFFER, COUNT, REAL, INTEGER) BUFFER(y_true) BUFFER(y_pred) BUFFER(result) COUNT(count)
// The mean is passed as a one-element buffer and not as a REAL, so it can be the output of an
// earlier operation without a copy to the host. Its size is checked after that of the result,
// although it comes first in the parameter list.
#define VORENTIL_ARGS_R2Score(BUFFER, COUNT, REAL, INTEGER) \
    BUFFER(y_true) BUFFER(y_pred) BUFFER(y_mean) BUFFER(result) COUNT(count)
// Both means are one-element buffers, the mean of the residuals first. They have the same size, so
// swapping them would pass every size check.
#define VORENTIL_ARGS_ExplainedVariance(BUFFER, COUNT, REAL, INTEGER) \
    BUFFER(y_true) BUFFER(y_pred) BUFFER(mean_residuals) BUFFER(mean_true) BUFFER(result) COUNT(count)
// The vector x has one element per column and y one per row: with 3 rows, 5 columns and 7
// non-zeros, x needs 5 elements, y needs 3, and col_indices and values need 7 each. The caller
// passes nnz because the checks do not read the offsets on the device.
#define VORENTIL_ARGS_CsrSpmv(BUFFER, COUNT, REAL, INTEGER) \
    BUFFER(row_offsets) BUFFER(col_indices) BUFFER(values) BUFFER(x) BUFFER(y) COUNT(rows) COUNT(cols) COUNT(nnz)
// A vertex's degree is the distance between two neighbouring offsets, so the column indices are
// not a parameter.
#define VORENTIL_ARGS_OutDegree(BUFFER, COUNT, REAL, INTEGER) BUFFER(row_offsets) BUFFER(degrees) COUNT(vertex_count)
// This takes the offsets of the column-compressed form of the graph. The shape is that of
// OutDegree, but the separate layout lets an error message name col_offsets.
#define VORENTIL_ARGS_InDegree(BUFFER, COUNT, REAL, INTEGER) BUFFER(col_offsets) BUFFER(degrees) COUNT(vertex_count)

// X(layout) for every argument layout above.
#define VORENTIL_ARGUMENT_LAYOUTS(X)                                                                          \
    X(Axpy) X(Gemm) X(Nrm2) X(Column) X(FillNullReal) X(FillNullInteger) X(FillReal) X(FillInteger)            \
    X(FillRange) X(Validity) X(FromValidity) X(Gather) X(Compact) X(Coalesce) X(CopyIfValid) X(Metric) \
    X(R2Score) X(ExplainedVariance) X(CsrSpmv) X(OutDegree) X(InDegree)

// X(id, exported function, argument layout, sizes) for every operation, in OperationId order.
// `sizes` lists NEED(buffer, bytes) in the order the buffers are checked: a call whose buffer holds
// fewer bytes than the expression (over the call's counts, see operations.h) is refused.
#define VORENTIL_OPERATIONS(X)                                                                                  \
    X(axpy_f32, vorentil_gpu_axpy_f32, Axpy, NEED(x, array_bytes(count, 4)) NEED(y, array_bytes(count, 4)))              \
    X(gemm_f32, vorentil_gpu_gemm_f32, Gemm,                                                                    \
      NEED(a, matrix_bytes(m, k, 4)) NEED(b, matrix_bytes(k, n, 4)) NEED(c, matrix_bytes(m, n, 4)))                              \
    X(nrm2_f32, vorentil_gpu_nrm2_f32, Nrm2, NEED(x, array_bytes(count, 4)) NEED(result, 4))                        \
    X(reduce_sum_f32, vorentil_gpu_dataframe_reduce_sum_f32, Column, COLUMN_REDUCTION(4))                      \
    X(reduce_sum_i32_to_i64, vorentil_gpu_dataframe_reduce_sum_i32_to_i64, Column, COLUMN_REDUCTION(8))        \
    X(reduce_min_i32, vorentil_gpu_dataframe_reduce_min_i32, Column, COLUMN_REDUCTION(4))                      \
    X(reduce_max_i32, vorentil_gpu_dataframe_reduce_max_i32, Column, COLUMN_REDUCTION(4))                      \
    X(fill_null_f32, vorentil_gpu_dataframe_fill_null_f32, FillNullReal, COLUMN_TO_COLUMN(4))                  \
    X(fill_null_i32, vorentil_gpu_dataframe_fill_null_i32, FillNullInteger, COLUMN_TO_COLUMN(4))               \
    X(fill_constant_f32, vorentil_gpu_dataframe_fill_constant_f32, FillReal, NEED(output, array_bytes(count, 4)))   \
    X(fill_constant_i32, vorentil_gpu_dataframe_fill_constant_i32, FillInteger, NEED(output, array_bytes(count, 4))) \
    X(fill_range_i32, vorentil_gpu_dataframe_fill_range_i32, FillRange, NEED(output, array_bytes(count, 4)))        \
    X(fill_validity_all_valid_u32, vorentil_gpu_dataframe_fill_validity_all_valid_u32, Validity,              \
      NEED(output, bitmap_bytes(count)))                                                                              \
    X(fill_validity_all_null_u32, vorentil_gpu_dataframe_fill_validity_all_null_u32, Validity,                \
      NEED(output, bitmap_bytes(count)))                                                                              \
    X(count_valid_u32, vorentil_gpu_dataframe_count_valid_u32, FromValidity,                                   \
      NEED(input_valid, bitmap_bytes(count)) NEED(output, 4))                                                         \
    X(is_valid_u8, vorentil_gpu_dataframe_is_valid_u8, FromValidity,                                          \
      NEED(input_valid, bitmap_bytes(count)) NEED(output, array_bytes(count, 1)))                                          \
    X(is_null_u8, vorentil_gpu_dataframe_is_null_u8, FromValidity,                                            \
      NEED(input_valid, bitmap_bytes(count)) NEED(output, array_bytes(count, 1)))                                          \
    X(gather_f32, vorentil_gpu_dataframe_gather_f32, Gather, GATHER_SIZES)                                     \
    X(gather_i32, vorentil_gpu_dataframe_gather_i32, Gather, GATHER_SIZES)                                     \
    X(scatter_f32, vorentil_gpu_dataframe_scatter_f32, Gather, SCATTER_SIZES)                                  \
    X(scatter_i32, vorentil_gpu_dataframe_scatter_i32, Gather, SCATTER_SIZES)                                  \
    X(compact_by_mask_f32, vorentil_gpu_dataframe_compact_by_mask_f32, Compact, COMPACT_SIZES)                 \
    X(compact_by_mask_i32, vorentil_gpu_dataframe_compact_by_mask_i32, Compact, COMPACT_SIZES)                 \
    X(coalesce_f32, vorentil_gpu_dataframe_coalesce_f32, Coalesce,                                             \
      NEED(col1, array_bytes(count, 4)) NEED(col1_valid, bitmap_bytes(count)) NEED(col2, array_bytes(count, 4))               \
          NEED(col2_valid, bitmap_bytes(count)) NEED(output, array_bytes(count, 4)) NEED(output_valid, bitmap_bytes(count)))     \
    X(copy_if_valid_f32, vorentil_gpu_dataframe_copy_if_valid_f32, CopyIfValid,                                \
      NEED(src, array_bytes(count, 4)) NEED(src_valid, bitmap_bytes(count)) NEED(dst_valid, bitmap_bytes(count))                \
          NEED(dst, array_bytes(count, 4)) NEED(out_valid, bitmap_bytes(count)))                                           \
    X(inclusive_scan_sum_f32, vorentil_gpu_dataframe_inclusive_scan_sum_f32, Column, COLUMN_TO_COLUMN(4))      \
    X(inclusive_scan_sum_i32_to_i64_skip_nulls, vorentil_gpu_dataframe_inclusive_scan_sum_i32_to_i64_skip_nulls, \
      Column, COLUMN_TO_COLUMN(8))                                                                              \
    X(ml_mse_f32, vorentil_gpu_ml_mse_f32, Metric, METRIC_SIZES)                                               \
    X(ml_rmse_f32, vorentil_gpu_ml_rmse_f32, Metric, METRIC_SIZES)                                             \
    X(ml_mae_f32, vorentil_gpu_ml_mae_f32, Metric, METRIC_SIZES)                                               \
    X(ml_mape_f32, vorentil_gpu_ml_mape_f32, Metric, METRIC_SIZES)                                             \
    X(ml_r2_score_f32, vorentil_gpu_ml_r2_score_f32, R2Score, METRIC_SIZES NEED(y_mean, 4))                    \
    X(ml_explained_variance_score_f32, vorentil_gpu_ml_explained_variance_score_f32, ExplainedVariance,        \
      METRIC_SIZES NEED(mean_residuals, 4) NEED(mean_true, 4))                                                  \
    X(csr_spmv_f32, vorentil_gpu_csr_spmv_f32, CsrSpmv,                                                         \
      NEED(row_offsets, offsets_bytes(rows)) NEED(col_indices, array_bytes(nnz, 4)) NEED(values, array_bytes(nnz, 4))          \
          NEED(x, array_bytes(cols, 4)) NEED(y, array_bytes(rows, 4)))                                                    \
    X(graph_out_degree_u32, vorentil_gpu_graph_out_degree_u32, OutDegree,                                      \
      NEED(row_offsets, offsets_bytes(vertex_count)) NEED(degrees, array_bytes(vertex_count, 4)))                         \
    X(graph_in_degree_u32, vorentil_gpu_graph_in_degree_u32, InDegree,                                         \
      NEED(col_offsets, offsets_bytes(vertex_count)) NEED(degrees, array_bytes(vertex_count, 4)))

// Size lists shared by several rows above.
#define COLUMN_REDUCTION(output_bytes) \
    NEED(data, array_bytes(count, 4)) NEED(input_valid, bitmap_bytes(count)) NEED(output, output_bytes) NEED(output_valid, 4)
// The input elements are 4 bytes wide in every row that uses this, and the parameter sets the
// output width alone: for 10 rows the scan into 64-bit sums needs 40 bytes of data and 80 of
// output. The names used here must be parameters of the row's layout, since NEED looks them up
// there. Defining these lists below the table works because macros are replaced where the table is
// used.
#define COLUMN_TO_COLUMN(output_element_bytes)                                                         \
    NEED(data, array_bytes(count, 4)) NEED(input_valid, bitmap_bytes(count)) NEED(output, array_bytes(count, output_element_bytes)) \
        NEED(output_valid, bitmap_bytes(count))
// Gather indices run over the output rows, scatter indices over the input rows.
#define GATHER_SIZES                                                                                  \
    NEED(data, array_bytes(input_count, 4)) NEED(input_valid, bitmap_bytes(input_count))                        \
        NEED(indices, array_bytes(output_count, 4)) NEED(output, array_bytes(output_count, 4))                  \
            NEED(output_valid, bitmap_bytes(output_count))
// This differs from GATHER_SIZES in the indices alone: each input row names the output row it goes
// to, so there are input_count of them.
#define SCATTER_SIZES                                                                                 \
    NEED(data, array_bytes(input_count, 4)) NEED(input_valid, bitmap_bytes(input_count))                        \
        NEED(indices, array_bytes(input_count, 4)) NEED(output, array_bytes(output_count, 4))                   \
            NEED(output_valid, bitmap_bytes(output_count))
// The mask and the prefix sum hold a 4-byte element per input row, not a bit. With a count of 8
// and an output_length of 3, data, mask and prefix_sum need 8 elements each and the output needs
// 3.
#define COMPACT_SIZES                                                                                  \
    NEED(data, array_bytes(count, 4)) NEED(input_valid, bitmap_bytes(count)) NEED(mask, array_bytes(count, 4))        \
        NEED(prefix_sum, array_bytes(count, 4)) NEED(output, array_bytes(output_length, 4))                      \
            NEED(output_valid, bitmap_bytes(output_length))
// The inputs and the result first, then the scalar means some metrics read.
#define METRIC_SIZES NEED(y_true, array_bytes(count, 4)) NEED(y_pred, array_bytes(count, 4)) NEED(result, 4)
