// The engine module's bindings of element-wise functions and fused expression kernels.
#include "bindings.h"

namespace vorentil::engine {

void bind_elementwise(nanobind::module_& /*m*/) {}

}  // namespace vorentil::engine
