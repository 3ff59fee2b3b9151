// Kernel objects of the built-in programs, kept per device for reuse across operation calls.
//
// Enqueueing a kernel object that was used before costs PoCL a few microseconds less than a new
// one, and a new object's cost grows with the commands pending on its queue. A kernel object holds
// its argument values, so no two threads may set arguments on one object at once: a call checks an
// object out (KernelLease), sets its arguments, enqueues it and returns it. The arguments are taken
// at enqueue time, so the object is free again as soon as its enqueue call has returned. Objects are
// only ever made on the device's built-in programs, which live as long as the device.
#pragma once

#include "opencl/cl_handle.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorentil::runtime::opencl {

// What a launch needs to know of a kernel on its device; queried once, with the first object.
struct KernelFacts {
    size_t work_group_size = 1;  // CL_KERNEL_WORK_GROUP_SIZE, at least 1
};

class KernelPool;

// One kernel object checked out of its pool; it goes back when the lease ends.
class KernelLease {
public:
    KernelLease() = default;
    KernelLease(KernelLease&& other) noexcept = default;
    KernelLease& operator=(KernelLease&& other) noexcept;
    KernelLease(const KernelLease&) = delete;
    KernelLease& operator=(const KernelLease&) = delete;
    ~KernelLease() { give_back(); }

    cl_kernel get() const { return kernel_.get(); }
    const KernelFacts& facts() const { return *facts_; }

private:
    friend class KernelPool;
    struct Shelf;
    KernelLease(Shelf* shelf, ClKernel kernel, const KernelFacts* facts)
        : shelf_(shelf), kernel_(std::move(kernel)), facts_(facts) {}
    void give_back() noexcept;

    Shelf* shelf_ = nullptr;
    ClKernel kernel_;
    const KernelFacts* facts_ = nullptr;
};

class KernelPool {
public:
    KernelPool(const OpenClApi& api, cl_device_id device);
    ~KernelPool();
    KernelPool(const KernelPool&) = delete;
    KernelPool& operator=(const KernelPool&) = delete;

    // Checks out an object of kernel `name` of `program` (a built-in program of this device), making
    // one when none is idle. Thread-safe.
    Status lease(cl_program program, std::string_view name, KernelLease* out);

private:
    using Key = std::pair<cl_program, std::string>;
    using KeyView = std::pair<cl_program, std::string_view>;
    struct KeyLess {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return a.first != b.first ? std::less<cl_program>{}(a.first, b.first)
                                      : std::string_view(a.second) < std::string_view(b.second);
        }
    };

    // The shelf of `name` on `program`, made (with the kernel's facts) on first use.
    Status shelf(cl_program program, std::string_view name, KernelLease::Shelf** out);
    Status make_kernel(cl_program program, const std::string& name, ClKernel* out) const;

    const OpenClApi& api_;
    cl_device_id device_;
    std::mutex shelves_mutex_;
    // Shelves are never removed: the programs they belong to live as long as the device.
    std::map<Key, std::unique_ptr<KernelLease::Shelf>, KeyLess> shelves_;
};

}  // namespace vorentil::runtime::opencl
