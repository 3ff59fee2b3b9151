// DLPack export of tensors and the DLPack device query.
//
// An export hands the consumer a DLManagedTensor (or DLManagedTensorVersioned) that points straight
// at the runtime buffer. Its manager context holds a reference to the buffer's control block and
// counts itself in that block's live_exports and in the process-wide live_dlpack_exports until the
// deleter runs. The deleter may be called by a consumer on any thread without the interpreter lock,
// so it touches no Python object: it only drops C++ references and decrements atomics.
#include "memory/dlpack.h"

#include "memory/dlpack_device.h"
#include "memory/dtype.h"

#include <dlpack/dlpack.h>

#include <Python.h>

#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorentil_gpu::python {

std::atomic<uint64_t> live_dlpack_exports{0};

namespace {

constexpr const char* kCapsuleName = "dltensor";
constexpr const char* kVersionedCapsuleName = "dltensor_versioned";

int32_t dlpack_device_type(uint32_t backend) {
    const auto device_type = dlpack_device_type_of(backend);
    if (!device_type) throw StatusError(Status::invalid_param, "DLPack export requires a resolved backend");
    return *device_type;
}

bool storage_context_missing(const Tensor& tensor) {
    return !tensor.storage || !tensor.storage->context;
}

// Manager context of one export. Constructing it registers the export (both counters go up);
// destroying it unregisters the export and drops the buffer reference, which may release the
// runtime buffer. Safe on any thread, with or without the interpreter lock.
class DLPackExportContext {
public:
    DLPackExportContext(StorageRef storage, std::span<const uint64_t> extents) : storage_(std::move(storage)) {
        shape_.reserve(extents.size());
        for (const uint64_t extent : extents) {
            if (extent > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                throw StatusError(Status::overflow_error, "DLPack shape dimension overflows int64");
            }
            shape_.push_back(static_cast<int64_t>(extent));
        }
        if (storage_) storage_->live_exports.fetch_add(1);
        live_dlpack_exports.fetch_add(1);
    }
    DLPackExportContext(const DLPackExportContext&) = delete;
    DLPackExportContext& operator=(const DLPackExportContext&) = delete;
    ~DLPackExportContext() {
        if (storage_) storage_->live_exports.fetch_sub(1);
        live_dlpack_exports.fetch_sub(1);
    }

    const StorageRef& storage() const { return storage_; }
    int64_t* shape() { return shape_.data(); }

private:
    StorageRef storage_;
    std::vector<int64_t> shape_;
};

// The deleter of both managed-tensor forms: frees the export context, then the managed tensor.
template <typename Managed>
void release_export(Managed* self) noexcept {
    if (self == nullptr) return;
    std::unique_ptr<Managed> managed(self);
    std::unique_ptr<DLPackExportContext> context(static_cast<DLPackExportContext*>(self->manager_ctx));
}

template <typename Managed>
constexpr const char* capsule_name_of() {
    return std::is_same_v<Managed, DLManagedTensorVersioned> ? kVersionedCapsuleName : kCapsuleName;
}

// Runs when the capsule object dies. An unconsumed capsule still owns its managed tensor; a
// consumer that renamed the capsule owns it instead. PyCapsule_IsValid sets no Python error.
void destroy_export_capsule(PyObject* capsule) noexcept {
    if (PyCapsule_IsValid(capsule, kCapsuleName)) {
        auto* managed = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, kCapsuleName));
        if (managed != nullptr && managed->deleter != nullptr) managed->deleter(managed);
    } else if (PyCapsule_IsValid(capsule, kVersionedCapsuleName)) {
        auto* managed =
            static_cast<DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule, kVersionedCapsuleName));
        if (managed != nullptr && managed->deleter != nullptr) managed->deleter(managed);
    }
}

// The stream token: None is 0, any int converts to an unsigned 64-bit value.
uint64_t parse_stream(nb::handle stream) {
    if (stream.is_none()) return 0;
    if (!PyLong_Check(stream.ptr())) raise_type_error("DLPack stream must be None or a non-negative integer token");
    const unsigned long long token = PyLong_AsUnsignedLongLong(stream.ptr());
    if (token == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return token;
}

// True for a versioned export, false for the unversioned form.
bool parse_max_version(nb::handle max_version) {
    if (max_version.is_none()) return false;
    nb::handle major;
    if (PyLong_Check(max_version.ptr())) {
        major = max_version;
    } else if (PyTuple_Check(max_version.ptr()) || PyList_Check(max_version.ptr())) {
        // The stored element count, not len(): a subclass may report a length it does not hold.
        const bool is_tuple = PyTuple_Check(max_version.ptr());
        const Py_ssize_t size = is_tuple ? PyTuple_GET_SIZE(max_version.ptr()) : PyList_GET_SIZE(max_version.ptr());
        if (size < 1) raise_value_error("Malformed DLPack max_version");
        major = is_tuple ? PyTuple_GET_ITEM(max_version.ptr(), 0) : PyList_GET_ITEM(max_version.ptr(), 0);
    } else {
        raise_value_error("Malformed DLPack max_version");
    }
    bool requested = false;
    if (PyLong_Check(major.ptr())) {
        // The major version is read truncated to 32 bits; the mask conversion never fails for an int.
        const auto value = static_cast<int32_t>(static_cast<uint32_t>(PyLong_AsUnsignedLongLongMask(major.ptr())));
        requested = value > 0;
    }
    if (!requested) raise_value_error("vorentil_gpu requires DLPack max_version >= 1 for versioned export");
    return true;
}

template <typename Managed>
void fill_header(Managed& managed, DLPackExportContext* context, const Tensor& tensor) {
    managed.manager_ctx = context;
    managed.deleter = &release_export<Managed>;
    if constexpr (std::is_same_v<Managed, DLManagedTensorVersioned>) {
        managed.version.major = 1;
        managed.version.minor = 0;
        managed.flags = tensor.readonly ? DLPACK_FLAG_BITMASK_READ_ONLY : 0;
    }
}

void fill_dltensor(DLTensor& dl, DLPackExportContext& context, const Tensor& tensor) {
    const StorageRef& storage = context.storage();
    if (!storage || storage->handle == nullptr || !storage->context) throw StatusError(Status::invalid_handle, "tensor is closed");
    const uint32_t backend = storage->context->backend;
    if (!dlpack_zero_copy_backend(backend)) {
        raise_runtime_error(
            "DLPack zero-copy export is currently implemented for CUDA/HIP tensors only; use Tensor.to_numpy() for "
            "explicit copies");
    }
    dl.data = vorentil_gpu_buffer_ptr(storage->handle);
    // Null is the address of an empty buffer, and otherwise the failure value of the call.
    if (dl.data == nullptr && storage->nbytes != 0)
        throw StatusError::from_runtime(VORENTIL_STATUS_RUNTIME_ERROR, "vorentil_gpu_buffer_ptr");
    dl.device.device_type = static_cast<DLDeviceType>(dlpack_device_type(backend));
    dl.device.device_id = storage->context->device_id;
    dl.ndim = static_cast<int32_t>(tensor.shape.size());
    const DLPackType type = dtype_to_dlpack(tensor.dtype);
    dl.dtype.code = type.code;
    dl.dtype.bits = type.bits;
    dl.dtype.lanes = type.lanes;
    dl.shape = context.shape();
    dl.strides = nullptr;
    dl.byte_offset = 0;
}

template <typename Managed>
nb::object export_tensor(const Tensor& tensor) {
    auto managed = std::make_unique<Managed>();
    auto context = std::make_unique<DLPackExportContext>(tensor.storage, tensor.shape);
    fill_header(*managed, context.release(), tensor);
    // From here on the managed tensor's own deleter undoes the export.
    Managed* raw = managed.release();
    try {
        fill_dltensor(raw->dl_tensor, *static_cast<DLPackExportContext*>(raw->manager_ctx), tensor);
    } catch (...) {
        raw->deleter(raw);
        throw;
    }
    PyObject* capsule = PyCapsule_New(raw, capsule_name_of<Managed>(), &destroy_export_capsule);
    if (capsule == nullptr) {
        raw->deleter(raw);
        throw nb::python_error();
    }
    return nb::steal(capsule);
}

}  // namespace

nb::tuple tensor_dlpack_device(const Tensor& tensor) {
    if (storage_context_missing(tensor)) throw StatusError(Status::invalid_handle, "tensor is closed");
    const ContextControlBlock& context = *tensor.storage->context;
    return nb::make_tuple(dlpack_device_type(context.backend), context.device_id);
}

nb::object tensor_to_dlpack(const Tensor& tensor, nb::handle stream, nb::handle max_version) {
    // The token is accepted for CUDA/HIP tensors and otherwise not used: the export is not ordered
    // on the consumer's stream.
    if (parse_stream(stream) != 0) {
        if (storage_context_missing(tensor)) throw StatusError(Status::invalid_handle, "tensor is closed");
        if (!dlpack_zero_copy_backend(tensor.storage->context->backend)) {
            raise_runtime_error(
                "DLPack stream handoff is currently supported only for CUDA/HIP tensors; pass stream=None or use "
                "explicit copy");
        }
    }
    if (parse_max_version(max_version)) return export_tensor<DLManagedTensorVersioned>(tensor);
    return export_tensor<DLManagedTensor>(tensor);
}

}  // namespace vorentil_gpu::python
