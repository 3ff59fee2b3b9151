// The built-in operations on the Vulkan backend: the dispatch table over operation_list.h and what
// one call records (addresses, scratch memory, dispatches, barriers) before it is submitted.
#include "vulkan/operations.h"

#include "entry.h"

#include <algorithm>
#include <string>

namespace vorentil::runtime::vulkan {
namespace {

using OperationFunction = Status (*)(OperationRun&);

// In OperationId order: run_<id> for every operation of the list (a missing one fails the build).
constexpr OperationFunction kOperations[] = {
#define VORENTIL_RUN_FUNCTION(id, function, layout, sizes) run_##id,
    VORENTIL_OPERATIONS(VORENTIL_RUN_FUNCTION)
#undef VORENTIL_RUN_FUNCTION
};
static_assert(std::size(kOperations) == kOperationCount, "one implementation per operation");

// The exported names of the built-in operations, by id.
constexpr std::string_view kOperationNames[] = {
#define VORENTIL_OPERATION_NAME(id, function, layout, sizes) #function,
    VORENTIL_OPERATIONS(VORENTIL_OPERATION_NAME)
#undef VORENTIL_OPERATION_NAME
};
static_assert(std::size(kOperationNames) == kOperationCount, "one name per operation");

// Used only for error messages. An id outside the table gives the generic text instead of a read
// past the array's end.
std::string_view operation_name(OperationId op) {
    const auto index = static_cast<std::size_t>(op);
    return index < std::size(kOperationNames) ? kOperationNames[index] : "an operation";
}

// Orders every dispatch or fill after the writes of the ones before it in the same command buffer.
void order_after_earlier_writes(const VulkanApi& api, VkCommandBuffer commands) {
    // Either side of the barrier may be a dispatch or a fill, so both stages appear in the source
    // and the destination masks.
    constexpr VkPipelineStageFlags kStages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    // Write access is included so that two steps writing the same memory, such as a fill followed
    // by a shader storing into it, keep their order. Fills read no buffer, so no transfer read is
    // needed.
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    api.vkCmdPipelineBarrier(commands, kStages, kStages, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

}  // namespace

OperationRun::OperationRun(VulkanDevice& device, vorentil_gpu_queue queue, const OperationCall& call)
    : device_(device), queue_(queue), call_(call) {}

uint64_t OperationRun::address(std::size_t index) {
    const std::shared_ptr<BufferMemory>& memory = memory_of(call_.buffer(index));
    retained_.push_back(memory);
    return device_.device_address(*memory);
}

Status OperationRun::scratch(uint64_t nbytes, uint64_t* address) {
    std::shared_ptr<BufferMemory> memory;
    VORENTIL_RETURN_IF_FAILED(device_.allocate_scratch(nbytes, &memory));
    *address = device_.device_address(*memory);
    // The address alone keeps nothing alive; this reference carries the memory through submit()
    // until the work has run.
    retained_.push_back(std::move(memory));
    return VORENTIL_STATUS_SUCCESS;
}

// Barriers go between steps only, so three steps are stored as five entries. The first step needs
// none because the timeline semaphore already orders it after the queue's earlier submissions.
void OperationRun::add_step(std::function<void(VkCommandBuffer)> step) {
    if (!steps_.empty()) {
        steps_.emplace_back([&api = device_.api()](VkCommandBuffer commands) { order_after_earlier_writes(api, commands); });
    }
    steps_.push_back(std::move(step));
}

Status OperationRun::add_dispatch(std::string_view shader, const PushBlock& push, uint32_t push_bytes,
                                  uint64_t groups) {
    if (groups == 0) return VORENTIL_STATUS_SUCCESS;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VORENTIL_RETURN_IF_FAILED(device_.pipelines().get(shader, &pipeline));
    const VkPhysicalDeviceLimits& limits = device_.limits();
    // The fewest rows that hold the grid, each as wide as it needs to be: the surplus of the last row
    // stays below the row count (a grid just wider than the limit would otherwise be padded to two
    // full rows, half of it empty work-groups).
    const uint64_t max_width = limits.maxComputeWorkGroupCount[0];
    const uint64_t rows = groups / max_width + (groups % max_width != 0 ? 1 : 0);
    const uint64_t width = groups / rows + (groups % rows != 0 ? 1 : 0);
    if (rows > limits.maxComputeWorkGroupCount[1]) {
        return fail(VORENTIL_STATUS_INVALID_PARAM, std::string(operation_name(call_.op)) + " needs " +
                                                       std::to_string(groups) +
                                                       " work-groups, more than the Vulkan device can run at once");
    }
    const VkPipelineLayout layout = device_.pipelines().layout();
    add_step([&api = device_.api(), pipeline, layout, push, push_bytes, width, rows](VkCommandBuffer commands) {
        api.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        api.vkCmdPushConstants(commands, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push.data());
        api.vkCmdDispatch(commands, static_cast<uint32_t>(width), static_cast<uint32_t>(rows), 1);
    });
    return VORENTIL_STATUS_SUCCESS;
}

void OperationRun::fill(std::size_t index, uint32_t word, uint64_t nbytes) {
    // Vulkan forbids a zero-size fill, and a 0-byte buffer has no VkBuffer to name.
    if (nbytes == 0) return;
    const std::shared_ptr<BufferMemory>& memory = memory_of(call_.buffer(index));
    retained_.push_back(memory);
    add_step([&api = device_.api(), buffer = memory->buffer, word, nbytes](VkCommandBuffer commands) {
        api.vkCmdFillBuffer(commands, buffer, 0, nbytes, word);
    });
}

// Moves the steps and retained objects out, so a run is submitted once, after everything has been
// added. Until then nothing has reached the queue, and an operation that fails midway can simply
// return.
Status OperationRun::submit() {
    if (steps_.empty()) return VORENTIL_STATUS_SUCCESS;
    Work work;
    work.record = [steps = std::move(steps_)](VkCommandBuffer commands) {
        for (const auto& step : steps) step(commands);
    };
    work.retained = std::move(retained_);
    return device_.submit_work(queue_, std::move(work));
}

Status OperationRun::not_implemented() const {
    return fail(VORENTIL_STATUS_NOT_IMPLEMENTED,
                std::string(operation_name(call_.op)) + " is not implemented on the vulkan backend yet");
}

Status OperationRun::unsupported(std::string_view needs) const {
    return fail(VORENTIL_STATUS_NOT_IMPLEMENTED, std::string(operation_name(call_.op)) + " needs " + std::string(needs));
}

// The feature check comes before any implementation runs, so implementations can take addresses
// without testing for it themselves.
Status run_operation(VulkanDevice& device, vorentil_gpu_queue queue, const OperationCall& call) {
    // Shaders reach every buffer through its address, a 64-bit integer.
    if (!device.features().buffer_device_address || !device.features().int64) {
        return fail(VORENTIL_STATUS_NOT_IMPLEMENTED,
                    std::string(operation_name(call.op)) +
                        " needs buffer device addresses and 64-bit integers in shaders (bufferDeviceAddress, "
                        "shaderInt64), which this Vulkan device lacks");
    }
    OperationRun run(device, queue, call);
    // The id indexes the table unchecked, so it must be one of the listed operations. The run may
    // end before the device finishes, since the submitted work owns its steps and buffers.
    return kOperations[static_cast<std::size_t>(call.op)](run);
}

}  // namespace vorentil::runtime::vulkan
