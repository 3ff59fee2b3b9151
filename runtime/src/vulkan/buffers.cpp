// Buffers on a Vulkan device and the host copies: in place through mapped host-coherent memory
// where the device offers it, through a staging buffer otherwise.
#include "vulkan/device.h"

#include "entry.h"
#include "testing_state.h"

#include <cstring>

namespace vorentil::runtime::vulkan {
namespace {

BufferMemory& storage_of(vorentil_gpu_buffer buffer) { return *memory_of(buffer); }

// Every buffer can be bound as a storage buffer, copied from and to, and (where the device has
// buffer device addresses) passed to shaders by address.
constexpr VkBufferUsageFlags kBufferUsage =
    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
constexpr VkMemoryPropertyFlags kHostCopyable = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// How well a memory type with `flags` serves `preferred` properties: device-local memory counts
// most, then each other preferred property.
int preference_score(VkMemoryPropertyFlags flags, VkMemoryPropertyFlags preferred) {
    const VkMemoryPropertyFlags met = flags & preferred;
    int score = (met & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0 ? 8 : 0;
    for (VkMemoryPropertyFlags rest = met & ~VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT; rest != 0; rest &= rest - 1) ++score;
    return score;
}

// The memory type allowed by `allowed_types` with every `wanted` property that best serves the
// `preferred` ones (the first of equals); -1 when none has the wanted ones.
int32_t memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t allowed_types,
                    VkMemoryPropertyFlags wanted, VkMemoryPropertyFlags preferred) {
    int32_t best = -1;
    int best_score = -1;
    for (uint32_t index = 0; index < memory.memoryTypeCount; ++index) {
        if ((allowed_types & (1u << index)) == 0) continue;
        const VkMemoryPropertyFlags flags = memory.memoryTypes[index].propertyFlags;
        if ((flags & wanted) != wanted) continue;
        if (const int score = preference_score(flags, preferred); score > best_score) {
            best = static_cast<int32_t>(index);
            best_score = score;
        }
    }
    return best;
}

}  // namespace

BufferMemory::~BufferMemory() {
    if (owner == nullptr) return;
    // Submitted work holds the memory through its retained objects until the work has run, so
    // nothing pending uses these objects any more.
    owner->api().vkDestroyBuffer(owner->handle(), buffer, nullptr);
    owner->api().vkFreeMemory(owner->handle(), memory, nullptr);
}

Status VulkanDevice::allocate(uint64_t nbytes, VkMemoryPropertyFlags wanted, VkMemoryPropertyFlags preferred, bool map,
                              BufferMemory* out) const {
    auto create = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    create.size = nbytes;
    create.usage = kBufferUsage | (features_.buffer_device_address ? VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT : 0);
    create.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VkResult result = api_.vkCreateBuffer(device_, &create, nullptr, &out->buffer); result != VK_SUCCESS) {
        return vulkan_failure("vkCreateBuffer", result);
    }
    out->owner = this;  // from here the buffer's destructor releases what was made
    VkMemoryRequirements requirements{};
    api_.vkGetBufferMemoryRequirements(device_, out->buffer, &requirements);
    const int32_t type = memory_type(memory_properties_, requirements.memoryTypeBits, wanted, preferred);
    if (type < 0) return fail(VORENTIL_STATUS_GPU_ERROR, "the Vulkan device has no memory type a buffer can use");
    auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = static_cast<uint32_t>(type);
    auto address_flags = vk_struct<VkMemoryAllocateFlagsInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO);
    address_flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    if (features_.buffer_device_address) allocate.pNext = &address_flags;
    if (VkResult result = api_.vkAllocateMemory(device_, &allocate, nullptr, &out->memory); result != VK_SUCCESS) {
        return vulkan_failure("vkAllocateMemory", result);
    }
    if (VkResult result = api_.vkBindBufferMemory(device_, out->buffer, out->memory, 0); result != VK_SUCCESS) {
        return vulkan_failure("vkBindBufferMemory", result);
    }
    const VkMemoryPropertyFlags flags = memory_properties_.memoryTypes[type].propertyFlags;
    if (map && (flags & kHostCopyable) == kHostCopyable) {
        if (VkResult result = api_.vkMapMemory(device_, out->memory, 0, VK_WHOLE_SIZE, 0, &out->mapped);
            result != VK_SUCCESS) {
            return vulkan_failure("vkMapMemory", result);
        }
    }
    return VORENTIL_STATUS_SUCCESS;
}

// Device-local memory that the host can also map where the device has it (integrated and CPU
// devices, resizable BAR), else device-local memory reached through staging. With the GPU code
// paths forced (testing), buffers are never mapped, so the staging copies run on any device.
Status VulkanDevice::create_buffer(uint64_t nbytes, vorentil_gpu_buffer* out) {
    auto buffer = std::make_unique<VulkanBuffer>();
    buffer->device = shared_from_this();
    buffer->nbytes = nbytes;
    if (nbytes > 0) {
        if (nbytes > max_allocation_) {
            return fail(VORENTIL_STATUS_OUT_OF_MEMORY, "a buffer of " + std::to_string(nbytes) +
                                                           " bytes exceeds the device's largest allocation of " +
                                                           std::to_string(max_allocation_) + " bytes");
        }
        const bool map = !gpu_paths_forced();
        VORENTIL_RETURN_IF_FAILED(
            allocate(nbytes, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | (map ? kHostCopyable : 0), map, buffer->storage.get()));
    }
    *out = buffer.release();
    return VORENTIL_STATUS_SUCCESS;
}

Status VulkanDevice::wrap_device_ptr(void* device_ptr, uint64_t nbytes, vorentil_gpu_buffer* out) {
    (void)device_ptr;
    (void)nbytes;
    (void)out;
    return fail(VORENTIL_STATUS_NOT_IMPLEMENTED,
                "Vulkan buffers cannot adopt device addresses; copy host data with vorentil_gpu_copy_h2d");
}

// The handle's share of the memory goes with it; pending work holds its own until it has run.
Status VulkanDevice::retire_buffer(vorentil_gpu_buffer buffer) {
    (void)buffer;
    return VORENTIL_STATUS_SUCCESS;
}

uint64_t VulkanDevice::device_address(const BufferMemory& memory) const {
    if (memory.buffer == VK_NULL_HANDLE) return 0;
    auto info = vk_struct<VkBufferDeviceAddressInfo>(VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO);
    info.buffer = memory.buffer;
    return api_.vkGetBufferDeviceAddress(device_, &info);
}

Status VulkanDevice::allocate_scratch(uint64_t nbytes, std::shared_ptr<BufferMemory>* out) const {
    auto scratch = std::make_shared<BufferMemory>();
    VORENTIL_RETURN_IF_FAILED(allocate(nbytes, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, false, scratch.get()));
    *out = std::move(scratch);
    return VORENTIL_STATUS_SUCCESS;
}

void* VulkanDevice::buffer_address(vorentil_gpu_buffer buffer) {
    (void)buffer;
    return nullptr;
}

// A mapped buffer is copied on the host once the work before the copy has finished: the queue's
// (or, for the null queue, every live queue's) submissions so far.
Status VulkanDevice::copy_to_device(vorentil_gpu_buffer destination, const void* source, uint64_t nbytes,
                                    vorentil_gpu_queue queue) {
    BufferMemory& target = storage_of(destination);
    if (nbytes == 0) return VORENTIL_STATUS_SUCCESS;
    if (target.mapped == nullptr) return staged_copy_to_device(destination, source, nbytes, queue);
    VORENTIL_RETURN_IF_FAILED(queue != nullptr ? finish(timeline_of(queue)) : finish_live_queues());
    std::memcpy(target.mapped, source, static_cast<size_t>(nbytes));
    return VORENTIL_STATUS_SUCCESS;
}

Status VulkanDevice::copy_to_host(vorentil_gpu_buffer source, void* destination, uint64_t nbytes,
                                  vorentil_gpu_queue queue) {
    BufferMemory& origin = storage_of(source);
    if (nbytes == 0) return VORENTIL_STATUS_SUCCESS;
    if (origin.mapped == nullptr) return staged_copy_to_host(source, destination, nbytes, queue);
    VORENTIL_RETURN_IF_FAILED(queue != nullptr ? finish(timeline_of(queue)) : finish_live_queues());
    std::memcpy(destination, origin.mapped, static_cast<size_t>(nbytes));
    return VORENTIL_STATUS_SUCCESS;
}

// The staging buffer and the buffer copied are retained by the submission, so even a wait that
// fails leaves nothing destroyed under pending work.
Status VulkanDevice::staged_copy_to_device(vorentil_gpu_buffer destination, const void* source, uint64_t nbytes,
                                           vorentil_gpu_queue queue) {
    auto staging = std::make_shared<BufferMemory>();
    VORENTIL_RETURN_IF_FAILED(allocate(nbytes, kHostCopyable, 0, true, staging.get()));
    std::memcpy(staging->mapped, source, static_cast<size_t>(nbytes));
    const std::shared_ptr<BufferMemory>& target = memory_of(destination);
    const VkBufferCopy region{0, 0, nbytes};
    return submit_and_wait(queue, Work{[&](VkCommandBuffer commands) {
                                           api_.vkCmdCopyBuffer(commands, staging->buffer, target->buffer, 1, &region);
                                       },
                                       {staging, target}});
}

Status VulkanDevice::staged_copy_to_host(vorentil_gpu_buffer source, void* destination, uint64_t nbytes,
                                         vorentil_gpu_queue queue) {
    auto staging = std::make_shared<BufferMemory>();
    VORENTIL_RETURN_IF_FAILED(allocate(nbytes, kHostCopyable, 0, true, staging.get()));
    const std::shared_ptr<BufferMemory>& origin = memory_of(source);
    const VkBufferCopy region{0, 0, nbytes};
    VORENTIL_RETURN_IF_FAILED(submit_and_wait(queue, Work{[&](VkCommandBuffer commands) {
                                                              api_.vkCmdCopyBuffer(commands, origin->buffer,
                                                                                   staging->buffer, 1, &region);
                                                          },
                                                          {staging, origin}}));
    std::memcpy(destination, staging->mapped, static_cast<size_t>(nbytes));
    return VORENTIL_STATUS_SUCCESS;
}

}  // namespace vorentil::runtime::vulkan
