// The backends of this build and the choice among them.
#pragma once

#include "backend.h"

namespace vorentil::runtime {

// The backend that serves `code` (255: the automatic choice). Status 2 for a code that names no
// backend, 5 for a backend that is not compiled in, 11 when the driver or every device is missing.
Status resolve_backend(uint32_t code, Backend** out);

// The shared device state of (code, ordinal), with the failures of resolve_backend and 11 for an
// ordinal that names no device.
Status resolve_device(uint32_t code, int32_t ordinal, std::shared_ptr<Device>* out);

// The backend that 255 selects, or 255 when none is available. Simulated backends never count.
uint32_t current_backend();

bool backend_compiled(uint32_t code);
bool backend_initialized(uint32_t code);

// Simulated backends (testing): cuda (0) or hip (1) served by the host OpenCL device.
Status set_backend_simulated(uint32_t code, bool enable);
void reset_simulated_backends();
bool any_backend_simulated();

}  // namespace vorentil::runtime
