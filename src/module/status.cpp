// Status names and the translation of failures into Python exceptions.
#include "module/status.h"

namespace vorentil_gpu::python {

namespace {

struct StatusEntry {
    Status status;
    const char* name;
    const char* exception_class;
};

// One row per named status: its report name and the class of vorentil_gpu._exceptions raised for it.
constexpr StatusEntry kStatusTable[] = {
    {Status::success, "success", "RuntimeFailureError"},
    {Status::invalid_handle, "invalid_handle", "InvalidHandleError"},
    {Status::invalid_param, "invalid_param", "InvalidArgumentError"},
    {Status::gpu_error, "gpu_error", "GpuRuntimeError"},
    {Status::out_of_memory, "out_of_memory", "OutOfMemoryError"},
    {Status::not_implemented, "not_implemented", "UnsupportedBackendError"},
    {Status::io_error, "io_error", "VorentilIOError"},
    {Status::runtime_error, "runtime_error", "RuntimeFailureError"},
    {Status::overflow_error, "overflow_error", "InvalidShapeError"},
    {Status::timeout, "timeout", "TimeoutGpuError"},
    {Status::cancelled, "cancelled", "CancelledError"},
    {Status::not_found, "not_found", "NotFoundError"},
    {Status::already_exists, "already_exists", "AlreadyExistsError"},
    {Status::permission_denied, "permission_denied", "PermissionDeniedError"},
    {Status::internal_error, "internal_error", "VorentilInternalError"},
};

const StatusEntry* find_status(Status status) {
    for (const StatusEntry& entry : kStatusTable)
        if (entry.status == status) return &entry;
    return nullptr;
}

const char* exception_class_name(Status status) {
    const StatusEntry* entry = find_status(status);
    return entry ? entry->exception_class : "RuntimeFailureError";
}

// `text` as a str, taken whole (a NUL inside a caller's name stays visible) with undecodable bytes
// replaced, never dropped.
nb::object decoded(const std::string& text) {
    nb::object result = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

// Sets the error indicator to `type` with `message` as its only argument.
[[noreturn]] void raise_with_message(PyObject* type, const std::string& message) {
    PyErr_SetObject(type, decoded(message).ptr());
    throw nb::python_error();
}

// Whether `cls` derives from the base class of the exceptions module, whose constructor takes the
// runtime's detail.
bool is_package_error(const nb::object& exceptions, const nb::object& cls) {
    nb::object base = nb::steal(PyObject_GetAttrString(exceptions.ptr(), "VorentilGpuError"));
    if (!base.is_valid()) {
        PyErr_Clear();
        return false;
    }
    const int derived = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (derived < 0) throw nb::python_error();
    return derived == 1;
}

}  // namespace

const char* status_name(int32_t status) {
    const StatusEntry* entry = find_status(static_cast<Status>(status));
    return entry ? entry->name : "unknown_error";
}

void raise_status(Status status, const std::string& message, const std::string& detail) {
    // Imported on every failure, never cached: the package may be reloaded or replaced.
    nb::object exceptions = nb::steal(PyImport_ImportModule("vorentil_gpu._exceptions"));
    if (!exceptions.is_valid()) throw nb::python_error();
    nb::object cls = nb::steal(PyObject_GetAttrString(exceptions.ptr(), exception_class_name(status)));
    if (!cls.is_valid()) throw nb::python_error();
    // The package's classes take the detail that was current when the call failed; read later, the
    // runtime's detail may have been cleared by the calls of owners released since. A class that is
    // not the package's own gets the message alone.
    if (!is_package_error(exceptions, cls)) raise_with_message(cls.ptr(), message);
    nb::object error = cls(decoded(message), nb::arg("detail") = decoded(detail));
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw nb::python_error();
}

void raise_value_error(const std::string& message) { raise_with_message(PyExc_ValueError, message); }

void raise_type_error(const std::string& message) { raise_with_message(PyExc_TypeError, message); }

void raise_runtime_error(const std::string& message) { raise_with_message(PyExc_RuntimeError, message); }

}  // namespace vorentil_gpu::python
