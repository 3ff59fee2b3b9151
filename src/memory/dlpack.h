// DLPack export and import of tensors.
#pragma once

#include "memory/buffer.h"

#include <atomic>

namespace vorentil_gpu::python {

// Process-wide number of DLPack exports whose deleter has not run yet.
extern std::atomic<uint64_t> live_dlpack_exports;

nb::object tensor_to_dlpack(const Tensor& tensor, nb::handle stream, nb::handle max_version);
nb::tuple tensor_dlpack_device(const Tensor& tensor);
Tensor tensor_from_dlpack_object(nb::handle obj, nb::handle device, nb::handle queue);

}  // namespace vorentil_gpu::python
