// Queues: the control block, capsules, and the queue argument used by every other part.
#pragma once

#include "device/context.h"
#include "memory/buffer.h"

#include <memory>
#include <mutex>
#include <vector>

namespace vorentil_gpu::python {

struct QueueControlBlock {
    ContextRef context;
    vorentil_gpu_queue handle = nullptr;
    std::mutex retained_mutex;
    std::vector<StorageRef> retained;

    explicit QueueControlBlock(ContextRef context) : context(std::move(context)) {}
    QueueControlBlock(const QueueControlBlock&) = delete;
    QueueControlBlock& operator=(const QueueControlBlock&) = delete;
    ~QueueControlBlock();
};
using QueueRef = std::shared_ptr<QueueControlBlock>;

QueueRef resolve_queue(nb::handle queue);
vorentil_gpu_queue queue_runtime_handle(nb::handle queue);
void sync_queue(nb::handle queue);
void retain_on_queue(nb::handle queue, const StorageRef& storage);
void release_retained(QueueControlBlock& block) noexcept;
nb::object queue_native_stream(nb::handle queue);
nb::object wrap_queue(QueueRef block);

// resolve_queue for a queue argument that may be None (an empty reference). Holding the result keeps
// the runtime queue alive for the whole call, whatever the argument's wrapper does meanwhile.
QueueRef optional_queue(nb::handle queue);

// runtime.queue_create and runtime.queue_close.
nb::capsule queue_create(nb::handle device, int32_t priority);
void queue_close(nb::handle queue_handle);

}  // namespace vorentil_gpu::python
