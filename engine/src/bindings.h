// The engine module's bindings by area; each area's file labels its own functions.
#pragma once

#include <nanobind/nanobind.h>

namespace vorentil::engine {

void bind_tables(nanobind::module_& m);       // bind_tables.cpp: multi-column table work
void bind_elementwise(nanobind::module_& m);  // bind_elementwise.cpp: element-wise and fused expression kernels
void bind_aggregates(nanobind::module_& m);   // bind_aggregates.cpp: whole-column aggregates, cumulative functions
void bind_sorting(nanobind::module_& m);      // bind_sorting.cpp: sort indices, select-k
void bind_grouping(nanobind::module_& m);     // bind_grouping.cpp: unique, group-by, joins

}  // namespace vorentil::engine
