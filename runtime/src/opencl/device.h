// The OpenCL device state shared by every handle made on one (backend, ordinal), and the OpenCL
// objects behind queue, event and buffer handles.
#pragma once

#include "backend.h"
#include "opencl/cl_handle.h"
#include "opencl/operation_device.h"
#include "opencl/programs.h"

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

struct OpenClQueue final : vorentil_gpu_queue_s {
    // Shared with the device's registry of live queues, which only observes it.
    std::shared_ptr<ClQueue> queue;
};

struct OpenClEvent final : vorentil_gpu_event_s {
    std::mutex mutex;
    ClEvent marker;  // the latest recorded marker; empty while never recorded
};

struct OpenClBuffer final : vorentil_gpu_buffer_s {
    ClMem memory;                  // empty for a 0-byte buffer
    void* host_address = nullptr;  // simulated backends: the host memory the buffer works on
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
    size_t max_work_group_size() const override { return max_work_group_size_; }
    Status builtin_program(std::string_view family, cl_program* out) override;
    cl_mem memory(vorentil_gpu_buffer buffer) const override;
    Status submit(vorentil_gpu_queue queue, const std::function<Status(cl_command_queue)>& enqueue) override;
    ProgramCache& program_cache() override { return program_cache_; }

private:
    struct BuiltinProgram {
        std::mutex mutex;
        ClProgram program;
    };

    Status query_info();
    Status make_command_queue(int32_t priority, ClQueue* out) const;
    // Blocks until the work enqueued so far on every live queue of the device has finished.
    Status finish_live_queues();
    Status finish(cl_command_queue queue) const;
    Status build_builtin(std::string_view family, ClProgram* out) const;
    // Simulated backends: a buffer on fresh host memory, which is freed with the buffer object.
    Status allocate_host_memory(uint64_t nbytes, ClMem* memory, void** host_address) const;
    // A buffer object working on `host_memory` itself.
    Status use_host_memory(void* host_memory, uint64_t nbytes, ClMem* memory) const;

    const OpenClApi& api_;
    DeviceSelection selection_;
    ClContext context_;

    // Cached driver facts.
    std::string name_;
    std::string version_;
    std::string extensions_;
    vorentil_capabilities record_{};
    size_t max_work_group_size_ = 1;
    uint64_t max_allocation_ = 0;
    uint64_t host_alignment_ = 128;
    bool priority_hints_ = false;
    bool free_memory_query_ = false;

    // Runs the work of null-queue calls.
    ClQueue default_queue_;

    std::mutex live_queues_mutex_;
    std::vector<std::weak_ptr<ClQueue>> live_queues_;

    std::mutex builtins_mutex_;
    std::map<std::string, std::shared_ptr<BuiltinProgram>, std::less<>> builtins_;

    ProgramCache program_cache_;
};

}  // namespace vorentil::runtime::opencl
