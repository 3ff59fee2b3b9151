// The Vulkan backend: every physical device with a compute queue and timeline semaphores, in the
// loader's order, each with one process-wide device state made on first use.
#include "backend.h"
#include "entry.h"
#include "never_destroyed.h"
#include "vulkan/device.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace vorentil::runtime::vulkan {
namespace {

// Lists the usable devices once and hands out one shared state per device. Both device_count() and
// device() go through enumerate() first, which fills the status, detail and device list under a
// once flag; later calls read those without a lock. The states are created lazily, so they have
// their own mutex, and they share their index, the ordinal, with the device list.
class VulkanBackend final : public Backend {
public:
    uint32_t code() const override { return VORENTIL_BACKEND_VULKAN; }
    // Never starts the enumeration itself. It may run alongside it without passing the once flag,
    // which is why the flag it reads is atomic.
    bool initialized() const override { return initialized_.load(std::memory_order_acquire); }
    Status device_count(uint32_t* out) override;
    Status device(int32_t ordinal, std::shared_ptr<Device>* out) override;

private:
    // Loads the driver and lists its devices, once; afterwards reports the outcome again.
    Status enumerate();
    void list_devices(const VulkanApi& api);

    std::once_flag enumerated_;
    std::atomic<bool> initialized_{false};
    Status enumeration_status_ = VORENTIL_STATUS_SUCCESS;
    std::string enumeration_detail_;
    std::vector<DeviceSelection> devices_;

    std::mutex states_mutex_;
    std::vector<std::shared_ptr<VulkanDevice>> states_;  // by ordinal, made on first request
};

VulkanBackend& vulkan_backend() {
    static NeverDestroyed<VulkanBackend> backend;
    return *backend;
}

// Registers a function instead of an object, so the backend is constructed when first asked for.
const BackendRegistration registration{VORENTIL_BACKEND_VULKAN, []() -> Backend& { return vulkan_backend(); }};

// The first queue family that runs compute work, or none.
bool compute_family(const VulkanApi& api, VkPhysicalDevice physical, uint32_t* family) {
    // The first call, with a null array, only reports the count; the second fills the sized
    // vector.
    uint32_t count = 0;
    api.vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    api.vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
    for (uint32_t index = 0; index < count; ++index) {
        // A bit test, so a family that also does graphics qualifies: with graphics and compute at
        // index 0 and compute alone at 1, the result is 0. The output is written only on success.
        if ((families[index].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0 && families[index].queueCount > 0) {
            *family = index;
            return true;
        }
    }
    return false;
}

bool has_timeline_semaphores(const VulkanApi& api, VkPhysicalDevice physical) {
    VkPhysicalDeviceProperties properties{};
    api.vkGetPhysicalDeviceProperties(physical, &properties);
    // Checked before the feature query because the 1.2 feature structure chained below has no
    // meaning to an older device. This is the device's own version, which can differ from the
    // loader's.
    if (properties.apiVersion < VK_API_VERSION_1_2) return false;
    auto features12 = vk_struct<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    auto features = vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    features.pNext = &features12;
    api.vkGetPhysicalDeviceFeatures2(physical, &features);
    return features12.timelineSemaphore == VK_TRUE;
}

}  // namespace

// Runs inside the once call of enumerate(), so it writes the members without a lock and records
// failures in them instead of returning a status.
void VulkanBackend::list_devices(const VulkanApi& api) {
    uint32_t count = 0;
    if (VkResult result = api.vkEnumeratePhysicalDevices(api.instance, &count, nullptr); result != VK_SUCCESS) {
        enumeration_status_ = VORENTIL_STATUS_NOT_FOUND;
        enumeration_detail_ = std::string("vkEnumeratePhysicalDevices failed: ") + vulkan_result_name(result);
        return;
    }
    std::vector<VkPhysicalDevice> physical(count);
    // VK_INCOMPLETE is accepted because a device may appear between the two calls; those that
    // fitted are still usable.
    if (VkResult result = api.vkEnumeratePhysicalDevices(api.instance, &count, physical.data());
        result != VK_SUCCESS && result != VK_INCOMPLETE) {
        enumeration_status_ = VORENTIL_STATUS_NOT_FOUND;
        enumeration_detail_ = std::string("vkEnumeratePhysicalDevices failed: ") + vulkan_result_name(result);
        return;
    }
    // The second call may write fewer handles than were counted, for example 2 of 3; this drops
    // the null left at the end.
    physical.resize(count);
    for (VkPhysicalDevice candidate : physical) {
        DeviceSelection selection;
        selection.physical = candidate;
        if (!compute_family(api, candidate, &selection.queue_family)) continue;
        if (!has_timeline_semaphores(api, candidate)) continue;
        // Ordinals count accepted devices only: if the second of three is rejected, the others get
        // 0 and 1. The ordinal therefore equals the index in devices_.
        selection.ordinal = static_cast<int32_t>(devices_.size());
        devices_.push_back(selection);
    }
    // A separate pass, since the total is known only after filtering.
    for (DeviceSelection& selection : devices_) selection.device_count = static_cast<uint32_t>(devices_.size());
    if (devices_.empty()) {
        enumeration_status_ = VORENTIL_STATUS_NOT_FOUND;
        enumeration_detail_ = physical.empty()
                                  ? "the Vulkan loader reports no physical device"
                                  : "no Vulkan device offers a compute queue with timeline semaphores (Vulkan 1.2)";
    }
}

// The outcome is computed once and kept, failures included. fail() is called outside the once
// block so that every caller gets the error, not just the first.
Status VulkanBackend::enumerate() {
    std::call_once(enumerated_, [this] {
        const VulkanApi* api = vulkan_api();
        if (api == nullptr) {
            enumeration_status_ = VORENTIL_STATUS_NOT_FOUND;
            enumeration_detail_ = vulkan_unavailable_reason();
            return;
        }
        list_devices(*api);
        states_.resize(devices_.size());
        // Stored last with release order, so a thread that sees true through initialized() also
        // sees the finished lists. It is set even when no device was usable.
        initialized_.store(true, std::memory_order_release);
    });
    if (enumeration_status_ != VORENTIL_STATUS_SUCCESS) return fail(enumeration_status_, enumeration_detail_);
    return VORENTIL_STATUS_SUCCESS;
}

// Having no usable device is reported as not found, never as a count of zero, and the output is
// then left untouched.
Status VulkanBackend::device_count(uint32_t* out) {
    VORENTIL_RETURN_IF_FAILED(enumerate());
    *out = static_cast<uint32_t>(devices_.size());
    return VORENTIL_STATUS_SUCCESS;
}

Status VulkanBackend::device(int32_t ordinal, std::shared_ptr<Device>* out) {
    VORENTIL_RETURN_IF_FAILED(enumerate());
    if (ordinal < 0 || static_cast<std::size_t>(ordinal) >= devices_.size()) {
        return fail(VORENTIL_STATUS_NOT_FOUND, "no Vulkan device with ordinal " + std::to_string(ordinal) + " (" +
                                                   std::to_string(devices_.size()) + " found)");
    }
    // Held during creation too, so two simultaneous first requests for an ordinal share one state.
    std::lock_guard lock(states_mutex_);
    std::shared_ptr<VulkanDevice>& state = states_[static_cast<std::size_t>(ordinal)];
    if (!state) {
        // vulkan_api() cannot be null here, because enumerate() has succeeded.
        VORENTIL_RETURN_IF_FAILED(VulkanDevice::create(*vulkan_api(), devices_[static_cast<std::size_t>(ordinal)], &state));
    }
    *out = state;
    return VORENTIL_STATUS_SUCCESS;
}

}  // namespace vorentil::runtime::vulkan
