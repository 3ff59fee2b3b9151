// Backend codes and names, the device argument, and runtime contexts.
#pragma once

#include "device/backends.h"
#include "module/status.h"

#include <memory>
#include <string>

namespace vorentil_gpu::python {

// Owns one runtime context.
struct ContextControlBlock {
    // Null until make_context() stores the created handle; the destructor skips a null one.
    vorentil_gpu_context handle = nullptr;
    uint32_t backend = kBackendAuto;
    int32_t device_id = 0;

    ContextControlBlock(uint32_t backend, int32_t device_id) : backend(backend), device_id(device_id) {}
    // A copy would destroy the same handle twice, so owners share the block through ContextRef.
    ContextControlBlock(const ContextControlBlock&) = delete;
    ContextControlBlock& operator=(const ContextControlBlock&) = delete;
    ~ContextControlBlock();
};
using ContextRef = std::shared_ptr<ContextControlBlock>;

std::string backend_name(uint32_t code);
uint32_t parse_backend(const std::string& name);

int32_t device_ordinal(nb::handle device);
uint32_t device_backend(nb::handle device);

// Throws on failure. On success the block holds the backend and device id the runtime reports, not
// those requested.
ContextRef make_context(uint32_t backend, int32_t ordinal);

}  // namespace vorentil_gpu::python
