// Device memory objects: the buffer control block, Buffer and Tensor.
#pragma once

#include "device/context.h"
#include "memory/shape.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vorentil_gpu::python {

// Owns one runtime buffer and the context it lives in.
struct BufferControlBlock {
    ContextRef context;
    std::shared_ptr<void> owner;  // foreign memory kept alive (DLPack import); empty otherwise
    vorentil_gpu_buffer handle = nullptr;
    uint64_t nbytes = 0;
    std::atomic<uint64_t> live_exports{0};

    // Allocating constructor.
    BufferControlBlock(ContextRef context, uint64_t nbytes);
    // Wrapping constructor (DLPack import).
    BufferControlBlock(ContextRef context, void* device_ptr, uint64_t nbytes, std::shared_ptr<void> owner);
    BufferControlBlock(const BufferControlBlock&) = delete;
    BufferControlBlock& operator=(const BufferControlBlock&) = delete;
    ~BufferControlBlock();
};
using StorageRef = std::shared_ptr<BufferControlBlock>;

struct Buffer {
    StorageRef storage;
    std::string device;
};

struct Tensor {
    StorageRef storage;
    Shape shape;
    std::string dtype;
    std::string device;
    bool readonly = false;
};

template <typename T>
bool is_closed(const T& object) {
    return !object.storage;
}

// Product of the extents; StatusError overflow_error "tensor shape overflows uint64 element count" on overflow.
uint64_t element_count(std::span<const uint64_t> shape);

Tensor allocate_tensor(const std::vector<uint64_t>& shape, const std::string& dtype, uint32_t backend,
                       int32_t ordinal);

// runtime.buffer_empty, runtime.tensor_empty; `queue` is accepted and not used.
Buffer buffer_empty(uint64_t nbytes, nb::handle device, nb::handle queue);
Tensor tensor_empty(const std::vector<uint64_t>& shape, const std::string& dtype, nb::handle device,
                    nb::handle queue);

// close() of Buffer and Tensor: refused with status 7 while DLPack exports of the memory are alive.
void close_buffer(Buffer& buffer);
void close_tensor(Tensor& tensor);

}  // namespace vorentil_gpu::python
