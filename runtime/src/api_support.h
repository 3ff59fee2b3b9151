// Argument checks shared by the C entry points.
#pragma once

#include "entry.h"

#include <string>

namespace vorentil::runtime {

// INVALID_HANDLE for a null handle.
template <typename Handle>
Status require_handle(Handle handle, const char* what) {
    if (handle == nullptr) return fail(VORENTIL_STATUS_INVALID_HANDLE, std::string("null ") + what + " handle");
    return VORENTIL_STATUS_SUCCESS;
}

// INVALID_PARAM for a null output pointer.
inline Status require_output(const void* pointer, const char* what) {
    if (pointer == nullptr) return fail(VORENTIL_STATUS_INVALID_PARAM, std::string("null output pointer for ") + what);
    return VORENTIL_STATUS_SUCCESS;
}

// INVALID_PARAM unless both handles belong to the same device.
inline Status require_same_device(const Device* first, const Device* second) {
    if (first != second) {
        return fail(VORENTIL_STATUS_INVALID_PARAM, "handles of different devices were given to one call");
    }
    return VORENTIL_STATUS_SUCCESS;
}

}  // namespace vorentil::runtime
