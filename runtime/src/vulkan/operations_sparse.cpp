// Sparse and graph operations on the Vulkan backend: csr_spmv and vertex degrees
// (runtime/shaders/sparse).
#include "vulkan/operations.h"

#include <string>

namespace vorentil::runtime::vulkan {
namespace {

// Out- and in-degrees alike: the differences of neighbouring offsets.
template <typename Layout>
Status degrees(OperationRun& run, std::size_t offsets) {
    const uint64_t vertices = run.count(Layout::vertex_count);
    if (vertices == 0) return VORENTIL_STATUS_SUCCESS;
    struct {
        uint64_t offsets, degrees, vertex_count;
    } push{run.address(offsets), run.address(Layout::degrees), vertices};
    VORENTIL_RETURN_IF_FAILED(run.dispatch_items("sparse/vertex_degrees", push, vertices));
    return run.submit();
}

// One row per work-item, accumulating in double where the device has 64-bit floats, else in float
// with Kahan compensation; on devices with subgroup vote, ballot and arithmetic operations the
// variants whose subgroups sum long rows together.
std::string spmv_shader(const DeviceFeatures& features) {
    const bool subgroups = features.subgroup_vote && features.subgroup_ballot && features.subgroup_arithmetic;
    return std::string(features.float64 ? "sparse/csr_spmv" : "sparse/csr_spmv_compensated") +
           (subgroups ? "_subgroups" : "");
}

}  // namespace

Status run_csr_spmv_f32(OperationRun& run) {
    const uint64_t rows = run.count(CsrSpmv::rows);
    if (rows == 0) return VORENTIL_STATUS_SUCCESS;
    struct {
        uint64_t row_offsets, col_indices, values, x, y, rows, cols, nnz;
    } push{run.address(CsrSpmv::row_offsets), run.address(CsrSpmv::col_indices), run.address(CsrSpmv::values),
           run.address(CsrSpmv::x), run.address(CsrSpmv::y), rows, run.count(CsrSpmv::cols),
           run.count(CsrSpmv::nnz)};
    VORENTIL_RETURN_IF_FAILED(
        run.dispatch_items(spmv_shader(run.features()), push, rows));
    return run.submit();
}

Status run_graph_out_degree_u32(OperationRun& run) { return degrees<OutDegree>(run, OutDegree::row_offsets); }
Status run_graph_in_degree_u32(OperationRun& run) { return degrees<InDegree>(run, InDegree::col_offsets); }

}  // namespace vorentil::runtime::vulkan
