// Translation between backend codes and DLPack device types, shared by DLPack export and import.
#pragma once

#include <cstdint>
#include <optional>

namespace vorentil_gpu::python {

// DLPack device type of a backend code; nothing for a code without one (255 "auto" included).
std::optional<int32_t> dlpack_device_type_of(uint32_t backend);

// Backend code of a DLPack device type; nothing for device types no backend serves (CPU, host or
// managed memory, ...).
std::optional<uint32_t> backend_of_dlpack_device(int32_t device_type);

// Backends whose memory is exchanged zero-copy through DLPack.
inline bool dlpack_zero_copy_backend(uint32_t backend) {
    return backend == 0 /* cuda */ || backend == 1 /* hip */;
}

}  // namespace vorentil_gpu::python
