// The one table of backends: code, name, DLPack device type and whether DLPack exchanges its memory
// zero-copy. Lists with an order of their own (the docstrings' backend lines) live with their users.
#pragma once

#include "module/runtime_api.h"

#include <dlpack/dlpack.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace vorentil_gpu::python {

inline constexpr uint32_t kBackendAuto = VORENTIL_BACKEND_AUTO;
inline constexpr std::string_view kBackendAutoName = "auto";

struct BackendInfo {
    uint32_t code;
    std::string_view name;
    int32_t dlpack_device_type;
    // Device memory that the host may address: DLPack export and import hand over the pointer itself.
    bool zero_copy;
};

// In code order, which is also the order of the capability report.
inline constexpr std::array<BackendInfo, 5> kBackends{{
    {VORENTIL_BACKEND_CUDA, "cuda", kDLCUDA, true},
    {VORENTIL_BACKEND_HIP, "hip", kDLROCM, true},
    {VORENTIL_BACKEND_METAL, "metal", kDLMetal, false},
    {VORENTIL_BACKEND_OPENCL, "opencl", kDLOpenCL, false},
    {VORENTIL_BACKEND_VULKAN, "vulkan", kDLVulkan, false},
}};

static_assert([] {
    for (std::size_t i = 0; i < kBackends.size(); ++i)
        if (kBackends[i].code != i) return false;
    return true;
}(), "the backend table is indexed by backend code");

// The row of a backend code; null for "auto" and codes without a backend.
constexpr const BackendInfo* find_backend(uint32_t code) {
    return code < kBackends.size() ? &kBackends[code] : nullptr;
}

}  // namespace vorentil_gpu::python
