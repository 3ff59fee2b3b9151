// Backend codes and names, the device argument, and runtime contexts.
#include "device/context.h"

#include <nanobind/stl/string.h>

#include <string_view>
#include <utility>

namespace vorentil_gpu::python {

namespace {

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
    if (code == kBackendAuto) return std::string(kBackendAutoName);
    const BackendInfo* info = find_backend(code);
    return info ? std::string(info->name) : "unknown";
}

uint32_t parse_backend(const std::string& name) {
    if (name.empty() || name == kBackendAutoName) return kBackendAuto;
    for (const BackendInfo& info : kBackends)
        if (info.name == name) return info.code;
    throw StatusError(Status::invalid_param, "unknown backend: " + name);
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
        // Both report a failure only through their failure value (and the runtime's detail); the
        // context is released by its block when either fails.
        context->backend = vorentil_gpu_context_get_backend(context->handle);
        if (context->backend == kBackendAuto)
            throw StatusError::from_runtime(VORENTIL_STATUS_RUNTIME_ERROR, "vorentil_gpu_context_get_backend");
        context->device_id = vorentil_gpu_context_get_device_id(context->handle);
        if (context->device_id < 0)
            throw StatusError::from_runtime(VORENTIL_STATUS_RUNTIME_ERROR, "vorentil_gpu_context_get_device_id");
    }
    return context;
}

}  // namespace vorentil_gpu::python
