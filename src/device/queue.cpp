// Queues: the control block, capsules, and the queue argument used by every other part.
#include "device/queue.h"

#include "device/handle_capsule.h"

#include <algorithm>
#include <utility>

namespace vorentil_gpu::python {

namespace {

inline constexpr HandleCapsuleKind kQueueCapsule{"vorentil_gpu.queue", "used_vorentil_gpu.queue", "queue"};
using QueueCapsule = HandleCapsule<QueueControlBlock, kQueueCapsule>;

}  // namespace

// Pending work finishes before the queue, its retained buffers and its context are released.
QueueControlBlock::~QueueControlBlock() {
    if (handle) {
        vorentil_gpu_queue_sync(handle);
        vorentil_gpu_destroy_queue(handle);
    }
    release_retained(*this);
}

QueueRef resolve_queue(nb::handle queue) { return QueueCapsule::resolve(queue); }

QueueRef optional_queue(nb::handle queue) {
    if (queue.is_none()) return nullptr;
    return resolve_queue(queue);
}

void sync_queue(QueueControlBlock& block) {
    if (!block.handle) return;
    check_status(vorentil_gpu_queue_sync(block.handle), "vorentil_gpu_queue_sync");
    release_retained(block);
}

void queue_sync(nb::handle queue) {
    if (queue.is_none()) return;
    sync_queue(*resolve_queue(queue));
}

void retain_on_queue(QueueControlBlock& block, const StorageRef& storage) {
    retain_on_queue(block, std::span<const StorageRef>(&storage, 1));
}

void retain_on_queue(QueueControlBlock& block, std::span<const StorageRef> storages) {
    // How far back a storage is looked for: a call names at most a few tensors.
    constexpr std::size_t kRecentlyKept = 8;
    std::lock_guard lock(block.retained_mutex);
    for (const StorageRef& storage : storages) {
        if (!storage) continue;
        const std::size_t kept = block.retained.size();
        const auto recent = block.retained.end() - static_cast<std::ptrdiff_t>(std::min(kept, kRecentlyKept));
        if (std::find(recent, block.retained.end(), storage) == block.retained.end()) block.retained.push_back(storage);
    }
}

void release_retained(QueueControlBlock& block) noexcept {
    // The references are dropped after the lock is released: dropping the last one destroys a buffer
    // and may run a DLPack producer's deleter, which must not run under the queue's lock.
    std::vector<StorageRef> released;
    try {
        std::lock_guard lock(block.retained_mutex);
        released.swap(block.retained);
    } catch (...) {
        return;
    }
}

nb::object queue_native_stream(nb::handle queue) {
    if (queue.is_none()) return nb::none();
    QueueRef block = resolve_queue(queue);
    if (!block || !block->handle) throw StatusError(Status::invalid_handle, "queue has no runtime handle");
    uint64_t native = 0;
    uint8_t has_native = 0;
    check_status(vorentil_gpu_queue_native_handle(block->handle, &native, &has_native),
                 "vorentil_gpu_queue_native_handle");
    if (has_native == 0) return nb::none();
    // DLPack reserves 0 (disallowed), 1 (legacy default stream) and 2 (per-thread default stream).
    if (native <= 2) throw StatusError(Status::runtime_error, "backend returned a reserved DLPack stream sentinel as a native handle");
    return nb::int_(native);
}

nb::object wrap_queue(QueueRef block) { return QueueCapsule::wrap(std::move(block)); }

nb::capsule queue_create(nb::handle device, int32_t priority) {
    const int32_t ordinal = device_ordinal(device);
    const uint32_t backend = device_backend(device);
    auto block = std::make_shared<QueueControlBlock>(make_context(backend, ordinal));
    if (!block->context || !block->context->handle) throw StatusError(Status::invalid_handle, "queue context is invalid");
    vorentil_gpu_queue handle = nullptr;
    check_status(vorentil_gpu_create_queue(block->context->handle, priority, &handle), "vorentil_gpu_create_queue");
    block->handle = handle;
    return nb::steal<nb::capsule>(wrap_queue(std::move(block)).release());
}

void queue_close(nb::handle queue_handle) { QueueCapsule::close(queue_handle); }

}  // namespace vorentil_gpu::python
