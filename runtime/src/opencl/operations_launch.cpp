// The launch plan of the built-in operations, and the OpenCL work sizes of a launch shape.
#include "opencl/operations_launch.h"

#include "entry.h"
#include "testing_state.h"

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

Status nd_range(const LaunchShape& shape, cl_uint address_bits, NdRange* out) {
    NdRange range;
    range.dimensions = shape.dimensions();
    const uint64_t addressable = address_bits < 64 ? (uint64_t{1} << address_bits) - 1 : UINT64_MAX;
    for (std::size_t d = 0; d < 3; ++d) {
        uint64_t items = 0;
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
    if (gpu_paths_forced()) limits.host_device = false;
    return limits;
}

}  // namespace

LaunchPlan::LaunchPlan(OperationDevice& device)
    : device_(device), api_(device.api()), limits_(planning_limits(device)) {}

LaunchShape LaunchPlan::line(uint64_t groups, size_t group) {
    LaunchShape shape;
    shape.groups[0] = groups;
    shape.group_size[0] = static_cast<uint32_t>(group);
    return shape;
}

Status LaunchPlan::kernel(std::string_view family, const char* name, ClKernel* out) {
    cl_program program = nullptr;
    VORENTIL_RETURN_IF_FAILED(device_.builtin_program(family, &program));
    cl_int error = CL_SUCCESS;
    ClKernel created(api_.clCreateKernel(program, name, &error));
    if (error != CL_SUCCESS) return cl_failure(std::string("clCreateKernel(") + name + ")", error);
    *out = std::move(created);
    return VORENTIL_STATUS_SUCCESS;
}

Status LaunchPlan::group_size(const ClKernel& kernel, size_t cap, size_t* out) const {
    size_t kernel_limit = 0;
    if (cl_int error = api_.clGetKernelWorkGroupInfo(kernel.get(), device_.device_id(), CL_KERNEL_WORK_GROUP_SIZE,
                                                     sizeof(kernel_limit), &kernel_limit, nullptr);
        error != CL_SUCCESS) {
        return cl_failure("clGetKernelWorkGroupInfo", error);
    }
    const size_t limit = std::min({cap, std::max<size_t>(kernel_limit, 1), limits_.max_group_size,
                                   limits_.max_item_sizes[0]});
    *out = floor_power_of_two(limit);
    return VORENTIL_STATUS_SUCCESS;
}

Status LaunchPlan::scratch(size_t bytes, cl_mem* out) {
    cl_int error = CL_SUCCESS;
    ClMem memory(api_.clCreateBuffer(device_.context(), CL_MEM_READ_WRITE, bytes, nullptr, &error));
    if (error != CL_SUCCESS) return cl_failure("clCreateBuffer (operation scratch)", error);
    *out = memory.get();
    scratch_.push_back(std::move(memory));
    return VORENTIL_STATUS_SUCCESS;
}

Status LaunchPlan::launch(ClKernel kernel, std::span<const KernelArg> args, const LaunchShape& shape) {
    cl_uint index = 0;
    for (const KernelArg& arg : args) {
        const cl_int error = std::visit(
            [&](const auto& value) -> cl_int {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, LocalMemory>) {
                    return api_.clSetKernelArg(kernel.get(), index, value.bytes, nullptr);
                } else {
                    return api_.clSetKernelArg(kernel.get(), index, sizeof(T), &value);
                }
            },
            arg);
        if (error != CL_SUCCESS) {
            return cl_failure("clSetKernelArg(argument " + std::to_string(index) + ")", error);
        }
        ++index;
    }
    NdRange range;
    VORENTIL_RETURN_IF_FAILED(nd_range(shape, device_.facts().address_bits, &range));
    steps_.emplace_back(KernelStep{std::move(kernel), range});
    return VORENTIL_STATUS_SUCCESS;
}

void LaunchPlan::fill(cl_mem memory, uint32_t pattern, size_t bytes) {
    steps_.emplace_back(FillStep{memory, pattern, bytes});
}

LaunchShape LaunchPlan::cover(uint64_t items, size_t group) const {
    return line(std::max<uint64_t>(divide_up(items, group), 1), group);
}

LaunchShape LaunchPlan::spread(uint64_t units, size_t group, UnitLayout* layout) const {
    const uint64_t per_unit = limits_.host_device ? 4 : 8;
    const uint64_t most = static_cast<uint64_t>(limits_.compute_units) * per_unit;
    const uint64_t groups = std::clamp<uint64_t>(divide_up(units, group), 1, most);
    const uint64_t items = groups * group;
    layout->per_item = divide_up(units, items);
    layout->item_stride = limits_.host_device ? layout->per_item : 1;
    layout->unit_stride = limits_.host_device ? 1 : items;
    return line(groups, group);
}

Status LaunchPlan::enqueue(cl_command_queue queue, const KernelStep& step) const {
    if (cl_int error = api_.clEnqueueNDRangeKernel(queue, step.kernel.get(), step.range.dimensions, nullptr,
                                                   step.range.global.data(), step.range.local.data(), 0, nullptr,
                                                   nullptr);
        error != CL_SUCCESS) {
        return cl_failure("clEnqueueNDRangeKernel", error);
    }
    return VORENTIL_STATUS_SUCCESS;
}

Status LaunchPlan::enqueue(cl_command_queue queue, const FillStep& step) const {
    if (step.bytes == 0) return VORENTIL_STATUS_SUCCESS;
    if (cl_int error = api_.clEnqueueFillBuffer(queue, step.memory, &step.pattern, sizeof(step.pattern), 0,
                                                step.bytes, 0, nullptr, nullptr);
        error != CL_SUCCESS) {
        return cl_failure("clEnqueueFillBuffer", error);
    }
    return VORENTIL_STATUS_SUCCESS;
}

Status LaunchPlan::submit(vorentil_gpu_queue queue) {
    if (steps_.empty()) return VORENTIL_STATUS_SUCCESS;
    return device_.submit(queue, [&](cl_command_queue command_queue) -> Status {
        for (const auto& step : steps_) {
            const Status status = std::visit([&](const auto& each) { return enqueue(command_queue, each); }, step);
            if (status != VORENTIL_STATUS_SUCCESS) return status;
        }
        return VORENTIL_STATUS_SUCCESS;
    });
}

}  // namespace vorentil::runtime::opencl
