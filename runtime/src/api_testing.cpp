// The testing hooks and the error-detail query.
#include "entry.h"
#include "registry.h"
#include "testing_state.h"

using namespace vorentil::runtime;

extern "C" {

// Exposes the thread's error detail and the switches that tests use to inject failures, simulate
// backends and force GPU paths. None of these functions runs inside run_entry, so injection does
// not apply to them.
VORENTIL_API const char* vorentil_gpu_last_error_detail(void) { return error_detail(); }

VORENTIL_API int32_t vorentil_testing_inject_status(const char* function, int32_t status, uint32_t times) {
    // Must stop here: inject_status takes a string_view, which cannot be built from a null
    // pointer.
    if (function == nullptr) return VORENTIL_STATUS_INVALID_PARAM;
    // Storing an injection allocates a string and a map node, and an exception must not cross the
    // C interface.
    try {
        return inject_status(function, status, times);
    } catch (...) {
        return VORENTIL_STATUS_OUT_OF_MEMORY;
    }
}

VORENTIL_API int32_t vorentil_testing_set_native_stream(uint64_t handle, uint8_t has_native) {
    set_native_stream_override(NativeStream{handle, has_native != 0});
    return VORENTIL_STATUS_SUCCESS;
}

VORENTIL_API int32_t vorentil_testing_simulate_backend(uint32_t backend, int32_t enable) {
    try {
        return set_backend_simulated(backend, enable != 0);
    } catch (...) {
        return VORENTIL_STATUS_INTERNAL_ERROR;
    }
}

VORENTIL_API uint64_t vorentil_testing_live_objects(uint32_t kind) { return live_object_count(kind); }

VORENTIL_API int32_t vorentil_testing_force_gpu_paths(int32_t enable) {
    set_gpu_paths_forced(enable != 0);
    return VORENTIL_STATUS_SUCCESS;
}

VORENTIL_API void vorentil_testing_reset(void) {
    clear_injected_statuses();
    set_gpu_paths_forced(false);
    set_native_stream_override(NativeStream{});
    reset_simulated_backends();
    clear_error_detail();
}

}  // extern "C"
