// User programs on the Vulkan backend: a built compute kernel (shader module, layouts, a pipeline
// per work-group size) and its reflected interface.
#pragma once

#include "vulkan/shader_tools.h"
#include "vulkan/vulkan_api.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>

namespace vorentil::runtime::vulkan {

class VulkanDevice;

// One built entry point of one module. Shared by the device's program cache, every program handle
// made from it and every launch still pending, so it is destroyed only when none needs it (its
// pipelines and layouts must outlive the command buffers that use them).
// The bytes of a kernel-interface launch: buffer addresses and constants in one push-constant
// block, of the size every Vulkan device takes.
inline constexpr uint32_t kKernelArgumentBytes = 128;

class VulkanKernel {
public:
    VulkanKernel(const VulkanDevice& device, std::string entry_point, KernelInterface interface);
    ~VulkanKernel();
    VulkanKernel(const VulkanKernel&) = delete;
    VulkanKernel& operator=(const VulkanKernel&) = delete;

    // Makes the shader module and the layouts of the module `words` (valid and reflected).
    Status create(std::span<const uint32_t> words);

    const std::string& entry_point() const { return entry_point_; }
    const KernelInterface& interface() const { return interface_; }
    VkDescriptorSetLayout set_layout() const { return set_layout_; }
    VkPipelineLayout pipeline_layout() const { return pipeline_layout_; }

    // The pipeline for work-groups of `block` items (made on first request, then kept). The caller
    // has checked `block` against the kernel's fixed sizes.
    Status pipeline(const std::array<uint32_t, 3>& block, VkPipeline* out);

private:
    const VulkanDevice& device_;
    const std::string entry_point_;
    const KernelInterface interface_;
    VkShaderModule module_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
    std::mutex pipelines_mutex_;
    std::map<std::array<uint32_t, 3>, VkPipeline> pipelines_;
};

}  // namespace vorentil::runtime::vulkan
