// The OpenCL C sources of the built-in operations (runtime/kernels/*.cl), embedded at build time.
#pragma once

#include <string_view>

namespace vorentil::runtime::opencl {

// The source of kernels/<family>.cl; empty when there is no such file.
std::string_view builtin_kernel_source(std::string_view family);

}  // namespace vorentil::runtime::opencl
