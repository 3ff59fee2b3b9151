// The Vulkan device state shared by every handle made on one ordinal, and the Vulkan objects behind
// queue, event and buffer handles.
#pragma once

#include "backend.h"
#include "lru_cache.h"
#include "vulkan/vulkan_api.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorentil::runtime::vulkan {

class VulkanDevice;
class VulkanKernel;

// User programs kept built per device, as on OpenCL.
inline constexpr std::size_t kProgramCacheCapacity = 64;

// Which driver device a runtime device stands for.
struct DeviceSelection {
    int32_t ordinal = 0;
    uint32_t device_count = 0;  // devices of the backend, for the capability record
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    uint32_t queue_family = 0;  // a family with compute
};

// The ordering of one stream of submissions: a timeline semaphore whose value n means that the
// first n submissions made through it have completed. Each submission waits for the value the one
// before it signals, so the stream runs in order even when several streams share one VkQueue.
struct Timeline {
    Timeline(const VulkanDevice& device, VkSemaphore semaphore) : device(device), semaphore(semaphore) {}
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;
    ~Timeline();

    const VulkanDevice& device;
    VkSemaphore semaphore;
    std::mutex submit_mutex;  // makes "wait for last, signal last + 1" one step
    std::atomic<uint64_t> last{0};  // the value the latest submission signals
    // Timelines of other queues that submissions here wait for: their semaphores must outlive the
    // waits, so they are kept until this timeline has been waited for past them.
    std::vector<std::shared_ptr<Timeline>> waited_on;
};

// A point on a timeline: reached once the timeline's semaphore has this value.
struct TimelinePoint {
    std::shared_ptr<Timeline> timeline;
    uint64_t value = 0;
};

struct VulkanQueue final : vorentil_gpu_queue_s {
    std::shared_ptr<Timeline> timeline;
};

struct VulkanEvent final : vorentil_gpu_event_s {
    std::mutex mutex;
    TimelinePoint point;  // no timeline while never recorded
};

// A VkBuffer with its own memory, released together.
struct BufferMemory {
    BufferMemory() = default;
    BufferMemory(const BufferMemory&) = delete;
    BufferMemory& operator=(const BufferMemory&) = delete;
    ~BufferMemory();

    const VulkanDevice* owner = nullptr;  // null while nothing was made
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;  // host address of the memory where it is mapped (host-coherent)
};

// Buffers the host can map are written and read in place; others go through a staging buffer for
// every host copy. A 0-byte buffer has no Vulkan objects.
struct VulkanBuffer final : vorentil_gpu_buffer_s {
    BufferMemory storage;
};

inline Timeline& timeline_of(vorentil_gpu_queue queue) { return *static_cast<VulkanQueue&>(*queue).timeline; }

class VulkanDevice final : public runtime::Device {
public:
    static Status create(const VulkanApi& api, const DeviceSelection& selection, std::shared_ptr<VulkanDevice>* out);

    VulkanDevice(const VulkanApi& api, const DeviceSelection& selection) : api_(api), selection_(selection) {}
    // Device state lives as long as the process: only one whose creation failed is destroyed.
    ~VulkanDevice() override;

    // runtime::Device
    uint32_t backend() const override { return VORENTIL_BACKEND_VULKAN; }
    int32_t ordinal() const override { return selection_.ordinal; }
    Status capabilities(vorentil_capabilities* out) override;
    Status memory_info(uint64_t* free_bytes, uint64_t* total_bytes, uint8_t* supported) override;
    Status create_queue(int32_t priority, vorentil_gpu_queue* out) override;
    Status create_event(vorentil_gpu_event* out) override;
    Status create_buffer(uint64_t nbytes, vorentil_gpu_buffer* out) override;
    Status wrap_device_ptr(void* device_ptr, uint64_t nbytes, vorentil_gpu_buffer* out) override;
    Status retire_buffer(vorentil_gpu_buffer buffer) override;
    Status create_program(uint32_t source_kind, std::span<const std::byte> source, const std::string& entry_point,
                          vorentil_gpu_program* out) override;
    Status launch_program(vorentil_gpu_queue queue, vorentil_gpu_program program,
                          std::span<const vorentil_gpu_buffer> args, const LaunchShape& shape) override;
    Status run_operation(vorentil_gpu_queue queue, const OperationCall& call) override;
    Status sync_queue(vorentil_gpu_queue queue) override;
    Status record_event(vorentil_gpu_event event, vorentil_gpu_queue queue) override;
    Status wait_event(vorentil_gpu_queue queue, vorentil_gpu_event event) override;
    Status synchronize_event(vorentil_gpu_event event) override;
    bool event_complete(vorentil_gpu_event event) override;
    void* buffer_address(vorentil_gpu_buffer buffer) override;
    Status copy_to_device(vorentil_gpu_buffer destination, const void* source, uint64_t nbytes,
                          vorentil_gpu_queue queue) override;
    Status copy_to_host(vorentil_gpu_buffer source, void* destination, uint64_t nbytes,
                        vorentil_gpu_queue queue) override;

    const VulkanApi& api() const { return api_; }
    VkDevice handle() const { return device_; }

private:
    // Records commands into a one-time command buffer (null: none) and submits them on `queue`'s
    // timeline (null queue: the device's own, after every live queue's work), then blocks until
    // they have run.
    using Record = std::function<void(VkCommandBuffer)>;
    Status submit_and_wait(vorentil_gpu_queue queue, const Record& record);
    // Submits one batch on `timeline`: it waits for the timeline's previous submission and for
    // `extra` (a point of another timeline, or none), runs `commands` (may be null) and signals the
    // next value, which `signalled` receives.
    Status submit(Timeline& timeline, VkCommandBuffer commands, const TimelinePoint* extra, uint64_t* signalled);
    Status wait_for(const Timeline& timeline, uint64_t value) const;
    // Blocks until every submission so far to `timeline` has completed.
    Status finish(Timeline& timeline);
    // Blocks until the work submitted so far to every live queue has completed (the null-queue rule).
    Status finish_live_queues();
    std::vector<std::shared_ptr<Timeline>> live_timelines();
    Status make_timeline(std::shared_ptr<Timeline>* out) const;

    Status query_info();
    Status create_logical_device();
    // A buffer of `nbytes` with memory of a type that has `wanted` properties (and, where a type has
    // them all, `preferred` ones), mapped when `map` is set.
    Status allocate(uint64_t nbytes, VkMemoryPropertyFlags wanted, VkMemoryPropertyFlags preferred, bool map,
                    BufferMemory* out) const;
    Status staged_copy_to_device(BufferMemory& destination, const void* source, uint64_t nbytes,
                                 vorentil_gpu_queue queue);
    Status staged_copy_to_host(BufferMemory& source, void* destination, uint64_t nbytes, vorentil_gpu_queue queue);
    Status allocate_commands(VkCommandBuffer* out);
    void free_commands(VkCommandBuffer commands);

    const VulkanApi& api_;
    DeviceSelection selection_;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    std::mutex queue_mutex_;  // vkQueueSubmit needs the VkQueue externally synchronised

    // Cached driver facts.
    VkPhysicalDeviceProperties properties_{};
    VkPhysicalDeviceMemoryProperties memory_properties_{};
    uint64_t max_allocation_ = 0;
    bool memory_budget_ = false;  // VK_EXT_memory_budget: free memory can be reported
    vorentil_capabilities record_{};

    std::mutex commands_mutex_;  // the command pool is externally synchronised
    VkCommandPool command_pool_ = VK_NULL_HANDLE;

    // Runs the work of null-queue calls.
    std::shared_ptr<Timeline> own_timeline_;

    std::mutex live_queues_mutex_;
    std::vector<std::weak_ptr<Timeline>> live_queues_;

    LruCache<VulkanKernel> program_cache_{kProgramCacheCapacity};  // built user programs (programs.cpp)
};

}  // namespace vorentil::runtime::vulkan
