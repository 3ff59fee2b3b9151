// Buffers and host copies.
#include "api_support.h"

using namespace vorentil::runtime;

namespace {

// The checks shared by both copy directions; `done` is set for a copy of nothing.
Status check_copy(vorentil_gpu_buffer buffer, const void* host, uint64_t nbytes, vorentil_gpu_queue queue,
                  bool* done) {
    // Has to come first, since every later check reads through the buffer pointer.
    VORENTIL_RETURN_IF_FAILED(require_handle(buffer, "buffer"));
    // A null queue is allowed and reaches the device's copy function unchanged. Only a real queue
    // can conflict with the buffer's device.
    if (queue != nullptr) {
        VORENTIL_RETURN_IF_FAILED(require_same_device(buffer->device.get(), queue->device.get()));
    }
    // A copy of exactly the buffer's size passes: 64 bytes fit a 64-byte buffer and 65 do not.
    if (nbytes > buffer->nbytes) {
        return fail(VORENTIL_STATUS_INVALID_PARAM, "a copy of " + std::to_string(nbytes) + " bytes exceeds the " +
                                                       std::to_string(buffer->nbytes) + "-byte buffer");
    }
    // A null pointer is an error only if bytes would move through it, so an empty copy may pass
    // null.
    if (host == nullptr && nbytes > 0) {
        return fail(VORENTIL_STATUS_INVALID_PARAM, "null host pointer for a copy of nonzero size");
    }
    *done = nbytes == 0;
    // The flag is written on this path alone, so callers read it only after checking the status.
    return VORENTIL_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

VORENTIL_API int32_t vorentil_gpu_create_buffer(vorentil_gpu_context context, uint64_t nbytes, vorentil_gpu_buffer* out) {
    return run_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(context, "context"));
        VORENTIL_RETURN_IF_FAILED(require_output(out, "the buffer"));
        // The output pointer is checked before this, so the device does not create a buffer that
        // has nowhere to go.
        return context->device->create_buffer(nbytes, out);
    });
}

// Work already enqueued on the buffer still completes: the driver keeps allocated memory until
// then, and the call waits for it when the buffer wraps the caller's memory.
VORENTIL_API int32_t vorentil_gpu_destroy_buffer(vorentil_gpu_buffer buffer) {
    // Destroy calls go through the release wrapper, not the run_entry used by the other status
    // calls.
    return run_release_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(buffer, "buffer"));
        // Ownership is taken before the device retires the buffer, so the object is deleted even
        // when retiring fails or throws.
        std::unique_ptr<vorentil_gpu_buffer_s> owned(buffer);
        // The result is computed before the local owner is destroyed, so the handle is still valid
        // throughout retire_buffer.
        return owned->device->retire_buffer(buffer);
    });
}

VORENTIL_API void* vorentil_gpu_buffer_ptr(vorentil_gpu_buffer buffer) {
    // The null pointer given here is the wrapper's fallback value, as this function has no status
    // to return.
    return run_value_entry(__func__, static_cast<void*>(nullptr), [&]() -> void* {
        if (buffer == nullptr || buffer->nbytes == 0) return nullptr;
        return buffer->device->buffer_address(buffer);
    });
}

VORENTIL_API int32_t vorentil_gpu_wrap_device_ptr(vorentil_gpu_context context, void* device_ptr, uint64_t nbytes,
                                                  vorentil_gpu_buffer* out) {
    return run_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(context, "context"));
        VORENTIL_RETURN_IF_FAILED(require_output(out, "the buffer"));
        return context->device->wrap_device_ptr(device_ptr, nbytes, out);
    });
}

VORENTIL_API int32_t vorentil_gpu_copy_h2d(vorentil_gpu_buffer dst, const void* src, uint64_t nbytes,
                                           vorentil_gpu_queue queue) {
    return run_entry(__func__, [&]() -> Status {
        bool done = false;
        // The host pointer is checked before the device sees it, and an empty copy ends here
        // without calling the device at all.
        VORENTIL_RETURN_IF_FAILED(check_copy(dst, src, nbytes, queue, &done));
        if (done) return VORENTIL_STATUS_SUCCESS;  // a copy of nothing
        return dst->device->copy_to_device(dst, src, nbytes, queue);
    });
}

VORENTIL_API int32_t vorentil_gpu_copy_d2h(vorentil_gpu_buffer src, void* dst, uint64_t nbytes,
                                           vorentil_gpu_queue queue) {
    return run_entry(__func__, [&]() -> Status {
        bool done = false;
        VORENTIL_RETURN_IF_FAILED(check_copy(src, dst, nbytes, queue, &done));
        if (done) return VORENTIL_STATUS_SUCCESS;  // a copy of nothing
        return src->device->copy_to_host(src, dst, nbytes, queue);
    });
}

}  // extern "C"
