// Placeholder until kernel launch lands.
#include "kernels/launch.h"

#include "module/status.h"

namespace vorentil_gpu::python {

void launch_kernel(nanobind::handle, const std::string&, nanobind::sequence, const std::string&, nanobind::handle,
                   const std::vector<uint32_t>&, const std::vector<uint32_t>&, bool) {
    throw StatusError(5, "kernel launch is not built yet");
}

}  // namespace vorentil_gpu::python
