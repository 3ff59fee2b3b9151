// The compute pipelines of the built-in shaders on one device: made on first use, kept for the
// life of the device.
#pragma once

#include "backend.h"
#include "vulkan/vulkan_api.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vorentil::runtime::vulkan {

class VulkanDevice;

// Every built-in pipeline has one layout: no descriptor sets, the arguments in a push-constant
// block of at most kPushBytes bytes.
class BuiltinPipelines {
public:
    static constexpr uint32_t kPushBytes = 128;  // the smallest maxPushConstantsSize a device may have

    explicit BuiltinPipelines(const VulkanDevice& device);
    BuiltinPipelines(const BuiltinPipelines&) = delete;
    BuiltinPipelines& operator=(const BuiltinPipelines&) = delete;
    ~BuiltinPipelines();

    // The pipeline of shader `name` (its path below runtime/shaders without `.comp`); thread-safe.
    Status get(std::string_view name, VkPipeline* out);
    VkPipelineLayout layout() const { return layout_; }
    // Work-items per work-group of every built-in pipeline: a power of two of at most 256.
    uint32_t group_size() const { return group_size_; }

private:
    Status make_layout();
    Status make(std::string_view name, VkPipeline* out) const;

    const VulkanDevice& device_;
    uint32_t group_size_ = 1;
    uint32_t subgroup_lanes_ = 1;  // the device's subgroup size, at most group_size_
    std::mutex mutex_;  // guards the layout's creation and the map
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    std::map<std::string, VkPipeline, std::less<>> pipelines_;
};

}  // namespace vorentil::runtime::vulkan
