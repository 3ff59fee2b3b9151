// The generated operation bindings.
#pragma once

#include <nanobind/nanobind.h>

namespace vorentil_gpu::python {

// Creates the submodules linalg, dataframe, ml, sparse and graph on `top` and registers the
// operation bindings in them, in their fixed order.
void register_operations(nanobind::module_& top);

// The linked-operation table of the capability report: qualified name -> dtype names, in order.
nanobind::dict linked_operation_support();

}  // namespace vorentil_gpu::python
