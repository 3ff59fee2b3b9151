// The per-device pool of built-in kernel objects (see kernel_pool.h).
#include "opencl/kernel_pool.h"

#include "entry.h"

#include <algorithm>

namespace vorentil::runtime::opencl {

namespace {

// Idle objects kept per kernel: enough for as many threads as call one operation at once; objects
// returned beyond it are released.
constexpr size_t kMaxIdlePerKernel = 16;

}  // namespace

std::atomic<uint64_t>& memory_release_count() {
    static std::atomic<uint64_t> count{0};
    return count;
}

// The idle objects of one kernel and the kernel's facts. One idle object waits in `spare`, taken
// and returned with one atomic exchange each (a loop of calls on one thread uses only that one);
// the others wait in `idle`, which `mutex` guards. `facts` is written before the shelf is published
// in the pool's map and never changes after.
struct KernelLease::Shelf {
    Shelf() = default;
    Shelf(const Shelf&) = delete;
    Shelf& operator=(const Shelf&) = delete;
    ~Shelf() { delete spare.load(std::memory_order_acquire); }

    std::atomic<PooledKernel*> spare{nullptr};
    std::mutex mutex;
    std::vector<Pooled> idle;
    KernelFacts facts;
    cl_program program = nullptr;
    std::string family;
    std::string name;
    uint64_t hash = 0;  // KernelName's
};

KernelLease& KernelLease::operator=(KernelLease&& other) noexcept {
    if (this != &other) {
        give_back();
        shelf_ = std::exchange(other.shelf_, nullptr);
        kernel_ = std::move(other.kernel_);
        facts_ = std::exchange(other.facts_, nullptr);
    }
    return *this;
}

void KernelLease::give_back() noexcept {
    if (shelf_ == nullptr || !kernel_) return;
    Pooled kernel = std::move(kernel_);
    if (PooledKernel* empty = nullptr;
        shelf_->spare.compare_exchange_strong(empty, kernel.get(), std::memory_order_acq_rel, std::memory_order_relaxed)) {
        kernel.release();
        shelf_ = nullptr;
        return;
    }
    {
        std::lock_guard lock(shelf_->mutex);
        // The spare slot is full: it counts as one of the idle objects kept.
        if (shelf_->idle.size() + 1 < kMaxIdlePerKernel) {
            shelf_->idle.push_back(std::move(kernel));
            shelf_ = nullptr;
            return;
        }
    }
    shelf_ = nullptr;  // `kernel` is released here, outside the lock
}

KernelPool::KernelPool(const OpenClApi& api, cl_device_id device) : api_(api), device_(device) {}

KernelPool::~KernelPool() = default;

Status KernelPool::make_kernel(cl_program program, const std::string& name, KernelLease::Pooled* out) const {
    cl_int error = CL_SUCCESS;
    ClKernel created(api_.clCreateKernel(program, name.c_str(), &error));
    if (error != CL_SUCCESS) return cl_failure("clCreateKernel(" + name + ")", error);
    *out = std::make_unique<KernelLease::PooledKernel>(KernelLease::PooledKernel{std::move(created), ArgumentMemo{}});
    return VORENTIL_STATUS_SUCCESS;
}

KernelLease::Shelf* KernelPool::find_published(const KernelName& kernel) const {
    const size_t start = static_cast<size_t>(kernel.hash);
    for (size_t probe = 0; probe < kIndexSlots; ++probe) {
        KernelLease::Shelf* shelf = index_[(start + probe) & (kIndexSlots - 1)].load(std::memory_order_acquire);
        if (shelf == nullptr) return nullptr;
        if (shelf->hash == kernel.hash && shelf->name == kernel.name && shelf->family == kernel.family) return shelf;
    }
    return nullptr;
}

// Called under shelves_mutex_, so slots are only ever filled by one thread at a time.
void KernelPool::publish(KernelLease::Shelf* shelf) {
    const size_t start = static_cast<size_t>(shelf->hash);
    for (size_t probe = 0; probe < kIndexSlots; ++probe) {
        std::atomic<KernelLease::Shelf*>& slot = index_[(start + probe) & (kIndexSlots - 1)];
        if (slot.load(std::memory_order_relaxed) != nullptr) continue;
        slot.store(shelf, std::memory_order_release);
        return;
    }
}

Status KernelPool::shelf(OperationDevice& device, const KernelName& wanted, KernelLease::Shelf** out) {
    const std::string_view family = wanted.family, name = wanted.name;
    if (KernelLease::Shelf* published = find_published(wanted)) {
        *out = published;
        return VORENTIL_STATUS_SUCCESS;
    }
    {
        std::lock_guard lock(shelves_mutex_);
        if (auto found = shelves_.find(KeyView{family, name}); found != shelves_.end()) {
            *out = found->second.get();
            return VORENTIL_STATUS_SUCCESS;
        }
    }
    // First use. The program is built (or found) outside the pool's lock, so that kernels of other
    // families are leased meanwhile; it lives as long as the device.
    cl_program program = nullptr;
    VORENTIL_RETURN_IF_FAILED(device.builtin_program(family, &program));
    std::lock_guard lock(shelves_mutex_);
    if (auto found = shelves_.find(KeyView{family, name}); found != shelves_.end()) {
        *out = found->second.get();
        return VORENTIL_STATUS_SUCCESS;
    }
    // Make one object to learn the kernel's facts, and keep it idle. Failures publish nothing, so a
    // later call tries again.
    auto made = std::make_unique<KernelLease::Shelf>();
    made->program = program;
    made->family = std::string(family);
    made->name = std::string(name);
    made->hash = wanted.hash;
    KernelLease::Pooled kernel;
    VORENTIL_RETURN_IF_FAILED(make_kernel(program, made->name, &kernel));
    size_t group_size = 0;
    if (cl_int error = api_.clGetKernelWorkGroupInfo(kernel->kernel.get(), device_, CL_KERNEL_WORK_GROUP_SIZE,
                                                     sizeof(group_size), &group_size, nullptr);
        error != CL_SUCCESS) {
        return cl_failure("clGetKernelWorkGroupInfo", error);
    }
    made->facts.work_group_size = std::max<size_t>(group_size, 1);
    made->idle.push_back(std::move(kernel));
    *out = made.get();
    KernelLease::Shelf* published = made.get();
    shelves_.emplace(Key{made->family, made->name}, std::move(made));
    publish(published);
    return VORENTIL_STATUS_SUCCESS;
}

Status KernelPool::lease(OperationDevice& device, const KernelName& wanted, KernelLease* out) {
    KernelLease::Shelf* found = nullptr;
    VORENTIL_RETURN_IF_FAILED(shelf(device, wanted, &found));
    KernelLease::Pooled kernel(found->spare.exchange(nullptr, std::memory_order_acq_rel));
    if (!kernel) {
        std::lock_guard lock(found->mutex);
        if (!found->idle.empty()) {
            kernel = std::move(found->idle.back());
            found->idle.pop_back();
        }
    }
    if (!kernel) VORENTIL_RETURN_IF_FAILED(make_kernel(found->program, found->name, &kernel));
    *out = KernelLease(found, std::move(kernel), &found->facts);
    return VORENTIL_STATUS_SUCCESS;
}

}  // namespace vorentil::runtime::opencl
