// The registry of the backends compiled into this library, and the choice among them.
#include "registry.h"

#include "entry.h"
#include "never_destroyed.h"

#include <array>
#include <atomic>
#include <string>
#include <string_view>

namespace vorentil::runtime {
namespace {

// One row of the name table below. A code appears here whether or not its backend is compiled in,
// so that error messages can name a backend that is missing.
struct BackendName {
    uint32_t code;
    std::string_view name;
};
constexpr BackendName kBackendNames[] = {
    {VORENTIL_BACKEND_CUDA, "cuda"},     {VORENTIL_BACKEND_HIP, "hip"},       {VORENTIL_BACKEND_METAL, "metal"},
    {VORENTIL_BACKEND_OPENCL, "opencl"}, {VORENTIL_BACKEND_VULKAN, "vulkan"},
};

// Searches by code instead of indexing, so the table's order does not matter and a code without a
// row gives "unknown". The returned view points at a string literal and never dangles.
std::string_view backend_name(uint32_t code) {
    for (const BackendName& entry : kBackendNames) {
        if (entry.code == code) return entry.name;
    }
    return "unknown";
}

// One comparison is enough because the code is unsigned. The same bound sizes Registry::instances,
// so a code that passes is a valid index there.
bool is_backend_code(uint32_t code) { return code <= VORENTIL_BACKEND_VULKAN; }

// The backends the testing hooks can simulate, and the slot of each in Registry::simulating.
constexpr uint32_t kSimulable[] = {VORENTIL_BACKEND_CUDA, VORENTIL_BACKEND_HIP};
// One past the last slot (2 for the two entries above), so it never equals a real slot. Callers
// must test for it before they index Registry::simulating.
constexpr std::size_t kNotSimulable = std::size(kSimulable);

std::size_t simulation_slot(uint32_t code) {
    for (std::size_t slot = 0; slot < std::size(kSimulable); ++slot) {
        if (kSimulable[slot] == code) return slot;
    }
    return kNotSimulable;
}

// The backends of this process: filled by the BackendRegistration objects while the library loads,
// read-only afterwards. Backends and their device states live as long as the process.
struct Registry {
    // Indexed by backend code; a null entry means that the backend is not compiled in.
    std::array<BackendRegistration::Instance, VORENTIL_BACKEND_VULKAN + 1> instances{};
    std::array<std::atomic<bool>, std::size(kSimulable)> simulating{};

    // The real (not simulated) backend of `code`, null when it is not compiled in.
    Backend* real(uint32_t code) {
        // The range test has to come first, since it guards the index in the second test.
        if (!is_backend_code(code) || instances[code] == nullptr) return nullptr;
        return &instances[code]();
    }

    // The first compiled backend that can stand in for `code`.
    Backend* simulator(uint32_t code) {
        for (BackendRegistration::Instance instance : instances) {
            if (instance == nullptr) continue;
            if (Backend* stand_in = instance().simulator(code)) return stand_in;
        }
        return nullptr;
    }

    // Null for a code that cannot be simulated and for one whose flag is off; the slot test guards
    // the index into the flags.
    Backend* simulated(uint32_t code) {
        const std::size_t slot = simulation_slot(code);
        if (slot == kNotSimulable || !simulating[slot].load(std::memory_order_acquire)) return nullptr;
        return simulator(code);
    }

    Backend* compiled(uint32_t code) {
        if (Backend* backend = simulated(code)) return backend;
        return real(code);
    }
};

// The function-local static is built on first use, so registration objects in other source files
// find it ready whatever order static initialisation takes.
Registry& registry() {
    static NeverDestroyed<Registry> instance;
    return *instance;
}

// A failed device query counts as having no device, so the automatic choice moves on to the next
// backend.
bool available(Backend& backend) {
    uint32_t count = 0;
    return backend.device_count(&count) == VORENTIL_STATUS_SUCCESS && count > 0;
}

}  // namespace

// An out-of-range code is dropped silently, and a second registration for a code replaces the
// first.
BackendRegistration::BackendRegistration(uint32_t code, Instance instance) noexcept {
    if (is_backend_code(code)) registry().instances[code] = instance;
}

// The lowest code with a device wins: with devices on hip and vulkan only, the result is hip.
// Devices are queried again on each call.
uint32_t current_backend() {
    Registry& backends = registry();
    for (uint32_t code = VORENTIL_BACKEND_CUDA; code <= VORENTIL_BACKEND_VULKAN; ++code) {
        if (Backend* backend = backends.real(code); backend != nullptr && available(*backend)) return code;
    }
    return VORENTIL_BACKEND_AUTO;
}

Status resolve_backend(uint32_t code, Backend** out) {
    Registry& backends = registry();
    // The automatic code is handled before the range check and goes through real(), while an
    // explicit code goes through compiled() and may reach a simulation. On failure *out is left
    // untouched.
    if (code == VORENTIL_BACKEND_AUTO) {
        const uint32_t chosen = current_backend();
        if (chosen == VORENTIL_BACKEND_AUTO) {
            return fail(VORENTIL_STATUS_NOT_FOUND, "no backend has an available device");
        }
        *out = backends.real(chosen);
        return VORENTIL_STATUS_SUCCESS;
    }
    if (!is_backend_code(code)) {
        return fail(VORENTIL_STATUS_INVALID_PARAM, "unknown backend code " + std::to_string(code));
    }
    Backend* backend = backends.compiled(code);
    if (backend == nullptr) {
        return fail(VORENTIL_STATUS_NOT_IMPLEMENTED,
                    "the " + std::string(backend_name(code)) + " backend is not compiled into this runtime");
    }
    *out = backend;
    return VORENTIL_STATUS_SUCCESS;
}

Status resolve_device(uint32_t code, int32_t ordinal, std::shared_ptr<Device>* out) {
    Backend* backend = nullptr;
    VORENTIL_RETURN_IF_FAILED(resolve_backend(code, &backend));
    return backend->device(ordinal, out);
}

// Also true for a simulated code whose real backend is absent, because compiled() looks at
// simulations first.
bool backend_compiled(uint32_t code) { return is_backend_code(code) && registry().compiled(code) != nullptr; }

bool backend_initialized(uint32_t code) {
    if (!is_backend_code(code)) return false;
    Backend* backend = registry().compiled(code);
    return backend != nullptr && backend->initialized();
}

Status set_backend_simulated(uint32_t code, bool enable) {
    const std::size_t slot = simulation_slot(code);
    if (slot == kNotSimulable) {
        return fail(VORENTIL_STATUS_INVALID_PARAM, "only cuda (0) and hip (1) can be simulated");
    }
    Registry& backends = registry();
    if (enable) {
        Backend* stand_in = backends.simulator(code);
        if (stand_in == nullptr) {
            return fail(VORENTIL_STATUS_NOT_IMPLEMENTED,
                        "simulated backends need the opencl backend, which is not compiled");
        }
        // Only a backend with a device to run on can serve a simulation.
        uint32_t count = 0;
        VORENTIL_RETURN_IF_FAILED(stand_in->device_count(&count));
    }
    // Pairs with the acquire load in Registry::simulated.
    backends.simulating[slot].store(enable, std::memory_order_release);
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
