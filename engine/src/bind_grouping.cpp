// The engine module's bindings of unique values, group-by aggregation and joins.
#include "bindings.h"

namespace vorentil::engine {

void bind_grouping(nanobind::module_& /*m*/) {}

}  // namespace vorentil::engine
