// Column operations on the Vulkan backend: fills, validity, row movement and prefix scans
// (runtime/shaders/columns).
#include "vulkan/operations.h"

namespace vorentil::runtime::vulkan {

Status run_fill_null_f32(OperationRun& run) { return run.not_implemented(); }
Status run_fill_null_i32(OperationRun& run) { return run.not_implemented(); }
Status run_fill_constant_f32(OperationRun& run) { return run.not_implemented(); }
Status run_fill_constant_i32(OperationRun& run) { return run.not_implemented(); }
Status run_fill_range_i32(OperationRun& run) { return run.not_implemented(); }
Status run_fill_validity_all_valid_u32(OperationRun& run) { return run.not_implemented(); }
Status run_fill_validity_all_null_u32(OperationRun& run) { return run.not_implemented(); }
Status run_is_valid_u8(OperationRun& run) { return run.not_implemented(); }
Status run_is_null_u8(OperationRun& run) { return run.not_implemented(); }
Status run_gather_f32(OperationRun& run) { return run.not_implemented(); }
Status run_gather_i32(OperationRun& run) { return run.not_implemented(); }
Status run_scatter_f32(OperationRun& run) { return run.not_implemented(); }
Status run_scatter_i32(OperationRun& run) { return run.not_implemented(); }
Status run_compact_by_mask_f32(OperationRun& run) { return run.not_implemented(); }
Status run_compact_by_mask_i32(OperationRun& run) { return run.not_implemented(); }
Status run_coalesce_f32(OperationRun& run) { return run.not_implemented(); }
Status run_copy_if_valid_f32(OperationRun& run) { return run.not_implemented(); }
Status run_inclusive_scan_sum_f32(OperationRun& run) { return run.not_implemented(); }
Status run_inclusive_scan_sum_i32_to_i64_skip_nulls(OperationRun& run) { return run.not_implemented(); }

}  // namespace vorentil::runtime::vulkan
