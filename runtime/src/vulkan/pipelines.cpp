// Creating the built-in compute pipelines from the embedded SPIR-V modules.
#include "vulkan/pipelines.h"

#include "entry.h"
#include "vulkan/builtin_shaders.h"
#include "vulkan/device.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <iterator>
#include <vector>

namespace vorentil::runtime::vulkan {
namespace {

// An upper bound rather than the size used: the constructor lowers it to what the device's limits
// permit.
constexpr uint32_t kWantedGroupSize = 256;
constexpr uint32_t kGroupSizeConstant = 0;  // common.glsl's constant_id of GROUP_SIZE
constexpr uint32_t kSubgroupLanesConstant = 1;  // common.glsl's constant_id of SUBGROUP_LANES

// The values of common.glsl's specialization constants, in constant_id order.
struct Specialization {
    uint32_t group_size;
    uint32_t subgroup_lanes;
};
// Ties each constant to its place in Specialization: constant 0 is read at byte 0, constant 1 at
// byte 4. A field added to the struct reaches the shaders only through an entry here.
constexpr VkSpecializationMapEntry kSpecializationEntries[] = {
    {kGroupSizeConstant, offsetof(Specialization, group_size), sizeof(uint32_t)},
    {kSubgroupLanesConstant, offsetof(Specialization, subgroup_lanes), sizeof(uint32_t)},
};

}  // namespace

BuiltinPipelines::BuiltinPipelines(const VulkanDevice& device) : device_(device) {
    const VkPhysicalDeviceLimits& limits = device.limits();
    // Rounding down after taking the smallest value gives a power of two within both limits: 1024
    // invocations and 200 along x give 200, then 128.
    group_size_ = std::bit_floor(
        std::min({kWantedGroupSize, limits.maxComputeWorkGroupInvocations, limits.maxComputeWorkGroupSize[0]}));
    // bit_floor leaves 0 as 0, so the lower bound turns a reported size of 0 into 1. Both bounds
    // are powers of two, so the result is one too: 48 becomes 32.
    subgroup_lanes_ = std::clamp<uint32_t>(std::bit_floor(device.features().subgroup_size), 1, group_size_);
}

BuiltinPipelines::~BuiltinPipelines() {
    const VulkanApi& api = device_.api();
    for (const auto& [name, pipeline] : pipelines_) api.vkDestroyPipeline(device_.handle(), pipeline, nullptr);
    if (layout_ != VK_NULL_HANDLE) api.vkDestroyPipelineLayout(device_.handle(), layout_, nullptr);
}

Status BuiltinPipelines::make_layout() {
    // The range spans the whole block however little of it a shader reads, so one layout fits all
    // the pipelines.
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushBytes};
    auto create = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    create.pushConstantRangeCount = 1;
    create.pPushConstantRanges = &range;
    if (VkResult result = device_.api().vkCreatePipelineLayout(device_.handle(), &create, nullptr, &layout_);
        result != VK_SUCCESS) {
        return vulkan_failure("vkCreatePipelineLayout", result);
    }
    return VORENTIL_STATUS_SUCCESS;
}

// Holds the mutex through creation, so two threads asking for the same name make one pipeline
// between them. A failure leaves the map and *out as they were, and a later call tries again.
Status BuiltinPipelines::get(std::string_view name, VkPipeline* out) {
    std::lock_guard lock(mutex_);
    if (layout_ == VK_NULL_HANDLE) VORENTIL_RETURN_IF_FAILED(make_layout());
    if (auto found = pipelines_.find(name); found != pipelines_.end()) {
        *out = found->second;
        return VORENTIL_STATUS_SUCCESS;
    }
    VkPipeline pipeline = VK_NULL_HANDLE;
    VORENTIL_RETURN_IF_FAILED(make(name, &pipeline));
    // The map needs its own copy of the name, since the view may point into a caller's temporary,
    // such as the string spmv_shader returns.
    pipelines_.emplace(std::string(name), pipeline);
    *out = pipeline;
    return VORENTIL_STATUS_SUCCESS;
}

// Reads layout_, so get makes the layout first, and runs under get's lock.
Status BuiltinPipelines::make(std::string_view name, VkPipeline* out) const {
    const std::span<const uint32_t> words = builtin_shader(name);
    if (words.empty()) {
        return fail(VORENTIL_STATUS_INTERNAL_ERROR, "the built-in shader " + std::string(name) + " is not embedded");
    }
    const VulkanApi& api = device_.api();
    auto module_info = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    module_info.codeSize = words.size_bytes();
    module_info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (VkResult result = api.vkCreateShaderModule(device_.handle(), &module_info, nullptr, &module);
        result != VK_SUCCESS) {
        return vulkan_failure("vkCreateShaderModule", result);
    }
    const Specialization values{group_size_, subgroup_lanes_};
    const VkSpecializationInfo specialization{static_cast<uint32_t>(std::size(kSpecializationEntries)),
                                              kSpecializationEntries, sizeof(values), &values};
    auto create = vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    create.stage = vk_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    create.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    create.stage.module = module;
    create.stage.pName = "main";
    create.stage.pSpecializationInfo = &specialization;
    create.layout = layout_;
    const VkResult result = api.vkCreateComputePipelines(device_.handle(), VK_NULL_HANDLE, 1, &create, nullptr, out);
    api.vkDestroyShaderModule(device_.handle(), module, nullptr);  // the pipeline no longer needs it
    // Looked at after the module is destroyed, so that the failing path releases it too.
    if (result != VK_SUCCESS) return vulkan_failure("vkCreateComputePipelines", result);
    return VORENTIL_STATUS_SUCCESS;
}

}  // namespace vorentil::runtime::vulkan
