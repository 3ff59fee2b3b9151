// The built-in operations on the Vulkan backend: what an operation's implementation sees of one
// call (its arguments by name, buffer addresses, scratch memory, dispatches of built-in shaders),
// and the implementation of every operation of operation_list.h, by family.
#pragma once

#include "entry.h"
#include "vulkan/device.h"
#include "vulkan/pipelines.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vorentil::runtime::vulkan {

// One operation call: its arguments, read by name (`run.address(Gather::indices)`), and its device
// work, recorded into one command buffer and submitted by submit(). Dispatches run in the order they
// were added, each after the writes of the ones before (a barrier separates them).
class OperationRun {
public:
    OperationRun(VulkanDevice& device, vorentil_gpu_queue queue, const OperationCall& call);

    uint64_t count(std::size_t index) const { return call_.count(index); }
    float real(std::size_t index) const { return call_.real(index); }
    int32_t integer(std::size_t index) const { return call_.integer(index); }
    const DeviceFeatures& features() const { return device_.features(); }
    VkPhysicalDeviceType device_type() const { return device_.device_type(); }
    // Work-items per work-group of every built-in shader.
    uint32_t group_size() const { return device_.pipelines().group_size(); }

    // The device address of argument buffer `index` (0 for a 0-byte buffer). The buffer is kept
    // alive until the submitted work has run.
    uint64_t address(std::size_t index);
    // The address of `nbytes` of device memory for this call alone, released after its work.
    Status scratch(uint64_t nbytes, uint64_t* address);

    // Adds a dispatch of shader `shader` (its path below runtime/shaders without `.comp`) over
    // `groups` work-groups, with `push` as its push-constant block (a struct mirroring the shader's
    // `Arguments` member by member). Grids wider than the device allows are folded into y: the
    // shader recovers the group index with common.glsl's group_index() and checks it.
    template <typename Push>
    Status dispatch(std::string_view shader, const Push& push, uint64_t groups) {
        static_assert(std::is_trivially_copyable_v<Push> && sizeof(Push) <= BuiltinPipelines::kPushBytes,
                      "a push-constant block is plain data of at most 128 bytes");
        PushBlock block{};
        std::memcpy(block.data(), &push, sizeof(Push));
        return add_dispatch(shader, block, sizeof(Push), groups);
    }
    // A dispatch of one work-item per item (items > 0).
    template <typename Push>
    Status dispatch_items(std::string_view shader, const Push& push, uint64_t items) {
        return dispatch(shader, push, items / group_size() + (items % group_size() != 0 ? 1 : 0));
    }
    // Sets `nbytes` bytes (a multiple of 4) of argument buffer `index` to copies of `word`.
    void fill(std::size_t index, uint32_t word, uint64_t nbytes);

    // Submits what was added (nothing when nothing was).
    Status submit();

    // Status 5 naming the operation: for operations this backend does not run.
    Status not_implemented() const;
    // Status 5 naming the operation and what it `needs` that the device lacks.
    Status unsupported(std::string_view needs) const;

private:
    using PushBlock = std::array<std::byte, BuiltinPipelines::kPushBytes>;
    Status add_dispatch(std::string_view shader, const PushBlock& push, uint32_t push_bytes, uint64_t groups);
    void add_step(std::function<void(VkCommandBuffer)> step);

    VulkanDevice& device_;
    vorentil_gpu_queue queue_;
    const OperationCall& call_;
    std::vector<std::function<void(VkCommandBuffer)>> steps_;
    Retained retained_;
};

// Every built-in operation: run_<id>(OperationRun&), defined by its family's file
// (operations_linalg.cpp, operations_reductions.cpp, operations_columns.cpp, operations_sparse.cpp).
#define VORENTIL_DECLARE_RUN(id, function, layout, sizes) Status run_##id(OperationRun& run);
VORENTIL_OPERATIONS(VORENTIL_DECLARE_RUN)
#undef VORENTIL_DECLARE_RUN

// Runs `call` on `device`: refused where the device lacks what every built-in shader needs.
Status run_operation(VulkanDevice& device, vorentil_gpu_queue queue, const OperationCall& call);

}  // namespace vorentil::runtime::vulkan
