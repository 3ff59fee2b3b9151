// The module's entry point and the registration of its whole Python surface, in its fixed order.
#include "device/event.h"
#include "device/queue.h"
#include "kernels/launch.h"
#include "memory/array_conveniences.h"
#include "memory/buffer.h"
#include "memory/dlpack.h"
#include "memory/host_transfer.h"
#include "module/capabilities.h"
#include "module/status.h"
#include "ops/operations.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace vorentil_gpu::python {

namespace {

// A function label as a template argument.
template <size_t N>
struct Label {
    char text[N];
    constexpr Label(const char (&literal)[N]) { std::copy_n(literal, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// `Function` behind the boundary of its label: a StatusError leaving it becomes the status's Python
// class with the message label + " failed: " + message. `call` has Function's own signature, so the
// binding library sees the real parameter types.
template <Label Name, auto Function>
struct Labelled;

template <Label Name, typename Result, typename... Args, Result (*Function)(Args...)>
struct Labelled<Name, Function> {
    static Result call(Args... args) {
        return with_label(Name.view(), [&]() -> Result { return Function(std::forward<Args>(args)...); });
    }
};

template <Label Name, auto Function>
constexpr auto labelled = &Labelled<Name, Function>::call;

// The DLPack export entry points return the capsule made by the export.
nb::capsule export_to_dlpack(const Tensor& tensor, nb::handle stream, nb::handle max_version) {
    return nb::steal<nb::capsule>(tensor_to_dlpack(tensor, stream, max_version).release());
}

template <typename MemoryObject>
uint64_t storage_nbytes(const MemoryObject& object) {
    return object.storage ? object.storage->nbytes : 0;
}

int abi_version() { return kAbiVersion; }

void register_queue_and_event_functions(nb::module_& runtime) {
    runtime.def("queue_create", labelled<"queue_create", &queue_create>, nb::arg("device") = nb::none(),
                nb::arg("priority") = -1);
    runtime.def("queue_sync", labelled<"queue_sync", &queue_sync>, nb::arg("queue").none());
    runtime.def("queue_close", labelled<"queue_close", &queue_close>, nb::arg("queue_handle").none());
    runtime.def("event_create", labelled<"event_create", &event_create>, nb::arg("device") = nb::none());
    runtime.def("event_create_from_queue", labelled<"event_create_from_queue", &event_create_from_queue>,
                nb::arg("queue").none());
    runtime.def("event_record", labelled<"event_record", &event_record>, nb::arg("event").none(),
                nb::arg("queue").none());
    runtime.def("event_wait", labelled<"event_wait", &event_wait>, nb::arg("queue").none(), nb::arg("event").none());
    runtime.def("event_sync", labelled<"event_sync", &event_sync>, nb::arg("event").none());
    runtime.def("event_is_complete", labelled<"event_is_complete", &event_is_complete>, nb::arg("event").none());
    runtime.def("event_close", labelled<"event_close", &event_close>, nb::arg("event_handle").none());
}

void register_buffer_class(nb::module_& top) {
    nb::class_<Buffer>(top, "Buffer")
        .def_prop_ro("nbytes", &storage_nbytes<Buffer>)
        .def_prop_ro("device", [](const Buffer& buffer) { return buffer.device; })
        .def_prop_ro("closed", [](const Buffer& buffer) { return is_closed(buffer); })
        .def("close", labelled<"Buffer.close", &close_buffer>);
}

void register_buffer_functions(nb::module_& runtime) {
    runtime.def("buffer_empty", labelled<"buffer_empty", &buffer_empty>, nb::arg("bytes"),
                nb::arg("device") = nb::none(), nb::arg("queue") = nb::none());
    runtime.def("buffer_close", labelled<"buffer_close", &close_buffer>, nb::arg("buffer"));
}

void register_tensor_class(nb::module_& top) {
    // Pooled: every operation returns a new Tensor, and a loop of small calls drops each one at once;
    // nanobind then reuses a dropped instance (its Tensor destroyed, so its storage is released as
    // usual) instead of freeing it and unregistering and registering an instance again.
    nb::class_<Tensor>(top, "Tensor", nb::pooled())
        .def_prop_ro("shape", [](const Tensor& tensor) { return tensor.shape.to_vector(); })
        .def_prop_ro("dtype", [](const Tensor& tensor) { return tensor.dtype; })
        .def_prop_ro("device", [](const Tensor& tensor) { return tensor.device; })
        .def_prop_ro("nbytes", &storage_nbytes<Tensor>)
        .def_prop_ro("readonly", [](const Tensor& tensor) { return tensor.readonly; })
        .def_prop_ro("closed", [](const Tensor& tensor) { return is_closed(tensor); })
        .def("close", labelled<"Tensor.close", &close_tensor>)
        .def("to_numpy", labelled<"Tensor.to_numpy", &tensor_to_host>, nb::arg("queue") = nb::none())
        .def("to_dlpack", labelled<"Tensor.to_dlpack", &export_to_dlpack>, nb::arg("stream") = nb::none(),
             nb::arg("max_version") = nb::none())
        .def("__dlpack__", labelled<"Tensor.__dlpack__", &export_to_dlpack>, nb::arg("stream") = nb::none(),
             nb::arg("max_version") = nb::none())
        .def("__dlpack_device__", labelled<"Tensor.__dlpack_device__", &tensor_dlpack_device>);
}

void register_tensor_functions(nb::module_& runtime) {
    runtime.def("tensor_empty", labelled<"tensor_empty", &tensor_empty>, nb::arg("shape"), nb::arg("dtype"),
                nb::arg("device") = nb::none(), nb::arg("queue") = nb::none());
    runtime.def("tensor_from_numpy", labelled<"tensor_from_numpy", &tensor_from_host>, nb::arg("array").none(),
                nb::arg("device") = nb::none(), nb::arg("queue") = nb::none());
    runtime.def("tensor_to_numpy", labelled<"tensor_to_numpy", &tensor_to_host>, nb::arg("tensor"),
                nb::arg("queue") = nb::none());
    runtime.def("tensor_to_dlpack", labelled<"tensor_to_dlpack", &export_to_dlpack>, nb::arg("tensor"),
                nb::arg("stream") = nb::none(), nb::arg("max_version") = nb::none());
    runtime.def("tensor_dlpack_device", labelled<"tensor_dlpack_device", &tensor_dlpack_device>, nb::arg("tensor"));
    runtime.def("tensor_from_dlpack", labelled<"tensor_from_dlpack", &tensor_from_dlpack_object>,
                nb::arg("obj").none(), nb::arg("device") = nb::none(), nb::arg("queue") = nb::none());
    runtime.def("tensor_close", labelled<"tensor_close", &close_tensor>, nb::arg("tensor"));
}

void register_kernels(nb::module_& top) {
    nb::module_ kernels = top.def_submodule("kernels");
    const std::vector<uint32_t> unit_dims{1, 1, 1};
    kernels.def("launch", labelled<"kernels.launch", &launch_kernel>, nb::arg("source").none(), nb::arg("entry_point"),
                nb::arg("args"), nb::kw_only(), nb::arg("source_kind") = "opencl_c", nb::arg("queue").none(),
                nb::arg("grid") = unit_dims, nb::arg("block") = unit_dims, nb::arg("sync") = false);
}

void module_body(nb::module_ top) {
    top.attr("__doc__") = "Generated vorentil_gpu bindings";
    top.attr("__vorentil_ffi_abi_version__") = kAbiVersion;
    top.attr("__vorentil_python_binding_abi_version__") = kAbiVersion;

    top.def("_get_abi_version", &abi_version);
    top.def("get_capabilities", &get_capabilities);

    nb::module_ runtime = top.def_submodule("runtime");
    register_queue_and_event_functions(runtime);
    register_buffer_class(top);
    register_buffer_functions(runtime);
    register_tensor_class(top);
    register_tensor_functions(runtime);
    register_kernels(top);
    register_operations(top);
    add_array_conveniences(top);
}

// Initialises the binding library for the new module (default domain), then runs the module body.
// Any failure of the body makes the import fail with ImportError.
int execute_module(PyObject* module) {
    nanobind::detail::internals = NB_CALL(nb_module_init)("", module);
    if (!nanobind::detail::internals) return -1;
    try {
        module_body(nb::borrow<nb::module_>(module));
        return 0;
    } catch (nb::python_error& error) {
        error.restore();
        nb::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension.");
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    return -1;
}

// The module definition, built on the first call of the entry point and reused afterwards.
PyObject* module_definition = nullptr;

}  // namespace

}  // namespace vorentil_gpu::python

// The definition is multi-phase (PEP 489): an execution slot, no method table, one pointer of
// per-module state for the binding library, and no support for sub-interpreters. The binding library
// builds it (definition and slot array allocated with PyMem, both freed with a MemoryError on
// failure); its own free function on the definition is what lets it keep its state in the module
// rather than in an extra attribute.
extern "C" NB_EXPORT PyObject* PyInit_vorentil_gpu_ext(void) {
    using vorentil_gpu::python::module_definition;
    // The binding library keeps one set of types per process. Interpreters that honour the
    // definition's slot refuse a sub-interpreter import themselves; older ones (3.11) have no such
    // slot and would let a sub-interpreter register the types again and leave them broken for the
    // main interpreter once it is gone, so the import is refused here before anything is touched.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module vorentil_gpu_ext does not support loading in subinterpreters");
        return nullptr;
    }
    nanobind::detail::init_singletons();
    if (!nanobind::detail::nb_backend_init("vorentil_gpu_ext")) return nullptr;
    if (!module_definition)
        module_definition = NB_CALL(module_new)(
            "vorentil_gpu_ext", nullptr, reinterpret_cast<void*>(&vorentil_gpu::python::execute_module),
            NB_ABI_MINOR_TAG);
    return module_definition;
}
