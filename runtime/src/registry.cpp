#include "registry.h"

#include "entry.h"
#include "never_destroyed.h"

#ifdef VORENTIL_WITH_OPENCL
#include "opencl/opencl_backend.h"
#endif

#include <array>
#include <atomic>
#include <string>

namespace vorentil::runtime {
namespace {

constexpr std::array<const char*, 5> kBackendNames = {"cuda", "hip", "metal", "opencl", "vulkan"};

bool is_simulable(uint32_t code) { return code == VORENTIL_BACKEND_CUDA || code == VORENTIL_BACKEND_HIP; }

// The backends of this process. Device states live as long as the process (see NeverDestroyed).
struct Registry {
#ifdef VORENTIL_WITH_OPENCL
    opencl::OpenClBackend opencl;
    opencl::SimulatedBackend simulated_cuda{VORENTIL_BACKEND_CUDA, opencl};
    opencl::SimulatedBackend simulated_hip{VORENTIL_BACKEND_HIP, opencl};
#endif
    std::array<std::atomic<bool>, 2> simulating{};

    // The real (not simulated) backend of `code`, null when it is not compiled in.
    Backend* real(uint32_t code) {
#ifdef VORENTIL_WITH_OPENCL
        if (code == VORENTIL_BACKEND_OPENCL) return &opencl;
#endif
        (void)code;
        return nullptr;
    }

    Backend* simulated(uint32_t code) {
        if (!is_simulable(code) || !simulating[code].load(std::memory_order_acquire)) return nullptr;
#ifdef VORENTIL_WITH_OPENCL
        return code == VORENTIL_BACKEND_CUDA ? static_cast<Backend*>(&simulated_cuda) : &simulated_hip;
#else
        return nullptr;
#endif
    }

    Backend* compiled(uint32_t code) {
        if (Backend* backend = simulated(code)) return backend;
        return real(code);
    }
};

Registry& registry() {
    static NeverDestroyed<Registry> instance;
    return *instance;
}

bool available(Backend& backend) {
    uint32_t count = 0;
    return backend.device_count(&count) == VORENTIL_STATUS_SUCCESS && count > 0;
}

}  // namespace

uint32_t current_backend() {
    Registry& backends = registry();
    for (uint32_t code = VORENTIL_BACKEND_CUDA; code <= VORENTIL_BACKEND_VULKAN; ++code) {
        if (Backend* backend = backends.real(code); backend != nullptr && available(*backend)) return code;
    }
    return VORENTIL_BACKEND_AUTO;
}

Status resolve_backend(uint32_t code, Backend** out) {
    Registry& backends = registry();
    if (code == VORENTIL_BACKEND_AUTO) {
        const uint32_t chosen = current_backend();
        if (chosen == VORENTIL_BACKEND_AUTO) {
            return fail(VORENTIL_STATUS_NOT_FOUND, "no backend has an available device");
        }
        *out = backends.real(chosen);
        return VORENTIL_STATUS_SUCCESS;
    }
    if (code > VORENTIL_BACKEND_VULKAN) {
        return fail(VORENTIL_STATUS_INVALID_PARAM, "unknown backend code " + std::to_string(code));
    }
    Backend* backend = backends.compiled(code);
    if (backend == nullptr) {
        return fail(VORENTIL_STATUS_NOT_IMPLEMENTED,
                    std::string("the ") + kBackendNames[code] + " backend is not compiled into this runtime");
    }
    *out = backend;
    return VORENTIL_STATUS_SUCCESS;
}

Status resolve_device(uint32_t code, int32_t ordinal, std::shared_ptr<Device>* out) {
    Backend* backend = nullptr;
    if (Status status = resolve_backend(code, &backend); status != VORENTIL_STATUS_SUCCESS) return status;
    return backend->device(ordinal, out);
}

bool backend_compiled(uint32_t code) {
    return code <= VORENTIL_BACKEND_VULKAN && registry().compiled(code) != nullptr;
}

bool backend_initialized(uint32_t code) {
    if (code > VORENTIL_BACKEND_VULKAN) return false;
    Backend* backend = registry().compiled(code);
    return backend != nullptr && backend->initialized();
}

Status set_backend_simulated(uint32_t code, bool enable) {
    if (!is_simulable(code)) {
        return fail(VORENTIL_STATUS_INVALID_PARAM, "only cuda (0) and hip (1) can be simulated");
    }
    Registry& backends = registry();
    if (enable) {
#ifdef VORENTIL_WITH_OPENCL
        // Only a host OpenCL device can serve a simulated backend.
        uint32_t count = 0;
        opencl::SimulatedBackend& backend =
            code == VORENTIL_BACKEND_CUDA ? backends.simulated_cuda : backends.simulated_hip;
        if (Status status = backend.device_count(&count); status != VORENTIL_STATUS_SUCCESS) return status;
#else
        return fail(VORENTIL_STATUS_NOT_IMPLEMENTED, "simulated backends need the opencl backend, which is not compiled");
#endif
    }
    backends.simulating[code].store(enable, std::memory_order_release);
    return VORENTIL_STATUS_SUCCESS;
}

void reset_simulated_backends() {
    for (std::atomic<bool>& flag : registry().simulating) flag.store(false, std::memory_order_release);
}

bool any_backend_simulated() {
    for (std::atomic<bool>& flag : registry().simulating) {
        if (flag.load(std::memory_order_acquire)) return true;
    }
    return false;
}

}  // namespace vorentil::runtime
