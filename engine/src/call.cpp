// The engine call frame: queues, scratch memory, launches and reads.
#include "call.h"

#include "module/status.h"

#include <algorithm>

namespace vorentil::engine {

using vorentil_gpu::python::BufferControlBlock;
using vorentil_gpu::python::check_status;
using vorentil_gpu::python::Shape;
using vorentil_gpu::python::Status;
using vorentil_gpu::python::StatusError;

// The two kinds of queue are told apart here for the whole call: with a caller's queue `pool_`
// stays null and `used_` is filled, without one scratch memory comes from the thread's pool and
// finish() waits.
Call::Call(EngineDevice& device, QueueRef user_queue) : device_(device), user_queue_(std::move(user_queue)) {
    if (user_queue_) {
        const ContextRef& context = user_queue_->context;
        if (!user_queue_->handle) throw StatusError(Status::invalid_handle, "queue is closed or invalid");
        // Backend and device number are compared, not the context objects, so a queue made through
        // another context of the same device is accepted.
        if (context->backend != device.context()->backend || context->device_id != device.context()->device_id)
            throw StatusError(Status::invalid_param,
                              "the queue is on " + vorentil_gpu::python::backend_name(context->backend) + ":" +
                                  std::to_string(context->device_id) + ", the column on " + device.name());
        queue_ = user_queue_->handle;
        return;
    }
    // The queue and its pool belong together: a buffer given back to the pool may be borrowed
    // again by a later call on the same queue.
    EngineDevice::ThreadQueue& own = device.thread_queue();
    queue_ = own.queue.get();
    pool_ = &own.pool;
    // Without this order the call could read a column that earlier work on another queue is still
    // writing.
    check_status(vorentil_gpu_queue_order_after_device(queue_), "vorentil_gpu_queue_order_after_device");
}

// Waits first where kept tensors need it, then gives up the scratch buffers, then ties the used
// storages to a caller's queue. The status of the sync is dropped, as a destructor must not throw.
Call::~Call() {
    // A call left by an error may have deferred launches that name kept tensors: they run before
    // the tensors go (a call that finished has nothing left to wait for).
    if (!user_queue_ && !kept_.empty()) vorentil_gpu_queue_sync(queue_);
    for (const auto& [buffer, nbytes] : scratch_) {
        if (pool_) {
            pool_->release(buffer, nbytes);
        } else {
            // The runtime keeps a buffer's memory until the work enqueued with it has run.
            vorentil_gpu_destroy_buffer(buffer);
        }
    }
    // Nothing was waited for on a caller's queue, so the queue has to hold the storages until the
    // work that names them has run.
    if (user_queue_ && !used_.empty()) vorentil_gpu::python::retain_on_queue(*user_queue_, used_);
}

vorentil_gpu_buffer Call::scratch(uint64_t nbytes) {
    // Room is made before the buffer exists, so that emplace_back cannot throw and lose a buffer
    // just acquired.
    scratch_.reserve(scratch_.size() + 1);
    vorentil_gpu_buffer buffer = nullptr;
    if (pool_) {
        buffer = pool_->acquire(device_.context()->handle, nbytes);
    } else {
        check_status(vorentil_gpu_create_buffer(device_.context()->handle, nbytes, &buffer), "vorentil_gpu_create_buffer");
    }
    scratch_.emplace_back(buffer, nbytes);
    return buffer;
}

Tensor Call::output(uint64_t rows, std::string_view dtype, uint64_t element_bytes) {
    Tensor tensor;
    tensor.storage = std::make_shared<BufferControlBlock>(device_.context(), rows * element_bytes);
    const uint64_t extent[] = {rows};
    tensor.shape = Shape(extent);
    tensor.dtype = std::string(dtype);
    tensor.device = vorentil_gpu::python::backend_name(device_.context()->backend);
    // Recorded at creation, so the storage stays alive for the queue even if the caller drops the
    // tensor at once.
    if (user_queue_) used_.push_back(tensor.storage);
    return tensor;
}

// Launches should take their tensor handles from here: it refuses closed tensors and those of
// another device, and on a caller's queue it records the storage that the destructor retains.
vorentil_gpu_buffer Call::use(const Tensor& tensor) {
    if (!tensor.storage || !tensor.storage->handle) throw StatusError(Status::invalid_handle, "tensor is closed");
    const ContextRef& context = tensor.storage->context;
    if (context->backend != device_.context()->backend || context->device_id != device_.context()->device_id)
        throw StatusError(Status::invalid_param,
                          "a tensor is on " + vorentil_gpu::python::backend_name(context->backend) + ":" +
                              std::to_string(context->device_id) + ", the column on " + device_.name());
    if (user_queue_) used_.push_back(tensor.storage);
    return tensor.storage->handle;
}

void Call::launch_program(vorentil_gpu_program program, std::span<const vorentil_gpu_buffer> buffers,
                          const uint64_t* constants, uint64_t constant_bytes, uint64_t groups, std::string_view name) {
    const vorentil_kernel_target& target = device_.target();
    // Folds a long row of groups into a rectangle. With 10 groups and a limit of 4 in x, width is
    // 4 and height (10 + 3) / 4 = 3, so 12 groups run and a kernel must cope with the 2 extra
    // ones. `groups` must be at least 1, since width is a divisor.
    const uint64_t width = std::min<uint64_t>(groups, target.max_groups_x);
    const uint64_t height = (groups + width - 1) / width;
    if (height > target.max_groups_y)
        throw StatusError(Status::invalid_param, "the kernel " + std::string(name) + " needs " + std::to_string(groups) +
                                                     " work-groups, more than " + device_.name() + " can run at once");
    // On the engine's own queue the call ends with a blocking read or a sync, which starts the work.
    const uint32_t flags = user_queue_ ? 0u : uint32_t{VORENTIL_LAUNCH_DEFERRED};
    // Set before the launch is checked, so a failed launch still counts as work to wait for.
    launched_since_read_ = true;
    check_status(vorentil_gpu_launch_kernel(queue_, program, buffers.data(), buffers.size(), constants, constant_bytes,
                                            static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                            static_cast<uint32_t>(device_.group_size()), flags),
                 "vorentil_gpu_launch_kernel");
}

void Call::read(vorentil_gpu_buffer buffer, void* out, uint64_t nbytes) {
    check_status(vorentil_gpu_copy_d2h(buffer, out, nbytes, queue_), "vorentil_gpu_copy_d2h");
    // Reached only when the copy succeeded; after an error finish() would still sync.
    launched_since_read_ = false;
}

void Call::finish() {
    if (!user_queue_ && launched_since_read_) check_status(vorentil_gpu_queue_sync(queue_), "vorentil_gpu_queue_sync");
}

}  // namespace vorentil::engine
