// kernels.launch: compiling a user program and launching it on a queue.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorentil_gpu::python {

// The whole launch; throws StatusError for every failure that carries a status.
void launch_kernel(nanobind::handle source, const std::string& entry_point, nanobind::sequence args,
                   const std::string& source_kind, nanobind::handle queue, const std::vector<uint32_t>& grid,
                   const std::vector<uint32_t>& block, bool sync);

}  // namespace vorentil_gpu::python
