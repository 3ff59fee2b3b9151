// The backends of this build and the choice among them (the registry of BackendRegistration).
#pragma once

#include "backend.h"

namespace vorentil::runtime {

// The backend that serves `code` (VORENTIL_BACKEND_AUTO: the automatic choice). Fails with
// INVALID_PARAM for a code that names no backend, NOT_IMPLEMENTED for a backend that is not
// compiled in, NOT_FOUND when the driver or every device is missing.
Status resolve_backend(uint32_t code, Backend** out);

// The shared device state of (code, ordinal), with the failures of resolve_backend and NOT_FOUND
// for an ordinal that names no device.
Status resolve_device(uint32_t code, int32_t ordinal, std::shared_ptr<Device>* out);

// The backend that VORENTIL_BACKEND_AUTO selects, or VORENTIL_BACKEND_AUTO when none is available.
// Simulated backends never count.
uint32_t current_backend();

bool backend_compiled(uint32_t code);
bool backend_initialized(uint32_t code);

// Simulated backends (testing): cuda or hip served by a compiled backend that can stand in for them
// (Backend::simulator).
Status set_backend_simulated(uint32_t code, bool enable);
void reset_simulated_backends();
bool any_backend_simulated();

}  // namespace vorentil::runtime
