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

// `message` as a Python string. The text is taken whole (a NUL inside a caller's name stays visible)
// and undecodable bytes are replaced, never dropped.
nb::object message_text(const std::string& message) {
    nb::object text = nb::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

// Sets the error indicator to `type` with `message` as its only argument.
[[noreturn]] void raise_with_message(PyObject* type, const std::string& message) {
    PyErr_SetObject(type, message_text(message).ptr());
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
    // The instance is made here so that it carries the status (several statuses share one class,
    // and the class alone cannot tell them apart) and, for the package's classes, the runtime's
    // detail as it was when the call failed: read later, it may have been cleared by the calls of
    // owners released since. A class that is not the package's own gets the message alone.
    nb::object error = is_package_error(exceptions, cls)
                           ? cls(message_text(message), nb::arg("detail") = message_text(detail))
                           : nb::steal(PyObject_CallOneArg(cls.ptr(), message_text(message).ptr()));
    if (!error.is_valid()) throw nb::python_error();
    nb::object code = nb::steal(PyLong_FromLong(static_cast<long>(status)));
    if (!code.is_valid()) throw nb::python_error();
    // A replacement class that refuses new attributes is still raised, without the status.
    if (PyObject_SetAttrString(error.ptr(), "status", code.ptr()) != 0) PyErr_Clear();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

void raise_value_error(const std::string& message) { raise_with_message(PyExc_ValueError, message); }

void raise_type_error(const std::string& message) { raise_with_message(PyExc_TypeError, message); }

void raise_runtime_error(const std::string& message) { raise_with_message(PyExc_RuntimeError, message); }

}  // namespace vorentil_gpu::python
