// What the built-in operations (operations*.cpp, kernels/*.cl) see of an OpenCL device. The
// backend core implements it; the operations only enqueue kernels through it.
#pragma once

#include "backend.h"
#include "opencl/opencl_api.h"

#include <functional>
#include <string_view>

namespace vorentil::runtime::opencl {

class KernelPool;
class ProgramCache;
class ScratchPool;

// The OpenCL device class of the backend core derives from both runtime::Device and this.
class OperationDevice {
public:
    virtual ~OperationDevice() = default;

    virtual const OpenClApi& api() const = 0;
    virtual cl_context context() const = 0;
    virtual cl_device_id device_id() const = 0;
    virtual size_t max_work_group_size() const = 0;

    // The program built from runtime/kernels/<family>.cl, compiled on first use on this device and
    // kept for the life of the device. Thread-safe. A build failure is status 7 with the build log
    // as the error detail.
    virtual Status builtin_program(std::string_view family, cl_program* out) = 0;

    // The device memory of a buffer handle of this device; null for a 0-byte buffer.
    virtual cl_mem memory(vorentil_gpu_buffer buffer) const = 0;

    // Runs `enqueue` with the command queue the work belongs on. With a queue handle: that queue's
    // in-order command queue, and the call returns once the work is enqueued. With a null queue:
    // the device's default command queue, after all work enqueued so far on the device's queues
    // has finished; returns after the work has completed. A non-zero status from `enqueue` is
    // returned as is.
    virtual Status submit(vorentil_gpu_queue queue,
                          const std::function<Status(cl_command_queue)>& enqueue) = 0;

    // The device's cache of user programs (see programs.h).
    virtual ProgramCache& program_cache() = 0;

    // The device's pools of built-in kernel objects and of operation scratch buffers.
    virtual KernelPool& kernel_pool() = 0;
    virtual ScratchPool& scratch_pool() = 0;
};

// Implemented by the operations: runs one built-in operation on `device`.
Status run_operation(OperationDevice& device, vorentil_gpu_queue queue, const OperationCall& call);

}  // namespace vorentil::runtime::opencl
