// The engine module's bindings of sort indices and select-k.
#include "bindings.h"

namespace vorentil::engine {

void bind_sorting(nanobind::module_& /*m*/) {}

}  // namespace vorentil::engine
