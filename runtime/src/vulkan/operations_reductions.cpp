// Reductions on the Vulkan backend: the column reductions, count_valid and the regression metrics
// (runtime/shaders/reductions).
#include "vulkan/operations.h"

namespace vorentil::runtime::vulkan {

// Each reduction and metric entry point here returns whatever run.not_implemented() yields: no
// element count is read, no shader is dispatched and nothing is submitted, so the caller sees that
// status unchanged. The functions share no state and can be called in any order, with the given
// OperationRun as their one input.
Status run_reduce_sum_f32(OperationRun& run) { return run.not_implemented(); }
Status run_reduce_sum_i32_to_i64(OperationRun& run) { return run.not_implemented(); }
Status run_reduce_min_i32(OperationRun& run) { return run.not_implemented(); }
Status run_reduce_max_i32(OperationRun& run) { return run.not_implemented(); }
Status run_count_valid_u32(OperationRun& run) { return run.not_implemented(); }
Status run_ml_mse_f32(OperationRun& run) { return run.not_implemented(); }
Status run_ml_rmse_f32(OperationRun& run) { return run.not_implemented(); }
Status run_ml_mae_f32(OperationRun& run) { return run.not_implemented(); }
Status run_ml_mape_f32(OperationRun& run) { return run.not_implemented(); }
Status run_ml_r2_score_f32(OperationRun& run) { return run.not_implemented(); }
Status run_ml_explained_variance_score_f32(OperationRun& run) { return run.not_implemented(); }

}  // namespace vorentil::runtime::vulkan
