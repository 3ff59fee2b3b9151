// Events: the control block, capsules, and the runtime functions on events.
#include "device/event.h"

#include "device/handle_capsule.h"
#include "device/queue.h"

#include <utility>

namespace vorentil_gpu::python {

namespace {

// Gives Python runtime events through capsules. Creation puts a context in a control block,
// obtains a runtime handle and wraps the block; record, wait, sync and the completion query
// resolve their argument back to that block and hold a reference across the runtime call. Closing
// drops only the capsule's reference, so the runtime event lasts until the last reference goes.
inline constexpr HandleCapsuleKind kEventCapsule{"vorentil_gpu.event", "used_vorentil_gpu.event", "event"};
using EventCapsule = HandleCapsule<EventControlBlock, kEventCapsule>;

// A new event in `context`, wrapped in its capsule.
nb::capsule create_event_in(ContextRef context) {
    auto block = std::make_shared<EventControlBlock>(std::move(context));
    if (!block->context || !block->context->handle) throw StatusError(Status::invalid_handle, "event context is invalid");
    vorentil_gpu_event handle = nullptr;
    check_status(vorentil_gpu_create_event(block->context->handle, &handle), "vorentil_gpu_create_event");
    // Stored only after the status check: if creation fails, the block dies with a null handle and
    // its destructor makes no runtime call.
    block->handle = handle;
    return nb::steal<nb::capsule>(wrap_event(std::move(block)).release());
}

}  // namespace

EventControlBlock::~EventControlBlock() {
    // The members outlive this body, so the context reference is still held while the event is
    // destroyed.
    if (handle) vorentil_gpu_destroy_event(handle);
}

EventRef resolve_event(nb::handle event) { return EventCapsule::resolve(event); }

// The temporary reference ends with this call, so the caller must keep the event alive by other
// means while using the raw handle.
vorentil_gpu_event event_runtime_handle(nb::handle event) { return resolve_event(event)->handle; }

nb::object wrap_event(EventRef block) { return EventCapsule::wrap(std::move(block)); }

nb::capsule event_create(nb::handle device) {
    const int32_t ordinal = device_ordinal(device);
    const uint32_t backend = device_backend(device);
    return create_event_in(make_context(backend, ordinal));
}

nb::capsule event_create_from_queue(nb::handle queue) {
    QueueRef block = resolve_queue(queue);
    return create_event_in(block->context);
}

// The references taken here are held until the runtime call returns, so the handles stay valid even
// if a wrapper's `_handle` hands out a capsule that nothing else keeps.
void event_record(nb::handle event, nb::handle queue) {
    EventRef event_block = resolve_event(event);
    QueueRef queue_block = optional_queue(queue);
    // A None queue arrives here as an empty reference and gives invalid_handle; a None event has
    // already thrown invalid_param in resolve_event.
    if (!event_block->handle || !queue_block || !queue_block->handle)
        throw StatusError(Status::invalid_handle, "event record requires valid event and queue");
    check_status(vorentil_gpu_event_record(event_block->handle, queue_block->handle), "vorentil_gpu_event_record");
}

void event_wait(nb::handle queue, nb::handle event) {
    QueueRef queue_block = optional_queue(queue);
    EventRef event_block = resolve_event(event);
    if (!queue_block || !queue_block->handle || !event_block->handle)
        throw StatusError(Status::invalid_handle, "event wait requires valid queue and event");
    check_status(vorentil_gpu_event_wait(queue_block->handle, event_block->handle), "vorentil_gpu_event_wait");
}

void event_sync(nb::handle event) {
    EventRef block = resolve_event(event);
    check_status(vorentil_gpu_event_synchronize(block->handle), "vorentil_gpu_event_synchronize");
}

bool event_is_complete(nb::handle event) {
    EventRef block = resolve_event(event);
    return vorentil_gpu_event_is_complete(block->handle) != 0;
}

// Accepts the capsule itself or None, not a wrapper object with a `_handle`.
void event_close(nb::handle event_handle) { EventCapsule::close(event_handle); }

}  // namespace vorentil_gpu::python
