// Status names and the translation of failures into Python exceptions.
#include "module/status.h"

namespace vorentil_gpu::python {

namespace {

struct StatusEntry {
    int32_t status;
    const char* name;
    const char* exception_class;
};

// One row per named status: its report name and the class of vorentil_gpu._exceptions raised for it.
constexpr StatusEntry kStatusTable[] = {
    {0, "success", "RuntimeFailureError"},
    {1, "invalid_handle", "InvalidHandleError"},
    {2, "invalid_param", "InvalidArgumentError"},
    {3, "gpu_error", "GpuRuntimeError"},
    {4, "out_of_memory", "OutOfMemoryError"},
    {5, "not_implemented", "UnsupportedBackendError"},
    {6, "io_error", "VorentilIOError"},
    {7, "runtime_error", "RuntimeFailureError"},
    {8, "overflow_error", "InvalidShapeError"},
    {9, "timeout", "TimeoutGpuError"},
    {10, "cancelled", "CancelledError"},
    {11, "not_found", "NotFoundError"},
    {12, "already_exists", "AlreadyExistsError"},
    {13, "permission_denied", "PermissionDeniedError"},
    {99, "internal_error", "VorentilInternalError"},
};

const StatusEntry* find_status(int32_t status) {
    for (const StatusEntry& entry : kStatusTable)
        if (entry.status == status) return &entry;
    return nullptr;
}

const char* exception_class_name(int32_t status) {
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

}  // namespace

const char* status_name(int32_t status) {
    const StatusEntry* entry = find_status(status);
    return entry ? entry->name : "unknown_error";
}

void raise_status(int32_t status, const std::string& message) {
    // Imported on every failure, never cached: the package may be reloaded or replaced.
    nb::object exceptions = nb::steal(PyImport_ImportModule("vorentil_gpu._exceptions"));
    if (!exceptions.is_valid()) throw nb::python_error();
    nb::object cls = nb::steal(PyObject_GetAttrString(exceptions.ptr(), exception_class_name(status)));
    if (!cls.is_valid()) throw nb::python_error();
    // The instance is made here, with the message as its only argument, so that it can carry the
    // status: several statuses share one class, and the class alone cannot tell them apart.
    nb::object error = nb::steal(PyObject_CallOneArg(cls.ptr(), message_text(message).ptr()));
    if (!error.is_valid()) throw nb::python_error();
    nb::object code = nb::steal(PyLong_FromLong(status));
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
