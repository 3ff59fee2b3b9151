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
#include "opencl/operation_device.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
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

// A built-in kernel: its family (runtime/kernels/<family>.cl) and name, with the hash that finds it
// in a device's pool. Computed at compile time for a constant name, such as the kernel of each
// element-wise operation, so a call does not hash it again.
struct KernelName {
    std::string_view family;
    std::string_view name;
    uint64_t hash;

    constexpr KernelName(std::string_view family, std::string_view name)
        : family(family), name(name), hash(hash_of(family, name)) {}

private:
    // The lengths and the first, middle and last characters of both texts: enough to spread the
    // built-in kernels over a pool's slots (a probe compares the full texts).
    static constexpr uint64_t hash_of(std::string_view family, std::string_view name) {
        constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
        const auto sample = [](std::string_view text) -> uint64_t {
            if (text.empty()) return 0;
            const auto at = [&](size_t i) { return uint64_t{static_cast<unsigned char>(text[i])}; };
            return text.size() | at(0) << 16 | at(text.size() / 2) << 24 | at(text.size() - 1) << 32;
        };
        uint64_t hash = (sample(family) * kMultiplier) ^ sample(name);
        hash *= kMultiplier;
        return hash ^ (hash >> 29);
    }
};

// The argument values last set on one kernel object, so that a call passing the same values as the
// object's previous call (a loop of small calls on the same buffers) does not set them again. Valid
// only while memory_release_count() has not moved since `releases` (a remembered cl_mem may
// otherwise be a new object at a released one's address); an argument whose setting failed is
// forgotten.
struct ArgumentMemo {
    static constexpr size_t kMaxArguments = 16;
    // Two words, compared for every argument of every call: the size in bytes with two flags in its
    // top bits (no argument comes near 2^62 bytes), and the value's bytes.
    struct Value {
        static constexpr uint64_t kKnown = uint64_t{1} << 63;
        static constexpr uint64_t kLocal = uint64_t{1} << 62;  // a __local argument of size() bytes

        uint64_t size_and_flags = 0;  // 0: nothing known
        uint64_t bits = 0;            // the value's bytes (at most 8)

        static Value local_memory(size_t bytes) { return {kKnown | kLocal | bytes, 0}; }
        static Value bytes_of(size_t size, uint64_t bits) { return {kKnown | size, bits}; }
        size_t size() const { return static_cast<size_t>(size_and_flags & ~(kKnown | kLocal)); }
        bool local() const { return (size_and_flags & kLocal) != 0; }
        bool operator==(const Value&) const = default;
    };
    std::array<Value, kMaxArguments> values{};
    uint64_t releases = 0;
};

// One kernel object checked out of its pool; it goes back when the lease ends.
class KernelLease {
public:
    KernelLease() = default;
    KernelLease(KernelLease&& other) noexcept = default;
    KernelLease& operator=(KernelLease&& other) noexcept;
    KernelLease(const KernelLease&) = delete;
    KernelLease& operator=(const KernelLease&) = delete;
    ~KernelLease() { give_back(); }

    cl_kernel get() const { return kernel_->kernel.get(); }
    const KernelFacts& facts() const { return *facts_; }
    ArgumentMemo& memo() { return kernel_->memo; }

private:
    friend class KernelPool;
    struct Shelf;
    // A kernel object with what it remembers of its arguments; they travel together.
    struct PooledKernel {
        ClKernel kernel;
        ArgumentMemo memo;
    };
    using Pooled = std::unique_ptr<PooledKernel>;
    KernelLease(Shelf* shelf, Pooled kernel, const KernelFacts* facts)
        : shelf_(shelf), kernel_(std::move(kernel)), facts_(facts) {}
    void give_back() noexcept;

    Shelf* shelf_ = nullptr;
    Pooled kernel_;
    const KernelFacts* facts_ = nullptr;
};

class KernelPool {
public:
    KernelPool(const OpenClApi& api, cl_device_id device);
    ~KernelPool();
    KernelPool(const KernelPool&) = delete;
    KernelPool& operator=(const KernelPool&) = delete;

    // Checks out an object of kernel `wanted` of `device` (this pool's device), making one when none
    // is idle. The family's program is looked up (and built) only on
    // the kernel's first use. Thread-safe.
    Status lease(OperationDevice& device, const KernelName& wanted, KernelLease* out);

private:
    // Family and kernel name; compared name first, the more distinctive of the two.
    using Key = std::pair<std::string, std::string>;
    using KeyView = std::pair<std::string_view, std::string_view>;
    struct KeyLess {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            const std::string_view a_name(a.second), b_name(b.second);
            return a_name != b_name ? a_name < b_name : std::string_view(a.first) < std::string_view(b.first);
        }
    };

    // Published shelves by hash of family and name, open addressing. Every operation call looks its
    // kernel up here, without a lock: a slot is written once (under shelves_mutex_, after the shelf
    // is complete) and never cleared, since shelves are never removed. More kernels than slots
    // (not the case for the built-in families) are still found in the map.
    static constexpr size_t kIndexSlots = 256;
    static_assert((kIndexSlots & (kIndexSlots - 1)) == 0, "the index is probed with a mask");
    KernelLease::Shelf* find_published(const KernelName& kernel) const;
    void publish(KernelLease::Shelf* shelf);

    // The shelf of kernel `wanted`, made (with the kernel's facts) on first use.
    Status shelf(OperationDevice& device, const KernelName& wanted, KernelLease::Shelf** out);
    Status make_kernel(cl_program program, const std::string& name, KernelLease::Pooled* out) const;

    const OpenClApi& api_;
    cl_device_id device_;
    std::array<std::atomic<KernelLease::Shelf*>, kIndexSlots> index_{};
    std::mutex shelves_mutex_;
    // Shelves are never removed: the programs they belong to live as long as the device.
    std::map<Key, std::unique_ptr<KernelLease::Shelf>, KeyLess> shelves_;
};

}  // namespace vorentil::runtime::opencl
