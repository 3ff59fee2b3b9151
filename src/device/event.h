// Events: the control block, capsules, and the runtime functions on events.
#pragma once

#include "device/context.h"

#include <memory>

namespace vorentil_gpu::python {

// Owns one runtime event and the context it belongs to; holds no queue.
struct EventControlBlock {
    ContextRef context;
    vorentil_gpu_event handle = nullptr;

    explicit EventControlBlock(ContextRef context) : context(std::move(context)) {}
    EventControlBlock(const EventControlBlock&) = delete;
    EventControlBlock& operator=(const EventControlBlock&) = delete;
    ~EventControlBlock();
};
using EventRef = std::shared_ptr<EventControlBlock>;

EventRef resolve_event(nb::handle event);
vorentil_gpu_event event_runtime_handle(nb::handle event);
nb::object wrap_event(EventRef block);

// The functions of the runtime submodule.
nb::capsule event_create(nb::handle device);
nb::capsule event_create_from_queue(nb::handle queue);
void event_record(nb::handle event, nb::handle queue);
void event_wait(nb::handle queue, nb::handle event);
void event_sync(nb::handle event);
bool event_is_complete(nb::handle event);
void event_close(nb::handle event_handle);

}  // namespace vorentil_gpu::python
