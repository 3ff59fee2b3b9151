// How the built-in operations put their work on a device: a LaunchPlan collects kernel launches
// (kernel objects checked out of the device's pool, with their arguments), buffer fills and scratch
// buffers, and then enqueues all of it in order on the call's command queue. Arguments are set and
// scratch buffers checked out only then, for the command queue the work goes to; kernel objects and
// scratch go back to their pools once the work is enqueued.
#pragma once

#include "opencl/cl_handle.h"
#include "opencl/kernel_pool.h"
#include "opencl/operation_device.h"
#include "opencl/scratch_pool.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorentil::runtime::opencl {

inline uint64_t divide_up(uint64_t value, uint64_t divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// A `__local` kernel argument of `bytes` bytes.
struct LocalMemory {
    size_t bytes = 0;
};

// A scratch buffer of the plan (see LaunchPlan::scratch), bound when the plan is submitted.
struct ScratchRef {
    size_t index = 0;
};

// One kernel argument. Buffers are cl_mem (null for a 0-byte buffer or an unused argument);
// scalars must have exactly the kernel parameter's width.
using KernelArg = std::variant<cl_mem, cl_ulong, cl_uint, cl_int, cl_float, LocalMemory, ScratchRef>;

// How a reduction kernel shares `units` units of input among its work-items: work-item g takes
// units g * item_stride + j * unit_stride for j < per_item (see kernels/reductions.cl).
struct UnitLayout {
    cl_ulong per_item = 0;
    cl_ulong item_stride = 0;
    cl_ulong unit_stride = 0;
};

// The steps of a LaunchPlan. A kernel's arguments are held in place: a call's plan is usually one
// launch of a few arguments.
struct PlannedKernel {
    KernelLease kernel;
    std::array<KernelArg, ArgumentMemo::kMaxArguments> args;
    size_t arg_count = 0;
    NdRange range;
};
struct PlannedFill {
    cl_mem memory = nullptr;
    uint32_t pattern = 0;
    size_t bytes = 0;
};

class LaunchPlan {
public:
    explicit LaunchPlan(OperationDevice& device);
    LaunchPlan(const LaunchPlan&) = delete;
    LaunchPlan& operator=(const LaunchPlan&) = delete;

    const LaunchLimits& limits() const { return limits_; }

    // A 1-D launch of `groups` work-groups of `group` work-items.
    static LaunchShape line(uint64_t groups, size_t group);

    // Checks out an object of built-in kernel `kernel` (building its family on first use).
    Status kernel(const KernelName& kernel, KernelLease* out);
    // The work-group size to use for `kernel` in one dimension: the largest power of two that is at
    // most `cap` and that the kernel and the device allow.
    size_t group_size(const KernelLease& kernel, size_t cap) const;

    // A device buffer of `bytes` (> 0) bytes for the plan's kernels, taken from the device's scratch
    // pool when the plan is submitted. Its contents are undefined when the work starts.
    ScratchRef scratch(size_t bytes);

    // Adds a launch of `kernel` with `args` (in parameter order).
    Status launch(KernelLease kernel, std::span<const KernelArg> args, const LaunchShape& shape);
    Status launch(KernelLease kernel, std::initializer_list<KernelArg> args, const LaunchShape& shape) {
        return launch(std::move(kernel), std::span<const KernelArg>(args.begin(), args.size()), shape);
    }
    // Adds a fill of `bytes` bytes of `memory` from byte 0 with the 32-bit `pattern`.
    void fill(cl_mem memory, uint32_t pattern, size_t bytes);

    // The work-group size to aim for in kernels without barriers. CPU devices run the work-items of
    // a group as one vectorised loop and gain from larger groups.
    size_t element_group_cap() const { return limits_.host_device ? 1024 : 256; }

    // A 1-D launch of one work-item per item (rounded up to whole groups).
    LaunchShape cover(uint64_t items, size_t group) const;

    // A 1-D reduction launch over `units` units with work-groups of `group`: a few work-groups per
    // compute unit (at most `max_groups` when not 0; otherwise more where the device limits loop
    // iterations per work-item), each work-item taking a contiguous range of units on CPU devices
    // (sequential memory access per work-item) and interleaved units elsewhere (neighbouring
    // work-items read neighbouring memory, as GPUs want).
    LaunchShape spread(uint64_t units, size_t group, uint64_t max_groups, UnitLayout* layout) const;

    // Enqueues everything added, in order, on the command queue of `queue` (see
    // OperationDevice::submit for the null queue).
    Status submit(vorentil_gpu_queue queue);

    // The whole work of a call that is one launch without scratch: what `launch` then `submit` do
    // on an empty plan, without storing the step (a queued small call pays for every copy).
    Status submit_launch(vorentil_gpu_queue queue, KernelLease kernel, std::span<const KernelArg> args,
                         const LaunchShape& shape);

private:
    using KernelStep = PlannedKernel;
    using FillStep = PlannedFill;

    Status check_arguments(std::span<const KernelArg> args) const;
    Status set_arguments(KernelLease& kernel, std::span<const KernelArg> args,
                         std::span<const ScratchLease> scratch) const;
    Status enqueue_kernel(cl_command_queue queue, KernelLease& kernel, std::span<const KernelArg> args,
                          const NdRange& range, std::span<const ScratchLease> scratch) const;
    Status enqueue(cl_command_queue queue, KernelStep& step, std::span<const ScratchLease> scratch) const;
    Status enqueue(cl_command_queue queue, FillStep& step, std::span<const ScratchLease> scratch) const;

    using Step = std::variant<KernelStep, FillStep>;
    // The stored steps and scratch sizes, with room on the stack for a usual plan (a few launches
    // and fills), so that a call allocates nothing of its own; a larger plan continues on the heap.
    struct Stored {
        static constexpr size_t kInlineSteps = 4;
        static constexpr size_t kInlineScratch = 4;
        static constexpr size_t kInlineBytes = kInlineSteps * sizeof(Step) + kInlineScratch * sizeof(size_t) + 64;

        Stored() {
            steps.reserve(kInlineSteps);
            scratch_bytes.reserve(kInlineScratch);
        }
        Stored(const Stored&) = delete;
        Stored& operator=(const Stored&) = delete;

        alignas(std::max_align_t) std::byte inline_storage[kInlineBytes];
        std::pmr::monotonic_buffer_resource arena{inline_storage, sizeof(inline_storage)};
        std::pmr::vector<size_t> scratch_bytes{&arena};
        std::pmr::vector<Step> steps{&arena};
    };
    // Made by the first stored step or scratch buffer: a call whose work is one launch
    // (submit_launch) never needs it.
    Stored& stored() { return stored_ ? *stored_ : stored_.emplace(); }
    bool nothing_stored() const { return !stored_ || (stored_->steps.empty() && stored_->scratch_bytes.empty()); }

    OperationDevice& device_;
    const OpenClApi& api_;
    const LaunchLimits limits_;  // a copy: the testing hook may plan the device as a GPU
    std::optional<Stored> stored_;
};

}  // namespace vorentil::runtime::opencl
