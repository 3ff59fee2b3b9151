// The engine module's bindings of whole-column aggregates and cumulative functions.
#include "bindings.h"

namespace vorentil::engine {

void bind_aggregates(nanobind::module_& /*m*/) {}

}  // namespace vorentil::engine
