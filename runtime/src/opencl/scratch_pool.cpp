// The per-device pool of operation scratch buffers (see scratch_pool.h).
#include "opencl/scratch_pool.h"

#include "entry.h"

#include <algorithm>
#include <utility>

namespace vorentil::runtime::opencl {

namespace {

// Idle buffers kept per device, in count and in bytes; past either, the longest idle are released.
constexpr size_t kMaxIdleBuffers = 64;
// A returned buffer larger than this limit drives out every older idle entry and is then released
// itself, since the eviction loop stops only when the total fits.
constexpr size_t kMaxIdleBytes = size_t{256} << 20;

}  // namespace

ScratchLease::ScratchLease(ScratchLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      queue_(other.queue_),
      bytes_(other.bytes_),
      memory_(std::move(other.memory_)) {}

ScratchLease& ScratchLease::operator=(ScratchLease&& other) noexcept {
    if (this != &other) {
        // The buffer held so far goes back before the members are overwritten. On self-assignment
        // this would return the buffer the lease still has to own, hence the check above.
        if (pool_ != nullptr) pool_->give_back(*this);
        pool_ = std::exchange(other.pool_, nullptr);
        queue_ = other.queue_;
        bytes_ = other.bytes_;
        memory_ = std::move(other.memory_);
    }
    return *this;
}

ScratchLease::~ScratchLease() {
    if (pool_ != nullptr) pool_->give_back(*this);
}

Status ScratchPool::lease(cl_command_queue queue, size_t bytes, ScratchLease* out) {
    ScratchLease lease;
    lease.queue_ = queue;
    {
        std::lock_guard lock(mutex_);
        auto best = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            // Halving the candidate's size instead of doubling the request cannot overflow. The
            // division rounds down, so a request for 100 bytes accepts idle buffers of 100 to 201
            // bytes. The smallest fit wins.
            if (it->queue == queue && it->bytes >= bytes && it->bytes / 2 <= bytes &&
                (best == idle_.end() || it->bytes < best->bytes)) {
                best = it;
            }
        }
        if (best != idle_.end()) {
            lease.bytes_ = best->bytes;
            lease.memory_ = std::move(best->memory);
            idle_bytes_ -= best->bytes;
            idle_.erase(best);
        }
    }
    // The allocation runs outside the lock, so a slow driver call does not hold up other threads'
    // leases and returns.
    if (!lease.memory_) {
        VORENTIL_RETURN_IF_FAILED(allocate_(bytes, &lease.memory_));
        lease.bytes_ = bytes;
    }
    // Set last: if the allocation fails, the local lease still has no pool and its destructor
    // returns nothing.
    lease.pool_ = this;
    *out = std::move(lease);
    return VORENTIL_STATUS_SUCCESS;
}

void ScratchPool::give_back(ScratchLease& lease) noexcept {
    // Cleared first, so that the same lease cannot be returned a second time by its destructor.
    lease.pool_ = nullptr;
    if (!lease.memory_) return;
    ClMem memory = std::move(lease.memory_);
    std::vector<ClMem> released;  // destroyed after the lock is let go
    try {
        std::lock_guard lock(mutex_);
        idle_.push_back(Idle{lease.queue_, lease.bytes_, std::move(memory), ++returns_});
        idle_bytes_ += lease.bytes_;
        while (idle_.size() > kMaxIdleBuffers || idle_bytes_ > kMaxIdleBytes) {
            const auto oldest = std::min_element(
                idle_.begin(), idle_.end(), [](const Idle& a, const Idle& b) { return a.returned < b.returned; });
            idle_bytes_ -= oldest->bytes;
            released.push_back(std::move(oldest->memory));
            idle_.erase(oldest);
        }
    } catch (...) {
        // Out of memory for the bookkeeping: the buffer is simply released instead of kept.
    }
}

}  // namespace vorentil::runtime::opencl
