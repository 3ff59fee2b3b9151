// The capability report and the ABI version.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace vorentil_gpu::python {

// The module's FFI and Python-binding ABI version (both the same number).
inline constexpr int kAbiVersion = 6;

// One backend's probe results and memory report.
nanobind::dict backend_report(uint32_t backend);
// The capability dictionary without the linked-operation table.
nanobind::dict build_capabilities();
// build_capabilities plus "linked_operation_support" as the last key.
nanobind::dict get_capabilities();

}  // namespace vorentil_gpu::python
