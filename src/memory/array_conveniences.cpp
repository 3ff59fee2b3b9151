// Python conveniences on Tensor and Buffer: repr, len, ndim, size and a refusing __array__.
#include "memory/array_conveniences.h"

#include "memory/buffer.h"
#include "module/status.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <nanobind/stl/string.h>

namespace vorentil_gpu::python {

namespace {

// Implicit conversion would copy device memory to the host behind the caller's back (or, without a
// refusal, give NumPy's 0-d object array), so __array__ names the explicit copy instead.
constexpr const char* kTensorArrayMessage =
    "Tensor is device memory and is not converted implicitly; call to_numpy() to copy it to the host";
constexpr const char* kBufferArrayMessage =
    "Buffer is untyped device memory and is not converted implicitly; copy data through a Tensor and "
    "its to_numpy()";

// "opencl:0" while open (the ordinal is the storage's context's), "opencl, closed" once closed.
template <typename MemoryObject>
std::string device_text(const MemoryObject& object) {
    if (is_closed(object) || !object.storage->context) return object.device + ", closed";
    return object.device + ":" + std::to_string(object.storage->context->device_id);
}

std::string shape_text(std::span<const uint64_t> shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::string tensor_repr(const Tensor& tensor) {
    return "Tensor(shape=" + shape_text(tensor.shape) + ", dtype=" + tensor.dtype + ", device=" +
           device_text(tensor) + ")";
}

std::string buffer_repr(const Buffer& buffer) {
    const uint64_t nbytes = buffer.storage ? buffer.storage->nbytes : 0;
    return "Buffer(nbytes=" + std::to_string(nbytes) + ", device=" + device_text(buffer) + ")";
}

uint64_t tensor_len(const Tensor& tensor) {
    if (tensor.shape.empty()) raise_type_error("len() of a rank-0 Tensor");
    return tensor.shape.front();
}

// Without __bool__, truth testing would fall back on __len__: an empty or rank-0 tensor would turn
// false or raise, where every Tensor and Buffer has always been true.
template <typename MemoryObject>
bool always_true(const MemoryObject&) {
    return true;
}

uint64_t buffer_nbytes(const Buffer& buffer) { return buffer.storage ? buffer.storage->nbytes : 0; }

template <typename Getter>
void add_property(nb::handle cls, const char* name, Getter&& getter) {
    nb::object fget = nb::cpp_function(std::forward<Getter>(getter), nb::scope(cls), nb::name(name), nb::is_method());
    nb::setattr(cls, name, nb::module_::import_("builtins").attr("property")(fget));
}

template <typename Function>
void add_method(nb::handle cls, const char* name, Function&& function) {
    nb::setattr(cls, name,
                nb::cpp_function(std::forward<Function>(function), nb::scope(cls), nb::name(name), nb::is_method()));
}

}  // namespace

void add_array_conveniences(nb::module_& top) {
    nb::handle tensor = top.attr("Tensor");
    add_method(tensor, "__repr__", &tensor_repr);
    add_method(tensor, "__len__", &tensor_len);
    add_method(tensor, "__bool__", &always_true<Tensor>);
    add_property(tensor, "ndim", [](const Tensor& t) { return t.shape.size(); });
    add_property(tensor, "size", [](const Tensor& t) {
        return with_label("Tensor.size", [&] { return element_count(t.shape); });
    });
    add_method(tensor, "__array__",
               [](const Tensor&, nb::args, nb::kwargs) -> nb::object { raise_type_error(kTensorArrayMessage); });

    nb::handle buffer = top.attr("Buffer");
    add_method(buffer, "__repr__", &buffer_repr);
    add_method(buffer, "__len__", &buffer_nbytes);
    add_method(buffer, "__bool__", &always_true<Buffer>);
    add_property(buffer, "ndim", [](const Buffer&) { return 1; });
    add_property(buffer, "size", &buffer_nbytes);
    add_method(buffer, "__array__",
               [](const Buffer&, nb::args, nb::kwargs) -> nb::object { raise_type_error(kBufferArrayMessage); });
}

}  // namespace vorentil_gpu::python
