// The built-in operations on the OpenCL backend: per operation, the buffer sizes its counts need
// (checked before anything is enqueued, so that no kernel can reach past a buffer) and the kernels
// that compute it (runtime/kernels/*.cl).
#include "entry.h"
#include "opencl/operations_launch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace vorentil::runtime::opencl {

namespace {

constexpr uint64_t kTooLarge = std::numeric_limits<uint64_t>::max();

// Work-group size of the kernels with barriers (reductions, scans, gemm); smaller where the kernel
// or device allows less.
constexpr size_t kGroupSize = 256;

// Byte sizes the counts imply, saturating at kTooLarge (which no buffer holds).
uint64_t value_bytes(uint64_t count, uint64_t element_bytes) {
    return count > kTooLarge / element_bytes ? kTooLarge : count * element_bytes;
}
uint64_t bitmap_words(uint64_t rows) { return rows / 32 + (rows % 32 != 0 ? 1 : 0); }
uint64_t bitmap_bytes(uint64_t rows) { return bitmap_words(rows) * 4; }
uint64_t offsets_bytes(uint64_t count) { return count == kTooLarge ? kTooLarge : value_bytes(count + 1, 4); }

class OperationRun;
using OperationFunction = Status (*)(OperationRun&);

struct OperationEntry {
    OperationId id;
    std::array<std::string_view, 6> buffers;  // parameter names, in order; empty past the last
    OperationFunction run;

    size_t buffer_count() const {
        return static_cast<size_t>(std::find(buffers.begin(), buffers.end(), std::string_view{}) - buffers.begin());
    }
};

// One operation call: its arguments, the size checks and the plan of its device work.
class OperationRun {
public:
    OperationRun(OperationDevice& device, vorentil_gpu_queue queue, const OperationCall& call,
                 const OperationEntry& entry)
        : device_(device), queue_(queue), call_(call), entry_(entry), plan_(device) {}

    uint64_t count(size_t index) const { return call_.counts[index]; }
    float real(size_t index) const { return call_.floats[index]; }
    int32_t integer(size_t index) const { return call_.ints[index]; }
    cl_mem memory(size_t buffer) const { return device_.memory(call_.buffers[buffer]); }
    LaunchPlan& plan() { return plan_; }

    struct Need {
        size_t buffer;
        uint64_t bytes;
    };
    // Status 2 naming the first buffer smaller than the call needs.
    Status require(std::initializer_list<Need> needs) const {
        for (const Need& need : needs) {
            const uint64_t held = call_.buffers[need.buffer]->nbytes;
            if (held < need.bytes) {
                const std::string needed =
                    need.bytes == kTooLarge ? std::string("more bytes than any buffer can hold")
                                            : std::to_string(need.bytes) + " bytes";
                return fail(VORENTIL_STATUS_INVALID_PARAM, std::string(entry_.buffers[need.buffer]) +
                                                               " is too small for the counts given: they need " +
                                                               needed + ", the buffer holds " +
                                                               std::to_string(held));
            }
        }
        return VORENTIL_STATUS_SUCCESS;
    }

    Status submit() { return plan_.submit(queue_); }

private:
    OperationDevice& device_;
    vorentil_gpu_queue queue_;
    const OperationCall& call_;
    const OperationEntry& entry_;
    LaunchPlan plan_;
};

#define RETURN_IF_FAILED(expression)                                            \
    do {                                                                        \
        if (const Status status_ = (expression); status_ != VORENTIL_STATUS_SUCCESS) return status_; \
    } while (false)

// ---- launch patterns shared by several operations ------------------------------------------------

// One kernel of one work-item per item.
Status elementwise(OperationRun& run, std::string_view family, const char* name, uint64_t items,
                   std::initializer_list<KernelArg> args) {
    LaunchPlan& plan = run.plan();
    KernelLease kernel;
    RETURN_IF_FAILED(plan.kernel(family, name, &kernel));
    size_t group = 0;
    RETURN_IF_FAILED(plan.group_size(kernel, plan.element_group_cap(), &group));
    RETURN_IF_FAILED(plan.launch(std::move(kernel), args, plan.cover(items, group)));
    return run.submit();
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

// A reduction `name` over `rows` rows cut into `units` whole units (the kernels reduce the rows after
// the last whole unit themselves). Small inputs take one launch of the single kernel; larger ones
// the partial kernel over several work-groups, then the finish kernel as one work-group. With no
// rows only the finish kernel runs, on zero partials. On CPU devices every work-group is a single
// work-item (a contiguous range, see reductions.cl).
Status reduction(OperationRun& run, const std::string& name, uint64_t rows, uint64_t units,
                 const ReductionArgs& arguments) {
    LaunchPlan& plan = run.plan();
    const size_t group_cap = plan.limits().host_device ? 1 : kGroupSize;
    const auto append_layout = [](std::vector<KernelArg>& args, const UnitLayout& layout) {
        args.insert(args.end(), {layout.per_item, layout.item_stride, layout.unit_stride});
    };
    if (rows > 0 && rows <= kSingleLaunchRows) {
        KernelLease single;
        RETURN_IF_FAILED(plan.kernel("reductions", (name + "_single").c_str(), &single));
        size_t group = 0;
        RETURN_IF_FAILED(plan.group_size(single, group_cap, &group));
        UnitLayout layout;
        const LaunchShape shape = plan.spread(units, group, 1, &layout);
        std::vector<KernelArg> args(arguments.inputs);
        append_layout(args, layout);
        args.insert(args.end(), arguments.outputs);
        args.emplace_back(LocalMemory{group * sizeof(cl_ulong)});
        RETURN_IF_FAILED(plan.launch(std::move(single), args, shape));
        return run.submit();
    }
    std::array<KernelArg, 2> partials{};
    uint64_t groups = 0;
    if (rows > 0) {
        KernelLease kernel;
        RETURN_IF_FAILED(plan.kernel("reductions", (name + "_partial").c_str(), &kernel));
        size_t group = 0;
        RETURN_IF_FAILED(plan.group_size(kernel, group_cap, &group));
        UnitLayout layout;
        const LaunchShape shape = plan.spread(units, group, 0, &layout);
        groups = shape.global[0] / group;
        for (size_t i = 0; i < arguments.partial_arrays; ++i) {
            partials[i] = plan.scratch(groups * sizeof(cl_ulong));
        }
        std::vector<KernelArg> args(arguments.inputs);
        append_layout(args, layout);
        args.insert(args.end(), partials.begin(), partials.begin() + arguments.partial_arrays);
        args.emplace_back(LocalMemory{group * sizeof(cl_ulong)});
        RETURN_IF_FAILED(plan.launch(std::move(kernel), args, shape));
    }
    KernelLease finish;
    RETURN_IF_FAILED(plan.kernel("reductions", (name + "_finish").c_str(), &finish));
    size_t group = 0;
    RETURN_IF_FAILED(plan.group_size(finish, group_cap, &group));
    std::vector<KernelArg> args(partials.begin(), partials.begin() + arguments.partial_arrays);
    args.emplace_back(cl_ulong{groups});
    args.insert(args.end(), arguments.finish_values);
    args.insert(args.end(), arguments.outputs);
    args.emplace_back(LocalMemory{group * sizeof(cl_ulong)});
    LaunchShape shape;
    shape.global[0] = shape.local[0] = group;
    RETURN_IF_FAILED(plan.launch(std::move(finish), args, shape));
    return run.submit();
}

// ---- linear algebra ---------------------------------------------------------------------------------

Status run_axpy(OperationRun& run) {
    const uint64_t count = run.count(0);
    RETURN_IF_FAILED(run.require({{0, value_bytes(count, 4)}, {1, value_bytes(count, 4)}}));
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "linalg", "axpy", count,
                       {run.memory(0), run.memory(1), cl_ulong{count}, cl_float{run.real(0)}});
}

// How gemm_packed (the CPU kernel) cuts C: blocks of rows x cols results, each computed by one
// work-item over k in slices of `depth`.
struct GemmBlocks {
    uint64_t rows = 0;
    uint64_t cols = 0;
    uint64_t depth = 0;
};

constexpr uint64_t kMicroRows = 8, kMicroCols = 32;  // gemm_packed's MICRO_ROWS, MICRO_COLS

// Blocks of up to 128 x 256 results (the block's row panels and one column panel stay in a CPU's
// L2 cache), cut smaller until every compute unit has two blocks to take. All of k in one slice up
// to kGemmMaxDepth values, so that C is normally written once.
GemmBlocks choose_gemm_blocks(const LaunchLimits& limits, uint64_t m, uint64_t n, uint64_t k) {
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
    return blocks;
}

// Adds a launch of pack kernel `name` (gemm_pack_a or gemm_pack_b): one work-item per (k index,
// panel) of `panels` panels of `panel_width` rows or columns of `source` (`extent` of them), into a
// scratch buffer returned in `packed`.
Status pack_gemm_operand(LaunchPlan& plan, const char* name, cl_mem source, uint64_t extent, uint64_t k,
                         uint64_t panel_width, KernelArg* packed) {
    const uint64_t panels = divide_up(extent, panel_width);
    *packed = plan.scratch(static_cast<size_t>(panels * panel_width * k * sizeof(cl_float)));
    KernelLease kernel;
    RETURN_IF_FAILED(plan.kernel("linalg", name, &kernel));
    size_t group = 0;
    RETURN_IF_FAILED(plan.group_size(kernel, plan.element_group_cap(), &group));
    LaunchShape shape = plan.cover(k, group);
    shape.dimensions = 2;
    shape.global[1] = static_cast<size_t>(panels);
    shape.local[1] = 1;
    return plan.launch(std::move(kernel), {source, *packed, cl_ulong{extent}, cl_ulong{k}}, shape);
}

Status run_gemm(OperationRun& run) {
    const uint64_t m = run.count(0), n = run.count(1), k = run.count(2);
    const auto elements = [](uint64_t rows, uint64_t cols) {
        return cols != 0 && rows > kTooLarge / cols ? kTooLarge : value_bytes(rows * cols, 4);
    };
    RETURN_IF_FAILED(run.require({{0, elements(m, k)}, {1, elements(k, n)}, {2, elements(m, n)}}));
    if (m == 0 || n == 0) return VORENTIL_STATUS_SUCCESS;

    LaunchPlan& plan = run.plan();
    KernelLease kernel;
    LaunchShape shape;
    shape.dimensions = 2;
    if (plan.limits().host_device) {
        // Both operands packed into panels, then one work-item per block of C (see gemm_packed).
        KernelArg a_packed = cl_mem{nullptr}, b_packed = cl_mem{nullptr};
        if (k > 0) {
            RETURN_IF_FAILED(pack_gemm_operand(plan, "gemm_pack_a", run.memory(0), m, k, kMicroRows, &a_packed));
            RETURN_IF_FAILED(pack_gemm_operand(plan, "gemm_pack_b", run.memory(1), n, k, kMicroCols, &b_packed));
        }
        const GemmBlocks blocks = choose_gemm_blocks(plan.limits(), m, n, k);
        RETURN_IF_FAILED(plan.kernel("linalg", "gemm_packed", &kernel));
        shape.global = {static_cast<size_t>(divide_up(n, blocks.cols)), static_cast<size_t>(divide_up(m, blocks.rows))};
        shape.local = {1, 1};
        RETURN_IF_FAILED(plan.launch(std::move(kernel),
                                     {a_packed, b_packed, run.memory(2), cl_ulong{m}, cl_ulong{n}, cl_ulong{k},
                                      cl_float{run.real(0)}, cl_float{run.real(1)}, cl_ulong{blocks.rows},
                                      cl_ulong{blocks.cols}, cl_ulong{blocks.depth}},
                                     shape));
        return run.submit();
    }
    RETURN_IF_FAILED(plan.kernel("linalg", "gemm", &kernel));
    size_t group = 0;
    RETURN_IF_FAILED(plan.group_size(kernel, kGroupSize, &group));
    // Square work-groups of up to 16 x 16 work-items, each computing a 4 x 4 block of C.
    size_t tile = std::min<size_t>(16, std::bit_floor(plan.limits().max_item_sizes[1]));
    while (tile * tile > group) tile /= 2;
    const uint64_t block = 4 * tile;
    shape.global = {static_cast<size_t>(divide_up(n, block) * tile), static_cast<size_t>(divide_up(m, block) * tile)};
    shape.local = {tile, tile};
    const LocalMemory tile_memory{block * tile * sizeof(cl_float)};
    RETURN_IF_FAILED(plan.launch(std::move(kernel),
                                 {run.memory(0), run.memory(1), run.memory(2), cl_ulong{m}, cl_ulong{n}, cl_ulong{k},
                                  cl_float{run.real(0)}, cl_float{run.real(1)}, tile_memory, tile_memory},
                                 shape));
    return run.submit();
}

Status run_nrm2(OperationRun& run) {
    const uint64_t count = run.count(0);
    RETURN_IF_FAILED(run.require({{0, value_bytes(count, 4)}, {1, 4}}));
    return reduction(run, "nrm2", count, count / 16,
                     {.inputs = {run.memory(0), cl_ulong{count}}, .outputs = {run.memory(1)}, .partial_arrays = 2});
}

// ---- column reductions, fills and validity ------------------------------------------------------------

// reduce_sum_f32, reduce_sum_i32_to_i64, reduce_min_i32, reduce_max_i32:
// (data, input_valid, output, output_valid; count).
Status column_reduction(OperationRun& run, const char* name, uint64_t output_bytes) {
    const uint64_t count = run.count(0);
    RETURN_IF_FAILED(
        run.require({{0, value_bytes(count, 4)}, {1, bitmap_bytes(count)}, {2, output_bytes}, {3, 4}}));
    return reduction(run, name, count, count / 32,
                     {.inputs = {run.memory(0), run.memory(1), cl_ulong{count}},
                      .outputs = {run.memory(2), run.memory(3)},
                      .partial_arrays = 2});
}
Status run_reduce_sum_f32(OperationRun& run) { return column_reduction(run, "reduce_sum_f32", 4); }
Status run_reduce_sum_i32_to_i64(OperationRun& run) { return column_reduction(run, "reduce_sum_i32_to_i64", 8); }
Status run_reduce_min_i32(OperationRun& run) { return column_reduction(run, "reduce_min_i32", 4); }
Status run_reduce_max_i32(OperationRun& run) { return column_reduction(run, "reduce_max_i32", 4); }

// (data, input_valid, output, output_valid; count) with the fill value's 32 bits.
Status fill_null(OperationRun& run, uint32_t fill_bits) {
    const uint64_t count = run.count(0);
    RETURN_IF_FAILED(run.require({{0, value_bytes(count, 4)},
                                  {1, bitmap_bytes(count)},
                                  {2, value_bytes(count, 4)},
                                  {3, bitmap_bytes(count)}}));
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "fill_null", bitmap_words(count),
                       {run.memory(0), run.memory(1), run.memory(2), run.memory(3), cl_ulong{count}, cl_uint{fill_bits}});
}
Status run_fill_null_f32(OperationRun& run) { return fill_null(run, std::bit_cast<uint32_t>(run.real(0))); }
Status run_fill_null_i32(OperationRun& run) { return fill_null(run, static_cast<uint32_t>(run.integer(0))); }

// (output; count) filled with a 32-bit pattern.
Status fill_constant(OperationRun& run, uint32_t pattern) {
    const uint64_t count = run.count(0);
    RETURN_IF_FAILED(run.require({{0, value_bytes(count, 4)}}));
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    run.plan().fill(run.memory(0), pattern, static_cast<size_t>(count * 4));
    return run.submit();
}
Status run_fill_constant_f32(OperationRun& run) { return fill_constant(run, std::bit_cast<uint32_t>(run.real(0))); }
Status run_fill_constant_i32(OperationRun& run) { return fill_constant(run, static_cast<uint32_t>(run.integer(0))); }

Status run_fill_range_i32(OperationRun& run) {
    const uint64_t count = run.count(0);
    RETURN_IF_FAILED(run.require({{0, value_bytes(count, 4)}}));
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "fill_range", count, {run.memory(0), cl_ulong{count}, cl_int{run.integer(0)}});
}

Status run_fill_validity_all_valid(OperationRun& run) {
    const uint64_t count = run.count(0);
    RETURN_IF_FAILED(run.require({{0, bitmap_bytes(count)}}));
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "fill_validity_all_valid", bitmap_words(count),
                       {run.memory(0), cl_ulong{count}});
}

Status run_fill_validity_all_null(OperationRun& run) {
    const uint64_t count = run.count(0);
    RETURN_IF_FAILED(run.require({{0, bitmap_bytes(count)}}));
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    run.plan().fill(run.memory(0), 0, static_cast<size_t>(bitmap_bytes(count)));
    return run.submit();
}

Status run_count_valid(OperationRun& run) {
    const uint64_t count = run.count(0);
    RETURN_IF_FAILED(run.require({{0, bitmap_bytes(count)}, {1, 4}}));
    return reduction(run, "count_valid", count, bitmap_words(count),
                     {.inputs = {run.memory(0), cl_ulong{count}}, .outputs = {run.memory(1)}, .partial_arrays = 1});
}

// (input_valid, output; count): one byte per row, 1 for valid (or for null with `invert`).
Status expand_validity(OperationRun& run, cl_uint invert) {
    const uint64_t count = run.count(0);
    RETURN_IF_FAILED(run.require({{0, bitmap_bytes(count)}, {1, count}}));
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "expand_validity", bitmap_words(count),
                       {run.memory(0), run.memory(1), cl_ulong{count}, invert});
}
Status run_is_valid(OperationRun& run) { return expand_validity(run, 0); }
Status run_is_null(OperationRun& run) { return expand_validity(run, 1); }

// ---- row movement and prefix scans ------------------------------------------------------------------

// gather and scatter, f32 and i32 alike: (data, input_valid, indices, output, output_valid;
// input_count, output_count). Indices run over the output rows (gather) or the input rows (scatter).
Status run_gather(OperationRun& run) {
    const uint64_t input_count = run.count(0), output_count = run.count(1);
    RETURN_IF_FAILED(run.require({{0, value_bytes(input_count, 4)},
                                  {1, bitmap_bytes(input_count)},
                                  {2, value_bytes(output_count, 4)},
                                  {3, value_bytes(output_count, 4)},
                                  {4, bitmap_bytes(output_count)}}));
    if (output_count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "gather", bitmap_words(output_count),
                       {run.memory(0), run.memory(1), run.memory(2), run.memory(3), run.memory(4),
                        cl_ulong{input_count}, cl_ulong{output_count}});
}

Status run_scatter(OperationRun& run) {
    const uint64_t input_count = run.count(0), output_count = run.count(1);
    RETURN_IF_FAILED(run.require({{0, value_bytes(input_count, 4)},
                                  {1, bitmap_bytes(input_count)},
                                  {2, value_bytes(input_count, 4)},
                                  {3, value_bytes(output_count, 4)},
                                  {4, bitmap_bytes(output_count)}}));
    if (input_count == 0 || output_count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "scatter", bitmap_words(input_count),
                       {run.memory(0), run.memory(1), run.memory(2), run.memory(3), run.memory(4),
                        cl_ulong{input_count}, cl_ulong{output_count}});
}

// (data, input_valid, mask, prefix_sum, output, output_valid; count, output_length). The output
// bitmap is cleared whatever the count: it describes the compacted rows, of which there may be none.
Status run_compact_by_mask(OperationRun& run) {
    const uint64_t count = run.count(0), output_length = run.count(1);
    RETURN_IF_FAILED(run.require({{0, value_bytes(count, 4)},
                                  {1, bitmap_bytes(count)},
                                  {2, value_bytes(count, 4)},
                                  {3, value_bytes(count, 4)},
                                  {4, value_bytes(output_length, 4)},
                                  {5, bitmap_bytes(output_length)}}));
    if (output_length == 0) return VORENTIL_STATUS_SUCCESS;
    LaunchPlan& plan = run.plan();
    plan.fill(run.memory(5), 0, static_cast<size_t>(bitmap_bytes(output_length)));
    if (count > 0) {
        KernelLease kernel;
        RETURN_IF_FAILED(plan.kernel("columns", "compact_by_mask", &kernel));
        size_t group = 0;
        RETURN_IF_FAILED(plan.group_size(kernel, plan.element_group_cap(), &group));
        RETURN_IF_FAILED(plan.launch(std::move(kernel),
                                     {run.memory(0), run.memory(1), run.memory(2), run.memory(3), run.memory(4),
                                      run.memory(5), cl_ulong{count}, cl_ulong{output_length}},
                                     plan.cover(bitmap_words(count), group)));
    }
    return run.submit();
}

Status run_coalesce(OperationRun& run) {
    const uint64_t count = run.count(0);
    RETURN_IF_FAILED(run.require({{0, value_bytes(count, 4)},
                                  {1, bitmap_bytes(count)},
                                  {2, value_bytes(count, 4)},
                                  {3, bitmap_bytes(count)},
                                  {4, value_bytes(count, 4)},
                                  {5, bitmap_bytes(count)}}));
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "coalesce", bitmap_words(count),
                       {run.memory(0), run.memory(1), run.memory(2), run.memory(3), run.memory(4), run.memory(5),
                        cl_ulong{count}});
}

// (src, src_valid, dst_valid, dst, out_valid; count).
Status run_copy_if_valid(OperationRun& run) {
    const uint64_t count = run.count(0);
    RETURN_IF_FAILED(run.require({{0, value_bytes(count, 4)},
                                  {1, bitmap_bytes(count)},
                                  {2, bitmap_bytes(count)},
                                  {3, value_bytes(count, 4)},
                                  {4, bitmap_bytes(count)}}));
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "columns", "copy_if_valid", bitmap_words(count),
                       {run.memory(0), run.memory(1), run.memory(2), run.memory(3), run.memory(4), cl_ulong{count}});
}

// (data, input_valid, output, output_valid; count): reduce-then-scan over blocks of 32 rows per
// work-item (see columns.cl). The running sums take at most 8 bytes (double, float or ulong).
Status inclusive_scan(OperationRun& run, const std::string& name, uint64_t output_element_bytes) {
    constexpr size_t accumulator_bytes = sizeof(cl_ulong);
    const uint64_t count = run.count(0);
    RETURN_IF_FAILED(run.require({{0, value_bytes(count, 4)},
                                  {1, bitmap_bytes(count)},
                                  {2, value_bytes(count, output_element_bytes)},
                                  {3, bitmap_bytes(count)}}));
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    LaunchPlan& plan = run.plan();
    KernelLease totals, scan_totals, scan;
    RETURN_IF_FAILED(plan.kernel("columns", (name + "_totals").c_str(), &totals));
    RETURN_IF_FAILED(plan.kernel("columns", (name + "_scan_totals").c_str(), &scan_totals));
    RETURN_IF_FAILED(plan.kernel("columns", name.c_str(), &scan));
    // One block size for all three kernels: each work-item owns one bitmap word.
    size_t group = kGroupSize;
    for (const KernelLease* kernel : {&totals, &scan_totals, &scan}) {
        size_t allowed = 0;
        RETURN_IF_FAILED(plan.group_size(*kernel, kGroupSize, &allowed));
        group = std::min(group, allowed);
    }
    const uint64_t blocks = divide_up(bitmap_words(count), group);
    const LocalMemory sums{group * accumulator_bytes};
    const LocalMemory flags{group * sizeof(cl_uint)};
    LaunchShape blocks_shape;
    blocks_shape.global[0] = static_cast<size_t>(blocks) * group;
    blocks_shape.local[0] = group;

    KernelArg block_sums = cl_mem{nullptr}, block_flags = cl_mem{nullptr};
    if (blocks > 1) {
        block_sums = plan.scratch(blocks * accumulator_bytes);
        block_flags = plan.scratch(blocks * sizeof(cl_uint));
        RETURN_IF_FAILED(plan.launch(std::move(totals),
                                     {run.memory(0), run.memory(1), cl_ulong{count}, block_sums, block_flags, sums,
                                      flags},
                                     blocks_shape));
        LaunchShape one_group;
        one_group.global[0] = one_group.local[0] = group;
        RETURN_IF_FAILED(
            plan.launch(std::move(scan_totals), {block_sums, block_flags, cl_ulong{blocks}, sums, flags}, one_group));
    }
    RETURN_IF_FAILED(plan.launch(std::move(scan),
                                 {run.memory(0), run.memory(1), run.memory(2), run.memory(3), cl_ulong{count},
                                  block_sums, block_flags, sums, flags},
                                 blocks_shape));
    return run.submit();
}

Status run_inclusive_scan_sum_f32(OperationRun& run) { return inclusive_scan(run, "inclusive_scan_sum_f32", 4); }
Status run_inclusive_scan_sum_i32_to_i64(OperationRun& run) {
    return inclusive_scan(run, "inclusive_scan_sum_i32_to_i64", 8);
}

// ---- regression metrics ---------------------------------------------------------------------------------

// Metric codes of reductions.cl.
enum class Metric : cl_uint { mse, rmse, mae, mape, r2, explained_variance };

// (y_true, y_pred, [center buffers...], result; count): `center_a`/`center_b` are the buffer indices of
// the scalar means the metric reads, or -1.
Status metric(OperationRun& run, Metric which, int center_a, int center_b, size_t result) {
    const uint64_t count = run.count(0);
    RETURN_IF_FAILED(run.require({{0, value_bytes(count, 4)}, {1, value_bytes(count, 4)}, {result, 4}}));
    for (int center : {center_a, center_b}) {
        if (center >= 0) RETURN_IF_FAILED(run.require({{static_cast<size_t>(center), 4}}));
    }
    const cl_mem a = center_a >= 0 ? run.memory(static_cast<size_t>(center_a)) : nullptr;
    const cl_mem b = center_b >= 0 ? run.memory(static_cast<size_t>(center_b)) : nullptr;
    const cl_uint code = static_cast<cl_uint>(which);
    return reduction(run, "metric", count, count / 8,
                     {.inputs = {run.memory(0), run.memory(1), a, b, cl_ulong{count}, code},
                      .finish_values = {cl_ulong{count}, code},
                      .outputs = {run.memory(result)},
                      .partial_arrays = 2});
}
Status run_mse(OperationRun& run) { return metric(run, Metric::mse, -1, -1, 2); }
Status run_rmse(OperationRun& run) { return metric(run, Metric::rmse, -1, -1, 2); }
Status run_mae(OperationRun& run) { return metric(run, Metric::mae, -1, -1, 2); }
Status run_mape(OperationRun& run) { return metric(run, Metric::mape, -1, -1, 2); }
Status run_r2(OperationRun& run) { return metric(run, Metric::r2, -1, 2, 3); }
Status run_explained_variance(OperationRun& run) { return metric(run, Metric::explained_variance, 2, 3, 4); }

// ---- sparse and graph -------------------------------------------------------------------------------------

Status run_csr_spmv(OperationRun& run) {
    const uint64_t rows = run.count(0), cols = run.count(1), nnz = run.count(2);
    RETURN_IF_FAILED(run.require({{0, offsets_bytes(rows)},
                                  {1, value_bytes(nnz, 4)},
                                  {2, value_bytes(nnz, 4)},
                                  {3, value_bytes(cols, 4)},
                                  {4, value_bytes(rows, 4)}}));
    if (rows == 0) return VORENTIL_STATUS_SUCCESS;
    if (!run.plan().limits().host_device) {
        return elementwise(run, "sparse", "csr_spmv", rows,
                           {run.memory(0), run.memory(1), run.memory(2), run.memory(3), run.memory(4),
                            cl_ulong{rows}, cl_ulong{cols}, cl_ulong{nnz}});
    }
    // CPU devices: a run of rows per work-item (see csr_spmv_rows), small groups so that rows of very
    // different lengths still spread over the compute units.
    constexpr uint64_t kRowsPerItem = 16;
    constexpr size_t kItemsPerGroup = 16;
    LaunchPlan& plan = run.plan();
    KernelLease kernel;
    RETURN_IF_FAILED(plan.kernel("sparse", "csr_spmv_rows", &kernel));
    size_t group = 0;
    RETURN_IF_FAILED(plan.group_size(kernel, kItemsPerGroup, &group));
    RETURN_IF_FAILED(plan.launch(std::move(kernel),
                                 {run.memory(0), run.memory(1), run.memory(2), run.memory(3), run.memory(4),
                                  cl_ulong{rows}, cl_ulong{cols}, cl_ulong{nnz}, cl_ulong{kRowsPerItem}},
                                 plan.cover(divide_up(rows, kRowsPerItem), group)));
    return run.submit();
}

// out_degree and in_degree alike: (offsets, degrees; vertex_count).
Status run_degrees(OperationRun& run) {
    const uint64_t vertices = run.count(0);
    RETURN_IF_FAILED(run.require({{0, offsets_bytes(vertices)}, {1, value_bytes(vertices, 4)}}));
    if (vertices == 0) return VORENTIL_STATUS_SUCCESS;
    return elementwise(run, "sparse", "vertex_degrees", vertices,
                       {run.memory(0), run.memory(1), cl_ulong{vertices}});
}

#undef RETURN_IF_FAILED

// In OperationId order.
constexpr OperationEntry kOperations[] = {
    {OperationId::axpy_f32, {"x", "y"}, run_axpy},
    {OperationId::gemm_f32, {"a", "b", "c"}, run_gemm},
    {OperationId::nrm2_f32, {"x", "result"}, run_nrm2},
    {OperationId::reduce_sum_f32, {"data", "input_valid", "output", "output_valid"}, run_reduce_sum_f32},
    {OperationId::reduce_sum_i32_to_i64, {"data", "input_valid", "output", "output_valid"}, run_reduce_sum_i32_to_i64},
    {OperationId::reduce_min_i32, {"data", "input_valid", "output", "output_valid"}, run_reduce_min_i32},
    {OperationId::reduce_max_i32, {"data", "input_valid", "output", "output_valid"}, run_reduce_max_i32},
    {OperationId::fill_null_f32, {"data", "input_valid", "output", "output_valid"}, run_fill_null_f32},
    {OperationId::fill_null_i32, {"data", "input_valid", "output", "output_valid"}, run_fill_null_i32},
    {OperationId::fill_constant_f32, {"output"}, run_fill_constant_f32},
    {OperationId::fill_constant_i32, {"output"}, run_fill_constant_i32},
    {OperationId::fill_range_i32, {"output"}, run_fill_range_i32},
    {OperationId::fill_validity_all_valid_u32, {"output"}, run_fill_validity_all_valid},
    {OperationId::fill_validity_all_null_u32, {"output"}, run_fill_validity_all_null},
    {OperationId::count_valid_u32, {"input_valid", "output"}, run_count_valid},
    {OperationId::is_valid_u8, {"input_valid", "output"}, run_is_valid},
    {OperationId::is_null_u8, {"input_valid", "output"}, run_is_null},
    {OperationId::gather_f32, {"data", "input_valid", "indices", "output", "output_valid"}, run_gather},
    {OperationId::gather_i32, {"data", "input_valid", "indices", "output", "output_valid"}, run_gather},
    {OperationId::scatter_f32, {"data", "input_valid", "indices", "output", "output_valid"}, run_scatter},
    {OperationId::scatter_i32, {"data", "input_valid", "indices", "output", "output_valid"}, run_scatter},
    {OperationId::compact_by_mask_f32,
     {"data", "input_valid", "mask", "prefix_sum", "output", "output_valid"},
     run_compact_by_mask},
    {OperationId::compact_by_mask_i32,
     {"data", "input_valid", "mask", "prefix_sum", "output", "output_valid"},
     run_compact_by_mask},
    {OperationId::coalesce_f32, {"col1", "col1_valid", "col2", "col2_valid", "output", "output_valid"}, run_coalesce},
    {OperationId::copy_if_valid_f32, {"src", "src_valid", "dst_valid", "dst", "out_valid"}, run_copy_if_valid},
    {OperationId::inclusive_scan_sum_f32, {"data", "input_valid", "output", "output_valid"},
     run_inclusive_scan_sum_f32},
    {OperationId::inclusive_scan_sum_i32_to_i64_skip_nulls,
     {"data", "input_valid", "output", "output_valid"},
     run_inclusive_scan_sum_i32_to_i64},
    {OperationId::ml_mse_f32, {"y_true", "y_pred", "result"}, run_mse},
    {OperationId::ml_rmse_f32, {"y_true", "y_pred", "result"}, run_rmse},
    {OperationId::ml_mae_f32, {"y_true", "y_pred", "result"}, run_mae},
    {OperationId::ml_mape_f32, {"y_true", "y_pred", "result"}, run_mape},
    {OperationId::ml_r2_score_f32, {"y_true", "y_pred", "y_mean", "result"}, run_r2},
    {OperationId::ml_explained_variance_score_f32,
     {"y_true", "y_pred", "mean_residuals", "mean_true", "result"},
     run_explained_variance},
    {OperationId::csr_spmv_f32, {"row_offsets", "col_indices", "values", "x", "y"}, run_csr_spmv},
    {OperationId::graph_out_degree_u32, {"row_offsets", "degrees"}, run_degrees},
    {OperationId::graph_in_degree_u32, {"col_offsets", "degrees"}, run_degrees},
};

constexpr bool in_operation_order() {
    for (size_t i = 0; i < std::size(kOperations); ++i) {
        if (static_cast<size_t>(kOperations[i].id) != i) return false;
    }
    return true;
}
static_assert(std::size(kOperations) == kOperationCount, "one entry per operation");
static_assert(in_operation_order(), "entries in OperationId order");

}  // namespace

Status run_operation(OperationDevice& device, vorentil_gpu_queue queue, const OperationCall& call) {
    const auto index = static_cast<size_t>(call.op);
    if (index >= std::size(kOperations)) {
        return fail(VORENTIL_STATUS_INTERNAL_ERROR, "unknown operation " + std::to_string(index));
    }
    const OperationEntry& entry = kOperations[index];
    if (call.buffer_count != entry.buffer_count()) {
        return fail(VORENTIL_STATUS_INTERNAL_ERROR, "operation called with the wrong number of buffers");
    }
    OperationRun run(device, queue, call, entry);
    return entry.run(run);
}

}  // namespace vorentil::runtime::opencl
