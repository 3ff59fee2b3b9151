// Sparse and graph operations on the Vulkan backend: csr_spmv and vertex degrees
// (runtime/shaders/sparse).
#include "vulkan/operations.h"

namespace vorentil::runtime::vulkan {

Status run_csr_spmv_f32(OperationRun& run) { return run.not_implemented(); }
Status run_graph_out_degree_u32(OperationRun& run) { return run.not_implemented(); }
Status run_graph_in_degree_u32(OperationRun& run) { return run.not_implemented(); }

}  // namespace vorentil::runtime::vulkan
