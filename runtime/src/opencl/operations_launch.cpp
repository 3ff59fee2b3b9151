// The launch plan of the built-in operations (see operations_launch.h).
#include "opencl/operations_launch.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <type_traits>

namespace vorentil::runtime::opencl {

namespace {

// The largest power of two not above `value` (value >= 1).
size_t floor_power_of_two(size_t value) { return std::bit_floor(std::max<size_t>(value, 1)); }

}  // namespace

LaunchPlan::LaunchPlan(OperationDevice& device) : device_(device), api_(device.api()) { query_limits(); }

void LaunchPlan::query_limits() {
    limits_.max_group_size = std::max<size_t>(device_.max_work_group_size(), 1);
    std::array<size_t, 3> item_sizes{};
    if (api_.clGetDeviceInfo(device_.device_id(), CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof(item_sizes),
                             item_sizes.data(), nullptr) == CL_SUCCESS) {
        limits_.max_item_sizes = {std::max<size_t>(item_sizes[0], 1), std::max<size_t>(item_sizes[1], 1)};
    }
    cl_device_type type = 0;
    if (api_.clGetDeviceInfo(device_.device_id(), CL_DEVICE_TYPE, sizeof(type), &type, nullptr) == CL_SUCCESS) {
        limits_.host_device = (type & CL_DEVICE_TYPE_CPU) != 0;
    }
    cl_uint units = 0;
    if (api_.clGetDeviceInfo(device_.device_id(), CL_DEVICE_MAX_COMPUTE_UNITS, sizeof(units), &units, nullptr) ==
        CL_SUCCESS) {
        limits_.compute_units = std::max<cl_uint>(units, 1);
    }
    cl_ulong local_memory = 0;
    if (api_.clGetDeviceInfo(device_.device_id(), CL_DEVICE_LOCAL_MEM_SIZE, sizeof(local_memory), &local_memory,
                             nullptr) == CL_SUCCESS) {
        limits_.local_memory_bytes = local_memory;
    }
}

Status LaunchPlan::kernel(std::string_view family, const char* name, KernelLease* out) {
    cl_program program = nullptr;
    if (Status status = device_.builtin_program(family, &program); status != VORENTIL_STATUS_SUCCESS) return status;
    return device_.kernel_pool().lease(program, name, out);
}

Status LaunchPlan::group_size(const KernelLease& kernel, size_t cap, size_t* out) const {
    const size_t limit =
        std::min({cap, kernel.facts().work_group_size, limits_.max_group_size, limits_.max_item_sizes[0]});
    *out = floor_power_of_two(limit);
    return VORENTIL_STATUS_SUCCESS;
}

ScratchRef LaunchPlan::scratch(size_t bytes) {
    scratch_bytes_.push_back(bytes);
    return ScratchRef{scratch_bytes_.size() - 1};
}

Status LaunchPlan::launch(KernelLease kernel, std::span<const KernelArg> args, const LaunchShape& shape) {
    steps_.emplace_back(KernelStep{std::move(kernel), std::vector<KernelArg>(args.begin(), args.end()), shape});
    return VORENTIL_STATUS_SUCCESS;
}

void LaunchPlan::fill(cl_mem memory, uint32_t pattern, size_t bytes) {
    steps_.emplace_back(FillStep{memory, pattern, bytes});
}

LaunchShape LaunchPlan::cover(uint64_t items, size_t group) const {
    LaunchShape shape;
    shape.global[0] = static_cast<size_t>(std::max<uint64_t>(divide_up(items, group), 1)) * group;
    shape.local[0] = group;
    return shape;
}

LaunchShape LaunchPlan::spread(uint64_t units, size_t group, uint64_t max_groups, UnitLayout* layout) const {
    const uint64_t per_unit = limits_.host_device ? 4 : 8;
    const uint64_t spread_over = static_cast<uint64_t>(limits_.compute_units) * per_unit;
    const uint64_t most = max_groups != 0 ? std::min(spread_over, max_groups) : spread_over;
    const uint64_t groups = std::clamp<uint64_t>(divide_up(units, group), 1, most);
    const uint64_t items = groups * group;
    layout->per_item = divide_up(units, items);
    layout->item_stride = limits_.host_device ? layout->per_item : 1;
    layout->unit_stride = limits_.host_device ? 1 : items;
    LaunchShape shape;
    shape.global[0] = static_cast<size_t>(items);
    shape.local[0] = group;
    return shape;
}

Status LaunchPlan::set_arguments(const KernelStep& step, std::span<const ScratchLease> scratch) const {
    cl_uint index = 0;
    for (const KernelArg& arg : step.args) {
        const cl_int error = std::visit(
            [&](const auto& value) -> cl_int {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, LocalMemory>) {
                    return api_.clSetKernelArg(step.kernel.get(), index, value.bytes, nullptr);
                } else if constexpr (std::is_same_v<T, ScratchRef>) {
                    const cl_mem memory = scratch[value.index].get();
                    return api_.clSetKernelArg(step.kernel.get(), index, sizeof(memory), &memory);
                } else {
                    return api_.clSetKernelArg(step.kernel.get(), index, sizeof(T), &value);
                }
            },
            arg);
        if (error != CL_SUCCESS) {
            return cl_failure("clSetKernelArg(argument " + std::to_string(index) + ")", error);
        }
        ++index;
    }
    return VORENTIL_STATUS_SUCCESS;
}

Status LaunchPlan::enqueue(cl_command_queue queue, const KernelStep& step,
                           std::span<const ScratchLease> scratch) const {
    if (Status status = set_arguments(step, scratch); status != VORENTIL_STATUS_SUCCESS) return status;
    if (cl_int error = api_.clEnqueueNDRangeKernel(queue, step.kernel.get(), step.shape.dimensions, nullptr,
                                                   step.shape.global.data(), step.shape.local.data(), 0, nullptr,
                                                   nullptr);
        error != CL_SUCCESS) {
        return cl_failure("clEnqueueNDRangeKernel", error);
    }
    return VORENTIL_STATUS_SUCCESS;
}

Status LaunchPlan::enqueue(cl_command_queue queue, const FillStep& step, std::span<const ScratchLease>) const {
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
    if (steps_.empty()) return VORENTIL_STATUS_SUCCESS;
    return device_.submit(queue, [&](cl_command_queue command_queue) -> Status {
        std::vector<ScratchLease> scratch(scratch_bytes_.size());
        for (size_t i = 0; i < scratch.size(); ++i) {
            if (Status status = device_.scratch_pool().lease(command_queue, scratch_bytes_[i], &scratch[i]);
                status != VORENTIL_STATUS_SUCCESS) {
                return status;
            }
        }
        for (const auto& step : steps_) {
            const Status status =
                std::visit([&](const auto& each) { return enqueue(command_queue, each, scratch); }, step);
            if (status != VORENTIL_STATUS_SUCCESS) return status;
        }
        return VORENTIL_STATUS_SUCCESS;
    });
}

}  // namespace vorentil::runtime::opencl
