// The engine module's bindings by area; each area's file labels its own functions.
#pragma once

#include "call.h"
#include "value_types.h"

#include <nanobind/nanobind.h>

#include <string>

namespace vorentil::engine {

// The value type the package names `name` (StatusError for an unknown one).
ValueType value_type(const std::string& name);
// The engine state of the device holding `tensor` (StatusError for a closed tensor).
EngineDevice& device_of(const Tensor& tensor);

void bind_tables(nanobind::module_& m);       // bind_tables.cpp: multi-column table work
void bind_elementwise(nanobind::module_& m);  // bind_elementwise.cpp: element-wise and fused expression kernels
void bind_aggregates(nanobind::module_& m);   // bind_aggregates.cpp: whole-column aggregates, cumulative functions
void bind_sorting(nanobind::module_& m);      // bind_sorting.cpp: sort indices, select-k
void bind_grouping(nanobind::module_& m);     // bind_grouping.cpp: unique, group-by, joins

}  // namespace vorentil::engine
