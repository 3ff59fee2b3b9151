// Dense linear algebra on the Vulkan backend: axpy, gemm and nrm2 (runtime/shaders/linalg).
#include "vulkan/operations.h"

namespace vorentil::runtime::vulkan {

Status run_axpy_f32(OperationRun& run) {
    const uint64_t count = run.count(Axpy::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    struct Push {
        uint64_t x, y, count;
        float alpha;
    } push{run.address(Axpy::x), run.address(Axpy::y), count, run.real(Axpy::alpha)};
    VORENTIL_RETURN_IF_FAILED(run.dispatch_items("linalg/axpy", push, count));
    return run.submit();
}

Status run_gemm_f32(OperationRun& run) { return run.not_implemented(); }

Status run_nrm2_f32(OperationRun& run) { return run.not_implemented(); }

}  // namespace vorentil::runtime::vulkan
