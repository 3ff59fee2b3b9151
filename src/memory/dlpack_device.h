// Translation between backend codes and DLPack device types, shared by DLPack export and import.
#pragma once

#include "device/backends.h"

#include <cstdint>
#include <optional>

namespace vorentil_gpu::python {

// DLPack device type of a backend code; nothing for a code without one (255 "auto" included).
inline std::optional<int32_t> dlpack_device_type_of(uint32_t backend) {
    if (const BackendInfo* info = find_backend(backend)) return info->dlpack_device_type;
    return std::nullopt;
}

// Backend code of a DLPack device type; nothing for device types no backend serves (CPU, host or
// managed memory, ...).
inline std::optional<uint32_t> backend_of_dlpack_device(int32_t device_type) {
    for (const BackendInfo& info : kBackends)
        if (info.dlpack_device_type == device_type) return info.code;
    return std::nullopt;
}

// Backends whose memory is exchanged zero-copy through DLPack.
inline bool dlpack_zero_copy_backend(uint32_t backend) {
    const BackendInfo* info = find_backend(backend);
    return info && info->zero_copy;
}

}  // namespace vorentil_gpu::python
