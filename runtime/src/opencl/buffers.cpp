// Buffers on an OpenCL device: driver memory, runtime-allocated host memory, caller memory, and
// the host copies.
#include "opencl/device.h"

#include "entry.h"

#include <algorithm>
#include <cstdlib>

#include <sys/mman.h>

namespace vorentil::runtime::opencl {
namespace {

// Creates the memory behind buffer handles on an OpenCL device and copies data between it and the
// host. Simulated devices, and CPU devices with unified memory, get page-aligned or more loosely
// aligned host memory allocated here and handed to the driver; other devices get memory that the
// driver allocates. Caller memory can be adopted on simulated devices, and such a buffer must be
// retired before the caller takes the memory back. Allocation failures leave the output parameters
// of the create functions unset, and both copies run through submit(), which supplies the command
// queue.
OpenClBuffer& buffer_of(vorentil_gpu_buffer buffer) { return static_cast<OpenClBuffer&>(*buffer); }

// Host memory of buffers on host devices (simulated ones included). Released by the driver's
// destructor callback of the buffer object, that is once the object is released and no enqueued
// command uses it any more.
struct FreeHostMemory {
    void operator()(void* memory) const noexcept { std::free(memory); }
};
using HostMemory = std::unique_ptr<void, FreeHostMemory>;

// The driver calls this with the pointer registered in allocate_host_memory; building a HostMemory
// from it frees the memory as the function returns.
void CL_CALLBACK release_host_memory(cl_mem, void* memory) { HostMemory released(memory); }

// Host memory from this size up is aligned to and advised as transparent huge pages: the first
// write to a new 64 MiB buffer then takes 32 page faults instead of 16384.
constexpr uint64_t kHugePageBytes = uint64_t{2} << 20;
// Sizes below 4 MiB keep the base alignment, so a small buffer is not rounded up to whole 2 MiB
// pages.
constexpr uint64_t kHugePageThreshold = uint64_t{4} << 20;

// Returns memory to be freed with std::free, or null when the allocation fails. The usable size
// may exceed `nbytes` because of the rounding.
void* allocate_aligned(uint64_t nbytes, uint64_t base_alignment) {
    const uint64_t alignment = nbytes >= kHugePageThreshold ? std::max(base_alignment, kHugePageBytes) : base_alignment;
    // aligned_alloc wants a size that is a multiple of the alignment. With a base alignment of
    // 128, 1000 bytes become 1024; 5 MiB is above the threshold, so it is rounded to 2 MiB steps
    // and becomes 6 MiB.
    const uint64_t rounded = (nbytes + alignment - 1) / alignment * alignment;
    void* memory = std::aligned_alloc(static_cast<size_t>(alignment), static_cast<size_t>(rounded));
#ifdef MADV_HUGEPAGE
    // Advice only: where the kernel does not take it, the memory works the same with small pages.
    if (memory != nullptr && alignment >= kHugePageBytes) madvise(memory, static_cast<size_t>(rounded), MADV_HUGEPAGE);
#endif
    return memory;
}

}  // namespace

// CL_MEM_USE_HOST_PTR makes the buffer object work on `host_memory` instead of copying it, so the
// memory must stay valid until the object is gone. Ownership stays with whoever passed the
// pointer.
Status OpenClDevice::use_host_memory(void* host_memory, uint64_t nbytes, ClMem* memory) const {
    cl_int error = CL_SUCCESS;
    ClMem created(api_.clCreateBuffer(context_.get(), CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR,
                                      static_cast<size_t>(nbytes), host_memory, &error));
    if (error != CL_SUCCESS) return cl_failure("clCreateBuffer", error);
    *memory = std::move(created);
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::allocate_host_memory(uint64_t nbytes, ClMem* memory, void** host_address) const {
    // `host` owns the allocation until the destructor callback is registered, so each early return
    // below frees it exactly once.
    HostMemory host(allocate_aligned(nbytes, host_alignment_));
    if (!host) {
        return fail(VORENTIL_STATUS_OUT_OF_MEMORY,
                    "out of host memory for a device buffer of " + std::to_string(nbytes) + " bytes");
    }
    ClMem created;
    VORENTIL_RETURN_IF_FAILED(use_host_memory(host.get(), nbytes, &created));
    // Registration passes the raw pointer while `host` still owns it. Ownership may move only
    // after this succeeds: released earlier, the memory would leak on failure.
    if (cl_int error = api_.clSetMemObjectDestructorCallback(created.get(), release_host_memory, host.get());
        error != CL_SUCCESS) {
        return cl_failure("clSetMemObjectDestructorCallback", error);  // `created` goes before `host`
    }
    *host_address = host.release();  // now owned by the buffer object's destructor callback
    *memory = std::move(created);
    return VORENTIL_STATUS_SUCCESS;
}

// Follows the same choice of memory as create_buffer, but makes a bare buffer object without a
// handle around it.
Status OpenClDevice::allocate_scratch(size_t bytes, ClMem* memory) const {
    if (selection_.simulated || host_memory_buffers_) {
        // The address is not needed afterwards: the destructor callback holds its own copy and
        // frees the memory with the buffer object.
        void* host_address = nullptr;
        return allocate_host_memory(bytes, memory, &host_address);
    }
    cl_int error = CL_SUCCESS;
    ClMem created(api_.clCreateBuffer(context_.get(), CL_MEM_READ_WRITE, bytes, nullptr, &error));
    if (error != CL_SUCCESS) return cl_failure("clCreateBuffer (operation scratch)", error);
    *memory = std::move(created);
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::create_buffer(uint64_t nbytes, vorentil_gpu_buffer* out) {
    auto buffer = std::make_unique<OpenClBuffer>();
    buffer->device = shared_from_this();
    buffer->nbytes = nbytes;
    // A 0-byte buffer is a valid handle with no buffer object and a null host address, because
    // clCreateBuffer rejects a size of zero.
    if (nbytes > 0) {
        // Checked before anything is allocated, so an oversized request on a host-memory device
        // does not reach aligned_alloc either.
        if (nbytes > max_allocation_) {
            return fail(VORENTIL_STATUS_OUT_OF_MEMORY, "a buffer of " + std::to_string(nbytes) +
                                                           " bytes exceeds the device's largest allocation of " +
                                                           std::to_string(max_allocation_) + " bytes");
        }
        if (selection_.simulated || host_memory_buffers_) {
            VORENTIL_RETURN_IF_FAILED(allocate_host_memory(nbytes, &buffer->memory, &buffer->host_address));
        } else {
            cl_int error = CL_SUCCESS;
            buffer->memory = ClMem(
                api_.clCreateBuffer(context_.get(), CL_MEM_READ_WRITE, static_cast<size_t>(nbytes), nullptr, &error));
            // A size the driver refuses is reported like one it cannot satisfy: without this
            // mapping, status_of_cl_error would turn it into a general device error instead of
            // out-of-memory.
            if (error == CL_INVALID_BUFFER_SIZE) error = CL_MEM_OBJECT_ALLOCATION_FAILURE;
            if (error != CL_SUCCESS) return cl_failure("clCreateBuffer", error);
        }
    }
    *out = buffer.release();
    return VORENTIL_STATUS_SUCCESS;
}

// Only simulated devices can adopt a pointer, since their device addresses are host addresses. The
// caller keeps ownership and must keep the range alive while the buffer uses it.
Status OpenClDevice::wrap_device_ptr(void* device_ptr, uint64_t nbytes, vorentil_gpu_buffer* out) {
    if (!selection_.simulated) {
        return fail(VORENTIL_STATUS_NOT_IMPLEMENTED,
                    "OpenCL buffers have no device addresses to adopt; copy host data with vorentil_gpu_copy_h2d");
    }
    // A null pointer is accepted with a size of 0. Such a buffer has no host address and is not
    // marked as wrapping, so retire_buffer does not wait for it.
    if (device_ptr == nullptr && nbytes > 0) {
        return fail(VORENTIL_STATUS_INVALID_PARAM, "a null device pointer cannot back a buffer of nonzero size");
    }
    if (nbytes > max_allocation_) {
        return fail(VORENTIL_STATUS_INVALID_PARAM, "a wrapped range of " + std::to_string(nbytes) +
                                                       " bytes exceeds the device's largest allocation");
    }
    auto buffer = std::make_unique<OpenClBuffer>();
    buffer->device = shared_from_this();
    buffer->nbytes = nbytes;
    if (nbytes > 0) {
        VORENTIL_RETURN_IF_FAILED(use_host_memory(device_ptr, nbytes, &buffer->memory));
        buffer->host_address = device_ptr;
        buffer->wraps_caller_memory = true;
    }
    *out = buffer.release();
    return VORENTIL_STATUS_SUCCESS;
}

// Every queue of the device is finished: the runtime does not track which queued work uses which
// buffer. Null-queue work is complete when its call returns, and destroyed queues were finished.
// A driver keeps a released buffer's memory until the commands using it have run, once they are
// flushed (a queue holding a deferred launch is flushed first); one that frees it at once has the
// buffer held here until the work queued so far has run.
Status OpenClDevice::retire_buffer(vorentil_gpu_buffer buffer) {
    OpenClBuffer& retired = buffer_of(buffer);
    if (!retired.wraps_caller_memory) {
        VORENTIL_RETURN_IF_FAILED(flush_deferred_launches());
        if (!facts_.frees_buffers_in_use || !retired.memory) return VORENTIL_STATUS_SUCCESS;
        return hold_until_queued_work_ran(std::move(retired.memory));
    }
    for (const LiveQueue& entry : live_queues()) {
        if (entry.pending) {
            VORENTIL_RETURN_IF_FAILED(finish_queue(*entry.queue));
        }
    }
    return VORENTIL_STATUS_SUCCESS;
}

// Every release of a buffer comes here, so the queues are looked at only while a deferred launch may
// be unflushed. A queue's flag is set before the device's, so whoever clears the device's flag sees it.
Status OpenClDevice::flush_deferred_launches() {
    if (!deferred_launches_.exchange(false, std::memory_order_acq_rel)) return VORENTIL_STATUS_SUCCESS;
    for (const LiveQueue& entry : live_queues()) {
        CommandQueue& queue = *entry.queue;
        if (!queue.unflushed.exchange(false, std::memory_order_acq_rel)) continue;
        if (cl_int error = api_.clFlush(queue.handle.get()); error != CL_SUCCESS) {
            queue.unflushed.store(true, std::memory_order_release);
            deferred_launches_.store(true, std::memory_order_release);
            return cl_failure("clFlush", error);
        }
    }
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::hold_until_queued_work_ran(ClMem memory) {
    release_held_buffers();
    std::vector<ClEvent> markers;
    for (const LiveQueue& entry : live_queues()) {
        if (!entry.pending) continue;
        const cl_command_queue queue = entry.queue->handle.get();
        cl_event created = nullptr;
        if (cl_int error = api_.clEnqueueMarkerWithWaitList(queue, 0, nullptr, &created); error != CL_SUCCESS) {
            // Without a marker the buffer cannot be held safely: wait for the queue instead.
            VORENTIL_RETURN_IF_FAILED(finish_queue(*entry.queue));
            continue;
        }
        markers.emplace_back(created);
        if (cl_int error = api_.clFlush(queue); error != CL_SUCCESS) return cl_failure("clFlush", error);
    }
    if (markers.empty()) return VORENTIL_STATUS_SUCCESS;  // nothing queued: `memory` goes now
    std::lock_guard lock(held_buffers_mutex_);
    held_buffers_.push_back({std::move(memory), std::move(markers)});
    return VORENTIL_STATUS_SUCCESS;
}

void OpenClDevice::release_held_buffers() {
    const auto completed = [this](const ClEvent& marker) {
        cl_int status = CL_QUEUED;
        const cl_int error = api_.clGetEventInfo(marker.get(), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status),
                                                 &status, nullptr);
        return error != CL_SUCCESS || status <= CL_COMPLETE;  // a failed command runs no more either
    };
    std::vector<HeldBuffer> released;  // freed after the lock
    std::lock_guard lock(held_buffers_mutex_);
    for (auto it = held_buffers_.begin(); it != held_buffers_.end();) {
        if (std::all_of(it->markers.begin(), it->markers.end(), completed)) {
            released.push_back(std::move(*it));
            it = held_buffers_.erase(it);
        } else {
            ++it;
        }
    }
}

// CPU devices that are not simulated also store a host address, but it is withheld here, in line
// with the host_addressable flag of the capability record.
void* OpenClDevice::buffer_address(vorentil_gpu_buffer buffer) {
    return selection_.simulated ? buffer_of(buffer).host_address : nullptr;
}

cl_mem OpenClDevice::memory(vorentil_gpu_buffer buffer) const {
    return static_cast<const OpenClBuffer&>(*buffer).memory.get();
}

Status OpenClDevice::copy_to_device(vorentil_gpu_buffer destination, const void* source, uint64_t nbytes,
                                    vorentil_gpu_queue queue) {
    const cl_mem memory = buffer_of(destination).memory.get();
    return submit(queue, [&](cl_command_queue command_queue) -> Status {
        // CL_TRUE makes the write blocking: `source` has been read when the call returns, so the
        // caller may change or free it. The copy starts at offset 0 of the buffer.
        if (cl_int error = api_.clEnqueueWriteBuffer(command_queue, memory, CL_TRUE, 0, static_cast<size_t>(nbytes),
                                                     source, 0, nullptr, nullptr);
            error != CL_SUCCESS) {
            return cl_failure("clEnqueueWriteBuffer", error);
        }
        return VORENTIL_STATUS_SUCCESS;
    });
}

Status OpenClDevice::copy_to_host(vorentil_gpu_buffer source, void* destination, uint64_t nbytes,
                                  vorentil_gpu_queue queue) {
    const cl_mem memory = buffer_of(source).memory.get();
    return submit(queue, [&](cl_command_queue command_queue) -> Status {
        // A blocking read: `destination` holds the data once the call returns success, with no
        // separate wait on the queue.
        if (cl_int error = api_.clEnqueueReadBuffer(command_queue, memory, CL_TRUE, 0, static_cast<size_t>(nbytes),
                                                    destination, 0, nullptr, nullptr);
            error != CL_SUCCESS) {
            return cl_failure("clEnqueueReadBuffer", error);
        }
        return VORENTIL_STATUS_SUCCESS;
    });
}

}  // namespace vorentil::runtime::opencl
