// The one frame that runs every operation binding from its description.
#pragma once

#include "memory/buffer.h"
#include "ops/operation.h"

#include <nanobind/nanobind.h>

#include <array>
#include <string_view>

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

// The `backend` argument of a binding: a Python str read in place (the argument outlives the call).
struct BackendName {
    std::string_view text;
};

// Checks the arguments in order, enqueues the runtime function, keeps the buffers alive on the
// queue, synchronises when asked and returns the output tensor (a new Tensor object); failures are
// reported with the binding's label. A dispatch group routes to its variant first.
nanobind::object run_operation(const Operation& op, CallArguments& args, BackendName backend, nanobind::handle queue,
                               bool sync);

}  // namespace vorentil_gpu::python::ops

namespace nanobind::detail {

// Accepts exactly what the std::string caster accepts (a str), without copying the text.
template <>
struct type_caster<vorentil_gpu::python::ops::BackendName> {
    NB_TYPE_CASTER(vorentil_gpu::python::ops::BackendName, const_name("str"))

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
        if (!text) {
            PyErr_Clear();
            return false;
        }
        value.text = std::string_view(text, static_cast<size_t>(size));
        return true;
    }

    static handle from_cpp(vorentil_gpu::python::ops::BackendName name, rv_policy, cleanup_list*) noexcept {
        return PyUnicode_FromStringAndSize(name.text.data(), static_cast<Py_ssize_t>(name.text.size()));
    }
};

}  // namespace nanobind::detail
