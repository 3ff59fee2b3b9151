// DLPack import: adopts a producer's device memory without copying.
//
// Once a capsule is renamed to its "used_" name this module owns the producer's managed tensor.
// Ownership then sits in one shared owner whose release calls the producer's deleter exactly once:
// on any failure of the import (the owner is dropped while the error unwinds) or, after success,
// when the wrapping buffer control block is destroyed.
#include "memory/dlpack.h"

#include "device/queue.h"
#include "memory/dlpack_device.h"
#include "memory/dtype.h"

#include <dlpack/dlpack.h>

#include <Python.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorentil_gpu::python {

namespace {

constexpr const char* kCapsuleName = "dltensor";
constexpr const char* kVersionedCapsuleName = "dltensor_versioned";
constexpr const char* kUsedCapsuleName = "used_dltensor";
constexpr const char* kUsedVersionedCapsuleName = "used_dltensor_versioned";

template <typename Managed>
void call_producer_deleter(Managed* managed) noexcept {
    try {
        if (managed->deleter != nullptr) managed->deleter(managed);
    } catch (...) {
    }
}

// Shared owner of a consumed managed tensor. If allocating the shared count fails, the standard
// library calls the release action at once before the error propagates.
template <typename Managed>
std::shared_ptr<void> adopt_managed_tensor(Managed* managed) {
    return std::shared_ptr<void>(managed, [](void* pointer) noexcept {
        call_producer_deleter(static_cast<Managed*>(pointer));
    });
}

[[noreturn]] void raise_invalid_shape_metadata() {
    raise_value_error("DLPack tensor has invalid shape metadata");
}

bool shape_metadata_usable(const DLTensor& dl) {
    return dl.ndim >= 0 && (dl.ndim == 0 || dl.shape != nullptr);
}

// Strides, when given, must describe compact row-major layout exactly, extent-1 and extent-0
// dimensions included.
void check_row_major(const DLTensor& dl) {
    if (dl.strides == nullptr) return;
    if (!shape_metadata_usable(dl)) raise_invalid_shape_metadata();
    uint64_t expected = 1;  // a signed 64-bit product, computed with wrap-around instead of overflow
    for (int32_t i = dl.ndim - 1; i >= 0; --i) {
        if (static_cast<uint64_t>(dl.strides[i]) != expected) {
            raise_value_error("vorentil_gpu currently requires contiguous row-major DLPack tensors");
        }
        expected *= static_cast<uint64_t>(dl.shape[i]);
    }
}

std::vector<uint64_t> read_shape(const DLTensor& dl) {
    if (!shape_metadata_usable(dl)) raise_invalid_shape_metadata();
    std::vector<uint64_t> shape;
    shape.reserve(static_cast<size_t>(dl.ndim));
    for (int32_t i = 0; i < dl.ndim; ++i) {
        if (dl.shape[i] < 0) raise_value_error("DLPack tensor has negative shape dimension");
        shape.push_back(static_cast<uint64_t>(dl.shape[i]));
    }
    return shape;
}

// Wraps the memory that `dl` describes in a new tensor. `owner` keeps the producer's managed tensor
// alive; every failure drops it here, which hands the memory back to the producer.
Tensor wrap_dltensor(const DLTensor& dl, std::shared_ptr<void> owner, nb::handle device) {
    check_row_major(dl);
    if (dl.byte_offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        raise_runtime_error("DLPack byte_offset is too large");
    }
    const auto backend = backend_of_dlpack_device(dl.device.device_type);
    if (!backend) throw StatusError(Status::not_implemented, "vorentil_gpu cannot consume DLPack tensor on unsupported device type");
    if (!dlpack_zero_copy_backend(*backend)) {
        raise_runtime_error(
            "DLPack zero-copy import is currently implemented for CUDA/HIP tensors only; use Tensor.from_numpy() for "
            "explicit copies");
    }
    const uint32_t requested = device_backend(device);
    if (requested != kBackendAuto && requested != *backend) {
        raise_runtime_error("Cannot zero-copy DLPack tensor into requested backend " + backend_name(requested) +
                            "; use explicit copy");
    }
    std::vector<uint64_t> shape = read_shape(dl);
    std::string dtype = dtype_from_dlpack(DLPackType{dl.dtype.code, dl.dtype.bits, dl.dtype.lanes});
    const uint64_t count = element_count(shape);
    const uint64_t element_bytes = (static_cast<uint64_t>(dl.dtype.bits) * dl.dtype.lanes + 7) / 8;
    uint64_t nbytes = 0;
    if (__builtin_mul_overflow(count, element_bytes, &nbytes)) {
        throw StatusError(Status::overflow_error, "DLPack tensor byte size overflows size_t");
    }
    // An offset from a null base names no memory: the pointer stays null so that a non-empty
    // tensor without data is refused instead of adopting a made-up address.
    void* pointer = dl.data == nullptr
                        ? nullptr
                        : reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(dl.data) + dl.byte_offset);
    ContextRef context = make_context(*backend, dl.device.device_id);
    auto storage = std::make_shared<BufferControlBlock>(std::move(context), pointer, nbytes, std::move(owner));
    return Tensor{std::move(storage), Shape(shape), std::move(dtype), backend_name(*backend), false};
}

// The capsule that `obj` is or that its __dlpack__ returns.
nb::object obtain_capsule(nb::handle obj, nb::handle queue) {
    if (Py_TYPE(obj.ptr()) == &PyCapsule_Type) return nb::borrow(obj);
    if (!nb::hasattr(obj, "__dlpack__")) {
        raise_type_error("Tensor.from_dlpack expects a DLPack capsule or object implementing __dlpack__");
    }
    const nb::object token = queue_native_stream(queue);
    nb::object capsule = token.is_none() ? obj.attr("__dlpack__")() : obj.attr("__dlpack__")(token);
    if (Py_TYPE(capsule.ptr()) != &PyCapsule_Type) raise_type_error("__dlpack__ did not return a PyCapsule");
    return capsule;
}

void rename_capsule(nb::handle capsule, const char* name) {
    if (PyCapsule_SetName(capsule.ptr(), name) != 0) throw nb::python_error();
}

template <typename Managed>
Managed* capsule_pointer(nb::handle capsule, const char* name) {
    auto* managed = static_cast<Managed*>(PyCapsule_GetPointer(capsule.ptr(), name));
    if (managed == nullptr) throw nb::python_error();
    return managed;
}

Tensor import_versioned(nb::handle capsule, nb::handle device) {
    auto* managed = capsule_pointer<DLManagedTensorVersioned>(capsule, kVersionedCapsuleName);
    if (managed->version.major != 1) {
        // Only the deleter may be touched in a managed tensor of another major version.
        call_producer_deleter(managed);
        rename_capsule(capsule, kUsedVersionedCapsuleName);
        raise_value_error("Unsupported DLPack major version");
    }
    rename_capsule(capsule, kUsedVersionedCapsuleName);
    const bool readonly = (managed->flags & DLPACK_FLAG_BITMASK_READ_ONLY) != 0;
    Tensor tensor = wrap_dltensor(managed->dl_tensor, adopt_managed_tensor(managed), device);
    tensor.readonly = readonly;
    return tensor;
}

Tensor import_unversioned(nb::handle capsule, nb::handle device) {
    auto* managed = capsule_pointer<DLManagedTensor>(capsule, kCapsuleName);
    rename_capsule(capsule, kUsedCapsuleName);
    return wrap_dltensor(managed->dl_tensor, adopt_managed_tensor(managed), device);
}

}  // namespace

Tensor tensor_from_dlpack_object(nb::handle obj, nb::handle device, nb::handle queue) {
    const nb::object capsule = obtain_capsule(obj, queue);
    if (PyCapsule_IsValid(capsule.ptr(), kVersionedCapsuleName)) return import_versioned(capsule, device);
    if (PyCapsule_IsValid(capsule.ptr(), kCapsuleName)) return import_unversioned(capsule, device);
    raise_value_error("Malformed or already-consumed DLPack capsule");
}

}  // namespace vorentil_gpu::python
