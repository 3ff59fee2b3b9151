// The engine's state for one device: what the device builds, the kernels built for it, and each
// thread's engine queue with its scratch pool.
#pragma once

#include "engine_kernels.h"

#include "device/context.h"

#include <vorentil/gpu_runtime.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorentil::engine {

using vorentil_gpu::python::ContextRef;

// Runtime handles owned by the engine, released by RAII.
struct ProgramDeleter {
    void operator()(vorentil_gpu_program program) const noexcept { vorentil_gpu_destroy_program(program); }
};
using OwnedProgram = std::unique_ptr<vorentil_gpu_program_s, ProgramDeleter>;
struct QueueDeleter {
    void operator()(vorentil_gpu_queue queue) const noexcept { vorentil_gpu_destroy_queue(queue); }
};
using OwnedQueue = std::unique_ptr<vorentil_gpu_queue_s, QueueDeleter>;
struct BufferDeleter {
    void operator()(vorentil_gpu_buffer buffer) const noexcept { vorentil_gpu_destroy_buffer(buffer); }
};
using OwnedBuffer = std::unique_ptr<vorentil_gpu_buffer_s, BufferDeleter>;

// Small device buffers for one queue's intermediate values, reused from call to call. Work on one
// queue runs in order, so a buffer handed back after a call may be given to the next call on the
// same queue while the first call's work is still pending.
class ScratchPool {
public:
    // Buffers kept idle at most; more are released when handed back.
    static constexpr std::size_t kIdleBuffers = 16;
    // Buffers larger than this are never kept.
    static constexpr uint64_t kLargestPooled = uint64_t{1} << 24;

    vorentil_gpu_buffer acquire(vorentil_gpu_context context, uint64_t nbytes);
    void release(vorentil_gpu_buffer buffer, uint64_t nbytes) noexcept;
    void clear() noexcept { idle_.clear(); }

private:
    struct Idle {
        OwnedBuffer buffer;
        uint64_t nbytes;
    };
    std::vector<Idle> idle_;
};

struct DeviceKey {
    uint32_t backend;
    int32_t ordinal;
    auto operator<=>(const DeviceKey&) const = default;
};

class EngineDevice {
public:
    explicit EngineDevice(ContextRef context);

    const vorentil_kernel_target& target() const { return target_; }
    // OpenCL C kernels for a CPU device are built with CPU_LAYOUT: groups of one work-item that walk
    // their run of rows with vector code (see prelude.h). Not where the driver caps a work-item's
    // loop iterations (llvmpipe's 65535): a work-item's run there could be cut short silently, while
    // the 256-wide layout keeps every work-item's loops short.
    bool cpu_layout() const {
        return target_.source_kind == VORENTIL_SOURCE_OPENCL_C && target_.host_unified_memory != 0 &&
               target_.loop_iteration_limit == 0;
    }
    // Work-items per group of every engine kernel on this device (WG of the kernel dialect).
    uint64_t group_size() const { return cpu_layout() ? 1 : 256; }
    const ContextRef& context() const { return context_; }
    std::string name() const;
    DeviceKey key() const { return {context_->backend, context_->device_id}; }

    // The program of `kernel` built for `variant` (comma-separated values), built on first use.
    vorentil_gpu_program program(const kernels::KernelInfo& kernel, std::string_view variant);
    // The program of a kernel generated at run time under `key` (which names its text for this
    // device), built on first use from `text()` (in this device's source kind, entry point
    // `entry`) and kept with the catalog's.
    vorentil_gpu_program generated_program(const std::string& key, const std::function<std::string()>& text,
                                           const std::string& entry);

    // The calling thread's engine queue on this device and its scratch pool.
    struct ThreadQueue {
        OwnedQueue queue;
        ScratchPool pool;
    };
    ThreadQueue& thread_queue();

private:
    std::string opencl_text(const kernels::KernelInfo& kernel, std::string_view variant) const;

    ContextRef context_;
    vorentil_kernel_target target_{};
    std::mutex programs_mutex_;
    std::map<std::string, OwnedProgram, std::less<>> programs_;
};

// The engine state of the device a context belongs to; made on first use and kept.
EngineDevice& engine_device(const ContextRef& context);

// Releases every thread's engine queues and pools, every built program and the engine's contexts,
// so that the engine holds no runtime object after this call (leak checks, tests). No other thread
// may be inside an engine call meanwhile.
void release_engine_resources() noexcept;

}  // namespace vorentil::engine
