// The exported built-in operations. Every one follows the same frame: its arguments are packed
// into an OperationCall by kind (buffers, counts, float scalars, int32 scalars, each in parameter
// order), the buffer handles must be non-null (status 1) and, with the queue, belong to one device
// (status 2), and the buffers' device runs the operation.
#include "api_support.h"

#include <string>
#include <string_view>
#include <type_traits>

using namespace vorentil::runtime;

namespace {

template <typename T>
void pack(OperationCall& call, T value) {
    if constexpr (std::is_same_v<T, vorentil_gpu_buffer>) {
        call.buffers.at(call.buffer_count++) = value;
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        call.counts.at(call.count_count++) = value;
    } else if constexpr (std::is_same_v<T, float>) {
        call.floats.at(call.float_count++) = value;
    } else {
        static_assert(std::is_same_v<T, int32_t>, "operation arguments are buffers, uint64, float or int32");
        call.ints.at(call.int_count++) = value;
    }
}

// The name of parameter `index` in `parameters`, the comma-separated argument list of an
// operation's definition (buffers come first, so buffer i is parameter i).
std::string parameter_name(std::string_view parameters, size_t index) {
    for (; index > 0; --index) {
        const size_t comma = parameters.find(',');
        if (comma == std::string_view::npos) return "?";
        parameters.remove_prefix(comma + 1);
    }
    const size_t begin = parameters.find_first_not_of(' ');
    const size_t end = parameters.find(',');
    return std::string(parameters.substr(begin, end == std::string_view::npos ? end : end - begin));
}

template <typename... Args>
Status run_operation_entry(const char* function, std::string_view parameters, OperationId op,
                           vorentil_gpu_queue queue, Args... args) noexcept {
    return run_entry(function, [&]() -> Status {
        OperationCall call;
        call.op = op;
        (pack(call, args), ...);
        for (size_t i = 0; i < call.buffer_count; ++i) {
            if (call.buffers[i] == nullptr) {
                return fail(VORENTIL_STATUS_INVALID_HANDLE, "null buffer handle for " + parameter_name(parameters, i));
            }
        }
        const Device* device = call.buffers[0]->device.get();
        for (size_t i = 1; i < call.buffer_count; ++i) {
            if (call.buffers[i]->device.get() != device) {
                return fail(VORENTIL_STATUS_INVALID_PARAM, parameter_name(parameters, i) + " belongs to another device than " +
                                                               parameter_name(parameters, 0));
            }
        }
        if (queue != nullptr && queue->device.get() != device) {
            return fail(VORENTIL_STATUS_INVALID_PARAM, "the queue belongs to another device than the buffers");
        }
        return call.buffers[0]->device->run_operation(queue, call);
    });
}

}  // namespace

using B = vorentil_gpu_buffer;
using Q = vorentil_gpu_queue;

// Defines exported function `name` running OperationId `op`; `params` is its parameter list
// without the trailing queue, `...` the same parameters' names.
#define VORENTIL_OPERATION(name, op, params, ...)                                                 \
    extern "C" VORENTIL_API int32_t name(VORENTIL_EXPAND params, Q queue) {                        \
        return run_operation_entry(#name, #__VA_ARGS__, OperationId::op, queue, __VA_ARGS__);      \
    }
#define VORENTIL_EXPAND(...) __VA_ARGS__

VORENTIL_OPERATION(vorentil_gpu_axpy_f32, axpy_f32, (B x, B y, uint64_t count, float alpha), x, y, count, alpha)
VORENTIL_OPERATION(vorentil_gpu_gemm_f32, gemm_f32,
                   (B a, B b, B c, uint64_t m, uint64_t n, uint64_t k, float alpha, float beta), a, b, c, m, n, k,
                   alpha, beta)
VORENTIL_OPERATION(vorentil_gpu_nrm2_f32, nrm2_f32, (B x, B result, uint64_t count), x, result, count)

VORENTIL_OPERATION(vorentil_gpu_dataframe_reduce_sum_f32, reduce_sum_f32,
                   (B data, B input_valid, B output, B output_valid, uint64_t count), data, input_valid, output,
                   output_valid, count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_reduce_sum_i32_to_i64, reduce_sum_i32_to_i64,
                   (B data, B input_valid, B output, B output_valid, uint64_t count), data, input_valid, output,
                   output_valid, count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_reduce_min_i32, reduce_min_i32,
                   (B data, B input_valid, B output, B output_valid, uint64_t count), data, input_valid, output,
                   output_valid, count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_reduce_max_i32, reduce_max_i32,
                   (B data, B input_valid, B output, B output_valid, uint64_t count), data, input_valid, output,
                   output_valid, count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_fill_null_f32, fill_null_f32,
                   (B data, B input_valid, B output, B output_valid, uint64_t count, float fill_value), data,
                   input_valid, output, output_valid, count, fill_value)
VORENTIL_OPERATION(vorentil_gpu_dataframe_fill_null_i32, fill_null_i32,
                   (B data, B input_valid, B output, B output_valid, int32_t fill_value, uint64_t count), data,
                   input_valid, output, output_valid, fill_value, count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_fill_constant_f32, fill_constant_f32, (B output, uint64_t count, float value),
                   output, count, value)
VORENTIL_OPERATION(vorentil_gpu_dataframe_fill_constant_i32, fill_constant_i32,
                   (B output, int32_t value, uint64_t count), output, value, count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_fill_range_i32, fill_range_i32, (B output, int32_t start, uint64_t count),
                   output, start, count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_fill_validity_all_valid_u32, fill_validity_all_valid_u32,
                   (B output, uint64_t count), output, count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_fill_validity_all_null_u32, fill_validity_all_null_u32,
                   (B output, uint64_t count), output, count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_count_valid_u32, count_valid_u32, (B input_valid, B output, uint64_t count),
                   input_valid, output, count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_is_valid_u8, is_valid_u8, (B input_valid, B output, uint64_t count),
                   input_valid, output, count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_is_null_u8, is_null_u8, (B input_valid, B output, uint64_t count),
                   input_valid, output, count)

VORENTIL_OPERATION(vorentil_gpu_dataframe_gather_f32, gather_f32,
                   (B data, B input_valid, B indices, B output, B output_valid, uint64_t input_count,
                    uint64_t output_count),
                   data, input_valid, indices, output, output_valid, input_count, output_count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_gather_i32, gather_i32,
                   (B data, B input_valid, B indices, B output, B output_valid, uint64_t input_count,
                    uint64_t output_count),
                   data, input_valid, indices, output, output_valid, input_count, output_count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_scatter_f32, scatter_f32,
                   (B data, B input_valid, B indices, B output, B output_valid, uint64_t input_count,
                    uint64_t output_count),
                   data, input_valid, indices, output, output_valid, input_count, output_count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_scatter_i32, scatter_i32,
                   (B data, B input_valid, B indices, B output, B output_valid, uint64_t input_count,
                    uint64_t output_count),
                   data, input_valid, indices, output, output_valid, input_count, output_count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_compact_by_mask_f32, compact_by_mask_f32,
                   (B data, B input_valid, B mask, B prefix_sum, B output, B output_valid, uint64_t count,
                    uint64_t output_length),
                   data, input_valid, mask, prefix_sum, output, output_valid, count, output_length)
VORENTIL_OPERATION(vorentil_gpu_dataframe_compact_by_mask_i32, compact_by_mask_i32,
                   (B data, B input_valid, B mask, B prefix_sum, B output, B output_valid, uint64_t count,
                    uint64_t output_length),
                   data, input_valid, mask, prefix_sum, output, output_valid, count, output_length)
VORENTIL_OPERATION(vorentil_gpu_dataframe_coalesce_f32, coalesce_f32,
                   (B col1, B col1_valid, B col2, B col2_valid, B output, B output_valid, uint64_t count), col1,
                   col1_valid, col2, col2_valid, output, output_valid, count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_copy_if_valid_f32, copy_if_valid_f32,
                   (B src, B src_valid, B dst_valid, B dst, B out_valid, uint64_t count), src, src_valid, dst_valid,
                   dst, out_valid, count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_inclusive_scan_sum_f32, inclusive_scan_sum_f32,
                   (B data, B input_valid, B output, B output_valid, uint64_t count), data, input_valid, output,
                   output_valid, count)
VORENTIL_OPERATION(vorentil_gpu_dataframe_inclusive_scan_sum_i32_to_i64_skip_nulls,
                   inclusive_scan_sum_i32_to_i64_skip_nulls,
                   (B data, B input_valid, B output, B output_valid, uint64_t count), data, input_valid, output,
                   output_valid, count)

VORENTIL_OPERATION(vorentil_gpu_ml_mse_f32, ml_mse_f32, (B y_true, B y_pred, B result, uint64_t count), y_true, y_pred,
                   result, count)
VORENTIL_OPERATION(vorentil_gpu_ml_rmse_f32, ml_rmse_f32, (B y_true, B y_pred, B result, uint64_t count), y_true,
                   y_pred, result, count)
VORENTIL_OPERATION(vorentil_gpu_ml_mae_f32, ml_mae_f32, (B y_true, B y_pred, B result, uint64_t count), y_true, y_pred,
                   result, count)
VORENTIL_OPERATION(vorentil_gpu_ml_mape_f32, ml_mape_f32, (B y_true, B y_pred, B result, uint64_t count), y_true,
                   y_pred, result, count)
VORENTIL_OPERATION(vorentil_gpu_ml_r2_score_f32, ml_r2_score_f32,
                   (B y_true, B y_pred, B y_mean, B result, uint64_t count), y_true, y_pred, y_mean, result, count)
VORENTIL_OPERATION(vorentil_gpu_ml_explained_variance_score_f32, ml_explained_variance_score_f32,
                   (B y_true, B y_pred, B mean_residuals, B mean_true, B result, uint64_t count), y_true, y_pred,
                   mean_residuals, mean_true, result, count)

VORENTIL_OPERATION(vorentil_gpu_csr_spmv_f32, csr_spmv_f32,
                   (B row_offsets, B col_indices, B values, B x, B y, uint64_t rows, uint64_t cols, uint64_t nnz),
                   row_offsets, col_indices, values, x, y, rows, cols, nnz)
VORENTIL_OPERATION(vorentil_gpu_graph_out_degree_u32, graph_out_degree_u32,
                   (B row_offsets, B degrees, uint64_t vertex_count), row_offsets, degrees, vertex_count)
VORENTIL_OPERATION(vorentil_gpu_graph_in_degree_u32, graph_in_degree_u32, (B col_offsets, B degrees, uint64_t vertex_count),
                   col_offsets, degrees, vertex_count)
