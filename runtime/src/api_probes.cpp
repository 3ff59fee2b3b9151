// Probes: backends, devices, capability records and memory.
#include "api_support.h"
#include "registry.h"

#ifndef VORENTIL_RELEASE_VERSION
#error "VORENTIL_RELEASE_VERSION must be defined by the build"
#endif

using namespace vorentil::runtime;

extern "C" {

// Answers questions about backends and devices without needing a context handle. The two
// status-returning queries turn a backend code and ordinal into a shared device, ask it, and write
// to the caller's outputs only after it has succeeded. The others return plain values through
// run_value_entry, so a failure shows up as a fallback value (AUTO, 0 or null) plus an error
// detail. A caller that must tell a real 0 from a failed call has to read that detail.
VORENTIL_API int32_t vorentil_get_backend_capabilities(uint32_t backend, int32_t ordinal, vorentil_capabilities* out) {
    return run_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_output(out, "the capability record"));
        std::shared_ptr<Device> device;
        VORENTIL_RETURN_IF_FAILED(resolve_device(backend, ordinal, &device));
        // Filled locally so that a device that fails halfway leaves the caller's record untouched;
        // starting from zero gives fields the device does not set a defined value.
        vorentil_capabilities record{};
        VORENTIL_RETURN_IF_FAILED(device->capabilities(&record));
        *out = record;
        return VORENTIL_STATUS_SUCCESS;
    });
}

VORENTIL_API int32_t vorentil_get_backend_memory_info(uint32_t backend, int32_t ordinal, uint64_t* free_bytes,
                                                      uint64_t* total_bytes, uint8_t* supported) {
    return run_entry(__func__, [&]() -> Status {
        if (free_bytes == nullptr || total_bytes == nullptr || supported == nullptr) {
            return fail(VORENTIL_STATUS_INVALID_PARAM, "null output pointer for the memory query");
        }
        std::shared_ptr<Device> device;
        VORENTIL_RETURN_IF_FAILED(resolve_device(backend, ordinal, &device));
        uint64_t free_count = 0, total_count = 0;
        uint8_t flag = 0;
        VORENTIL_RETURN_IF_FAILED(device->memory_info(&free_count, &total_count, &flag));
        *free_bytes = free_count;
        *total_bytes = total_count;
        *supported = flag;
        return VORENTIL_STATUS_SUCCESS;
    });
}

VORENTIL_API uint32_t vorentil_get_current_backend(void) {
    return run_value_entry(__func__, uint32_t{VORENTIL_BACKEND_AUTO}, [] { return current_backend(); });
}

VORENTIL_API int32_t vorentil_is_backend_compiled(uint32_t backend) {
    return run_value_entry(__func__, int32_t{0}, [&] { return backend_compiled(backend) ? 1 : 0; });
}

VORENTIL_API int32_t vorentil_is_backend_initialized(uint32_t backend) {
    return run_value_entry(__func__, int32_t{0}, [&] { return backend_initialized(backend) ? 1 : 0; });
}

VORENTIL_API const char* vorentil_get_runtime_mode(void) {
    // Both texts are string literals with static lifetime, so the caller may keep the pointer and
    // must not free it.
    return run_value_entry(__func__, static_cast<const char*>(nullptr),
                           [] { return any_backend_simulated() ? "simulated" : "native"; });
}

VORENTIL_API const char* vorentil_get_release_version(void) {
    return run_value_entry(__func__, static_cast<const char*>(nullptr), [] { return VORENTIL_RELEASE_VERSION; });
}

}  // extern "C"
