// The one frame that runs every operation binding from its description.
#pragma once

#include "memory/buffer.h"
#include "ops/operation.h"

#include <nanobind/nanobind.h>

#include <array>
#include <string>

namespace vorentil_gpu::python::ops {

// The converted arguments of one call, by parameter position: tensor snapshots at the positions
// of the tensor parameters, scalars at the positions of the scalar parameters.
struct CallArguments {
    std::array<Tensor, kMaxTensors> tensors;
    std::array<Scalar, kMaxParams> scalars;
};

// Checks the arguments in order, enqueues the runtime function, keeps the buffers alive on the
// queue, synchronises when asked and returns the output tensor; failures are reported with the
// binding's label. A dispatch group routes to its variant first.
Tensor run_operation(const Operation& op, CallArguments& args, const std::string& backend, nanobind::handle queue,
                     bool sync);

}  // namespace vorentil_gpu::python::ops
