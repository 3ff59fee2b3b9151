// What the built-in operations (operations*.cpp, kernels/*.cl) and user programs see of an OpenCL
// device. The backend core implements it; the operations only enqueue kernels through it.
#pragma once

#include "backend.h"
#include "opencl/opencl_api.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vorentil::runtime::opencl {

class KernelPool;
class ScratchPool;

// The part of the device's limits that launch shapes depend on.
struct LaunchLimits {
    size_t max_group_size = 1;                   // device maximum work-group size
    std::array<size_t, 2> max_item_sizes{1, 1};  // per-dimension work-group limits
    size_t compute_units = 1;
    uint64_t local_memory_bytes = 0;             // local memory per work-group
    bool host_device = false;                    // a CPU device: work-items of a group run in turn
    // Loop iterations one work-item may run, all its loops together; 0 for no limit. llvmpipe (the
    // device of Mesa's rusticl here) leaves every loop once 65535 have run and carries on with
    // what the loops had computed, so longer work per work-item gives wrong results silently.
    uint64_t loop_iteration_limit = 0;
};

// Facts about the device that launches and builds need, queried once when the device state is made.
struct DeviceFacts {
    LaunchLimits launch;
    cl_uint address_bits = 64;  // width of the device's size_t: bounds the work-items per dimension
    bool supports_il = false;   // takes SPIR-V programs (an IL version and clCreateProgramWithIL)
    // The driver aborts the process on a program binary it did not write (Mesa's rusticl panics
    // inside clCreateProgramWithBinary), so only binaries in its own layout may reach it.
    bool aborts_on_foreign_binaries = false;
    // The driver frees a released buffer while commands queued before the release still use it
    // (Mesa's rusticl), so the runtime holds such a buffer until that work has run.
    bool frees_buffers_in_use = false;
};

// The work a submit call enqueues: a borrowed callable, valid for that call only (a caller's lambda
// lives until the end of the full expression that passes it). Two words, nothing stored or
// allocated: a std::function copies its target, and allocates once the capture is wider than two
// pointers, on every queued small call.
class EnqueueFunction {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, EnqueueFunction> &&
                 std::is_invocable_r_v<Status, F&, cl_command_queue>)
    EnqueueFunction(F&& callable)  // NOLINT: converts from any such callable, like std::function
        : callable_(const_cast<void*>(static_cast<const void*>(&callable))),
          call_([](void* target, cl_command_queue queue) -> Status {
              return (*static_cast<std::remove_reference_t<F>*>(target))(queue);
          }) {}

    Status operator()(cl_command_queue queue) const { return call_(callable_, queue); }

private:
    void* callable_;
    Status (*call_)(void*, cl_command_queue);
};

// The OpenCL device class of the backend core derives from both runtime::Device and this.
class OperationDevice {
public:
    virtual ~OperationDevice() = default;

    virtual const OpenClApi& api() const = 0;
    virtual cl_context context() const = 0;
    virtual cl_device_id device_id() const = 0;
    virtual const DeviceFacts& facts() const = 0;

    // The program built from runtime/kernels/<family>.cl, compiled on first use on this device and
    // kept for the life of the device. Thread-safe. A build failure is RUNTIME_ERROR with the build
    // log as the error detail.
    virtual Status builtin_program(std::string_view family, cl_program* out) = 0;

    // The device memory of a buffer handle of this device; null for a 0-byte buffer.
    virtual cl_mem memory(vorentil_gpu_buffer buffer) const = 0;

    // Runs `enqueue` with the command queue the work belongs on. With a queue handle: that queue's
    // in-order command queue, and the call returns once the work is enqueued. With a null queue:
    // the device's default command queue, after all work enqueued so far on the device's queues
    // has finished; returns after the work has completed. A failure from `enqueue` is returned as is.
    virtual Status submit(vorentil_gpu_queue queue, EnqueueFunction enqueue) = 0;
    // The same, but work on a queue is not flushed: it starts with the queue's next flush, blocking
    // call or wait (a caller that reads a result next saves the driver one wake-up).
    virtual Status submit_unflushed(vorentil_gpu_queue queue, EnqueueFunction enqueue) = 0;

    // The device's pools of built-in kernel objects and of operation scratch buffers.
    virtual KernelPool& kernel_pool() = 0;
    virtual ScratchPool& scratch_pool() = 0;
};

// Global and local work sizes of an OpenCL launch.
struct NdRange {
    cl_uint dimensions = 1;
    std::array<size_t, 3> global{1, 1, 1};
    std::array<size_t, 3> local{1, 1, 1};
};

// The OpenCL sizes of `shape`. OVERFLOW_ERROR naming the dimension when its work-items exceed what
// a device of `address_bits` can address.
Status nd_range(const LaunchShape& shape, cl_uint address_bits, NdRange* out);

// Implemented by the operations: runs one built-in operation on `device`.
Status run_operation(OperationDevice& device, vorentil_gpu_queue queue, const OperationCall& call);

}  // namespace vorentil::runtime::opencl
