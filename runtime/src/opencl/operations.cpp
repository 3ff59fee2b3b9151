// The built-in operations on the OpenCL backend: the kernels (runtime/kernels/*.cl) that compute each
// operation of operation_list.h, and how they are launched.
#include "entry.h"
#include "opencl/operations_launch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorentil::runtime::opencl {

namespace {

// Work-group size of the kernels with barriers (reductions, scans, gemm); smaller where the kernel
// or device allows less.
constexpr size_t kGroupSize = 256;

// One operation call: its arguments, read by name (`run.memory(Gather::indices)`), and the plan
// of its device work. The buffers hold what the counts need (checked before the backend is called).
class OperationRun {
public:
    OperationRun(OperationDevice& device, vorentil_gpu_queue queue, const OperationCall& call)
        : device_(device), queue_(queue), call_(call), plan_(device) {}

    uint64_t count(size_t index) const { return call_.count(index); }
    float real(size_t index) const { return call_.real(index); }
    int32_t integer(size_t index) const { return call_.integer(index); }
    cl_mem memory(size_t buffer) const { return device_.memory(call_.buffer(buffer)); }
    LaunchPlan& plan() { return plan_; }

    Status submit() { return plan_.submit(queue_); }

private:
    OperationDevice& device_;
    vorentil_gpu_queue queue_;
    const OperationCall& call_;
    LaunchPlan plan_;
};

using OperationFunction = Status (*)(OperationRun&);

// ---- launch patterns shared by several operations ------------------------------------------------

// One kernel of one work-item per item.
Status elementwise(OperationRun& run, std::string_view family, const char* name, uint64_t items,
                   std::span<const KernelArg> args) {
    LaunchPlan& plan = run.plan();
    ClKernel kernel;
    VORENTIL_RETURN_IF_FAILED(plan.kernel(family, name, &kernel));
    size_t group = 0;
    VORENTIL_RETURN_IF_FAILED(plan.group_size(kernel, plan.element_group_cap(), &group));
    VORENTIL_RETURN_IF_FAILED(plan.launch(std::move(kernel), args, plan.cover(items, group)));
    return run.submit();
}
Status elementwise(OperationRun& run, std::string_view family, const char* name, uint64_t items,
                   std::initializer_list<KernelArg> args) {
    return elementwise(run, family, name, items, std::span<const KernelArg>(args.begin(), args.size()));
}

// A two-stage reduction `name`_partial / `name`_finish of reductions.cl over `rows` rows cut into
// `units` whole units (the kernel reduces the rows after the last whole unit itself). Stage one
// takes `partial_args`, the unit layout, `partial_arrays` partial arrays (one entry per work-group)
// and its local scratch; the finish kernel (one work-group) takes the partial arrays, their length,
// `finish_args` and its local scratch. With no rows only the finish kernel runs, on zero partials.
Status reduction(OperationRun& run, const std::string& name, uint64_t rows, uint64_t units, size_t partial_arrays,
                 std::initializer_list<KernelArg> partial_args, std::initializer_list<KernelArg> finish_args) {
    LaunchPlan& plan = run.plan();
    std::array<cl_mem, 2> partials{};
    uint64_t groups = 0;
    if (rows > 0) {
        ClKernel kernel;
        VORENTIL_RETURN_IF_FAILED(plan.kernel("reductions", (name + "_partial").c_str(), &kernel));
        size_t group = 0;
        VORENTIL_RETURN_IF_FAILED(plan.group_size(kernel, kGroupSize, &group));
        UnitLayout layout;
        const LaunchShape shape = plan.spread(units, group, &layout);
        groups = shape.groups[0];
        for (size_t i = 0; i < partial_arrays; ++i) {
            VORENTIL_RETURN_IF_FAILED(plan.scratch(groups * sizeof(cl_ulong), &partials[i]));
        }
        std::vector<KernelArg> args(partial_args);
        args.insert(args.end(), {layout.per_item, layout.item_stride, layout.unit_stride});
        args.insert(args.end(), partials.begin(), partials.begin() + partial_arrays);
        args.emplace_back(LocalMemory{group * sizeof(cl_ulong)});
        VORENTIL_RETURN_IF_FAILED(plan.launch(std::move(kernel), args, shape));
    }
    ClKernel finish;
    VORENTIL_RETURN_IF_FAILED(plan.kernel("reductions", (name + "_finish").c_str(), &finish));
    size_t group = 0;
    VORENTIL_RETURN_IF_FAILED(plan.group_size(finish, kGroupSize, &group));
    std::vector<KernelArg> args(partials.begin(), partials.begin() + partial_arrays);
    args.emplace_back(cl_ulong{groups});
    args.insert(args.end(), finish_args);
    args.emplace_back(LocalMemory{group * sizeof(cl_ulong)});
    VORENTIL_RETURN_IF_FAILED(plan.launch(std::move(finish), args, LaunchPlan::line(1, group)));
    return run.submit();
}

// ---- linear algebra ---------------------------------------------------------------------------------

Status run_axpy_f32(OperationRun& run) {
    const uint64_t count = run.count(Axpy::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "linalg", "axpy", count,
                       {run.memory(Axpy::x), run.memory(Axpy::y), cl_ulong{count}, cl_float{run.real(Axpy::alpha)}});
}

// How gemm_blocks (the CPU kernel) cuts C: blocks of rows x cols results, each computed by one
// work-item over k in slices of `depth`, with a depth x cols slice of B copied to local memory.
struct GemmBlocks {
    uint64_t rows = 0;
    uint64_t cols = 0;
    uint64_t depth = 0;
};

// Blocks of up to 128 x 256 results over slices of 256 values of k (a 256 KiB copy of B, which
// stays in a CPU's L2 cache), cut smaller until every compute unit has two blocks to take and the
// loops of one block stay within the device's iteration limit; false when local memory cannot hold
// even a 16 x 32 slice of B or no block is short enough.
bool choose_gemm_blocks(const LaunchLimits& limits, uint64_t m, uint64_t n, uint64_t k, GemmBlocks* out) {
    constexpr uint64_t kMicroRows = 8, kMicroCols = 32;  // gemm_blocks' MICRO_ROWS, MICRO_COLS
    const auto round_up = [](uint64_t value, uint64_t step) { return divide_up(value, step) * step; };
    GemmBlocks blocks{std::min<uint64_t>(128, round_up(m, kMicroRows)), std::min<uint64_t>(256, round_up(n, kMicroCols)),
                      256};
    const auto fits = [&] { return blocks.depth * blocks.cols * sizeof(cl_float) <= limits.local_memory_bytes; };
    while (!fits() && blocks.cols > kMicroCols) blocks.cols = round_up(blocks.cols / 2, kMicroCols);
    while (!fits() && blocks.depth > 16) blocks.depth /= 2;
    if (!fits()) return false;
    // Narrower blocks first: every block copies its slice of B, so fewer rows per block copy B more often.
    const uint64_t wanted = 2 * static_cast<uint64_t>(limits.compute_units);
    while (divide_up(m, blocks.rows) * divide_up(n, blocks.cols) < wanted) {
        if (blocks.cols > 2 * kMicroCols) {
            blocks.cols = round_up(blocks.cols / 2, kMicroCols);
        } else if (blocks.rows > 4 * kMicroRows) {
            blocks.rows = round_up(blocks.rows / 2, kMicroRows);
        } else {
            break;
        }
    }
    if (limits.loop_iteration_limit != 0) {
        // Loop iterations of one work-item: per value of k and panel, the copy of B and, per
        // MICRO_ROWS rows, the step and its row loop (counted as not unrolled). Half the limit
        // leaves room for the edge loops. Where even the smallest block runs too long, the tiled
        // kernel is used instead.
        const auto iterations = [&] {
            return k * (blocks.cols / kMicroCols) * (1 + (kMicroRows + 1) * (blocks.rows / kMicroRows));
        };
        const uint64_t budget = limits.loop_iteration_limit / 2;
        while (iterations() > budget && blocks.rows > kMicroRows) blocks.rows = round_up(blocks.rows / 2, kMicroRows);
        while (iterations() > budget && blocks.cols > kMicroCols) blocks.cols = round_up(blocks.cols / 2, kMicroCols);
        if (iterations() > budget) return false;
    }
    *out = blocks;
    return true;
}

Status run_gemm_f32(OperationRun& run) {
    const uint64_t m = run.count(Gemm::m), n = run.count(Gemm::n), k = run.count(Gemm::k);
    if (m == 0 || n == 0) return VORENTIL_STATUS_SUCCESS;

    LaunchPlan& plan = run.plan();
    const std::initializer_list<KernelArg> operands = {
        run.memory(Gemm::a), run.memory(Gemm::b), run.memory(Gemm::c), cl_ulong{m}, cl_ulong{n}, cl_ulong{k},
        cl_float{run.real(Gemm::alpha)}, cl_float{run.real(Gemm::beta)}};
    std::vector<KernelArg> args(operands);
    ClKernel kernel;
    LaunchShape shape;
    GemmBlocks blocks;
    if (plan.limits().host_device && choose_gemm_blocks(plan.limits(), m, n, k, &blocks)) {
        // One work-item per block of C (see gemm_blocks).
        VORENTIL_RETURN_IF_FAILED(plan.kernel("linalg", "gemm_blocks", &kernel));
        shape.groups = {divide_up(n, blocks.cols), divide_up(m, blocks.rows), 1};
        args.insert(args.end(), {cl_ulong{blocks.rows}, cl_ulong{blocks.cols}, cl_ulong{blocks.depth},
                                 LocalMemory{blocks.depth * blocks.cols * sizeof(cl_float)}});
    } else {
        VORENTIL_RETURN_IF_FAILED(plan.kernel("linalg", "gemm", &kernel));
        size_t group = 0;
        VORENTIL_RETURN_IF_FAILED(plan.group_size(kernel, kGroupSize, &group));
        // Square work-groups of up to 16 x 16 work-items, each computing a 4 x 4 block of C.
        size_t tile = std::min<size_t>(16, std::bit_floor(plan.limits().max_item_sizes[1]));
        while (tile * tile > group) tile /= 2;
        const uint64_t block = 4 * tile;
        shape.groups = {divide_up(n, block), divide_up(m, block), 1};
        shape.group_size = {static_cast<uint32_t>(tile), static_cast<uint32_t>(tile), 1};
        const LocalMemory tile_memory{block * tile * sizeof(cl_float)};
        args.insert(args.end(), {tile_memory, tile_memory});
    }
    VORENTIL_RETURN_IF_FAILED(plan.launch(std::move(kernel), args, shape));
    return run.submit();
}

Status run_nrm2_f32(OperationRun& run) {
    const uint64_t count = run.count(Nrm2::count);
    return reduction(run, "nrm2", count, count / 8, 2, {run.memory(Nrm2::x), cl_ulong{count}},
                     {run.memory(Nrm2::result)});
}

// ---- column reductions, fills and validity ------------------------------------------------------------

Status column_reduction(OperationRun& run, const char* name) {
    const uint64_t count = run.count(Column::count);
    return reduction(run, name, count, count / 32, 2,
                     {run.memory(Column::data), run.memory(Column::input_valid), cl_ulong{count}},
                     {run.memory(Column::output), run.memory(Column::output_valid)});
}
Status run_reduce_sum_f32(OperationRun& run) { return column_reduction(run, "reduce_sum_f32"); }
Status run_reduce_sum_i32_to_i64(OperationRun& run) { return column_reduction(run, "reduce_sum_i32_to_i64"); }
Status run_reduce_min_i32(OperationRun& run) { return column_reduction(run, "reduce_min_i32"); }
Status run_reduce_max_i32(OperationRun& run) { return column_reduction(run, "reduce_max_i32"); }

// fill_null of either element type: the fill value's 32 bits.
template <typename Layout>
Status fill_null(OperationRun& run, uint32_t fill_bits) {
    const uint64_t count = run.count(Layout::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "fill_null", bitmap_words(count),
                       {run.memory(Layout::data), run.memory(Layout::input_valid), run.memory(Layout::output),
                        run.memory(Layout::output_valid), cl_ulong{count}, cl_uint{fill_bits}});
}
Status run_fill_null_f32(OperationRun& run) {
    return fill_null<FillNullReal>(run, std::bit_cast<uint32_t>(run.real(FillNullReal::fill_value)));
}
Status run_fill_null_i32(OperationRun& run) {
    return fill_null<FillNullInteger>(run, static_cast<uint32_t>(run.integer(FillNullInteger::fill_value)));
}

// The output filled with a 32-bit pattern.
template <typename Layout>
Status fill_constant(OperationRun& run, uint32_t pattern) {
    const uint64_t count = run.count(Layout::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    run.plan().fill(run.memory(Layout::output), pattern, static_cast<size_t>(count * 4));
    return run.submit();
}
Status run_fill_constant_f32(OperationRun& run) {
    return fill_constant<FillReal>(run, std::bit_cast<uint32_t>(run.real(FillReal::value)));
}
Status run_fill_constant_i32(OperationRun& run) {
    return fill_constant<FillInteger>(run, static_cast<uint32_t>(run.integer(FillInteger::value)));
}

Status run_fill_range_i32(OperationRun& run) {
    const uint64_t count = run.count(FillRange::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "fill_range", count,
                       {run.memory(FillRange::output), cl_ulong{count}, cl_int{run.integer(FillRange::start)}});
}

Status run_fill_validity_all_valid_u32(OperationRun& run) {
    const uint64_t count = run.count(Validity::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "fill_validity_all_valid", bitmap_words(count),
                       {run.memory(Validity::output), cl_ulong{count}});
}

Status run_fill_validity_all_null_u32(OperationRun& run) {
    const uint64_t count = run.count(Validity::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    run.plan().fill(run.memory(Validity::output), 0, static_cast<size_t>(bitmap_bytes(count)));
    return run.submit();
}

Status run_count_valid_u32(OperationRun& run) {
    const uint64_t count = run.count(FromValidity::count);
    return reduction(run, "count_valid", count, bitmap_words(count), 1,
                     {run.memory(FromValidity::input_valid), cl_ulong{count}}, {run.memory(FromValidity::output)});
}

// One byte per row, 1 for valid (or for null with `invert`).
Status expand_validity(OperationRun& run, cl_uint invert) {
    const uint64_t count = run.count(FromValidity::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "expand_validity", bitmap_words(count),
                       {run.memory(FromValidity::input_valid), run.memory(FromValidity::output), cl_ulong{count},
                        invert});
}
Status run_is_valid_u8(OperationRun& run) { return expand_validity(run, 0); }
Status run_is_null_u8(OperationRun& run) { return expand_validity(run, 1); }

// ---- row movement and prefix scans ------------------------------------------------------------------

// The kernel arguments of gather and scatter alike.
std::array<KernelArg, 7> gather_args(const OperationRun& run, uint64_t input_count, uint64_t output_count) {
    return {run.memory(Gather::data),   run.memory(Gather::input_valid),  run.memory(Gather::indices),
            run.memory(Gather::output), run.memory(Gather::output_valid), cl_ulong{input_count},
            cl_ulong{output_count}};
}

// gather, f32 and i32 alike: indices run over the output rows.
Status gather(OperationRun& run) {
    const uint64_t input_count = run.count(Gather::input_count), output_count = run.count(Gather::output_count);
    if (output_count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "gather", bitmap_words(output_count),
                       gather_args(run, input_count, output_count));
}
Status run_gather_f32(OperationRun& run) { return gather(run); }
Status run_gather_i32(OperationRun& run) { return gather(run); }

// scatter, f32 and i32 alike: indices run over the input rows.
Status scatter(OperationRun& run) {
    const uint64_t input_count = run.count(Gather::input_count), output_count = run.count(Gather::output_count);
    if (input_count == 0 || output_count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "scatter", bitmap_words(input_count),
                       gather_args(run, input_count, output_count));
}
Status run_scatter_f32(OperationRun& run) { return scatter(run); }
Status run_scatter_i32(OperationRun& run) { return scatter(run); }

// The output bitmap is cleared whatever the count: it describes the compacted rows, of which there
// may be none.
Status compact_by_mask(OperationRun& run) {
    const uint64_t count = run.count(Compact::count), output_length = run.count(Compact::output_length);
    if (output_length == 0) return VORENTIL_STATUS_SUCCESS;
    LaunchPlan& plan = run.plan();
    plan.fill(run.memory(Compact::output_valid), 0, static_cast<size_t>(bitmap_bytes(output_length)));
    if (count > 0) {
        ClKernel kernel;
        VORENTIL_RETURN_IF_FAILED(plan.kernel("columns", "compact_by_mask", &kernel));
        size_t group = 0;
        VORENTIL_RETURN_IF_FAILED(plan.group_size(kernel, plan.element_group_cap(), &group));
        VORENTIL_RETURN_IF_FAILED(plan.launch(
            std::move(kernel),
            {run.memory(Compact::data), run.memory(Compact::input_valid), run.memory(Compact::mask),
             run.memory(Compact::prefix_sum), run.memory(Compact::output), run.memory(Compact::output_valid),
             cl_ulong{count}, cl_ulong{output_length}},
            plan.cover(bitmap_words(count), group)));
    }
    return run.submit();
}
Status run_compact_by_mask_f32(OperationRun& run) { return compact_by_mask(run); }
Status run_compact_by_mask_i32(OperationRun& run) { return compact_by_mask(run); }

Status run_coalesce_f32(OperationRun& run) {
    const uint64_t count = run.count(Coalesce::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "coalesce", bitmap_words(count),
                       {run.memory(Coalesce::col1), run.memory(Coalesce::col1_valid), run.memory(Coalesce::col2),
                        run.memory(Coalesce::col2_valid), run.memory(Coalesce::output),
                        run.memory(Coalesce::output_valid), cl_ulong{count}});
}

Status run_copy_if_valid_f32(OperationRun& run) {
    const uint64_t count = run.count(CopyIfValid::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "copy_if_valid", bitmap_words(count),
                       {run.memory(CopyIfValid::src), run.memory(CopyIfValid::src_valid),
                        run.memory(CopyIfValid::dst_valid), run.memory(CopyIfValid::dst),
                        run.memory(CopyIfValid::out_valid), cl_ulong{count}});
}

// Reduce-then-scan over blocks of 32 rows per work-item (see columns.cl). The running sums take at
// most 8 bytes (double, float or ulong).
Status inclusive_scan(OperationRun& run, const std::string& name) {
    constexpr size_t accumulator_bytes = sizeof(cl_ulong);
    const uint64_t count = run.count(Column::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    LaunchPlan& plan = run.plan();
    ClKernel totals, scan_totals, scan;
    VORENTIL_RETURN_IF_FAILED(plan.kernel("columns", (name + "_totals").c_str(), &totals));
    VORENTIL_RETURN_IF_FAILED(plan.kernel("columns", (name + "_scan_totals").c_str(), &scan_totals));
    VORENTIL_RETURN_IF_FAILED(plan.kernel("columns", name.c_str(), &scan));
    // One block size for all three kernels: each work-item owns one bitmap word.
    size_t group = kGroupSize;
    for (const ClKernel* kernel : {&totals, &scan_totals, &scan}) {
        size_t allowed = 0;
        VORENTIL_RETURN_IF_FAILED(plan.group_size(*kernel, kGroupSize, &allowed));
        group = std::min(group, allowed);
    }
    const uint64_t blocks = divide_up(bitmap_words(count), group);
    const LocalMemory sums{group * accumulator_bytes};
    const LocalMemory flags{group * sizeof(cl_uint)};
    const LaunchShape blocks_shape = LaunchPlan::line(blocks, group);
    const cl_mem data = run.memory(Column::data), input_valid = run.memory(Column::input_valid);

    cl_mem block_sums = nullptr, block_flags = nullptr;
    if (blocks > 1) {
        VORENTIL_RETURN_IF_FAILED(plan.scratch(blocks * accumulator_bytes, &block_sums));
        VORENTIL_RETURN_IF_FAILED(plan.scratch(blocks * sizeof(cl_uint), &block_flags));
        VORENTIL_RETURN_IF_FAILED(plan.launch(
            std::move(totals), {data, input_valid, cl_ulong{count}, block_sums, block_flags, sums, flags}, blocks_shape));
        VORENTIL_RETURN_IF_FAILED(plan.launch(std::move(scan_totals),
                                              {block_sums, block_flags, cl_ulong{blocks}, sums, flags},
                                              LaunchPlan::line(1, group)));
    }
    VORENTIL_RETURN_IF_FAILED(plan.launch(std::move(scan),
                                          {data, input_valid, run.memory(Column::output),
                                           run.memory(Column::output_valid), cl_ulong{count}, block_sums,
                                           block_flags, sums, flags},
                                          blocks_shape));
    return run.submit();
}

Status run_inclusive_scan_sum_f32(OperationRun& run) { return inclusive_scan(run, "inclusive_scan_sum_f32"); }
Status run_inclusive_scan_sum_i32_to_i64_skip_nulls(OperationRun& run) {
    return inclusive_scan(run, "inclusive_scan_sum_i32_to_i64");
}

// ---- regression metrics ---------------------------------------------------------------------------------

// Metric codes of reductions.cl.
enum class MetricCode : cl_uint { mse, rmse, mae, mape, r2, explained_variance };

// `center_a` and `center_b` are the scalar means the metric reads, null when it reads none.
template <typename Layout>
Status metric(OperationRun& run, MetricCode which, cl_mem center_a, cl_mem center_b) {
    const uint64_t count = run.count(Layout::count);
    const cl_uint code = static_cast<cl_uint>(which);
    return reduction(run, "metric", count, count / 4, 2,
                     {run.memory(Layout::y_true), run.memory(Layout::y_pred), center_a, center_b, cl_ulong{count}, code},
                     {cl_ulong{count}, code, run.memory(Layout::result)});
}
Status run_ml_mse_f32(OperationRun& run) { return metric<Metric>(run, MetricCode::mse, nullptr, nullptr); }
Status run_ml_rmse_f32(OperationRun& run) { return metric<Metric>(run, MetricCode::rmse, nullptr, nullptr); }
Status run_ml_mae_f32(OperationRun& run) { return metric<Metric>(run, MetricCode::mae, nullptr, nullptr); }
Status run_ml_mape_f32(OperationRun& run) { return metric<Metric>(run, MetricCode::mape, nullptr, nullptr); }
Status run_ml_r2_score_f32(OperationRun& run) {
    return metric<R2Score>(run, MetricCode::r2, nullptr, run.memory(R2Score::y_mean));
}
Status run_ml_explained_variance_score_f32(OperationRun& run) {
    return metric<ExplainedVariance>(run, MetricCode::explained_variance,
                                     run.memory(ExplainedVariance::mean_residuals),
                                     run.memory(ExplainedVariance::mean_true));
}

// ---- sparse and graph -------------------------------------------------------------------------------------

Status run_csr_spmv_f32(OperationRun& run) {
    const uint64_t rows = run.count(CsrSpmv::rows), cols = run.count(CsrSpmv::cols), nnz = run.count(CsrSpmv::nnz);
    if (rows == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "sparse", "csr_spmv", rows,
                       {run.memory(CsrSpmv::row_offsets), run.memory(CsrSpmv::col_indices),
                        run.memory(CsrSpmv::values), run.memory(CsrSpmv::x), run.memory(CsrSpmv::y), cl_ulong{rows},
                        cl_ulong{cols}, cl_ulong{nnz}});
}

// Out- and in-degrees alike: the differences of neighbouring offsets.
template <typename Layout>
Status degrees(OperationRun& run, cl_mem offsets) {
    const uint64_t vertices = run.count(Layout::vertex_count);
    if (vertices == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "sparse", "vertex_degrees", vertices,
                       {offsets, run.memory(Layout::degrees), cl_ulong{vertices}});
}
Status run_graph_out_degree_u32(OperationRun& run) {
    return degrees<OutDegree>(run, run.memory(OutDegree::row_offsets));
}
Status run_graph_in_degree_u32(OperationRun& run) { return degrees<InDegree>(run, run.memory(InDegree::col_offsets)); }

// In OperationId order: run_<id> for every operation of the list.
constexpr OperationFunction kOperations[] = {
#define VORENTIL_RUN_FUNCTION(id, function, layout, sizes) run_##id,
    VORENTIL_OPERATIONS(VORENTIL_RUN_FUNCTION)
#undef VORENTIL_RUN_FUNCTION
};

}  // namespace

Status run_operation(OperationDevice& device, vorentil_gpu_queue queue, const OperationCall& call) {
    OperationRun run(device, queue, call);
    return kOperations[static_cast<size_t>(call.op)](run);
}

}  // namespace vorentil::runtime::opencl
