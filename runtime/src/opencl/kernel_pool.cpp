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

// The idle objects of one kernel and the kernel's facts. Ordering: `mutex` guards `idle` only;
// `facts` is written before the shelf is published in the pool's map and never changes after.
struct KernelLease::Shelf {
    std::mutex mutex;
    std::vector<Pooled> idle;
    KernelFacts facts;
    cl_program program = nullptr;
    std::string name;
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
    if (shelf_ == nullptr || !kernel_.kernel) return;
    Pooled kernel = std::move(kernel_);
    {
        std::lock_guard lock(shelf_->mutex);
        if (shelf_->idle.size() < kMaxIdlePerKernel) {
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
    *out = KernelLease::Pooled{std::move(created), std::make_unique<ArgumentMemo>()};
    return VORENTIL_STATUS_SUCCESS;
}

Status KernelPool::shelf(OperationDevice& device, std::string_view family, std::string_view name,
                         KernelLease::Shelf** out) {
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
    made->name = std::string(name);
    KernelLease::Pooled kernel;
    VORENTIL_RETURN_IF_FAILED(make_kernel(program, made->name, &kernel));
    size_t group_size = 0;
    if (cl_int error = api_.clGetKernelWorkGroupInfo(kernel.kernel.get(), device_, CL_KERNEL_WORK_GROUP_SIZE,
                                                     sizeof(group_size), &group_size, nullptr);
        error != CL_SUCCESS) {
        return cl_failure("clGetKernelWorkGroupInfo", error);
    }
    made->facts.work_group_size = std::max<size_t>(group_size, 1);
    made->idle.push_back(std::move(kernel));
    *out = made.get();
    shelves_.emplace(Key{std::string(family), made->name}, std::move(made));
    return VORENTIL_STATUS_SUCCESS;
}

Status KernelPool::lease(OperationDevice& device, std::string_view family, std::string_view name,
                         KernelLease* out) {
    KernelLease::Shelf* found = nullptr;
    VORENTIL_RETURN_IF_FAILED(shelf(device, family, name, &found));
    KernelLease::Pooled kernel;
    {
        std::lock_guard lock(found->mutex);
        if (!found->idle.empty()) {
            kernel = std::move(found->idle.back());
            found->idle.pop_back();
        }
    }
    if (!kernel.kernel) VORENTIL_RETURN_IF_FAILED(make_kernel(found->program, found->name, &kernel));
    *out = KernelLease(found, std::move(kernel), &found->facts);
    return VORENTIL_STATUS_SUCCESS;
}

}  // namespace vorentil::runtime::opencl
