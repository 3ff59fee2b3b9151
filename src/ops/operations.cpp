// Registration of the operation bindings: each description becomes a Python function whose
// signature, docstring and capability entry are derived from it; every call runs the one frame.
#include "ops/operations.h"

#include "memory/buffer.h"
#include "ops/catalog.h"
#include "ops/frame.h"

#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vorentil_gpu::python {

namespace nb = nanobind;

namespace ops {
namespace {

// The backends named in every docstring and in the linked-operation table, in this order.
constexpr std::array<const char*, 5> kDocumentedBackends{"cuda", "hip", "opencl", "vulkan", "metal"};

// A switch without a default lets compilers that warn about unhandled enumerators flag a new
// Synchronization value. Until it gets its own case, such a value falls through to the final
// return and is documented as never synchronizing.
const char* synchronization_note(Synchronization synchronization) {
    switch (synchronization) {
    case Synchronization::returns_after_enqueue:
        return "The binding returns after enqueue unless the caller requests synchronization.";
    case Synchronization::never_inserted:
        break;
    }
    return "Host synchronization is never inserted by default.";
}

// The separator goes in only once text is non-empty, so two entries "a" and "b" give "a, b" and an
// empty list gives an empty string.
std::string joined_dtypes(const Operation& op) {
    std::string text;
    for (const char* dtype : op.dtypes) {
        if (!text.empty()) text += ", ";
        text += dtype;
    }
    return text;
}

// Five paragraphs: summary, detail, maturity, backend/dtype pairs, synchronization.
std::string docstring(const Operation& op) {
    const std::string dtypes = joined_dtypes(op);
    std::string doc = std::string(op.summary) + "\n\n" + op.detail + "\n\nMaturity: experimental\n\n" +
                      "Supported backend/dtype pairs:";
    // The same dtype list is repeated for each backend, because an operation carries one list and
    // not one per backend.
    for (const char* backend : kDocumentedBackends) doc += std::string("\n- ") + backend + ": " + dtypes;
    doc += "\n\nSynchronization:\n";
    doc += synchronization_note(op.synchronization);
    return doc;
}

// What distinguishes one Python signature from another: the kind of each parameter and whether it
// has a default. One binding shim is instantiated per distinct list of shapes.
struct ParamShape {
    // ParamShape is used as a template argument, so it must remain a structural type: public,
    // non-mutable members that are themselves usable as template arguments. Names and default
    // values stay out of it, which lets operations with equal shape lists share one shim.
    ArgKind kind;
    bool has_default;
};

// The primary template is left undefined, so an ArgKind without a specialization fails to compile
// instead of getting a wrong C++ type.
template <ArgKind>
struct Converted;
template <>
struct Converted<ArgKind::tensor> {
    using type = const Tensor&;
};
template <>
struct Converted<ArgKind::real> {
    using type = double;
};
template <>
struct Converted<ArgKind::count> {
    using type = uint64_t;
};
// An int32 argument arrives as int64_t, so a value beyond 32 bits still passes argument conversion
// at this point.
template <>
struct Converted<ArgKind::int32> {
    using type = int64_t;
};

// The snapshot of a tensor argument, or the converted scalar, at its parameter position.
void store(CallArguments& args, std::size_t position, const Tensor& value) {
    // This pointer is borrowed from the caller's argument and must not be kept beyond the call.
    args.tensors[position] = &value;
    args.storages[position] = value.storage;
}
void store(CallArguments& args, std::size_t position, double value) { args.scalars[position] = value; }
void store(CallArguments& args, std::size_t position, uint64_t value) { args.scalars[position] = value; }
void store(CallArguments& args, std::size_t position, int64_t value) { args.scalars[position] = value; }

template <ParamShape Shape>
auto python_parameter(const Param& param) {
    if constexpr (!Shape.has_default) return nb::arg(param.name);
    else if constexpr (Shape.kind == ArgKind::real) return nb::arg(param.name) = param.default_value;
    else return nb::arg(param.name) = static_cast<int64_t>(param.default_value);
}

template <ParamShape... Shapes>
void define_binding(nb::module_& module, const Operation& op) {
    // The lambda captures the address of the description, not a copy, so the Operation must
    // outlive the Python function. That pointer is also what tells apart operations sharing this
    // instantiation.
    auto binding = [op = &op](typename Converted<Shapes.kind>::type... values, BackendName backend,
                              nb::object queue, bool sync) -> nb::typed<nb::object, Tensor> {
        CallArguments args;
        // Tensors and scalars share one position counter, and the comma fold runs left to right.
        // Parameters (tensor, real, tensor) fill tensors[0], scalars[1] and tensors[2].
        std::size_t position = 0;
        (store(args, position++, values), ...);
        return run_operation(*op, args, backend, queue, sync);
    };
    const std::string doc = docstring(op);
    [&]<std::size_t... P>(std::index_sequence<P...>) {
        // The annotations must match the lambda's parameters in number and order. Since kw_only
        // follows backend, backend may be passed by position, but queue and sync only by keyword.
        module.def(op.name(), std::move(binding), python_parameter<Shapes>(op.params[P])...,
                   nb::arg("backend") = "auto", nb::kw_only(), nb::arg("queue") = nb::none(),
                   nb::arg("sync") = false, doc.c_str());
    }(std::make_index_sequence<sizeof...(Shapes)>{});
}

// In the order of kSubmodules.
using Submodules = std::vector<nb::module_>;

nb::module_& submodule_of(Submodules& submodules, const Operation& op) {
    for (std::size_t i = 0; i < kSubmodules.size(); ++i)
        if (op.submodule() == kSubmodules[i]) return submodules[i];
    // Reached when a description names a submodule absent from kSubmodules; the exception stops
    // registration at that operation.
    throw std::logic_error("operation outside the known submodules");
}

template <std::size_t I>
void register_binding(Submodules& submodules) {
    const Operation& op = *kOperations[I];
    [&]<std::size_t... P>(std::index_sequence<P...>) {
        // The shapes are read through kOperations[I] rather than op because template arguments
        // must be constant expressions.
        define_binding<ParamShape{kOperations[I]->params[P].kind, kOperations[I]->params[P].has_default}...>(
            submodule_of(submodules, op), op);
    }(std::make_index_sequence<kOperations[I]->params.size>{});
}

}  // namespace
}  // namespace ops

void register_operations(nb::module_& top) {
    ops::Submodules submodules;
    // Index i here must correspond to kSubmodules[i], since submodule_of looks up the name and
    // returns the module at the same index.
    for (const char* name : ops::kSubmodules) submodules.push_back(top.def_submodule(name));
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (ops::register_binding<I>(submodules), ...);
    }(std::make_index_sequence<ops::kOperations.size()>{});
}

nb::dict linked_operation_support() {
    nb::dict table;
    for (const ops::Operation* op : ops::kOperations) {
        nb::dict by_backend;
        for (const char* backend : ops::kDocumentedBackends) {
            // A new list is made for each backend, so changing one entry of the returned table
            // leaves the others intact.
            nb::list dtypes;
            for (const char* dtype : op->dtypes) dtypes.append(nb::str(dtype));
            by_backend[backend] = dtypes;
        }
        table[op->qualified_name] = by_backend;
    }
    return table;
}

}  // namespace vorentil_gpu::python
