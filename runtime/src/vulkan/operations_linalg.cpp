// Dense linear algebra on the Vulkan backend: axpy and gemm (runtime/shaders/linalg; nrm2 is a
// reduction).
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

// gemm.comp: one work-group per 16 x 16 block of C (it relies on work-groups of at least 128
// work-items, which every Vulkan device offers).
Status run_gemm_f32(OperationRun& run) {
    constexpr uint64_t kBlock = 16;  // gemm.comp's TILE
    const uint64_t m = run.count(Gemm::m), n = run.count(Gemm::n), k = run.count(Gemm::k);
    if (m == 0 || n == 0) return VORENTIL_STATUS_SUCCESS;
    const uint64_t row_blocks = m / kBlock + (m % kBlock != 0 ? 1 : 0);
    const uint64_t col_blocks = n / kBlock + (n % kBlock != 0 ? 1 : 0);
    struct Push {
        uint64_t a, b, c, m, n, k, col_blocks;
        float alpha, beta;
    } push{run.address(Gemm::a), run.address(Gemm::b), run.address(Gemm::c), m, n, k, col_blocks,
           run.real(Gemm::alpha), run.real(Gemm::beta)};
    VORENTIL_RETURN_IF_FAILED(run.dispatch("linalg/gemm", push, row_blocks * col_blocks));
    return run.submit();
}

}  // namespace vorentil::runtime::vulkan
