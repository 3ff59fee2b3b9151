// Queues: the control block, capsules, and the queue argument used by every other part.
#pragma once

#include "device/context.h"
#include "memory/buffer.h"

#include <memory>
#include <mutex>
#include <span>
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

// Waits for the queue's work, then drops the buffers it kept alive. Callers hold the resolved block
// and pass it, so one call resolves its queue argument once.
void sync_queue(QueueControlBlock& block);

// Keeps `storage` alive until the queue's work is known to be done (its next sync or its end).
void retain_on_queue(QueueControlBlock& block, const StorageRef& storage);
// The same for every storage of one call, under one lock. A storage among the few most recently
// kept is not added again (it is kept until the same sync either way), so a loop of calls on the
// same tensors keeps one reference per tensor rather than one per call.
void retain_on_queue(QueueControlBlock& block, std::span<const StorageRef> storages);
void release_retained(QueueControlBlock& block) noexcept;
nb::object queue_native_stream(nb::handle queue);
nb::object wrap_queue(QueueRef block);

// resolve_queue for a queue argument that may be None (an empty reference). Holding the result keeps
// the runtime queue alive for the whole call, whatever the argument's wrapper does meanwhile.
QueueRef optional_queue(nb::handle queue);

// runtime.queue_create, runtime.queue_sync and runtime.queue_close.
nb::capsule queue_create(nb::handle device, int32_t priority);
void queue_sync(nb::handle queue);
void queue_close(nb::handle queue_handle);

}  // namespace vorentil_gpu::python
