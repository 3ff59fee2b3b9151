#include "registry.h"

namespace vorentil::runtime {

Status resolve_backend(uint32_t, Backend**) { return VORENTIL_STATUS_NOT_IMPLEMENTED; }
Status resolve_device(uint32_t, int32_t, std::shared_ptr<Device>*) { return VORENTIL_STATUS_NOT_IMPLEMENTED; }
uint32_t current_backend() { return VORENTIL_BACKEND_AUTO; }
bool backend_compiled(uint32_t) { return false; }
bool backend_initialized(uint32_t) { return false; }
Status set_backend_simulated(uint32_t, bool) { return VORENTIL_STATUS_NOT_IMPLEMENTED; }
void reset_simulated_backends() {}
bool any_backend_simulated() { return false; }

}  // namespace vorentil::runtime
