// Placeholder until DLPack exchange lands: every entry refuses with status 5.
#include "memory/dlpack.h"

namespace vorentil_gpu::python {

std::atomic<uint64_t> live_dlpack_exports{0};

nb::object tensor_to_dlpack(const Tensor&, nb::handle, nb::handle) {
    throw StatusError(5, "DLPack export is not built yet");
}

nb::tuple tensor_dlpack_device(const Tensor&) {
    throw StatusError(5, "DLPack device query is not built yet");
}

Tensor tensor_from_dlpack_object(nb::handle, nb::handle, nb::handle) {
    throw StatusError(5, "DLPack import is not built yet");
}

}  // namespace vorentil_gpu::python
