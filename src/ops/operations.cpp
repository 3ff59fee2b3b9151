// Placeholder until the operation bindings land: the submodules exist, without bindings.
#include "ops/operations.h"

namespace vorentil_gpu::python {

void register_operations(nanobind::module_& top) {
    for (const char* name : {"linalg", "dataframe", "ml", "sparse", "graph"}) top.def_submodule(name);
}

nanobind::dict linked_operation_support() { return nanobind::dict(); }

}  // namespace vorentil_gpu::python
