// The built-in operations on the OpenCL backend: the kernels (runtime/kernels/*.cl) that compute each
// operation of operation_list.h, and how they are launched.
#include "entry.h"
#include "opencl/operations_launch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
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
    // The call's one launch, for a call that plans nothing else.
    Status submit_launch(KernelLease kernel, std::span<const KernelArg> args, const LaunchShape& shape) {
        return plan_.submit_launch(queue_, std::move(kernel), args, shape);
    }
    Status submit_launch(KernelLease kernel, std::initializer_list<KernelArg> args, const LaunchShape& shape) {
        return submit_launch(std::move(kernel), std::span<const KernelArg>(args.begin(), args.size()), shape);
    }

private:
    OperationDevice& device_;
    vorentil_gpu_queue queue_;
    const OperationCall& call_;
    LaunchPlan plan_;
};

using OperationFunction = Status (*)(OperationRun&);

// ---- launch patterns shared by several operations ------------------------------------------------

// One kernel of one work-item per item, in groups of at most `widest_group` work-items (and the
// device's element-wise width).
Status elementwise(OperationRun& run, const KernelName& name, uint64_t items, std::span<const KernelArg> args,
                   size_t widest_group = SIZE_MAX) {
    LaunchPlan& plan = run.plan();
    KernelLease kernel;
    VORENTIL_RETURN_IF_FAILED(plan.kernel(name, &kernel));
    const size_t group = plan.group_size(kernel, std::min(plan.element_group_cap(), widest_group));
    return run.submit_launch(std::move(kernel), args, plan.cover(items, group));
}
Status elementwise(OperationRun& run, const KernelName& name, uint64_t items, std::initializer_list<KernelArg> args,
                   size_t widest_group = SIZE_MAX) {
    return elementwise(run, name, items, std::span<const KernelArg>(args.begin(), args.size()), widest_group);
}

// Inputs up to this many rows are reduced by one work-group in one launch (`name`_single): below
// it, a second launch and partial arrays cost more than the work they would spread.
constexpr uint64_t kSingleLaunchRows = uint64_t{1} << 16;

// The arguments of a reduction's kernels (see reductions.cl) other than the unit layout, the partial
// arrays and the local scratch, which `reduction` adds:
//   `name`_single(inputs, layout, outputs, scratch)
//   `name`_partial(inputs, layout, partial arrays, scratch)
//   `name`_finish(partial arrays, their length, finish_values, outputs, scratch)
struct ReductionArgs {
    std::initializer_list<KernelArg> inputs;
    std::initializer_list<KernelArg> finish_values;
    std::initializer_list<KernelArg> outputs;
    size_t partial_arrays = 0;  // of one entry (at most 8 bytes) per work-group
};

// The kernel arguments `first`, then the unit layout, then `last`, then the local scratch of a
// work-group of `group` work-items.
std::vector<KernelArg> reduction_args(std::initializer_list<KernelArg> first, const UnitLayout& layout,
                                      std::span<const KernelArg> last, size_t group) {
    std::vector<KernelArg> args(first);
    args.insert(args.end(), {layout.per_item, layout.item_stride, layout.unit_stride});
    args.insert(args.end(), last.begin(), last.end());
    args.emplace_back(LocalMemory{group * sizeof(cl_ulong)});
    return args;
}

// A reduction `name` over `rows` rows cut into `units` whole units (the kernels reduce the rows after
// the last whole unit themselves). Small inputs take one launch of the single kernel; larger ones
// the partial kernel over several work-groups, then the finish kernel as one work-group. With no
// rows only the finish kernel runs, on zero partials. On CPU devices every work-group is a single
// work-item (a contiguous range, see reductions.cl).
Status reduction(OperationRun& run, const std::string& name, uint64_t rows, uint64_t units,
                 const ReductionArgs& arguments) {
    LaunchPlan& plan = run.plan();
    const size_t group_cap = plan.limits().host_device ? 1 : kGroupSize;
    if (rows > 0 && rows <= kSingleLaunchRows) {
        KernelLease single;
        VORENTIL_RETURN_IF_FAILED(plan.kernel({"reductions", name + "_single"}, &single));
        const size_t group = plan.group_size(single, group_cap);
        UnitLayout layout;
        const LaunchShape shape = plan.spread(units, group, 1, &layout);
        const std::vector<KernelArg> args = reduction_args(
            arguments.inputs, layout, std::span(arguments.outputs.begin(), arguments.outputs.size()), group);
        VORENTIL_RETURN_IF_FAILED(plan.launch(std::move(single), args, shape));
        return run.submit();
    }
    std::array<KernelArg, 2> partials{};
    uint64_t groups = 0;
    if (rows > 0) {
        KernelLease kernel;
        VORENTIL_RETURN_IF_FAILED(plan.kernel({"reductions", name + "_partial"}, &kernel));
        const size_t group = plan.group_size(kernel, group_cap);
        UnitLayout layout;
        const LaunchShape shape = plan.spread(units, group, 0, &layout);
        groups = shape.groups[0];
        for (size_t i = 0; i < arguments.partial_arrays; ++i) partials[i] = plan.scratch(groups * sizeof(cl_ulong));
        const std::vector<KernelArg> args =
            reduction_args(arguments.inputs, layout, std::span(partials.data(), arguments.partial_arrays), group);
        VORENTIL_RETURN_IF_FAILED(plan.launch(std::move(kernel), args, shape));
    }
    KernelLease finish;
    VORENTIL_RETURN_IF_FAILED(plan.kernel({"reductions", name + "_finish"}, &finish));
    const size_t group = plan.group_size(finish, group_cap);
    std::vector<KernelArg> args(partials.begin(), partials.begin() + arguments.partial_arrays);
    args.emplace_back(cl_ulong{groups});
    args.insert(args.end(), arguments.finish_values);
    args.insert(args.end(), arguments.outputs);
    args.emplace_back(LocalMemory{group * sizeof(cl_ulong)});
    VORENTIL_RETURN_IF_FAILED(plan.launch(std::move(finish), args, LaunchPlan::line(1, group)));
    return run.submit();
}

// ---- linear algebra ---------------------------------------------------------------------------------

constexpr uint64_t kAxpyLanes = 16;  // axpy_ranges's AXPY_LANES

// One work-item per element in groups of at most `widest_group`: axpy_exact when the count is a
// whole number of groups, axpy (which checks the count) otherwise.
Status axpy_per_element(OperationRun& run, uint64_t count, cl_mem x, cl_mem y, cl_float alpha, size_t widest_group) {
    static constexpr KernelName kExact{"linalg", "axpy_exact"};
    static constexpr KernelName kChecked{"linalg", "axpy"};
    LaunchPlan& plan = run.plan();
    const size_t cap = std::min(plan.element_group_cap(), widest_group);
    KernelLease kernel;
    VORENTIL_RETURN_IF_FAILED(plan.kernel(kExact, &kernel));
    if (const size_t group = plan.group_size(kernel, cap); count % group == 0)
        return run.submit_launch(std::move(kernel), {x, y, alpha}, plan.cover(count, group));
    VORENTIL_RETURN_IF_FAILED(plan.kernel(kChecked, &kernel));
    return run.submit_launch(std::move(kernel), {x, y, cl_ulong{count}, alpha},
                             plan.cover(count, plan.group_size(kernel, cap)));
}

Status run_axpy_f32(OperationRun& run) {
    const uint64_t count = run.count(Axpy::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    const cl_mem x = run.memory(Axpy::x), y = run.memory(Axpy::y);
    const cl_float alpha = run.real(Axpy::alpha);
    LaunchPlan& plan = run.plan();
    if (!plan.limits().host_device) return axpy_per_element(run, count, x, y, alpha, SIZE_MAX);
    // CPU devices, counts up to one work-group: that group, no wider than the power of two at or above
    // the count. PoCL's workers finish it sooner than one axpy_ranges work-item looping over the same
    // elements, and a stream of small queued calls waits for them.
    if (count <= plan.element_group_cap()) return axpy_per_element(run, count, x, y, alpha, std::bit_ceil(count));
    // Larger counts: a few long ranges of whole vectors per compute unit, one work-item each (see
    // axpy_ranges), as the reductions share out their units.
    KernelLease kernel;
    VORENTIL_RETURN_IF_FAILED(plan.kernel({"linalg", "axpy_ranges"}, &kernel));
    UnitLayout layout;
    const LaunchShape shape = plan.spread(divide_up(count, kAxpyLanes), 1, 0, &layout);
    return run.submit_launch(std::move(kernel), {x, y, cl_ulong{count}, alpha, cl_ulong{layout.per_item * kAxpyLanes}},
                             shape);
}

// How gemm_packed (the CPU kernel) cuts C: blocks of rows x cols results, each computed by one
// work-item over k in slices of `depth`.
struct GemmBlocks {
    uint64_t rows = 0;
    uint64_t cols = 0;
    uint64_t depth = 0;
};

constexpr uint64_t kMicroRows = 8, kMicroCols = 32;  // gemm_packed's MICRO_ROWS, MICRO_COLS
constexpr uint64_t kPackAChunk = 16;                 // gemm_pack_a's PACK_A_CHUNK: values of k per work-item

// Blocks of up to 128 x 256 results (the block's row panels and one column panel stay in a CPU's
// L2 cache), cut smaller until every compute unit has two blocks to take and the loops of one block
// stay within the device's iteration limit. All of k in one slice up to kGemmMaxDepth values, so
// that C is normally written once. False when no block is short enough.
bool choose_gemm_blocks(const LaunchLimits& limits, uint64_t m, uint64_t n, uint64_t k, GemmBlocks* out) {
    constexpr uint64_t kGemmMaxDepth = 1024;
    const auto round_up = [](uint64_t value, uint64_t step) { return divide_up(value, step) * step; };
    GemmBlocks blocks{std::min<uint64_t>(128, round_up(m, kMicroRows)), std::min<uint64_t>(256, round_up(n, kMicroCols)),
                      std::clamp<uint64_t>(k, 1, kGemmMaxDepth)};
    // Narrower blocks first: a block reads its row panels once per column panel.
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
        // Loop iterations of one work-item, every loop counted as not unrolled: per micro-tile, a
        // step and its row loop per value of k, and per slice of k the clearing of the accumulators
        // and the store loops of an edge tile. Where even the smallest block runs too long, the tiled
        // kernel is used instead.
        const uint64_t slices = divide_up(std::max<uint64_t>(k, 1), blocks.depth);
        const auto iterations = [&] {
            return (blocks.cols / kMicroCols) * (blocks.rows / kMicroRows) *
                   ((1 + kMicroRows) * k + slices * (1 + kMicroRows + kMicroRows * (kMicroCols + 1)));
        };
        const uint64_t budget = limits.loop_iteration_limit / 2;
        while (iterations() > budget && blocks.rows > kMicroRows) blocks.rows = round_up(blocks.rows / 2, kMicroRows);
        while (iterations() > budget && blocks.cols > kMicroCols) blocks.cols = round_up(blocks.cols / 2, kMicroCols);
        if (iterations() > budget) return false;
    }
    *out = blocks;
    return true;
}

// Adds a launch of pack kernel `name` (gemm_pack_a or gemm_pack_b): one work-item per (run of
// `run_length` values of k, panel) of the panels of `panel_width` rows or columns of `source`
// (`extent` of them), into a scratch buffer returned in `packed`.
Status pack_gemm_operand(LaunchPlan& plan, const char* name, cl_mem source, uint64_t extent, uint64_t k,
                         uint64_t panel_width, uint64_t run_length, KernelArg* packed) {
    const uint64_t panels = divide_up(extent, panel_width);
    *packed = plan.scratch(static_cast<size_t>(panels * panel_width * k * sizeof(cl_float)));
    KernelLease kernel;
    VORENTIL_RETURN_IF_FAILED(plan.kernel({"linalg", name}, &kernel));
    // Groups no wider than the runs of k: the rest of a wider group would be work-items that only return.
    const uint64_t runs = divide_up(k, run_length);
    const size_t cap = static_cast<size_t>(std::min<uint64_t>(plan.element_group_cap(), runs));
    LaunchShape shape = plan.cover(runs, plan.group_size(kernel, cap));
    shape.groups[1] = panels;
    return plan.launch(std::move(kernel), {source, *packed, cl_ulong{extent}, cl_ulong{k}}, shape);
}

Status run_gemm_f32(OperationRun& run) {
    const uint64_t m = run.count(Gemm::m), n = run.count(Gemm::n), k = run.count(Gemm::k);
    if (m == 0 || n == 0) return VORENTIL_STATUS_SUCCESS;

    LaunchPlan& plan = run.plan();
    const cl_float alpha = run.real(Gemm::alpha), beta = run.real(Gemm::beta);
    KernelLease kernel;
    LaunchShape shape;
    GemmBlocks blocks;
    if (plan.limits().host_device && choose_gemm_blocks(plan.limits(), m, n, k, &blocks)) {
        // Both operands packed into panels, then one work-item per block of C (see gemm_packed).
        KernelArg a_packed = cl_mem{nullptr}, b_packed = cl_mem{nullptr};
        if (k > 0) {
            VORENTIL_RETURN_IF_FAILED(
                pack_gemm_operand(plan, "gemm_pack_a", run.memory(Gemm::a), m, k, kMicroRows, kPackAChunk, &a_packed));
            VORENTIL_RETURN_IF_FAILED(
                pack_gemm_operand(plan, "gemm_pack_b", run.memory(Gemm::b), n, k, kMicroCols, 1, &b_packed));
        }
        VORENTIL_RETURN_IF_FAILED(plan.kernel({"linalg", "gemm_packed"}, &kernel));
        shape.groups = {divide_up(m, blocks.rows), divide_up(n, blocks.cols), 1};
        VORENTIL_RETURN_IF_FAILED(plan.launch(std::move(kernel),
                                              {a_packed, b_packed, run.memory(Gemm::c), cl_ulong{m}, cl_ulong{n},
                                               cl_ulong{k}, alpha, beta, cl_ulong{blocks.rows}, cl_ulong{blocks.cols},
                                               cl_ulong{blocks.depth}},
                                              shape));
        return run.submit();
    }
    VORENTIL_RETURN_IF_FAILED(plan.kernel({"linalg", "gemm"}, &kernel));
    const size_t group = plan.group_size(kernel, kGroupSize);
    // Square work-groups of up to 16 x 16 work-items, each computing a 4 x 4 block of C.
    size_t tile = std::min<size_t>(16, std::bit_floor(plan.limits().max_item_sizes[1]));
    while (tile * tile > group) tile /= 2;
    const uint64_t block = 4 * tile;
    shape.groups = {divide_up(n, block), divide_up(m, block), 1};
    shape.group_size = {static_cast<uint32_t>(tile), static_cast<uint32_t>(tile), 1};
    const LocalMemory tile_memory{block * tile * sizeof(cl_float)};
    VORENTIL_RETURN_IF_FAILED(plan.launch(std::move(kernel),
                                          {run.memory(Gemm::a), run.memory(Gemm::b), run.memory(Gemm::c), cl_ulong{m},
                                           cl_ulong{n}, cl_ulong{k}, alpha, beta, tile_memory, tile_memory},
                                          shape));
    return run.submit();
}

Status run_nrm2_f32(OperationRun& run) {
    const uint64_t count = run.count(Nrm2::count);
    return reduction(run, "nrm2", count, count / 16,
                     {.inputs = {run.memory(Nrm2::x), cl_ulong{count}},
                      .finish_values = {},
                      .outputs = {run.memory(Nrm2::result)},
                      .partial_arrays = 2});
}

// ---- column reductions, fills and validity ------------------------------------------------------------

Status column_reduction(OperationRun& run, const char* name) {
    const uint64_t count = run.count(Column::count);
    constexpr uint64_t kUnitRows = 128;  // reductions.cl's UNIT_ROWS
    return reduction(run, name, count, count / kUnitRows,
                     {.inputs = {run.memory(Column::data), run.memory(Column::input_valid), cl_ulong{count}},
                      .finish_values = {},
                      .outputs = {run.memory(Column::output), run.memory(Column::output_valid)},
                      .partial_arrays = 2});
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
    return elementwise(run, {"columns", "fill_null"}, bitmap_words(count),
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
    return elementwise(run, {"columns", "fill_range"}, count,
                       {run.memory(FillRange::output), cl_ulong{count}, cl_int{run.integer(FillRange::start)}});
}

Status run_fill_validity_all_valid_u32(OperationRun& run) {
    const uint64_t count = run.count(Validity::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, {"columns", "fill_validity_all_valid"}, bitmap_words(count),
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
    return reduction(run, "count_valid", count, bitmap_words(count),
                     {.inputs = {run.memory(FromValidity::input_valid), cl_ulong{count}},
                      .finish_values = {},
                      .outputs = {run.memory(FromValidity::output)},
                      .partial_arrays = 1});
}

// One byte per row, 1 for valid (or for null with `invert`).
Status expand_validity(OperationRun& run, cl_uint invert) {
    const uint64_t count = run.count(FromValidity::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, {"columns", "expand_validity"}, bitmap_words(count),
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
    return elementwise(run, {"columns", "gather"}, bitmap_words(output_count),
                       gather_args(run, input_count, output_count));
}
Status run_gather_f32(OperationRun& run) { return gather(run); }
Status run_gather_i32(OperationRun& run) { return gather(run); }

// scatter, f32 and i32 alike: indices run over the input rows.
Status scatter(OperationRun& run) {
    const uint64_t input_count = run.count(Gather::input_count), output_count = run.count(Gather::output_count);
    if (input_count == 0 || output_count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, {"columns", "scatter"}, bitmap_words(input_count),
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
        KernelLease kernel;
        VORENTIL_RETURN_IF_FAILED(plan.kernel({"columns", "compact_by_mask"}, &kernel));
        const size_t group = plan.group_size(kernel, plan.element_group_cap());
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
    return elementwise(run, {"columns", "coalesce"}, bitmap_words(count),
                       {run.memory(Coalesce::col1), run.memory(Coalesce::col1_valid), run.memory(Coalesce::col2),
                        run.memory(Coalesce::col2_valid), run.memory(Coalesce::output),
                        run.memory(Coalesce::output_valid), cl_ulong{count}});
}

Status run_copy_if_valid_f32(OperationRun& run) {
    const uint64_t count = run.count(CopyIfValid::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, {"columns", "copy_if_valid"}, bitmap_words(count),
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
    KernelLease totals, scan_totals, scan;
    VORENTIL_RETURN_IF_FAILED(plan.kernel({"columns", name + "_totals"}, &totals));
    VORENTIL_RETURN_IF_FAILED(plan.kernel({"columns", name + "_scan_totals"}, &scan_totals));
    VORENTIL_RETURN_IF_FAILED(plan.kernel({"columns", name}, &scan));
    // One block size for all three kernels: each work-item owns one bitmap word.
    size_t group = kGroupSize;
    for (const KernelLease* kernel : {&totals, &scan_totals, &scan}) group = plan.group_size(*kernel, group);
    const uint64_t blocks = divide_up(bitmap_words(count), group);
    const LocalMemory sums{group * accumulator_bytes};
    const LocalMemory flags{group * sizeof(cl_uint)};
    const LaunchShape blocks_shape = LaunchPlan::line(blocks, group);
    const cl_mem data = run.memory(Column::data), input_valid = run.memory(Column::input_valid);

    KernelArg block_sums = cl_mem{nullptr}, block_flags = cl_mem{nullptr};
    if (blocks > 1) {
        block_sums = plan.scratch(blocks * accumulator_bytes);
        block_flags = plan.scratch(blocks * sizeof(cl_uint));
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
    return reduction(run, "metric", count, count / 8,
                     {.inputs = {run.memory(Layout::y_true), run.memory(Layout::y_pred), center_a, center_b,
                                 cl_ulong{count}, code},
                      .finish_values = {cl_ulong{count}, code},
                      .outputs = {run.memory(Layout::result)},
                      .partial_arrays = 2});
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
    const std::array<KernelArg, 8> args = {run.memory(CsrSpmv::row_offsets), run.memory(CsrSpmv::col_indices),
                                           run.memory(CsrSpmv::values),      run.memory(CsrSpmv::x),
                                           run.memory(CsrSpmv::y),           cl_ulong{rows},
                                           cl_ulong{cols},                   cl_ulong{nnz}};
    LaunchPlan& plan = run.plan();
    if (!plan.limits().host_device) return elementwise(run, {"sparse", "csr_spmv"}, rows, args);
    // CPU devices: a run of rows per work-item (see csr_spmv_rows), small groups so that rows of very
    // different lengths still spread over the compute units. Under a loop iteration limit, one row
    // per work-item: its loop walks the row sixteen entries per pass, a sixteenth of a scalar loop's.
    const uint64_t rows_per_item = plan.limits().loop_iteration_limit != 0 ? 1 : 16;
    constexpr size_t kItemsPerGroup = 16;
    KernelLease kernel;
    VORENTIL_RETURN_IF_FAILED(plan.kernel({"sparse", "csr_spmv_rows"}, &kernel));
    const LaunchShape shape = plan.cover(divide_up(rows, rows_per_item), plan.group_size(kernel, kItemsPerGroup));
    std::vector<KernelArg> rows_args(args.begin(), args.end());
    rows_args.emplace_back(cl_ulong{rows_per_item});
    VORENTIL_RETURN_IF_FAILED(plan.launch(std::move(kernel), rows_args, shape));
    return run.submit();
}

// Out- and in-degrees alike: the differences of neighbouring offsets.
template <typename Layout>
Status degrees(OperationRun& run, cl_mem offsets) {
    const uint64_t vertices = run.count(Layout::vertex_count);
    if (vertices == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, {"sparse", "vertex_degrees"}, vertices,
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
