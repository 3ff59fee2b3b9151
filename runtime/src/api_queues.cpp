// Queues and events.
#include "api_support.h"
#include "testing_state.h"

using namespace vorentil::runtime;

extern "C" {

// Both checks come before the device call because `context` is dereferenced to reach it. A failed
// check returns from the lambda, and `run_entry` passes that status to the caller with the detail
// the check set.
VORENTIL_API int32_t vorentil_gpu_create_queue(vorentil_gpu_context context, int32_t priority, vorentil_gpu_queue* out) {
    return run_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(context, "context"));
        VORENTIL_RETURN_IF_FAILED(require_output(out, "the queue"));
        return context->device->create_queue(priority, out);
    });
}

// Waits for the queue's work first, so that nothing enqueued on it outlives the handle unseen by
// later null-queue calls.
VORENTIL_API int32_t vorentil_gpu_destroy_queue(vorentil_gpu_queue queue) {
    // An injected failure returns before the body runs, so the handle is then still alive and
    // still the caller's to destroy.
    return run_release_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(queue, "queue"));
        // Ownership is taken before the sync so that the handle is deleted even when `sync_queue`
        // fails or throws; the caller must not use it again or retry. The handle's `device`
        // reference keeps the device alive during the wait.
        std::unique_ptr<vorentil_gpu_queue_s> owned(queue);
        return owned->device->sync_queue(queue);
    });
}

VORENTIL_API int32_t vorentil_gpu_queue_sync(vorentil_gpu_queue queue) {
    return run_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(queue, "queue"));
        return queue->device->sync_queue(queue);
    });
}

VORENTIL_API int32_t vorentil_gpu_queue_order_after_device(vorentil_gpu_queue queue) {
    return run_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(queue, "queue"));
        return queue->device->order_after_device(queue);
    });
}

VORENTIL_API int32_t vorentil_gpu_queue_native_handle(vorentil_gpu_queue queue, uint64_t* handle, uint8_t* has_native) {
    return run_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(queue, "queue"));
        // Both pointers are checked before either is written, so a call with one null pointer
        // leaves the other output untouched.
        if (handle == nullptr || has_native == nullptr) {
            return fail(VORENTIL_STATUS_INVALID_PARAM, "null output pointer for the native queue handle");
        }
        // OpenCL command queues are no stream that a DLPack consumer could use.
        const NativeStream stream = native_stream_override();
        *handle = stream.handle;
        *has_native = stream.has_native ? 1 : 0;
        return VORENTIL_STATUS_SUCCESS;
    });
}

VORENTIL_API int32_t vorentil_gpu_create_event(vorentil_gpu_context context, vorentil_gpu_event* out) {
    return run_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(context, "context"));
        VORENTIL_RETURN_IF_FAILED(require_output(out, "the event"));
        return context->device->create_event(out);
    });
}

// Unlike destroying a queue, this waits for nothing: the body only deletes the handle, through its
// virtual destructor so that the backend's derived part goes too.
VORENTIL_API int32_t vorentil_gpu_destroy_event(vorentil_gpu_event event) {
    return run_release_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(event, "event"));
        std::unique_ptr<vorentil_gpu_event_s> owned(event);
        return VORENTIL_STATUS_SUCCESS;
    });
}

VORENTIL_API int32_t vorentil_gpu_event_record(vorentil_gpu_event event, vorentil_gpu_queue queue) {
    return run_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(event, "event"));
        VORENTIL_RETURN_IF_FAILED(require_handle(queue, "queue"));
        // Compares `Device` addresses, not contexts: queues and events created from two contexts
        // that share one `Device` pass. It must follow both null checks, since it dereferences
        // both handles.
        VORENTIL_RETURN_IF_FAILED(require_same_device(event->device.get(), queue->device.get()));
        return event->device->record_event(event, queue);
    });
}

VORENTIL_API int32_t vorentil_gpu_event_wait(vorentil_gpu_queue queue, vorentil_gpu_event event) {
    return run_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(queue, "queue"));
        VORENTIL_RETURN_IF_FAILED(require_handle(event, "event"));
        VORENTIL_RETURN_IF_FAILED(require_same_device(event->device.get(), queue->device.get()));
        return queue->device->wait_event(queue, event);
    });
}

VORENTIL_API int32_t vorentil_gpu_event_synchronize(vorentil_gpu_event event) {
    return run_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(event, "event"));
        return event->device->synchronize_event(event);
    });
}

// A result of 0 has several meanings: not complete yet, a null event, an injected failure or an
// exception. The last two set the error detail, while a null event clears it, so a loop polling a
// null handle would never end.
VORENTIL_API int32_t vorentil_gpu_event_is_complete(vorentil_gpu_event event) {
    // `int32_t{0}` is the failure value and also fixes the template's `Value` type.
    return run_value_entry(__func__, int32_t{0},
                           [&] { return event != nullptr && event->device->event_complete(event) ? 1 : 0; });
}

}  // extern "C"
