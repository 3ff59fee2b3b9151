// Device memory objects: the buffer control block, Buffer and Tensor.
#include "memory/buffer.h"

#include "memory/dtype.h"

#include <limits>
#include <utility>

namespace vorentil_gpu::python {

namespace {

constexpr uint64_t kMaxUint64 = std::numeric_limits<uint64_t>::max();

// Both constructors call this before any runtime call, so a null context reference is never
// dereferenced for its handle.
void require_usable_context(const ContextRef& context) {
    if (!context || !context->handle) throw StatusError(Status::invalid_handle, "buffer context is invalid");
}

// Drops the object's reference to its memory unless DLPack exports of that memory are alive.
template <typename MemoryObject>
void close_memory_object(MemoryObject& object, const char* refusal) {
    // The count lives in the shared control block, so an export counted there blocks closing
    // through each object that shares the storage. A refusal leaves the object open; an already
    // closed object has no storage and passes straight through.
    if (object.storage && object.storage->live_exports.load() != 0) throw StatusError(Status::runtime_error, refusal);
    // Drops one reference only: the memory stays allocated while a queue's retained list or
    // another object still holds the block.
    object.storage.reset();
}

}  // namespace

BufferControlBlock::BufferControlBlock(ContextRef context, uint64_t nbytes)
    : context(std::move(context)), nbytes(nbytes) {
    // The parameter of the same name was moved from in the initializer list, hence
    // `this->context`. A throw from this body skips the destructor, but the members already built
    // are still released.
    require_usable_context(this->context);
    check_status(vorentil_gpu_create_buffer(this->context->handle, nbytes, &handle), "vorentil_gpu_create_buffer");
}

BufferControlBlock::BufferControlBlock(ContextRef context, void* device_ptr, uint64_t nbytes,
                                       std::shared_ptr<void> owner)
    : context(std::move(context)), owner(std::move(owner)), nbytes(nbytes) {
    require_usable_context(this->context);
    // A null pointer is accepted for zero bytes, so an empty tensor can be wrapped.
    if (!device_ptr && nbytes != 0) throw StatusError(Status::invalid_param, "DLPack tensor has null device pointer");
    check_status(vorentil_gpu_wrap_device_ptr(this->context->handle, device_ptr, nbytes, &handle),
                 "vorentil_gpu_wrap_device_ptr");
}

// The runtime forgets the buffer before the foreign owner is released, and both go before the
// context; the members' reverse declaration order gives the last two.
BufferControlBlock::~BufferControlBlock() {
    if (handle) vorentil_gpu_destroy_buffer(handle);
}

uint64_t element_count(std::span<const uint64_t> shape) {
    // Starting at 1 makes an empty shape (rank 0) count as one element.
    uint64_t count = 1;
    for (uint64_t extent : shape) {
        // Dividing first detects overflow before the product can wrap: for {2^32, 2^32} the second
        // step compares 2^32 with 2^32 - 1 and throws. The zero test avoids dividing by zero.
        if (extent != 0 && count > kMaxUint64 / extent)
            throw StatusError(Status::overflow_error, "tensor shape overflows uint64 element count");
        count *= extent;
    }
    return count;
}

Tensor allocate_tensor(const std::vector<uint64_t>& shape, const std::string& dtype, uint32_t backend,
                       int32_t ordinal) {
    const uint64_t count = element_count(shape);
    const uint64_t itemsize = dtype_itemsize(dtype);
    // The same test for bytes: 2^62 elements of 4 bytes give 4 > 3 and throw, before any context
    // is made.
    if (count != 0 && itemsize > kMaxUint64 / count)
        throw StatusError(Status::overflow_error, "tensor allocation size overflows size_t");
    ContextRef context = make_context(backend, ordinal);
    // Must come before the move below, which leaves `context` null.
    std::string device = backend_name(context->backend);
    auto storage = std::make_shared<BufferControlBlock>(std::move(context), count * itemsize);
    return Tensor{std::move(storage), Shape(shape), dtype, std::move(device), false};
}

Buffer buffer_empty(uint64_t nbytes, nb::handle device, nb::handle /*queue*/) {
    const int32_t ordinal = device_ordinal(device);
    const uint32_t backend = device_backend(device);
    ContextRef context = make_context(backend, ordinal);
    std::string device_name = backend_name(context->backend);
    auto storage = std::make_shared<BufferControlBlock>(std::move(context), nbytes);
    return Buffer{std::move(storage), std::move(device_name)};
}

Tensor tensor_empty(const std::vector<uint64_t>& shape, const std::string& dtype, nb::handle device,
                    nb::handle /*queue*/) {
    const int32_t ordinal = device_ordinal(device);
    const uint32_t backend = device_backend(device);
    return allocate_tensor(shape, dtype, backend, ordinal);
}

void close_buffer(Buffer& buffer) {
    close_memory_object(buffer, "buffer has live DLPack exports; release or consume exported capsules before close");
}

void close_tensor(Tensor& tensor) {
    close_memory_object(tensor, "tensor has live DLPack exports; release or consume exported capsules before close");
}

}  // namespace vorentil_gpu::python
