// The launch plan of the built-in operations, and the OpenCL work sizes of a launch shape.
#include "opencl/operations_launch.h"

#include "entry.h"
#include "testing_state.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace vorentil::runtime::opencl {

namespace {

// The largest power of two not above `value` (value >= 1).
size_t floor_power_of_two(size_t value) { return std::bit_floor(std::max<size_t>(value, 1)); }

}  // namespace

// Multiplies groups by group size in each dimension to get the global size OpenCL expects. `*out`
// is written only after all three dimensions pass, so a failed call leaves the caller's range
// untouched.
Status nd_range(const LaunchShape& shape, cl_uint address_bits, NdRange* out) {
    NdRange range;
    range.dimensions = shape.dimensions();
    // Shifting a 64-bit one by 64 is undefined, so 64-bit devices take the maximum directly. With
    // 32 address bits the limit is 4294967295.
    const uint64_t addressable = address_bits < 64 ? (uint64_t{1} << address_bits) - 1 : UINT64_MAX;
    for (std::size_t d = 0; d < 3; ++d) {
        uint64_t items = 0;
        // The product is tested for 64-bit wraparound first, then against the device, then against
        // the host's `size_t`. On a 32-bit device, 16777216 groups of 256 give 4294967296 items,
        // one past the limit, and fail.
        if (__builtin_mul_overflow(shape.groups[d], uint64_t{shape.group_size[d]}, &items) || items > addressable ||
            items > std::numeric_limits<size_t>::max())
            return fail(VORENTIL_STATUS_OVERFLOW_ERROR, "the launch has more work-items in dimension " +
                                                            std::to_string(d) + " than the device can address");
        range.global[d] = static_cast<size_t>(items);
        range.local[d] = shape.group_size[d];
    }
    *out = range;
    return VORENTIL_STATUS_SUCCESS;
}

namespace {

// The device's limits, planned as a GPU's while the testing hook asks for the GPU code paths.
LaunchLimits planning_limits(const OperationDevice& device) {
    LaunchLimits limits = device.facts().launch;
    // Only the planning copy changes, so the device's own facts stay as they were. In `spread`
    // this flag selects the group budget and the strides.
    if (gpu_paths_forced()) limits.host_device = false;
    return limits;
}

}  // namespace

// `launch` and `fill` record steps and `scratch` records sizes; nothing reaches a queue until
// `submit` replays the steps in the order they were added.
LaunchPlan::LaunchPlan(OperationDevice& device)
    : device_(device), api_(device.api()), limits_(planning_limits(device)) {}

LaunchShape LaunchPlan::line(uint64_t groups, size_t group) {
    LaunchShape shape;
    shape.groups[0] = groups;
    shape.group_size[0] = static_cast<uint32_t>(group);
    return shape;
}

Status LaunchPlan::kernel(const KernelName& kernel, KernelLease* out) {
    return device_.kernel_pool().lease(device_, kernel, out);
}

// The tightest of the four limits wins and is then rounded down to a power of two: limits of 256,
// 192, 1024 and 512 give 128. A zero limit still yields 1, so callers can divide by the result.
size_t LaunchPlan::group_size(const KernelLease& kernel, size_t cap) const {
    return floor_power_of_two(
        std::min({cap, kernel.facts().work_group_size, limits_.max_group_size, limits_.max_item_sizes[0]}));
}

// Only the size is recorded here. The returned index selects the buffer that `submit` leases for
// that size, so a reference has meaning only within this plan.
ScratchRef LaunchPlan::scratch(size_t bytes) {
    std::pmr::vector<size_t>& sizes = stored().scratch_bytes;
    sizes.push_back(bytes);
    return ScratchRef{sizes.size() - 1};
}

// `set_arguments` indexes the memo by argument position without a bounds check of its own, so both
// launch paths must pass through here first.
Status LaunchPlan::check_arguments(std::span<const KernelArg> args) const {
    if (args.size() > ArgumentMemo::kMaxArguments) {
        return fail(VORENTIL_STATUS_INTERNAL_ERROR, "a built-in kernel launched with too many arguments");
    }
    return VORENTIL_STATUS_SUCCESS;
}

// Both checks come before the step is added, so a rejected launch leaves no partial step for
// `submit` to run.
Status LaunchPlan::launch(KernelLease kernel, std::span<const KernelArg> args, const LaunchShape& shape) {
    VORENTIL_RETURN_IF_FAILED(check_arguments(args));
    NdRange range;
    VORENTIL_RETURN_IF_FAILED(nd_range(shape, device_.facts().address_bits, &range));
    KernelStep& step = std::get<KernelStep>(stored().steps.emplace_back(std::in_place_type<KernelStep>));
    step.kernel = std::move(kernel);
    // The arguments are copied into the step, so the caller's span need not outlive this call.
    std::copy(args.begin(), args.end(), step.args.begin());
    step.arg_count = args.size();
    step.range = range;
    return VORENTIL_STATUS_SUCCESS;
}

void LaunchPlan::fill(cl_mem memory, uint32_t pattern, size_t bytes) {
    stored().steps.emplace_back(FillStep{memory, pattern, bytes});
}

// Rounds up to whole groups, so the kernel may see more work-items than `items`: 1000 items in
// groups of 64 become 16 groups, or 1024 work-items. Zero items still launch one group.
LaunchShape LaunchPlan::cover(uint64_t items, size_t group) const {
    return line(std::max<uint64_t>(divide_up(items, group), 1), group);
}

// Limits the group count and gives each work-item several units instead. On a GPU with 16 compute
// units, no loop limit and no caller cap, 10000 units in groups of 64 want 157 groups but get 128,
// so 8192 work-items take up to 2 units each.
LaunchShape LaunchPlan::spread(uint64_t units, size_t group, uint64_t max_groups, UnitLayout* layout) const {
    const uint64_t per_unit = limits_.host_device ? 4 : 8;
    const uint64_t spread_over = static_cast<uint64_t>(limits_.compute_units) * per_unit;
    const uint64_t most = max_groups != 0 ? std::min(spread_over, max_groups) : spread_over;
    uint64_t groups = std::clamp<uint64_t>(divide_up(units, group), 1, most);
    // This can raise the count above the compute-unit budget, so it is skipped when the caller set
    // a hard cap.
    if (limits_.loop_iteration_limit != 0 && max_groups == 0) {
        // Enough work-items that none loops past half the limit; reductions.cl walks a unit in at
        // most kUnitLoopSteps iterations (16 values of nrm2's scaled path, and the unit loop itself).
        constexpr uint64_t kUnitLoopSteps = 17;
        // A loop limit of 65535 allows 32767 / 17 = 1927 units per item, so 100000000 units need
        // 51895 items, or 811 groups of 64. The floor of 1 keeps a tiny limit from causing a
        // division by zero.
        const uint64_t units_per_item = std::max<uint64_t>(limits_.loop_iteration_limit / 2 / kUnitLoopSteps, 1);
        groups = std::max(groups, divide_up(divide_up(units, units_per_item), group));
    }
    const uint64_t items = groups * group;
    // Rounding up means `items * per_item` can exceed `units`, so trailing slots may have no unit
    // behind them.
    layout->per_item = divide_up(units, items);
    // A host device gets contiguous runs and a GPU gets interleaved units. With 8192 items and 2
    // units each, item 5 covers units 10 and 11 on a host device, but 5 and 8197 on a GPU.
    layout->item_stride = limits_.host_device ? layout->per_item : 1;
    layout->unit_stride = limits_.host_device ? 1 : items;
    return line(groups, group);
}

namespace {

// The value `arg` passes to clSetKernelArg, as remembered in an ArgumentMemo.
ArgumentMemo::Value memo_value(const KernelArg& arg, std::span<const ScratchLease> scratch) {
    return std::visit(
        [&](const auto& value) -> ArgumentMemo::Value {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, LocalMemory>) {
                return ArgumentMemo::Value::local_memory(value.bytes);
            } else {
                // Starting from zero keeps the bytes above a narrow argument fixed, so equal
                // values always produce equal bits.
                uint64_t bits = 0;
                if constexpr (std::is_same_v<T, ScratchRef>) {
                    // The memo records the leased buffer's handle, not the scratch index, because
                    // the same index can refer to another buffer on the next submission.
                    const cl_mem memory = scratch[value.index].get();
                    std::memcpy(&bits, &memory, sizeof(memory));
                    return ArgumentMemo::Value::bytes_of(sizeof(memory), bits);
                } else {
                    static_assert(sizeof(T) <= sizeof(bits), "a kernel argument wider than 8 bytes");
                    std::memcpy(&bits, &value, sizeof(T));
                    return ArgumentMemo::Value::bytes_of(sizeof(T), bits);
                }
            }
        },
        arg);
}

}  // namespace

// Only arguments that differ from what the pooled object last had are set.
Status LaunchPlan::set_arguments(KernelLease& kernel, std::span<const KernelArg> args,
                                 std::span<const ScratchLease> scratch) const {
    ArgumentMemo& memo = kernel.memo();
    const uint64_t releases = memory_release_count().load(std::memory_order_acquire);
    // A driver may reuse a released buffer's handle value for a new buffer, so matching bits would
    // no longer prove that the argument is current. Any change in the count therefore discards the
    // whole memo.
    if (memo.releases != releases) {
        memo.values.fill({});
        memo.releases = releases;
    }
    for (cl_uint index = 0; index < args.size(); ++index) {
        const ArgumentMemo::Value value = memo_value(args[index], scratch);
        ArgumentMemo::Value& known = memo.values[index];
        if (known == value) continue;
        // The entry is cleared before the call, so if it fails the memo claims nothing and the
        // next launch sets the argument again.
        known = {};
        // OpenCL takes local memory as a size with a null pointer; other values are copied during
        // the call, so pointing at a local variable is enough.
        const cl_int error = api_.clSetKernelArg(kernel.get(), index, value.size(),
                                                 value.local() ? nullptr : static_cast<const void*>(&value.bits));
        if (error != CL_SUCCESS) {
            return cl_failure("clSetKernelArg(argument " + std::to_string(index) + ")", error);
        }
        known = value;
    }
    return VORENTIL_STATUS_SUCCESS;
}

Status LaunchPlan::enqueue_kernel(cl_command_queue queue, KernelLease& kernel, std::span<const KernelArg> args,
                                  const NdRange& range, std::span<const ScratchLease> scratch) const {
    // The enqueue captures the argument values current at that moment, so they must be set first,
    // and the kernel object can take new ones afterwards.
    VORENTIL_RETURN_IF_FAILED(set_arguments(kernel, args, scratch));
    if (cl_int error = api_.clEnqueueNDRangeKernel(queue, kernel.get(), range.dimensions, nullptr,
                                                   range.global.data(), range.local.data(), 0, nullptr, nullptr);
        error != CL_SUCCESS) {
        return cl_failure("clEnqueueNDRangeKernel", error);
    }
    return VORENTIL_STATUS_SUCCESS;
}

Status LaunchPlan::enqueue(cl_command_queue queue, KernelStep& step, std::span<const ScratchLease> scratch) const {
    return enqueue_kernel(queue, step.kernel, std::span<const KernelArg>(step.args.data(), step.arg_count), step.range,
                          scratch);
}

Status LaunchPlan::enqueue(cl_command_queue queue, FillStep& step, std::span<const ScratchLease>) const {
    // A zero-byte fill has no effect, and OpenCL implementations may reject a zero size.
    if (step.bytes == 0) return VORENTIL_STATUS_SUCCESS;
    if (cl_int error = api_.clEnqueueFillBuffer(queue, step.memory, &step.pattern, sizeof(step.pattern), 0,
                                                step.bytes, 0, nullptr, nullptr);
        error != CL_SUCCESS) {
        return cl_failure("clEnqueueFillBuffer", error);
    }
    return VORENTIL_STATUS_SUCCESS;
}

// The scratch leases and the kernel objects go back to their pools when this returns: the enqueued
// commands hold what they use, and later work on the same queue runs after them.
Status LaunchPlan::submit(vorentil_gpu_queue queue) {
    // A plan that only reserved scratch also stops here, without leasing anything.
    if (!stored_ || stored_->steps.empty()) return VORENTIL_STATUS_SUCCESS;
    Stored& work = *stored_;
    return device_.submit(queue, [&](cl_command_queue command_queue) -> Status {
        std::vector<ScratchLease> scratch(work.scratch_bytes.size());
        for (size_t i = 0; i < scratch.size(); ++i) {
            // Every buffer is leased before the first step because any step may name any of them;
            // if a lease fails, no step has been enqueued.
            VORENTIL_RETURN_IF_FAILED(device_.scratch_pool().lease(command_queue, work.scratch_bytes[i], &scratch[i]));
        }
        for (auto& step : work.steps) {
            // A failure stops the replay, but steps already enqueued stay on the queue.
            VORENTIL_RETURN_IF_FAILED(
                std::visit([&](auto& each) { return enqueue(command_queue, each, scratch); }, step));
        }
        return VORENTIL_STATUS_SUCCESS;
    });
}

// Enqueues one kernel straight from the caller's arguments, without storing a step.
Status LaunchPlan::submit_launch(vorentil_gpu_queue queue, KernelLease kernel, std::span<const KernelArg> args,
                                 const LaunchShape& shape) {
    // Stored steps would be left behind by this path, so it accepts only a plan that holds
    // nothing.
    if (!nothing_stored()) {
        return fail(VORENTIL_STATUS_INTERNAL_ERROR, "a launch submitted alone from a plan with other work");
    }
    VORENTIL_RETURN_IF_FAILED(check_arguments(args));
    // With no scratch leased, a scratch argument would have nothing to name.
    for (const KernelArg& arg : args) {
        if (std::holds_alternative<ScratchRef>(arg)) {
            return fail(VORENTIL_STATUS_INTERNAL_ERROR, "a launch submitted alone names a scratch buffer");
        }
    }
    NdRange range;
    VORENTIL_RETURN_IF_FAILED(nd_range(shape, device_.facts().address_bits, &range));
    return device_.submit(queue, [&](cl_command_queue command_queue) -> Status {
        return enqueue_kernel(command_queue, kernel, args, range, {});
    });
}

}  // namespace vorentil::runtime::opencl
