// The one frame that runs every operation binding from its description.
#pragma once

#include "memory/buffer.h"
#include "ops/operation.h"

#include <nanobind/nanobind.h>

#include <array>
#include <string>

namespace vorentil_gpu::python::ops {

// The converted arguments of one call, by parameter position. A tensor argument is the caller's
// tensor, read in place (its shape, dtype, device and read-only flag never change, and the caller
// keeps it alive for the call), beside a snapshot of its storage: Python code that the frame runs
// (a queue wrapper's _handle) may close the tensor meanwhile. Scalars sit at the positions of the
// scalar parameters.
struct CallArguments {
    std::array<const Tensor*, kMaxTensors> tensors{};
    std::array<StorageRef, kMaxTensors> storages;
    std::array<Scalar, kMaxParams> scalars;
};

// Checks the arguments in order, enqueues the runtime function, keeps the buffers alive on the
// queue, synchronises when asked and returns the output tensor; failures are reported with the
// binding's label. A dispatch group routes to its variant first.
Tensor run_operation(const Operation& op, CallArguments& args, const std::string& backend, nanobind::handle queue,
                     bool sync);

}  // namespace vorentil_gpu::python::ops
