// Backend codes and names, the device argument, and runtime contexts.
#include "device/context.h"

#include <nanobind/stl/string.h>

#include <array>
#include <string_view>
#include <utility>

namespace vorentil_gpu::python {

namespace {

struct BackendName {
    uint32_t code;
    std::string_view name;
};

// The order is the order in which names are compared when parsed.
constexpr std::array<BackendName, 6> kBackendNames{{
    {0, "cuda"},
    {1, "hip"},
    {2, "metal"},
    {3, "opencl"},
    {4, "vulkan"},
    {kBackendAuto, "auto"},
}};

// The attribute `name` of a device object; a failed lookup propagates as its Python error.
nb::object device_attribute(nb::handle device, const char* name) {
    nb::object value = nb::steal(PyObject_GetAttrString(device.ptr(), name));
    if (!value.is_valid()) throw nb::python_error();
    return value;
}

}  // namespace

ContextControlBlock::~ContextControlBlock() {
    if (handle) vorentil_gpu_destroy_context(handle);
}

std::string backend_name(uint32_t code) {
    for (const BackendName& entry : kBackendNames)
        if (entry.code == code) return std::string(entry.name);
    return "unknown";
}

uint32_t parse_backend(const std::string& name) {
    if (name.empty()) return kBackendAuto;
    for (const BackendName& entry : kBackendNames)
        if (entry.name == name) return entry.code;
    throw StatusError(2, "unknown backend: " + name);
}

int32_t device_ordinal(nb::handle device) {
    if (device.is_none()) return 0;
    nb::object ordinal = device_attribute(device, "ordinal");
    if (ordinal.is_none()) return 0;
    return nb::cast<int32_t>(ordinal);
}

uint32_t device_backend(nb::handle device) {
    if (device.is_none()) return kBackendAuto;
    nb::object backend = device_attribute(device, "backend");
    if (backend.is_none()) return kBackendAuto;
    return parse_backend(nb::cast<std::string>(backend));
}

ContextRef make_context(uint32_t backend, int32_t ordinal) {
    auto context = std::make_shared<ContextControlBlock>(backend, ordinal);
    vorentil_gpu_context handle = nullptr;
    check_status(vorentil_gpu_create_context(backend, ordinal, &handle), "vorentil_gpu_create_context");
    context->handle = handle;
    if (context->handle) {
        context->backend = vorentil_gpu_context_get_backend(context->handle);
        context->device_id = vorentil_gpu_context_get_device_id(context->handle);
    }
    return context;
}

}  // namespace vorentil_gpu::python
