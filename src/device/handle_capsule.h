// Capsules that carry one shared reference to a queue or event control block, the wrapper
// protocol (`_handle`, `_ensure_handle`) and closing by renaming. Queues and events share this code;
// they differ only in their names and the noun in their messages.
#pragma once

#include "module/status.h"

#include <memory>
#include <string>
#include <utility>

namespace vorentil_gpu::python {

struct HandleCapsuleKind {
    const char* open_name;  // "vorentil_gpu.queue"
    const char* used_name;  // "used_vorentil_gpu.queue"
    const char* noun;       // "queue", the first word of every message
};

namespace detail {

// Looks up `name` on `object`: an absent attribute gives an invalid object; any other failure of
// the lookup propagates as its Python error.
inline nb::object optional_attribute(nb::handle object, const char* name) {
    PyObject* value = PyObject_GetAttrString(object.ptr(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(value);
}

}  // namespace detail

template <typename Block, const HandleCapsuleKind& Kind>
class HandleCapsule {
public:
    using Ref = std::shared_ptr<Block>;

    // Python's destructor of an open capsule drops its reference; a closed one was renamed and its
    // holder is gone already. Python may free a capsule while an exception is in flight; only an
    // error raised by the validity test itself is cleared.
    static void destroy(PyObject* capsule) noexcept {
        const bool error_in_flight = PyErr_Occurred() != nullptr;
        if (!PyCapsule_IsValid(capsule, Kind.open_name)) {
            if (!error_in_flight) PyErr_Clear();
            return;
        }
        std::unique_ptr<Ref> holder(static_cast<Ref*>(PyCapsule_GetPointer(capsule, Kind.open_name)));
    }

    static nb::object wrap(Ref block) {
        auto holder = std::make_unique<Ref>(std::move(block));
        PyObject* capsule = PyCapsule_New(holder.get(), Kind.open_name, &destroy);
        if (!capsule) throw nb::python_error();
        holder.release();
        return nb::steal(capsule);
    }

    // The block behind a capsule or a wrapper object; never accepts None.
    static Ref resolve(nb::handle object) {
        if (object.is_none()) throw StatusError(Status::invalid_param, std::string(Kind.noun) + " is required");
        nb::object capsule;
        if (PyCapsule_CheckExact(object.ptr())) {
            capsule = nb::borrow(object);
        } else {
            if (nb::object ensure = detail::optional_attribute(object, "_ensure_handle"); ensure.is_valid())
                ensure();
            capsule = detail::optional_attribute(object, "_handle");
            if (!capsule.is_valid() || capsule.is_none())
                throw StatusError(Status::invalid_handle, std::string(Kind.noun) + " has no runtime handle");
        }
        if (!PyCapsule_CheckExact(capsule.ptr()))
            throw StatusError(Status::invalid_param, std::string(Kind.noun) + " handle is not a PyCapsule");
        // Null exactly when the capsule's name is not the open one: an open capsule never holds null.
        auto* holder = static_cast<Ref*>(PyCapsule_GetPointer(capsule.ptr(), Kind.open_name));
        if (!holder) {
            PyErr_Clear();
            throw StatusError(Status::invalid_handle, std::string(Kind.noun) + " is closed or invalid");
        }
        if (!*holder || !(*holder)->handle)
            throw StatusError(Status::invalid_handle, std::string(Kind.noun) + " handle is empty");
        return *holder;
    }

    // Renames an open capsule to its closed name and only then drops its reference; closing a closed
    // capsule or None does nothing.
    static void close(nb::handle capsule) {
        if (capsule.is_none()) return;
        if (!PyCapsule_CheckExact(capsule.ptr()))
            throw StatusError(Status::invalid_param, std::string(Kind.noun) + " handle is not a PyCapsule");
        if (PyCapsule_IsValid(capsule.ptr(), Kind.used_name)) return;
        PyErr_Clear();
        auto* holder = static_cast<Ref*>(PyCapsule_GetPointer(capsule.ptr(), Kind.open_name));
        if (!holder) throw nb::python_error();
        if (PyCapsule_SetName(capsule.ptr(), Kind.used_name) != 0) throw nb::python_error();
        std::unique_ptr<Ref> owned(holder);
    }
};

}  // namespace vorentil_gpu::python
