// Copies between host buffers (the Python buffer protocol, NumPy arrays) and device tensors.
#pragma once

#include "memory/buffer.h"

namespace vorentil_gpu::python {

// runtime.tensor_from_numpy: any C-contiguous buffer exporter into a new device tensor.
Tensor tensor_from_host(nb::handle array, nb::handle device, nb::handle queue);

// Tensor.to_numpy and runtime.tensor_to_numpy: a new NumPy array holding the tensor's bytes.
nb::object tensor_to_host(const Tensor& tensor, nb::handle queue);

}  // namespace vorentil_gpu::python
