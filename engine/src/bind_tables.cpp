// The engine module's bindings of multi-column table work.
#include "bindings.h"

namespace vorentil::engine {

void bind_tables(nanobind::module_& /*m*/) {}

}  // namespace vorentil::engine
