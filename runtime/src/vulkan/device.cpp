// The Vulkan device state: the logical device, the facts and features queried once, and the
// capability record.
#include "vulkan/device.h"

#include "entry.h"
#include "vulkan/operations.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace vorentil::runtime::vulkan {
namespace {

// Cuts `text` to N - 1 bytes so the terminator always fits: with N = 4, "abcdef" is stored as
// "abc". N is deduced from the array, so a plain char pointer does not compile here. The cut
// counts bytes and can split a multi-byte character. Bytes after the terminator keep their old
// values.
template <std::size_t N>
void copy_text(char (&field)[N], std::string_view text) {
    const std::size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

// Unpacks the bit fields of a packed Vulkan version: 0x00403000 has 1 from bit 22, 3 from bit 12
// and 0 below, giving "Vulkan 1.3.0". The variant bits at the top are left out.
std::string version_text(uint32_t version) {
    return "Vulkan " + std::to_string(VK_API_VERSION_MAJOR(version)) + "." +
           std::to_string(VK_API_VERSION_MINOR(version)) + "." + std::to_string(VK_API_VERSION_PATCH(version));
}

// Device memory is the device-local heaps (every heap where none is device-local).
bool counts_as_device_memory(const VkPhysicalDeviceMemoryProperties& memory, uint32_t heap) {
    bool any_local = false;
    for (uint32_t index = 0; index < memory.memoryHeapCount; ++index) {
        any_local = any_local || (memory.memoryHeaps[index].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0;
    }
    // `heap` must be below memoryHeapCount. With a device-local heap of 8 GiB beside a host heap
    // of 16 GiB only the first counts; if neither had the flag, both would.
    return !any_local || (memory.memoryHeaps[heap].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0;
}

uint64_t device_memory_bytes(const VkPhysicalDeviceMemoryProperties& memory) {
    uint64_t total = 0;
    for (uint32_t heap = 0; heap < memory.memoryHeapCount; ++heap) {
        if (counts_as_device_memory(memory, heap)) total += memory.memoryHeaps[heap].size;
    }
    return total;
}

// Asks twice, first for the count and then for the entries. Any result but VK_SUCCESS reads as
// "not there", including VK_INCOMPLETE when the list grew between the two calls, so a caller does
// without the extension instead of failing.
bool has_extension(const VulkanApi& api, VkPhysicalDevice physical, std::string_view name) {
    uint32_t count = 0;
    if (api.vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkExtensionProperties> extensions(count);
    if (api.vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, extensions.data()) != VK_SUCCESS) {
        return false;
    }
    // Bounded by `count`, not by the vector's size, because the second call rewrites it with the
    // number of entries actually filled in.
    for (uint32_t index = 0; index < count; ++index) {
        if (name == extensions[index].extensionName) return true;
    }
    return false;
}

}  // namespace

// The order matters: query_info sets memory_budget_ and query_features sets features_, and
// create_logical_device reads both to decide what to enable. On failure `*out` is left untouched
// and the half-built device is destroyed on return, which is why the destructor checks its handles
// for null.
Status VulkanDevice::create(const VulkanApi& api, const DeviceSelection& selection,
                            std::shared_ptr<VulkanDevice>* out) {
    auto device = std::make_shared<VulkanDevice>(api, selection);
    VORENTIL_RETURN_IF_FAILED(device->query_info());
    device->query_features();
    VORENTIL_RETURN_IF_FAILED(device->create_logical_device());
    *out = std::move(device);
    return VORENTIL_STATUS_SUCCESS;
}

VulkanDevice::~VulkanDevice() {
    pending_.clear();  // nothing was submitted by a device whose creation failed
    pipelines_.reset();
    own_timeline_.reset();  // its semaphore belongs to the logical device, which goes last
    // Has to follow the reset above, since a released timeline hands its semaphore to the device's
    // retired list, and has to precede vkDestroyDevice, which needs the device's child objects
    // gone.
    destroy_retired_semaphores(true);
    if (command_pool_ != VK_NULL_HANDLE) api_.vkDestroyCommandPool(device_, command_pool_, nullptr);
    if (device_ != VK_NULL_HANDLE) api_.vkDestroyDevice(device_, nullptr);
}

// The create-info structures point at one another and at locals such as `priority`, so all of them
// must stay in scope until vkCreateDevice returns. A failure part way leaves the objects made so
// far in their members for the destructor to release.
Status VulkanDevice::create_logical_device() {
    const float priority = 1.0f;
    auto queue = vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue.queueFamilyIndex = selection_.queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    auto features12 = vk_struct<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    // Requested without a query, unlike the features below, because every submission is ordered by
    // a timeline semaphore; a device without the feature fails in vkCreateDevice.
    features12.timelineSemaphore = VK_TRUE;
    // Optional features are requested only where query_features found them, as vkCreateDevice
    // rejects a request for an unsupported one.
    features12.bufferDeviceAddress = features_.buffer_device_address ? VK_TRUE : VK_FALSE;
    features12.storageBuffer8BitAccess = features_.storage_8bit ? VK_TRUE : VK_FALSE;
    auto features11 = vk_struct<VkPhysicalDeviceVulkan11Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    features11.storageBuffer16BitAccess = features_.storage_16bit ? VK_TRUE : VK_FALSE;
    features12.pNext = &features11;
    auto features = vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    features.pNext = &features12;
    features.features.shaderInt64 = features_.int64 ? VK_TRUE : VK_FALSE;
    features.features.shaderFloat64 = features_.float64 ? VK_TRUE : VK_FALSE;
    auto create = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    create.pNext = &features;
    create.queueCreateInfoCount = 1;
    create.pQueueCreateInfos = &queue;
    // Declared outside the `if` because ppEnabledExtensionNames takes the address of this pointer,
    // as an array of one name, and it is read only in vkCreateDevice.
    const char* const budget_extension = VK_EXT_MEMORY_BUDGET_EXTENSION_NAME;
    if (memory_budget_) {
        create.enabledExtensionCount = 1;
        create.ppEnabledExtensionNames = &budget_extension;
    }
    if (VkResult result = api_.vkCreateDevice(selection_.physical, &create, nullptr, &device_); result != VK_SUCCESS) {
        return vulkan_failure("vkCreateDevice", result);
    }
    // Index 0 is the single queue requested above. It belongs to the logical device, so the
    // destructor has nothing to release for it.
    api_.vkGetDeviceQueue(device_, selection_.queue_family, 0, &queue_);

    auto pool = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;  // command buffers are freed after one use, never reset
    pool.queueFamilyIndex = selection_.queue_family;
    if (VkResult result = api_.vkCreateCommandPool(device_, &pool, nullptr, &command_pool_); result != VK_SUCCESS) {
        return vulkan_failure("vkCreateCommandPool", result);
    }
    // Comes after device_ is set, since both the pipelines and the device's own timeline are made
    // for this logical device.
    pipelines_ = std::make_unique<BuiltinPipelines>(*this);
    return make_timeline(&own_timeline_);
}

// The features the built-in operations use: buffer device addresses (every operation), 64-bit
// integers (counts and int64 results), doubles (accumulation), and byte and 16-bit arrays (the
// engine's columns of 8- and 16-bit values).
void VulkanDevice::query_features() {
    auto features12 = vk_struct<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    auto features11 = vk_struct<VkPhysicalDeviceVulkan11Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    features12.pNext = &features11;
    auto features = vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    features.pNext = &features12;
    // One call fills the whole pNext chain, so the structures must be linked before it and read
    // after it.
    api_.vkGetPhysicalDeviceFeatures2(selection_.physical, &features);
    features_.storage_16bit = features11.storageBuffer16BitAccess == VK_TRUE;
    features_.buffer_device_address = features12.bufferDeviceAddress == VK_TRUE;
    features_.storage_8bit = features12.storageBuffer8BitAccess == VK_TRUE;
    features_.int64 = features.features.shaderInt64 == VK_TRUE;
    features_.float64 = features.features.shaderFloat64 == VK_TRUE;

    auto subgroup = vk_struct<VkPhysicalDeviceSubgroupProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES);
    auto properties = vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    properties.pNext = &subgroup;
    api_.vkGetPhysicalDeviceProperties2(selection_.physical, &properties);
    // Without subgroup support in compute shaders the defaults stay: size 1, no operations and
    // every flag false.
    if ((subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) == 0) return;
    features_.subgroup_operations = subgroup.supportedOperations;
    // The flags are set only along with a real size. For example, a mask of 0x0B (basic, vote and
    // ballot) sets vote and ballot and leaves arithmetic false.
    if (subgroup.subgroupSize > 0) {
        const auto has = [&](VkSubgroupFeatureFlagBits operations) {
            return (subgroup.supportedOperations & operations) != 0;
        };
        features_.subgroup_size = subgroup.subgroupSize;
        features_.subgroup_vote = has(VK_SUBGROUP_FEATURE_VOTE_BIT);
        features_.subgroup_ballot = has(VK_SUBGROUP_FEATURE_BALLOT_BIT);
        features_.subgroup_arithmetic = has(VK_SUBGROUP_FEATURE_ARITHMETIC_BIT);
    }
}

Status VulkanDevice::query_info() {
    auto maintenance3 = vk_struct<VkPhysicalDeviceMaintenance3Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES);
    auto properties = vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    properties.pNext = &maintenance3;
    api_.vkGetPhysicalDeviceProperties2(selection_.physical, &properties);
    // Kept as a member because limits() and device_type() read it later, and `limits` below refers
    // to this copy rather than to the local structure.
    properties_ = properties.properties;
    max_set_descriptors_ = maintenance3.maxPerSetDescriptors;
    api_.vkGetPhysicalDeviceMemoryProperties(selection_.physical, &memory_properties_);
    const VkPhysicalDeviceLimits& limits = properties_.limits;
    const uint64_t memory_bytes = device_memory_bytes(memory_properties_);
    // The driver's limit for one allocation can exceed the memory there is, so the smaller value
    // wins: a 4 GiB limit on 8 GiB of device memory gives 4 GiB, while a limit of 2^63 gives 8
    // GiB.
    max_allocation_ = std::min<uint64_t>(maintenance3.maxMemoryAllocationSize, memory_bytes);
    memory_budget_ = has_extension(api_, selection_.physical, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);

    vorentil_capabilities& record = record_;
    // Zeroes the record first, so fields not set below read as 0 and the text fields are
    // zero-filled after their terminators.
    record = vorentil_capabilities{};
    record.struct_size = VORENTIL_CAPABILITIES_SIZE;
    record.backend = VORENTIL_BACKEND_VULKAN;
    record.ordinal = selection_.ordinal;
    record.device_count = selection_.device_count;
    record.compute_units = 1;  // Vulkan does not report compute units or a clock
    record.clock_mhz = 0;
    record.global_memory_bytes = memory_bytes;
    record.local_memory_bytes = limits.maxComputeSharedMemorySize;
    record.max_allocation_bytes = max_allocation_;
    record.max_work_group_size = limits.maxComputeWorkGroupInvocations;
    for (std::size_t axis = 0; axis < 3; ++axis) record.max_work_item_sizes[axis] = limits.maxComputeWorkGroupSize[axis];
    record.address_bits = 64;
    record.simulated = 0;
    record.host_addressable = 0;
    record.supports_il = 1;  // a Vulkan device takes SPIR-V
    copy_text(record.version, version_text(properties_.apiVersion));
    copy_text(record.device_name, properties_.deviceName);
    return VORENTIL_STATUS_SUCCESS;
}

// Hands out the record query_info built, without asking the driver again.
Status VulkanDevice::capabilities(vorentil_capabilities* out) {
    *out = record_;
    return VORENTIL_STATUS_SUCCESS;
}

// Free memory is what the budgets of the device-memory heaps leave beyond their current use, where
// the device reports budgets (VK_EXT_memory_budget).
Status VulkanDevice::memory_info(uint64_t* free_bytes, uint64_t* total_bytes, uint8_t* supported) {
    *total_bytes = record_.global_memory_bytes;
    *free_bytes = 0;
    *supported = 0;
    // Still a success: the total is valid, and `*supported` = 0 tells the caller that the 0 in
    // `*free_bytes` means unknown, not full.
    if (!memory_budget_) return VORENTIL_STATUS_SUCCESS;
    auto budget = vk_struct<VkPhysicalDeviceMemoryBudgetPropertiesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT);
    auto properties = vk_struct<VkPhysicalDeviceMemoryProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2);
    properties.pNext = &budget;
    // Queried afresh on each call, because budgets and usage change while the program runs, unlike
    // the heap sizes cached in memory_properties_.
    api_.vkGetPhysicalDeviceMemoryProperties2(selection_.physical, &properties);
    uint64_t available = 0;
    for (uint32_t heap = 0; heap < properties.memoryProperties.memoryHeapCount; ++heap) {
        // The same heap choice as device_memory_bytes makes, so free and total memory describe the
        // same heaps.
        if (!counts_as_device_memory(properties.memoryProperties, heap)) continue;
        const uint64_t limit = budget.heapBudget[heap], used = budget.heapUsage[heap];
        // Usage can exceed the budget, and the unsigned difference would then wrap to a huge
        // number. A heap with a 6 GiB budget and 7 GiB in use adds 0 and takes nothing from the
        // other heaps.
        available += limit > used ? limit - used : 0;
    }
    *free_bytes = std::min(available, *total_bytes);
    *supported = 1;
    return VORENTIL_STATUS_SUCCESS;
}

Status VulkanDevice::run_operation(vorentil_gpu_queue queue, const OperationCall& call) {
    // The `vulkan::` qualifier is needed: inside the class the bare name finds this member
    // function, which hides the free function of the same name.
    return vulkan::run_operation(*this, queue, call);
}

}  // namespace vorentil::runtime::vulkan
