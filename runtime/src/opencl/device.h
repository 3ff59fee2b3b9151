// The OpenCL device state shared by every handle made on one (backend, ordinal), and the OpenCL
// objects behind queue, event and buffer handles.
#pragma once

#include "backend.h"
#include "opencl/cl_handle.h"
#include "opencl/kernel_pool.h"
#include "opencl/operation_device.h"
#include "opencl/programs.h"
#include "opencl/scratch_pool.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorentil::runtime::opencl {

// Which driver device a runtime device stands for, and as which backend.
struct DeviceSelection {
    uint32_t backend = VORENTIL_BACKEND_OPENCL;
    int32_t ordinal = 0;
    uint32_t device_count = 0;  // devices of the backend, for the capability record
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
    // A simulated backend: host-addressable buffers on a host (CPU) OpenCL device.
    bool simulated = false;
};

// The command queue of a queue handle, with the counts the null queue uses to skip queues that
// have nothing pending: submissions made to it so far, and how many of them are known to have
// completed (a finish, or a null-queue call's wait, covered them). The marker of the latest finish
// or null-queue wait stays until a null-queue call has waited for it, so that null-queue work
// depends on the queue's work through an event even when the queue looks idle, instead of on the
// driver's implicit visibility across queues.
struct CommandQueue {
    ClQueue handle;
    std::atomic<uint64_t> submitted{0};
    std::atomic<uint64_t> completed{0};
    // Set by a deferred launch, cleared by the flush that a buffer's release makes first: a driver
    // may resolve a launch's buffer arguments only when its queue is flushed.
    std::atomic<bool> unflushed{false};
    std::mutex marker_mutex;
    ClEvent last_marker;  // empty until the first finish or null-queue wait

    void keep_marker(ClEvent marker) {
        std::lock_guard lock(marker_mutex);
        std::swap(last_marker, marker);  // the replaced marker is released after the lock
    }
    ClEvent kept_marker() {
        std::lock_guard lock(marker_mutex);
        return last_marker;
    }
    // Drops `marker` if it is still the kept one: the default queue, in order, now follows it.
    void forget_marker(cl_event marker) {
        ClEvent dropped;
        std::lock_guard lock(marker_mutex);
        if (last_marker.get() == marker) std::swap(last_marker, dropped);
    }

    // Called after each submission (enqueue calls, whether or not they succeeded).
    void note_submitted() { submitted.fetch_add(1, std::memory_order_release); }
    // The first `count` submissions have completed.
    void note_completed(uint64_t count) {
        uint64_t known = completed.load(std::memory_order_relaxed);
        while (known < count && !completed.compare_exchange_weak(known, count, std::memory_order_release)) {
        }
    }
};

struct OpenClQueue final : vorentil_gpu_queue_s {
    // Shared with the device's registry of live queues, which only observes it.
    std::shared_ptr<CommandQueue> queue;
};

struct OpenClEvent final : vorentil_gpu_event_s {
    std::mutex mutex;
    ClEvent marker;  // the latest recorded marker; empty while never recorded
};

struct OpenClBuffer final : vorentil_gpu_buffer_s {
    ClMem memory;                  // empty for a 0-byte buffer
    void* host_address = nullptr;  // buffers on host memory: the memory the buffer works on
    bool wraps_caller_memory = false;  // made by wrap_device_ptr: the runtime does not own the memory
};

class OpenClDevice final : public runtime::Device, public OperationDevice {
public:
    // Creates the driver context and the default command queue of `selection`.
    static Status create(const DeviceSelection& selection, std::shared_ptr<OpenClDevice>* out);

    OpenClDevice(const OpenClApi& api, const DeviceSelection& selection, ClContext context);
    ~OpenClDevice() override;

    // runtime::Device
    uint32_t backend() const override { return selection_.backend; }
    int32_t ordinal() const override { return selection_.ordinal; }
    Status capabilities(vorentil_capabilities* out) override;
    Status memory_info(uint64_t* free_bytes, uint64_t* total_bytes, uint8_t* supported) override;
    Status create_queue(int32_t priority, vorentil_gpu_queue* out) override;
    Status create_event(vorentil_gpu_event* out) override;
    Status create_buffer(uint64_t nbytes, vorentil_gpu_buffer* out) override;
    Status wrap_device_ptr(void* device_ptr, uint64_t nbytes, vorentil_gpu_buffer* out) override;
    Status retire_buffer(vorentil_gpu_buffer buffer) override;
    Status create_program(uint32_t source_kind, std::span<const std::byte> source, const std::string& entry_point,
                          vorentil_gpu_program* out) override;
    Status launch_program(vorentil_gpu_queue queue, vorentil_gpu_program program,
                          std::span<const vorentil_gpu_buffer> args, const LaunchShape& shape) override;
    Status kernel_target(vorentil_kernel_target* out) override;
    Status launch_kernel(vorentil_gpu_queue queue, vorentil_gpu_program program,
                         std::span<const vorentil_gpu_buffer> buffers, std::span<const std::byte> constants,
                         const LaunchShape& shape, bool deferred) override;
    Status order_after_device(vorentil_gpu_queue queue) override;
    Status run_operation(vorentil_gpu_queue queue, const OperationCall& call) override;
    Status sync_queue(vorentil_gpu_queue queue) override;
    Status record_event(vorentil_gpu_event event, vorentil_gpu_queue queue) override;
    Status wait_event(vorentil_gpu_queue queue, vorentil_gpu_event event) override;
    Status synchronize_event(vorentil_gpu_event event) override;
    bool event_complete(vorentil_gpu_event event) override;
    void* buffer_address(vorentil_gpu_buffer buffer) override;
    Status copy_to_device(vorentil_gpu_buffer destination, const void* source, uint64_t nbytes,
                          vorentil_gpu_queue queue) override;
    Status copy_to_host(vorentil_gpu_buffer source, void* destination, uint64_t nbytes,
                        vorentil_gpu_queue queue) override;

    // OperationDevice
    const OpenClApi& api() const override { return api_; }
    cl_context context() const override { return context_.get(); }
    cl_device_id device_id() const override { return selection_.device; }
    const DeviceFacts& facts() const override { return facts_; }
    Status builtin_program(std::string_view family, cl_program* out) override;
    cl_mem memory(vorentil_gpu_buffer buffer) const override;
    Status submit(vorentil_gpu_queue queue, EnqueueFunction enqueue) override;
    Status submit_unflushed(vorentil_gpu_queue queue, EnqueueFunction enqueue) override;
    KernelPool& kernel_pool() override { return kernel_pool_; }
    ScratchPool& scratch_pool() override { return scratch_pool_; }

private:
    struct BuiltinProgram {
        std::mutex mutex;
        ClProgram program;
    };

    Status query_info();
    Status make_command_queue(int32_t priority, ClQueue* out) const;
    // A live queue, its submission count when it was looked at, and whether work may be pending.
    struct LiveQueue {
        std::shared_ptr<CommandQueue> queue;
        uint64_t submitted = 0;
        bool pending = false;
        ClEvent marker;  // the marker the null-queue work waits for: a new one, or an idle queue's kept one
    };
    std::vector<LiveQueue> live_queues();
    // Makes the default queue wait for the work submitted so far to every live queue.
    Status order_after_live_queues(std::vector<LiveQueue>* live);
    // The live queues, a flushed marker on each with pending work and the kept marker of each
    // idle one (except `skipped`), collected into `wait_list`.
    Status mark_live_queues(std::vector<LiveQueue>* live, const CommandQueue* skipped, std::vector<cl_event>* wait_list);
    // Flushes every live queue holding a deferred (unflushed) launch.
    Status flush_deferred_launches();
    // Keeps `memory` until the work now queued on every live queue has run (a marker on each queue
    // with pending work), where the driver would free it under that work.
    Status hold_until_queued_work_ran(ClMem memory);
    // Releases the held buffers whose markers have completed.
    void release_held_buffers();
    // Blocks until `queue`'s work has finished, and counts it as completed.
    Status finish_queue(CommandQueue& queue) const;
    // Blocks until the work enqueued to `queue` so far has finished; `marker` receives the marker
    // that was waited for.
    Status finish(cl_command_queue queue, ClEvent* marker) const;
    // clFinish, for a queue with no flushed work outstanding.
    Status finish_unflushed(cl_command_queue queue) const;
    Status build_builtin(std::string_view family, ClProgram* out) const;
    // A buffer on fresh host memory, which is freed with the buffer object.
    Status allocate_host_memory(uint64_t nbytes, ClMem* memory, void** host_address) const;
    // A buffer object working on `host_memory` itself.
    Status use_host_memory(void* host_memory, uint64_t nbytes, ClMem* memory) const;
    // A scratch buffer of the built-in operations: on host memory where buffers are.
    Status allocate_scratch(size_t bytes, ClMem* memory) const;

    const OpenClApi& api_;
    DeviceSelection selection_;
    ClContext context_;

    // Cached driver facts.
    std::string name_;
    std::string version_;
    std::string extensions_;
    vorentil_capabilities record_{};
    DeviceFacts facts_;
    uint64_t max_allocation_ = 0;
    uint64_t host_alignment_ = 128;
    bool priority_hints_ = false;
    bool free_memory_query_ = false;
    // Buffers are made on host memory that the runtime allocates (CPU devices; simulated backends
    // always): it can be advised as huge pages, which the driver's own allocation is not.
    bool host_memory_buffers_ = false;

    // Runs the work of null-queue calls.
    ClQueue default_queue_;

    std::mutex live_queues_mutex_;
    std::vector<std::weak_ptr<CommandQueue>> live_queues_;
    // Whether some queue may hold a deferred launch: a buffer's release looks at the queues only then.
    std::atomic<bool> deferred_launches_{false};

    // Released buffers held until the markers queued after their last use have completed.
    struct HeldBuffer {
        ClMem memory;
        std::vector<ClEvent> markers;
    };
    std::mutex held_buffers_mutex_;
    std::vector<HeldBuffer> held_buffers_;

    std::mutex builtins_mutex_;
    std::map<std::string, std::shared_ptr<BuiltinProgram>, std::less<>> builtins_;

    ProgramCache program_cache_{kProgramCacheCapacity};
    KernelPool kernel_pool_;
    ScratchPool scratch_pool_;
};

}  // namespace vorentil::runtime::opencl
