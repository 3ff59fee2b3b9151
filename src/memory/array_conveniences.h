// Python conveniences on Tensor and Buffer: repr, len, ndim, size and a refusing __array__.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace vorentil_gpu::python {

// Installs the conveniences on the already registered classes. Called after every specified member
// of the module is registered, so that none of them changes order or meaning.
void add_array_conveniences(nb::module_& top);

}  // namespace vorentil_gpu::python
