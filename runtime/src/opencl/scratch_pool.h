// Scratch buffers of the built-in operations (reduction partials, packed gemm operands), kept per
// device for reuse instead of being allocated for every call.
//
// A scratch buffer is only reused on the command queue it was last used on. Queues are in order,
// so a later call's commands run after every earlier command of that queue has finished with the
// buffer. A call checks its buffers out for the time it enqueues its work (ScratchLease), so two
// threads enqueueing on one queue at once never share a buffer. Idle buffers of a destroyed queue
// may go to a new queue that gets the same handle value: destroying a queue finished its work.
#pragma once

#include "opencl/cl_handle.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace vorentil::runtime::opencl {

class ScratchPool;

// One scratch buffer checked out for a command queue; it goes back to the pool when the lease ends.
class ScratchLease {
public:
    ScratchLease() = default;
    ScratchLease(ScratchLease&& other) noexcept;
    ScratchLease& operator=(ScratchLease&& other) noexcept;
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ~ScratchLease();

    cl_mem get() const { return memory_.get(); }

private:
    friend class ScratchPool;
    ScratchPool* pool_ = nullptr;
    cl_command_queue queue_ = nullptr;
    size_t bytes_ = 0;
    ClMem memory_;
};

class ScratchPool {
public:
    // Makes a device buffer of the given size (> 0).
    using Allocate = std::function<Status(size_t bytes, ClMem* out)>;
    explicit ScratchPool(Allocate allocate) : allocate_(std::move(allocate)) {}
    ScratchPool(const ScratchPool&) = delete;
    ScratchPool& operator=(const ScratchPool&) = delete;

    // A buffer of at least `bytes` (> 0) bytes for work enqueued on `queue`: an idle one last used
    // on that queue (at most twice the size asked for), or a new one. Thread-safe.
    Status lease(cl_command_queue queue, size_t bytes, ScratchLease* out);

private:
    friend class ScratchLease;
    struct Idle {
        cl_command_queue queue = nullptr;
        size_t bytes = 0;
        ClMem memory;
        uint64_t returned = 0;  // order of return, for evicting the longest idle first
    };
    void give_back(ScratchLease& lease) noexcept;

    Allocate allocate_;
    std::mutex mutex_;
    std::vector<Idle> idle_;  // few entries: searched linearly
    size_t idle_bytes_ = 0;
    uint64_t returns_ = 0;
};

}  // namespace vorentil::runtime::opencl
