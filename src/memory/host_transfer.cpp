// Copies between host buffers (the Python buffer protocol, NumPy arrays) and device tensors.
#include "memory/host_transfer.h"

#include "device/queue.h"
#include "memory/dtype.h"

namespace vorentil_gpu::python {

namespace {

// Buffer-protocol requests: a C-contiguous view (which implies strides and shape) with its format
// for reading, and a writable C-contiguous view for writing.
constexpr int kReadFlags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
constexpr int kWriteFlags = PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE;
static_assert(kReadFlags == 60 && kWriteFlags == 57);

// A buffer view of a Python object, released on every exit.
class BufferView {
public:
    BufferView(nb::handle exporter, int flags) {
        if (PyObject_GetBuffer(exporter.ptr(), &view_, flags) != 0) throw nb::python_error();
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { PyBuffer_Release(&view_); }

    const Py_buffer& get() const { return view_; }
    const Py_buffer* operator->() const { return &view_; }

private:
    Py_buffer view_{};
};

std::vector<uint64_t> host_buffer_shape(const Py_buffer& view) {
    if (view.ndim < 0) throw StatusError(Status::invalid_param, "Python buffer has invalid negative rank");
    if (view.ndim == 0) {
        if (view.itemsize < 1) throw StatusError(Status::invalid_param, "Python buffer has invalid itemsize");
        if (view.itemsize != view.len) throw StatusError(Status::invalid_param, "scalar Python buffer has inconsistent byte length");
        return {};
    }
    if (!view.shape) throw StatusError(Status::invalid_param, "ranked Python buffer is missing shape metadata");
    std::vector<uint64_t> shape;
    shape.reserve(static_cast<size_t>(view.ndim));
    for (int axis = 0; axis < view.ndim; ++axis) {
        if (view.shape[axis] < 0) throw StatusError(Status::invalid_param, "Python buffer has negative shape dimension");
        shape.push_back(static_cast<uint64_t>(view.shape[axis]));
    }
    return shape;
}

}  // namespace

Tensor tensor_from_host(nb::handle array, nb::handle device, nb::handle queue) {
    BufferView view(array, kReadFlags);
    std::string dtype = dtype_from_buffer_format(view->format, view->itemsize);
    const int32_t ordinal = device_ordinal(device);
    const uint32_t backend = device_backend(device);
    std::vector<uint64_t> shape = host_buffer_shape(view.get());
    Tensor tensor = allocate_tensor(shape, dtype, backend, ordinal);
    if (!tensor.storage || !tensor.storage->handle) throw StatusError(Status::invalid_handle, "allocated tensor has no buffer handle");
    // The copy reads exactly the bytes the exporter describes; an exporter whose byte length does not
    // match its own shape would make the copy overrun one side, so it is refused.
    if (view->len < 0 || static_cast<uint64_t>(view->len) != tensor.storage->nbytes)
        throw StatusError(Status::invalid_param, "Python buffer byte length does not match its shape");
    QueueRef queue_block = optional_queue(queue);
    check_status(vorentil_gpu_copy_h2d(tensor.storage->handle, view->buf, static_cast<uint64_t>(view->len),
                                       queue_block ? queue_block->handle : nullptr),
                 "vorentil_gpu_copy_h2d");
    return tensor;
}

nb::object tensor_to_host(const Tensor& tensor, nb::handle queue) {
    if (!tensor.storage || !tensor.storage->handle) throw StatusError(Status::invalid_handle, "tensor is closed");
    // The tensor's memory stays alive through this reference even if the tensor is closed meanwhile.
    StorageRef storage = tensor.storage;
    nb::object numpy = nb::module_::import_("numpy");
    nb::list shape;
    for (uint64_t extent : tensor.shape) shape.append(nb::int_(extent));
    nb::object array = numpy.attr("empty")(shape, nb::str(tensor.dtype.data(), tensor.dtype.size()));
    BufferView view(array, kWriteFlags);
    if (view->len < 0 || static_cast<uint64_t>(view->len) < storage->nbytes)
        throw StatusError(Status::internal_error, "NumPy output buffer is smaller than tensor");
    QueueRef queue_block = optional_queue(queue);
    check_status(vorentil_gpu_copy_d2h(storage->handle, view->buf, storage->nbytes,
                                       queue_block ? queue_block->handle : nullptr),
                 "vorentil_gpu_copy_d2h");
    return array;
}

}  // namespace vorentil_gpu::python
