// The Vulkan entry points the runtime uses, resolved from libvulkan.so.1 with dlopen on first use,
// so that a machine without a Vulkan loader still loads the runtime and reports the backend
// unavailable with the reason.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <string>

namespace vorentil::runtime::vulkan {

// Entry points resolved without an instance.
#define VORENTIL_VULKAN_GLOBAL_FUNCTIONS(X) \
    X(vkCreateInstance)                     \
    X(vkEnumerateInstanceVersion)

// Entry points resolved through the instance; device-level ones go through the loader's dispatch.
#define VORENTIL_VULKAN_INSTANCE_FUNCTIONS(X)     \
    X(vkEnumeratePhysicalDevices)                 \
    X(vkGetPhysicalDeviceProperties)              \
    X(vkGetPhysicalDeviceProperties2)             \
    X(vkGetPhysicalDeviceFeatures2)               \
    X(vkGetPhysicalDeviceQueueFamilyProperties)   \
    X(vkGetPhysicalDeviceMemoryProperties)        \
    X(vkGetPhysicalDeviceMemoryProperties2)       \
    X(vkEnumerateDeviceExtensionProperties)       \
    X(vkCreateDevice)                             \
    X(vkDestroyDevice)                            \
    X(vkGetDeviceQueue)                           \
    X(vkQueueSubmit)                              \
    X(vkCreateSemaphore)                          \
    X(vkDestroySemaphore)                         \
    X(vkWaitSemaphores)                           \
    X(vkGetSemaphoreCounterValue)                 \
    X(vkCreateFence)                              \
    X(vkDestroyFence)                             \
    X(vkGetFenceStatus)                           \
    X(vkCreateBuffer)                             \
    X(vkDestroyBuffer)                            \
    X(vkGetBufferMemoryRequirements)              \
    X(vkAllocateMemory)                           \
    X(vkFreeMemory)                               \
    X(vkBindBufferMemory)                         \
    X(vkMapMemory)                                \
    X(vkCreateCommandPool)                        \
    X(vkDestroyCommandPool)                       \
    X(vkAllocateCommandBuffers)                   \
    X(vkFreeCommandBuffers)                       \
    X(vkBeginCommandBuffer)                       \
    X(vkEndCommandBuffer)                         \
    X(vkCmdCopyBuffer)                            \
    X(vkCmdFillBuffer)                            \
    X(vkCmdPipelineBarrier)                       \
    X(vkGetBufferDeviceAddress)                   \
    X(vkCreateShaderModule)                       \
    X(vkDestroyShaderModule)                      \
    X(vkCreatePipelineLayout)                     \
    X(vkDestroyPipelineLayout)                    \
    X(vkCreateComputePipelines)                   \
    X(vkDestroyPipeline)                          \
    X(vkCreateDescriptorSetLayout)                \
    X(vkDestroyDescriptorSetLayout)               \
    X(vkCreateDescriptorPool)                     \
    X(vkDestroyDescriptorPool)                    \
    X(vkAllocateDescriptorSets)                   \
    X(vkUpdateDescriptorSets)                     \
    X(vkCmdBindPipeline)                          \
    X(vkCmdBindDescriptorSets)                    \
    X(vkCmdPushConstants)                         \
    X(vkCmdDispatch)

struct VulkanApi {
#define VORENTIL_VULKAN_POINTER(name) PFN_##name name = nullptr;
    VORENTIL_VULKAN_GLOBAL_FUNCTIONS(VORENTIL_VULKAN_POINTER)
    VORENTIL_VULKAN_INSTANCE_FUNCTIONS(VORENTIL_VULKAN_POINTER)
#undef VORENTIL_VULKAN_POINTER
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
};

// The loaded entry points with the process-wide instance, or null when the loader, the instance or
// an entry point is missing (the reason then says which). Neither the loader nor the instance is
// ever released: device state and handles may outlive any point where that would be safe.
const VulkanApi* vulkan_api();
const std::string& vulkan_unavailable_reason();

// A Vulkan structure with its type set and every other member zero.
template <typename T>
T vk_struct(VkStructureType type) {
    T value{};
    value.sType = type;
    return value;
}

// The name of a VkResult, for error details.
const char* vulkan_result_name(VkResult result);

// Sets the error detail "<call> failed: <result>" and returns the status that stands for `result`.
int32_t vulkan_failure(const char* call, VkResult result);

}  // namespace vorentil::runtime::vulkan
