// Dense linear algebra on the Vulkan backend: axpy and gemm (runtime/shaders/linalg; nrm2 is a
// reduction).
#include "vulkan/operations.h"

#include "testing_state.h"

#include <string_view>

namespace vorentil::runtime::vulkan {

namespace {

constexpr uint64_t kVectorBytes = 16;  // a vec4
constexpr uint64_t kAxpyQuadsPerItem = 16;  // axpy_quads.comp's QUADS_PER_ITEM
bool vector_aligned(uint64_t address) { return address % kVectorBytes == 0; }

}  // namespace

// Aligned x and y of at least one work-group's worth of runs: runs of 4 elements, 16 runs per
// work-item (axpy_quads.comp), then the count % 4 left, one per work-item (axpy.comp), which also
// takes the whole of shorter or unaligned ones. Below one group's worth the runs would only leave
// most of the group's work-items idle: the work-items a CPU driver runs cost it the same either way,
// and 2,000 calls of 16 elements took 88 ms against 50 ms one element per work-item on lavapipe.
Status run_axpy_f32(OperationRun& run) {
    const uint64_t count = run.count(Axpy::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    const uint64_t x = run.address(Axpy::x), y = run.address(Axpy::y);
    const float alpha = run.real(Axpy::alpha);
    const bool runs_of_four =
        vector_aligned(x) && vector_aligned(y) && count >= run.group_size() * kAxpyQuadsPerItem * 4;
    const uint64_t quads = runs_of_four ? count / 4 : 0;
    if (quads > 0) {
        struct {
            uint64_t x, y, quads;
            float alpha;
        } push{x, y, quads, alpha};
        VORENTIL_RETURN_IF_FAILED(run.dispatch_items(
            "linalg/axpy_quads", push, quads / kAxpyQuadsPerItem + (quads % kAxpyQuadsPerItem != 0 ? 1 : 0)));
    }
    if (const uint64_t first = quads * 4; first < count) {
        struct {
            uint64_t x, y, first, count;
            float alpha;
        } push{x, y, first, count, alpha};
        VORENTIL_RETURN_IF_FAILED(run.dispatch_items("linalg/axpy", push, count - first));
    }
    return run.submit();
}

namespace {

// The gemm shaders and their tiles (rows x columns of C per work-group).
struct GemmShape {
    std::string_view shader;
    uint64_t tile_rows, tile_cols;
};

// CPU devices take gemm_registers.comp (16 x 8 rows by group_size / 16 x 16 columns); every other
// device gemm.comp, tiled through shared memory, whose work-items each compute 8 x 8 outputs in a
// grid 16 wide: 128 columns, 8 rows per 16 work-items of the group. Forced GPU code paths take
// gemm.comp on any device, so that it is tested there.
GemmShape gemm_shape(const OperationRun& run) {
    if (run.device_type() == VK_PHYSICAL_DEVICE_TYPE_CPU && !gpu_paths_forced()) {
        constexpr uint64_t kItemRows = 16, kRows = 8, kCols = 16;
        return {"linalg/gemm_registers", kItemRows * kRows, run.group_size() / kItemRows * kCols};
    }
    constexpr uint64_t kBlock = 8, kItemCols = 16;
    return {"linalg/gemm", run.group_size() / kItemCols * kBlock, kItemCols * kBlock};
}

}  // namespace

Status run_gemm_f32(OperationRun& run) {
    const uint64_t m = run.count(Gemm::m), n = run.count(Gemm::n), k = run.count(Gemm::k);
    if (m == 0 || n == 0) return VORENTIL_STATUS_SUCCESS;
    const GemmShape shape = gemm_shape(run);
    const uint64_t row_blocks = m / shape.tile_rows + (m % shape.tile_rows != 0 ? 1 : 0);
    const uint64_t col_blocks = n / shape.tile_cols + (n % shape.tile_cols != 0 ? 1 : 0);
    struct Push {
        uint64_t a, b, c, m, n, k, col_blocks;
        float alpha, beta;
        uint32_t vector_loads;
    } push{run.address(Gemm::a), run.address(Gemm::b), run.address(Gemm::c), m, n, k, col_blocks,
           run.real(Gemm::alpha), run.real(Gemm::beta), 0};
    push.vector_loads = k % 4 == 0 && n % 4 == 0 && vector_aligned(push.a) && vector_aligned(push.b) &&
                        vector_aligned(push.c);
    VORENTIL_RETURN_IF_FAILED(run.dispatch(shape.shader, push, row_blocks * col_blocks));
    return run.submit();
}

}  // namespace vorentil::runtime::vulkan
