// The Vulkan device state shared by every handle made on one ordinal, and the Vulkan objects behind
// queue, event and buffer handles.
#pragma once

#include "backend.h"
#include "vulkan/pipelines.h"
#include "lru_cache.h"
#include "vulkan/vulkan_api.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorentil::runtime::vulkan {

class VulkanDevice;
class VulkanKernel;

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
    Timeline(VulkanDevice& device, VkSemaphore semaphore) : device(device), semaphore(semaphore) {}
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;
    ~Timeline();  // hands the semaphore to the device, which destroys it once the driver is done with it

    VulkanDevice& device;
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
// every host copy. A 0-byte buffer has no Vulkan objects. The memory is shared with the submissions
// that use it, so releasing the handle while they are pending destroys it only after them.
struct VulkanBuffer final : vorentil_gpu_buffer_s {
    std::shared_ptr<BufferMemory> storage = std::make_shared<BufferMemory>();
};

inline const std::shared_ptr<BufferMemory>& memory_of(vorentil_gpu_buffer buffer) {
    return static_cast<VulkanBuffer&>(*buffer).storage;
}

// Objects a submission's commands use, kept until its timeline value is reached: buffers' memory,
// staging buffers, descriptor pools, pipelines of user programs (each as a shared owner whose
// deleter destroys it). They are released front to back, after the command buffer: list an object
// before the objects it was made from (a descriptor pool before the layouts of its sets).
using Retained = std::vector<std::shared_ptr<const void>>;

// Commands to submit on a queue and what they use.
struct Work {
    std::function<void(VkCommandBuffer)> record;
    Retained retained;
};

// Optional device features, enabled at device creation where the device has them.
struct DeviceFeatures {
    bool buffer_device_address = false;
    bool int64 = false;
    bool float64 = false;
    bool storage_8bit = false;   // storageBuffer8BitAccess: byte arrays in shaders
    bool storage_16bit = false;  // storageBuffer16BitAccess: arrays of 16-bit values in shaders
    // Subgroups of compute shaders (Vulkan 1.1 core, nothing to enable): their size and whether
    // vote, ballot (broadcasts) and arithmetic (reductions) operations are supported there.
    uint32_t subgroup_size = 1;
    bool subgroup_vote = false;
    bool subgroup_ballot = false;
    bool subgroup_arithmetic = false;
    // The subgroup operations (VkSubgroupFeatureFlags) compute shaders may use: core since
    // Vulkan 1.1, with nothing to enable, as far as the device reports them for the compute stage.
    uint32_t subgroup_operations = 0;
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
    Status kernel_target(vorentil_kernel_target* out) override;
    Status launch_kernel(vorentil_gpu_queue queue, vorentil_gpu_program program,
                         std::span<const vorentil_gpu_buffer> buffers, std::span<const std::byte> constants,
                         const LaunchShape& shape, bool deferred) override;
    Status order_after_device(vorentil_gpu_queue queue) override;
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
    const DeviceFeatures& features() const { return features_; }
    const VkPhysicalDeviceLimits& limits() const { return properties_.limits; }
    VkPhysicalDeviceType device_type() const { return properties_.deviceType; }
    // The most descriptors one descriptor set layout may hold (maxPerSetDescriptors).
    uint32_t max_set_descriptors() const { return max_set_descriptors_; }
    BuiltinPipelines& pipelines() { return *pipelines_; }

    // Records `work` into a one-time command buffer and submits it on `queue`'s timeline without
    // waiting; the command buffer and `work.retained` are released once the timeline passes the
    // submission. The null queue runs it on the device's own timeline after every live queue's work
    // and returns when it has run. The commands end with a barrier that makes their writes visible
    // to host reads of mapped memory after the wait.
    Status submit_work(vorentil_gpu_queue queue, Work work);
    // The device address of a buffer's memory (0 for a 0-byte buffer); needs buffer device addresses.
    uint64_t device_address(const BufferMemory& memory) const;
    // A device-local buffer of `nbytes` (more than 0) for one submission's intermediate values.
    Status allocate_scratch(uint64_t nbytes, std::shared_ptr<BufferMemory>* out) const;

private:
    // submit_work; `signalled` receives the value the submission signals on its timeline.
    Status submit_on(vorentil_gpu_queue queue, Work work, uint64_t* signalled);
    // submit_work, then blocks until the work has run whatever the queue.
    Status submit_and_wait(vorentil_gpu_queue queue, Work work);
    // Records and submits on `timeline`, keeping the command buffer and what the work retains.
    Status record_and_submit(const std::shared_ptr<Timeline>& timeline, Work work, uint64_t* signalled);
    // Releases the command buffers and objects of submissions whose timeline values were reached.
    void reap();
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
    Status make_timeline(std::shared_ptr<Timeline>* out);

    friend struct Timeline;
    // Takes the semaphore of a released timeline; see unfenced_semaphores_.
    void retire_semaphore(VkSemaphore semaphore);
    // Submits a fence behind the retired semaphores not yet behind one; they stay unfenced if that fails.
    void fence_retired_semaphores();
    // Destroys the retired semaphores whose fence has signalled (all of them when `all` is set:
    // the device is idle).
    void destroy_retired_semaphores(bool all);

    Status query_info();
    void query_features();
    Status create_logical_device();
    // A buffer of `nbytes` with memory of a type that has `wanted` properties (and, where a type has
    // them all, `preferred` ones), mapped when `map` is set.
    Status allocate(uint64_t nbytes, VkMemoryPropertyFlags wanted, VkMemoryPropertyFlags preferred, bool map,
                    BufferMemory* out) const;
    Status staged_copy_to_device(vorentil_gpu_buffer destination, const void* source, uint64_t nbytes,
                                 vorentil_gpu_queue queue);
    Status staged_copy_to_host(vorentil_gpu_buffer source, void* destination, uint64_t nbytes,
                               vorentil_gpu_queue queue);
    // A command buffer holding `work`'s commands followed by the host-visibility barrier.
    Status record_commands(const Work& work, VkCommandBuffer* out);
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
    uint32_t max_set_descriptors_ = 0;
    bool memory_budget_ = false;  // VK_EXT_memory_budget: free memory can be reported
    vorentil_capabilities record_{};
    DeviceFeatures features_{};

    std::mutex commands_mutex_;  // the command pool is externally synchronised
    VkCommandPool command_pool_ = VK_NULL_HANDLE;

    std::unique_ptr<BuiltinPipelines> pipelines_;  // destroyed before the logical device

    // Runs the work of null-queue calls.
    std::shared_ptr<Timeline> own_timeline_;

    // Submissions whose command buffers and objects are kept until their timeline value is reached,
    // in submission order.
    struct Pending {
        std::shared_ptr<Timeline> timeline;
        uint64_t value = 0;
        VkCommandBuffer commands = VK_NULL_HANDLE;
        Retained retained;
    };
    std::mutex pending_mutex_;
    std::vector<Pending> pending_;

    std::mutex live_queues_mutex_;
    std::vector<std::weak_ptr<Timeline>> live_queues_;

    // Semaphores of released timelines. The host having seen a timeline's last value does not mean
    // the driver is done with the batches that used it: Mesa's submission thread drops its
    // references to the semaphore's points after signalling them, and destroying the semaphore
    // before that corrupts its memory. A semaphore is destroyed once a fence submitted after it was
    // retired has signalled: a queue signals a fence only after every batch submitted before it has
    // completed, and Mesa's thread finishes with a batch before it takes the next. Fencing them in
    // batches keeps a fence off most queue releases.
    struct FencedSemaphores {
        VkFence fence = VK_NULL_HANDLE;
        std::vector<VkSemaphore> semaphores;
    };
    std::mutex retired_mutex_;  // taken before queue_mutex_
    std::vector<VkSemaphore> unfenced_semaphores_;
    std::vector<FencedSemaphores> fenced_semaphores_;

    LruCache<VulkanKernel> program_cache_{kProgramCacheCapacity};  // built user programs (programs.cpp)
};

}  // namespace vorentil::runtime::vulkan
