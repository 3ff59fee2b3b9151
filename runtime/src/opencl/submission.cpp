// Submission on an OpenCL device: command queues, the null-queue ordering, and events.
#include "opencl/device.h"

#include "entry.h"

#include <CL/cl_ext.h>

namespace vorentil::runtime::opencl {
namespace {

OpenClQueue& queue_of(vorentil_gpu_queue queue) { return static_cast<OpenClQueue&>(*queue); }
OpenClEvent& event_of(vorentil_gpu_event event) { return static_cast<OpenClEvent&>(*event); }

}  // namespace

Status OpenClDevice::make_command_queue(int32_t priority, ClQueue* out) const {
    cl_int error = CL_SUCCESS;
    cl_command_queue queue = nullptr;
    if (priority >= 0 && priority_hints_) {
        const cl_queue_priority_khr level = priority == 0   ? CL_QUEUE_PRIORITY_LOW_KHR
                                            : priority == 1 ? CL_QUEUE_PRIORITY_MED_KHR
                                                            : CL_QUEUE_PRIORITY_HIGH_KHR;
        const cl_queue_properties properties[] = {CL_QUEUE_PRIORITY_KHR, level, 0};
        queue = api_.clCreateCommandQueueWithProperties(context_.get(), selection_.device, properties, &error);
        if (error != CL_SUCCESS) return cl_failure("clCreateCommandQueueWithProperties", error);
    } else {
        queue = api_.clCreateCommandQueue(context_.get(), selection_.device, 0, &error);
        if (error != CL_SUCCESS) return cl_failure("clCreateCommandQueue", error);
    }
    *out = ClQueue(queue);
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::create_queue(int32_t priority, vorentil_gpu_queue* out) {
    auto queue = std::make_unique<OpenClQueue>();
    queue->device = shared_from_this();
    queue->queue = std::make_shared<CommandQueue>();
    VORENTIL_RETURN_IF_FAILED(make_command_queue(priority, &queue->queue->handle));
    {
        std::lock_guard lock(live_queues_mutex_);
        std::erase_if(live_queues_, [](const std::weak_ptr<CommandQueue>& entry) { return entry.expired(); });
        live_queues_.push_back(queue->queue);
    }
    *out = queue.release();
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::create_event(vorentil_gpu_event* out) {
    auto event = std::make_unique<OpenClEvent>();
    event->device = shared_from_this();
    *out = event.release();
    return VORENTIL_STATUS_SUCCESS;
}

// A marker waited for, not clFinish: Mesa's rusticl (22.3) returns from clFinish at once when the
// queue's work was already flushed, before that work has run, and every submission here is
// flushed. Waiting for a marker, which an in-order queue completes after all earlier commands,
// holds on every driver.
Status OpenClDevice::finish(cl_command_queue queue, ClEvent* marker) const {
    cl_event created = nullptr;
    if (cl_int error = api_.clEnqueueMarkerWithWaitList(queue, 0, nullptr, &created); error != CL_SUCCESS) {
        return cl_failure("clEnqueueMarkerWithWaitList", error);
    }
    *marker = ClEvent(created);
    if (cl_int error = api_.clWaitForEvents(1, &created); error != CL_SUCCESS) {
        return cl_failure("clWaitForEvents", error);
    }
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::finish_unflushed(cl_command_queue queue) const {
    if (cl_int error = api_.clFinish(queue); error != CL_SUCCESS) return cl_failure("clFinish", error);
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::finish_queue(CommandQueue& queue) const {
    const uint64_t submitted = queue.submitted.load(std::memory_order_acquire);
    ClEvent marker;
    VORENTIL_RETURN_IF_FAILED(finish(queue.handle.get(), &marker));
    queue.note_completed(submitted);
    queue.keep_marker(std::move(marker));
    return VORENTIL_STATUS_SUCCESS;
}

std::vector<OpenClDevice::LiveQueue> OpenClDevice::live_queues() {
    std::vector<LiveQueue> live;
    std::lock_guard lock(live_queues_mutex_);
    std::erase_if(live_queues_, [](const std::weak_ptr<CommandQueue>& entry) { return entry.expired(); });
    for (const std::weak_ptr<CommandQueue>& entry : live_queues_) {
        std::shared_ptr<CommandQueue> queue = entry.lock();
        if (!queue) continue;
        // Completed is read first: it never passes the submissions counted after it.
        const uint64_t completed = queue->completed.load(std::memory_order_acquire);
        const uint64_t submitted = queue->submitted.load(std::memory_order_acquire);
        live.push_back({std::move(queue), submitted, submitted != completed, ClEvent()});
    }
    return live;
}

// A marker on each queue with pending work (flushed, as a wait across queues requires), the kept
// marker of each idle queue, and one barrier on the default queue that waits for all of them: the
// null-queue work then follows everything submitted before through explicit dependencies, and the
// single wait for the default queue covers it all.
Status OpenClDevice::mark_live_queues(std::vector<LiveQueue>* live, const CommandQueue* skipped,
                                      std::vector<cl_event>* wait_list) {
    *live = live_queues();
    wait_list->reserve(live->size());
    for (LiveQueue& entry : *live) {
        if (entry.queue.get() == skipped) continue;
        if (!entry.pending) {
            entry.marker = entry.queue->kept_marker();
            if (entry.marker) wait_list->push_back(entry.marker.get());
            continue;
        }
        const cl_command_queue command_queue = entry.queue->handle.get();
        cl_event created = nullptr;
        if (cl_int error = api_.clEnqueueMarkerWithWaitList(command_queue, 0, nullptr, &created);
            error != CL_SUCCESS) {
            return cl_failure("clEnqueueMarkerWithWaitList", error);
        }
        entry.marker = ClEvent(created);
        wait_list->push_back(created);
        if (cl_int error = api_.clFlush(command_queue); error != CL_SUCCESS) return cl_failure("clFlush", error);
    }
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::order_after_live_queues(std::vector<LiveQueue>* live) {
    std::vector<cl_event> wait_list;
    VORENTIL_RETURN_IF_FAILED(mark_live_queues(live, nullptr, &wait_list));
    if (wait_list.empty()) return VORENTIL_STATUS_SUCCESS;
    if (cl_int error = api_.clEnqueueBarrierWithWaitList(default_queue_.get(), static_cast<cl_uint>(wait_list.size()),
                                                         wait_list.data(), nullptr);
        error != CL_SUCCESS) {
        return cl_failure("clEnqueueBarrierWithWaitList", error);
    }
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::submit(vorentil_gpu_queue queue, EnqueueFunction enqueue) {
    if (queue != nullptr) {
        CommandQueue& target = *queue_of(queue).queue;
        const Status status = enqueue(target.handle.get());
        target.note_submitted();  // even after a failure: part of the work may be enqueued
        // Start the work now, so that event polling and other queues see it progress.
        if (cl_int error = api_.clFlush(target.handle.get()); error != CL_SUCCESS) {
            return status == VORENTIL_STATUS_SUCCESS ? cl_failure("clFlush", error) : status;
        }
        target.unflushed.store(false, std::memory_order_release);  // deferred launches before it flushed too
        return status;
    }
    std::vector<LiveQueue> live;
    VORENTIL_RETURN_IF_FAILED(order_after_live_queues(&live));
    const Status status = enqueue(default_queue_.get());
    // clFinish suffices here: nothing flushed the default queue since the last wait (blocking
    // copies complete before they return).
    const Status finished = finish_unflushed(default_queue_.get());
    if (finished == VORENTIL_STATUS_SUCCESS) {
        // The barrier before the work waited for the markers, so everything counted has completed;
        // an idle queue's marker need not be waited for again.
        for (LiveQueue& entry : live) {
            if (!entry.marker) continue;
            if (entry.pending) {
                entry.queue->note_completed(entry.submitted);
                entry.queue->keep_marker(std::move(entry.marker));
            } else {
                entry.queue->forget_marker(entry.marker.get());
            }
        }
    }
    return status != VORENTIL_STATUS_SUCCESS ? status : finished;
}

// As the null queue orders itself, but the barrier goes on `queue` and nobody waits: a flushed
// marker on each other queue with pending work (and the kept marker of each idle one), which the
// barrier depends on. With nothing pending anywhere it enqueues nothing.
Status OpenClDevice::order_after_device(vorentil_gpu_queue queue) {
    CommandQueue& target = *queue_of(queue).queue;
    std::vector<LiveQueue> live;
    std::vector<cl_event> wait_list;
    VORENTIL_RETURN_IF_FAILED(mark_live_queues(&live, &target, &wait_list));
    if (wait_list.empty()) return VORENTIL_STATUS_SUCCESS;
    if (cl_int error = api_.clEnqueueBarrierWithWaitList(target.handle.get(), static_cast<cl_uint>(wait_list.size()),
                                                         wait_list.data(), nullptr);
        error != CL_SUCCESS)
        return cl_failure("clEnqueueBarrierWithWaitList", error);
    target.note_submitted();
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::submit_unflushed(vorentil_gpu_queue queue, EnqueueFunction enqueue) {
    if (queue == nullptr) return submit(queue, enqueue);
    CommandQueue& target = *queue_of(queue).queue;
    const Status status = enqueue(target.handle.get());
    target.note_submitted();  // even after a failure: part of the work may be enqueued
    target.unflushed.store(true, std::memory_order_release);
    deferred_launches_.store(true, std::memory_order_release);  // after the queue's flag: see flush_deferred_launches
    return status;
}

Status OpenClDevice::sync_queue(vorentil_gpu_queue queue) { return finish_queue(*queue_of(queue).queue); }

Status OpenClDevice::record_event(vorentil_gpu_event event, vorentil_gpu_queue queue) {
    CommandQueue& recorded = *queue_of(queue).queue;
    const cl_command_queue command_queue = recorded.handle.get();
    cl_event created = nullptr;
    if (cl_int error = api_.clEnqueueMarkerWithWaitList(command_queue, 0, nullptr, &created); error != CL_SUCCESS) {
        return cl_failure("clEnqueueMarkerWithWaitList", error);
    }
    recorded.note_submitted();
    ClEvent marker(created);
    if (cl_int error = api_.clFlush(command_queue); error != CL_SUCCESS) return cl_failure("clFlush", error);
    OpenClEvent& target = event_of(event);
    std::lock_guard lock(target.mutex);
    std::swap(target.marker, marker);  // the replaced marker is released after the lock
    return VORENTIL_STATUS_SUCCESS;
}

namespace {
ClEvent latest_marker(OpenClEvent& event) {
    std::lock_guard lock(event.mutex);
    return event.marker;
}
}  // namespace

Status OpenClDevice::wait_event(vorentil_gpu_queue queue, vorentil_gpu_event event) {
    const ClEvent marker = latest_marker(event_of(event));
    if (!marker) return VORENTIL_STATUS_SUCCESS;
    CommandQueue& waiting = *queue_of(queue).queue;
    const cl_command_queue command_queue = waiting.handle.get();
    const cl_event wait_list[] = {marker.get()};
    if (cl_int error = api_.clEnqueueBarrierWithWaitList(command_queue, 1, wait_list, nullptr); error != CL_SUCCESS) {
        return cl_failure("clEnqueueBarrierWithWaitList", error);
    }
    waiting.note_submitted();
    if (cl_int error = api_.clFlush(command_queue); error != CL_SUCCESS) return cl_failure("clFlush", error);
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::synchronize_event(vorentil_gpu_event event) {
    const ClEvent marker = latest_marker(event_of(event));
    if (!marker) return VORENTIL_STATUS_SUCCESS;
    const cl_event wait_list[] = {marker.get()};
    if (cl_int error = api_.clWaitForEvents(1, wait_list); error != CL_SUCCESS) {
        return cl_failure("clWaitForEvents", error);
    }
    return VORENTIL_STATUS_SUCCESS;
}

bool OpenClDevice::event_complete(vorentil_gpu_event event) {
    const ClEvent marker = latest_marker(event_of(event));
    if (!marker) return true;
    cl_int execution = CL_COMPLETE;
    if (api_.clGetEventInfo(marker.get(), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(execution), &execution,
                            nullptr) != CL_SUCCESS) {
        return true;  // a marker the driver no longer knows cannot be waited for either
    }
    return execution <= CL_COMPLETE;  // negative: ended with an error, which also ends it
}

}  // namespace vorentil::runtime::opencl
