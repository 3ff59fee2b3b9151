// The runtime library's functions as the module calls them, and its status codes by name.
#pragma once

#include <vorentil/gpu_runtime.h>

#include <cstdint>

namespace vorentil_gpu::python {

// The runtime's status codes by name. A code the runtime returns that has no name here is kept
// as it is (it is reported as "unknown_error").
enum class Status : int32_t {
    success = VORENTIL_STATUS_SUCCESS,
    invalid_handle = VORENTIL_STATUS_INVALID_HANDLE,
    invalid_param = VORENTIL_STATUS_INVALID_PARAM,
    gpu_error = VORENTIL_STATUS_GPU_ERROR,
    out_of_memory = VORENTIL_STATUS_OUT_OF_MEMORY,
    not_implemented = VORENTIL_STATUS_NOT_IMPLEMENTED,
    io_error = VORENTIL_STATUS_IO_ERROR,
    runtime_error = VORENTIL_STATUS_RUNTIME_ERROR,
    overflow_error = VORENTIL_STATUS_OVERFLOW_ERROR,
    timeout = VORENTIL_STATUS_TIMEOUT,
    cancelled = VORENTIL_STATUS_CANCELLED,
    not_found = VORENTIL_STATUS_NOT_FOUND,
    already_exists = VORENTIL_STATUS_ALREADY_EXISTS,
    permission_denied = VORENTIL_STATUS_PERMISSION_DENIED,
    internal_error = VORENTIL_STATUS_INTERNAL_ERROR,
};

}  // namespace vorentil_gpu::python
