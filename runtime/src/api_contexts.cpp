// Contexts: small references to the process-wide state of one device.
#include "api_support.h"
#include "registry.h"

using namespace vorentil::runtime;

extern "C" {

// Each failing step returns before *out is written here, so the handle is meaningful only on
// success. The caller then owns it and gives it back through vorentil_gpu_destroy_context.
VORENTIL_API int32_t vorentil_gpu_create_context(uint32_t backend, int32_t ordinal, vorentil_gpu_context* out) {
    return run_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_output(out, "the context"));
        std::shared_ptr<Device> device;
        VORENTIL_RETURN_IF_FAILED(resolve_device(backend, ordinal, &device));
        // The unique_ptr owns the context until release() hands it over, and the shared_ptr moved
        // into it keeps the device alive as long as the context exists.
        auto context = std::make_unique<vorentil_gpu_context_s>();
        context->device = std::move(device);
        *out = context.release();
        return VORENTIL_STATUS_SUCCESS;
    });
}

VORENTIL_API int32_t vorentil_gpu_destroy_context(vorentil_gpu_context context) {
    return run_release_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(context, "context"));
        // Taking ownership deletes the context at the end of this scope and drops its share of the
        // device, which lives on while others hold one. The handle dangles afterwards.
        std::unique_ptr<vorentil_gpu_context_s> owned(context);
        return VORENTIL_STATUS_SUCCESS;
    });
}

// There is no status to return, so a null context reads as VORENTIL_BACKEND_AUTO.
VORENTIL_API uint32_t vorentil_gpu_context_get_backend(vorentil_gpu_context context) {
    return run_value_entry(__func__, uint32_t{VORENTIL_BACKEND_AUTO}, [&] {
        return context != nullptr ? context->device->backend() : uint32_t{VORENTIL_BACKEND_AUTO};
    });
}

// A null context gives -1 in place of an ordinal.
VORENTIL_API int32_t vorentil_gpu_context_get_device_id(vorentil_gpu_context context) {
    return run_value_entry(__func__, int32_t{-1},
                           [&] { return context != nullptr ? context->device->ordinal() : int32_t{-1}; });
}

VORENTIL_API int32_t vorentil_gpu_context_kernel_target(vorentil_gpu_context context, vorentil_kernel_target* out) {
    return run_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_output(out, "the kernel target"));
        VORENTIL_RETURN_IF_FAILED(require_handle(context, "context"));
        return context->device->kernel_target(out);
    });
}

}  // extern "C"
