// Submission on a Vulkan device: runtime queues as timelines over the device's VkQueue, the
// null-queue ordering, events as timeline points, and work submitted without waiting whose command
// buffers and objects are released once its timeline value is reached.
#include "vulkan/device.h"

#include "entry.h"

#include <limits>

namespace vorentil::runtime::vulkan {
namespace {

VulkanEvent& event_of(vorentil_gpu_event event) { return static_cast<VulkanEvent&>(*event); }

constexpr uint64_t kWaitForever = std::numeric_limits<uint64_t>::max();
// Released timelines whose semaphores share one fence.
constexpr size_t kRetiredSemaphoreBatch = 16;
// Work on these queues is copies and compute dispatches: they are what a submission holds back.
constexpr VkPipelineStageFlags kWaitingStages = VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;

TimelinePoint latest_point(VulkanEvent& event) {
    std::lock_guard lock(event.mutex);
    return event.point;
}

}  // namespace

Timeline::~Timeline() { device.retire_semaphore(semaphore); }

void VulkanDevice::retire_semaphore(VkSemaphore semaphore) {
    std::lock_guard lock(retired_mutex_);
    unfenced_semaphores_.push_back(semaphore);
    if (unfenced_semaphores_.size() >= kRetiredSemaphoreBatch) fence_retired_semaphores();
}

void VulkanDevice::fence_retired_semaphores() {
    auto create = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    VkFence fence = VK_NULL_HANDLE;
    if (api_.vkCreateFence(device_, &create, nullptr, &fence) != VK_SUCCESS) return;
    VkResult submitted = VK_SUCCESS;
    {
        std::lock_guard queue(queue_mutex_);
        submitted = api_.vkQueueSubmit(queue_, 0, nullptr, fence);
    }
    if (submitted != VK_SUCCESS) {
        api_.vkDestroyFence(device_, fence, nullptr);
        return;
    }
    fenced_semaphores_.push_back(FencedSemaphores{fence, std::move(unfenced_semaphores_)});
    unfenced_semaphores_.clear();
}

void VulkanDevice::destroy_retired_semaphores(bool all) {
    std::vector<FencedSemaphores> passed;
    {
        std::lock_guard lock(retired_mutex_);
        if (all) {
            fenced_semaphores_.push_back(FencedSemaphores{VK_NULL_HANDLE, std::move(unfenced_semaphores_)});
            unfenced_semaphores_.clear();
        }
        std::erase_if(fenced_semaphores_, [&](FencedSemaphores& entry) {
            if (!all && api_.vkGetFenceStatus(device_, entry.fence) != VK_SUCCESS) return false;
            passed.push_back(std::move(entry));
            return true;
        });
    }
    for (const FencedSemaphores& entry : passed) {
        for (VkSemaphore semaphore : entry.semaphores) api_.vkDestroySemaphore(device_, semaphore, nullptr);
        if (entry.fence != VK_NULL_HANDLE) api_.vkDestroyFence(device_, entry.fence, nullptr);
    }
}

Status VulkanDevice::make_timeline(std::shared_ptr<Timeline>* out) {
    auto type = vk_struct<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    type.initialValue = 0;
    auto create = vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    create.pNext = &type;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    if (VkResult result = api_.vkCreateSemaphore(device_, &create, nullptr, &semaphore); result != VK_SUCCESS) {
        return vulkan_failure("vkCreateSemaphore", result);
    }
    *out = std::make_shared<Timeline>(*this, semaphore);
    return VORENTIL_STATUS_SUCCESS;
}

Status VulkanDevice::create_queue(int32_t priority, vorentil_gpu_queue* out) {
    (void)priority;  // one VkQueue serves every runtime queue; its priority was fixed at device creation
    auto queue = std::make_unique<VulkanQueue>();
    queue->device = shared_from_this();
    VORENTIL_RETURN_IF_FAILED(make_timeline(&queue->timeline));
    {
        std::lock_guard lock(live_queues_mutex_);
        std::erase_if(live_queues_, [](const std::weak_ptr<Timeline>& entry) { return entry.expired(); });
        live_queues_.push_back(queue->timeline);
    }
    *out = queue.release();
    return VORENTIL_STATUS_SUCCESS;
}

Status VulkanDevice::create_event(vorentil_gpu_event* out) {
    auto event = std::make_unique<VulkanEvent>();
    event->device = shared_from_this();
    *out = event.release();
    return VORENTIL_STATUS_SUCCESS;
}

Status VulkanDevice::submit(Timeline& timeline, VkCommandBuffer commands, const TimelinePoint* extra,
                            uint64_t* signalled) {
    std::lock_guard order(timeline.submit_mutex);
    const uint64_t previous = timeline.last.load(std::memory_order_acquire);
    const uint64_t next = previous + 1;
    VkSemaphore wait_semaphores[2] = {timeline.semaphore, VK_NULL_HANDLE};
    uint64_t wait_values[2] = {previous, 0};
    const VkPipelineStageFlags wait_stages[2] = {kWaitingStages, kWaitingStages};
    uint32_t wait_count = 1;
    if (extra != nullptr && extra->timeline) {
        wait_semaphores[1] = extra->timeline->semaphore;
        wait_values[1] = extra->value;
        wait_count = 2;
    }
    auto values = vk_struct<VkTimelineSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);
    values.waitSemaphoreValueCount = wait_count;
    values.pWaitSemaphoreValues = wait_values;
    values.signalSemaphoreValueCount = 1;
    values.pSignalSemaphoreValues = &next;
    auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.pNext = &values;
    submit.waitSemaphoreCount = wait_count;
    submit.pWaitSemaphores = wait_semaphores;
    submit.pWaitDstStageMask = wait_stages;
    submit.commandBufferCount = commands != VK_NULL_HANDLE ? 1 : 0;
    submit.pCommandBuffers = &commands;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &timeline.semaphore;
    {
        std::lock_guard queue(queue_mutex_);
        if (VkResult result = api_.vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE); result != VK_SUCCESS) {
            return vulkan_failure("vkQueueSubmit", result);
        }
    }
    if (extra != nullptr && extra->timeline && extra->timeline.get() != &timeline) {
        timeline.waited_on.push_back(extra->timeline);
    }
    timeline.last.store(next, std::memory_order_release);
    *signalled = next;
    return VORENTIL_STATUS_SUCCESS;
}

Status VulkanDevice::wait_for(const Timeline& timeline, uint64_t value) const {
    if (value == 0) return VORENTIL_STATUS_SUCCESS;
    auto wait = vk_struct<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
    wait.semaphoreCount = 1;
    wait.pSemaphores = &timeline.semaphore;
    wait.pValues = &value;
    if (VkResult result = api_.vkWaitSemaphores(device_, &wait, kWaitForever); result != VK_SUCCESS) {
        return vulkan_failure("vkWaitSemaphores", result);
    }
    return VORENTIL_STATUS_SUCCESS;
}

Status VulkanDevice::finish(Timeline& timeline) {
    const uint64_t last = timeline.last.load(std::memory_order_acquire);
    VORENTIL_RETURN_IF_FAILED(wait_for(timeline, last));
    // The submissions that waited for other timelines have run: those semaphores may go.
    std::vector<std::shared_ptr<Timeline>> released;
    {
        std::lock_guard order(timeline.submit_mutex);
        if (timeline.last.load(std::memory_order_acquire) == last) std::swap(released, timeline.waited_on);
    }
    reap();
    return VORENTIL_STATUS_SUCCESS;
}

std::vector<std::shared_ptr<Timeline>> VulkanDevice::live_timelines() {
    std::vector<std::shared_ptr<Timeline>> live;
    std::lock_guard lock(live_queues_mutex_);
    std::erase_if(live_queues_, [](const std::weak_ptr<Timeline>& entry) { return entry.expired(); });
    for (const std::weak_ptr<Timeline>& entry : live_queues_) {
        if (std::shared_ptr<Timeline> timeline = entry.lock()) live.push_back(std::move(timeline));
    }
    return live;
}

// Waiting on the host for every live queue orders null-queue work after all earlier work without
// making the device's own timeline depend on semaphores that a destroyed queue may release.
Status VulkanDevice::finish_live_queues() {
    for (const std::shared_ptr<Timeline>& timeline : live_timelines()) {
        VORENTIL_RETURN_IF_FAILED(finish(*timeline));
    }
    return VORENTIL_STATUS_SUCCESS;
}

// Each other live queue whose latest submission has not yet run becomes a wait of `queue`'s next
// submission, as an event recorded there and waited for would; nothing waits on the host.
Status VulkanDevice::order_after_device(vorentil_gpu_queue queue) {
    Timeline& waiting = timeline_of(queue);
    for (const std::shared_ptr<Timeline>& timeline : live_timelines()) {
        if (timeline.get() == &waiting) continue;
        const TimelinePoint point{timeline, timeline->last.load(std::memory_order_acquire)};
        if (point.value == 0) continue;
        uint64_t reached = 0;
        if (api_.vkGetSemaphoreCounterValue(device_, timeline->semaphore, &reached) == VK_SUCCESS &&
            reached >= point.value)
            continue;
        uint64_t signalled = 0;
        VORENTIL_RETURN_IF_FAILED(submit(waiting, VK_NULL_HANDLE, &point, &signalled));
    }
    return VORENTIL_STATUS_SUCCESS;
}

Status VulkanDevice::sync_queue(vorentil_gpu_queue queue) { return finish(timeline_of(queue)); }

// An event stands for everything submitted to the queue so far: the queue's latest value.
Status VulkanDevice::record_event(vorentil_gpu_event event, vorentil_gpu_queue queue) {
    const std::shared_ptr<Timeline>& timeline = static_cast<VulkanQueue&>(*queue).timeline;
    TimelinePoint point{timeline, timeline->last.load(std::memory_order_acquire)};
    VulkanEvent& target = event_of(event);
    std::lock_guard lock(target.mutex);
    std::swap(target.point, point);  // the replaced point is released after the lock
    return VORENTIL_STATUS_SUCCESS;
}

Status VulkanDevice::wait_event(vorentil_gpu_queue queue, vorentil_gpu_event event) {
    const TimelinePoint point = latest_point(event_of(event));
    Timeline& waiting = timeline_of(queue);
    // Nothing to wait for: never recorded, recorded before any work, or a point the queue's own
    // order already covers.
    if (!point.timeline || point.value == 0 || point.timeline.get() == &waiting) return VORENTIL_STATUS_SUCCESS;
    uint64_t signalled = 0;
    return submit(waiting, VK_NULL_HANDLE, &point, &signalled);
}

Status VulkanDevice::synchronize_event(vorentil_gpu_event event) {
    const TimelinePoint point = latest_point(event_of(event));
    if (!point.timeline) return VORENTIL_STATUS_SUCCESS;
    return wait_for(*point.timeline, point.value);
}

bool VulkanDevice::event_complete(vorentil_gpu_event event) {
    const TimelinePoint point = latest_point(event_of(event));
    if (!point.timeline || point.value == 0) return true;
    uint64_t value = 0;
    if (api_.vkGetSemaphoreCounterValue(device_, point.timeline->semaphore, &value) != VK_SUCCESS) {
        return true;  // a lost device completes nothing further; waiting would fail the same way
    }
    return value >= point.value;
}

// Allocating, recording and freeing command buffers all use the command pool, which Vulkan requires
// to be externally synchronised: one recording at a time per device (recording is short).
Status VulkanDevice::record_commands(const Work& work, VkCommandBuffer* out) {
    auto allocate = vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    allocate.commandPool = command_pool_;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    std::lock_guard lock(commands_mutex_);
    VkCommandBuffer commands = VK_NULL_HANDLE;
    if (VkResult result = api_.vkAllocateCommandBuffers(device_, &allocate, &commands); result != VK_SUCCESS) {
        return vulkan_failure("vkAllocateCommandBuffers", result);
    }
    auto begin = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    const char* call = "vkBeginCommandBuffer";
    VkResult result = api_.vkBeginCommandBuffer(commands, &begin);
    if (result == VK_SUCCESS) {
        if (work.record) work.record(commands);
        // A host read of mapped memory after the wait sees what the commands wrote only once the
        // writes were made available to the host domain.
        auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        api_.vkCmdPipelineBarrier(commands, kWaitingStages, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0,
                                  nullptr);
        call = "vkEndCommandBuffer";
        result = api_.vkEndCommandBuffer(commands);
    }
    if (result != VK_SUCCESS) {
        api_.vkFreeCommandBuffers(device_, command_pool_, 1, &commands);
        return vulkan_failure(call, result);
    }
    *out = commands;
    return VORENTIL_STATUS_SUCCESS;
}

void VulkanDevice::free_commands(VkCommandBuffer commands) {
    std::lock_guard lock(commands_mutex_);
    api_.vkFreeCommandBuffers(device_, command_pool_, 1, &commands);
}

Status VulkanDevice::record_and_submit(const std::shared_ptr<Timeline>& timeline, Work work, uint64_t* signalled) {
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VORENTIL_RETURN_IF_FAILED(record_commands(work, &commands));
    if (Status status = submit(*timeline, commands, nullptr, signalled); status != VORENTIL_STATUS_SUCCESS) {
        free_commands(commands);
        return status;
    }
    std::lock_guard lock(pending_mutex_);
    pending_.push_back(Pending{timeline, *signalled, commands, std::move(work.retained)});
    return VORENTIL_STATUS_SUCCESS;
}

Status VulkanDevice::submit_work(vorentil_gpu_queue queue, Work work) {
    uint64_t signalled = 0;
    return submit_on(queue, std::move(work), &signalled);
}

Status VulkanDevice::submit_on(vorentil_gpu_queue queue, Work work, uint64_t* signalled) {
    reap();
    if (queue != nullptr) {
        return record_and_submit(static_cast<VulkanQueue&>(*queue).timeline, std::move(work), signalled);
    }
    VORENTIL_RETURN_IF_FAILED(finish_live_queues());
    VORENTIL_RETURN_IF_FAILED(record_and_submit(own_timeline_, std::move(work), signalled));
    return finish(*own_timeline_);
}

Status VulkanDevice::submit_and_wait(vorentil_gpu_queue queue, Work work) {
    uint64_t signalled = 0;
    VORENTIL_RETURN_IF_FAILED(submit_on(queue, std::move(work), &signalled));
    if (queue == nullptr) return VORENTIL_STATUS_SUCCESS;
    VORENTIL_RETURN_IF_FAILED(wait_for(timeline_of(queue), signalled));
    reap();
    return VORENTIL_STATUS_SUCCESS;
}

// An entry whose timeline cannot be read (a lost device) is kept: its commands may still be
// pending, and freeing them under the driver would be worse than holding them.
void VulkanDevice::reap() {
    std::vector<Pending> done;
    {
        std::lock_guard lock(pending_mutex_);
        std::vector<Pending> kept;
        const Timeline* read_timeline = nullptr;
        uint64_t reached = 0;
        for (Pending& entry : pending_) {
            if (entry.timeline.get() != read_timeline) {
                read_timeline = entry.timeline.get();
                if (api_.vkGetSemaphoreCounterValue(device_, read_timeline->semaphore, &reached) != VK_SUCCESS) {
                    reached = 0;
                }
            }
            (entry.value <= reached ? done : kept).push_back(std::move(entry));
        }
        pending_ = std::move(kept);
    }
    for (Pending& entry : done) {
        free_commands(entry.commands);
        for (std::shared_ptr<const void>& object : entry.retained) object.reset();  // in the order listed
    }
    done.clear();  // the last owner of a released queue's timeline may be among them
    destroy_retired_semaphores(false);
}

}  // namespace vorentil::runtime::vulkan
