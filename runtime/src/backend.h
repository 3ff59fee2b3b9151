// The interface every backend of the runtime implements. The C entry points (api_*.cpp) validate
// handles, apply the testing hooks and dispatch through these classes; nothing else in the runtime
// knows which backend it talks to.
#pragma once

#include "operations.h"

#include <vorentil/gpu_runtime.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vorentil::runtime {

class Device;

// One per backend code that is compiled in (real or simulated).
class Backend {
public:
    virtual ~Backend() = default;
    virtual uint32_t code() const = 0;
    // Loads the driver and enumerates devices on first use; thread-safe.
    virtual bool initialized() const = 0;
    virtual Status device_count(uint32_t* out) = 0;
    // The process-wide state of device `ordinal`, created on first request and shared afterwards.
    virtual Status device(int32_t ordinal, std::shared_ptr<Device>* out) = 0;
    // The backend that stands in for backend `code` on this backend's devices while the testing
    // hooks simulate `code`; null when this backend cannot.
    virtual Backend* simulator(uint32_t code) {
        (void)code;
        return nullptr;
    }
};

// Adds a backend to the registry (registry.cpp) while the library loads. Each backend folder holds
// exactly one, at namespace scope:
//   const BackendRegistration registration{VORENTIL_BACKEND_X, []() -> Backend& { return instance(); }};
// `instance` is called on first use and must return an object that lives as long as the process.
class BackendRegistration {
public:
    using Instance = Backend& (*)();
    BackendRegistration(uint32_t code, Instance instance) noexcept;
};

// The shape of one kernel launch: work-groups per dimension (x, y, z) and work-items per group.
// The dimensions in use run up to the last one with more than one group or more than one item.
struct LaunchShape {
    std::array<uint64_t, 3> groups{1, 1, 1};
    std::array<uint32_t, 3> group_size{1, 1, 1};

    uint32_t dimensions() const {
        uint32_t used = 1;
        for (uint32_t d = 0; d < 3; ++d) {
            if (groups[d] != 1 || group_size[d] != 1) used = d + 1;
        }
        return used;
    }
};

// Process-wide state of one (backend, ordinal): the driver context, built-in kernels, the program
// cache and the bookkeeping of live queues. Runtime context handles are small references to it.
class Device : public std::enable_shared_from_this<Device> {
public:
    virtual ~Device() = default;
    virtual uint32_t backend() const = 0;
    virtual int32_t ordinal() const = 0;

    virtual Status capabilities(vorentil_capabilities* out) = 0;
    virtual Status memory_info(uint64_t* free_bytes, uint64_t* total_bytes, uint8_t* supported) = 0;

    virtual Status create_queue(int32_t priority, vorentil_gpu_queue* out) = 0;
    virtual Status create_event(vorentil_gpu_event* out) = 0;
    virtual Status create_buffer(uint64_t nbytes, vorentil_gpu_buffer* out) = 0;
    virtual Status wrap_device_ptr(void* device_ptr, uint64_t nbytes, vorentil_gpu_buffer* out) = 0;
    // Called just before a buffer handle is deleted. Memory the runtime allocated outlives the
    // handle until enqueued work is done with it; wrapped memory belongs to the caller, who may
    // free it as soon as the destroy call returns, so this waits until no enqueued work uses it.
    virtual Status retire_buffer(vorentil_gpu_buffer buffer) = 0;
    // `source` is non-empty and `entry_point` non-empty; `source_kind` is any code the caller gave.
    virtual Status create_program(uint32_t source_kind, std::span<const std::byte> source,
                                  const std::string& entry_point, vorentil_gpu_program* out) = 0;
    // Enqueues one launch of `program` binding `args` in order as its buffer parameters. The entry
    // point has checked that the program, the queue (or null) and every buffer are of this device
    // and that the shape's dimensions are non-zero and their work-item counts representable.
    virtual Status launch_program(vorentil_gpu_queue queue, vorentil_gpu_program program,
                                  std::span<const vorentil_gpu_buffer> args, const LaunchShape& shape) = 0;

    // The kernel interface: what the device builds and the limits of a launch_kernel call.
    virtual Status kernel_target(vorentil_kernel_target* out) = 0;
    // Enqueues one launch of `program` with `buffers` and the bytes of `constants` as the kernel
    // interface lays them out. The entry point has checked the handles and their device, that the
    // grid and block are non-zero and that the arguments fit the target's max_argument_bytes.
    // `deferred`: the work may wait for the queue's next blocking call (a backend may ignore it).
    virtual Status launch_kernel(vorentil_gpu_queue queue, vorentil_gpu_program program,
                                 std::span<const vorentil_gpu_buffer> buffers, std::span<const std::byte> constants,
                                 const LaunchShape& shape, bool deferred) = 0;
    // Later work on `queue` (of this device) starts after all work enqueued so far on the others.
    virtual Status order_after_device(vorentil_gpu_queue queue) = 0;

    // `queue` may be null: see the null-queue ordering rule in docs/architecture.md. The entry point
    // has checked the buffer handles, their device and that each holds what the counts need.
    virtual Status run_operation(vorentil_gpu_queue queue, const OperationCall& call) = 0;

    // The methods below take handles of this device only (the entry points check that).
    // Blocks until the work enqueued so far on `queue` has finished.
    virtual Status sync_queue(vorentil_gpu_queue queue) = 0;

    // Places a marker on `queue`; the event stands for it from now on.
    virtual Status record_event(vorentil_gpu_event event, vorentil_gpu_queue queue) = 0;
    // Makes `queue` wait for the event's latest marker; nothing when it was never recorded.
    virtual Status wait_event(vorentil_gpu_queue queue, vorentil_gpu_event event) = 0;
    virtual Status synchronize_event(vorentil_gpu_event event) = 0;
    virtual bool event_complete(vorentil_gpu_event event) = 0;

    // The host address of a buffer where buffers are host-addressable, else null.
    virtual void* buffer_address(vorentil_gpu_buffer buffer) = 0;
    // Host copies of the first `nbytes` bytes of a buffer; `queue` may be null (see run_operation).
    // They have finished with host memory when they return.
    virtual Status copy_to_device(vorentil_gpu_buffer destination, const void* source, uint64_t nbytes,
                                  vorentil_gpu_queue queue) = 0;
    virtual Status copy_to_host(vorentil_gpu_buffer source, void* destination, uint64_t nbytes,
                                vorentil_gpu_queue queue) = 0;
};

// Live-handle bookkeeping for vorentil_testing_live_objects: every handle object carries one
// LiveObject of its kind, so a handle counts from construction to destruction, whatever backend
// class derives from the base struct below.
void count_live_object(uint32_t kind, int delta) noexcept;

template <uint32_t Kind>
class LiveObject {
public:
    LiveObject() noexcept { count_live_object(Kind, +1); }
    LiveObject(const LiveObject&) noexcept { count_live_object(Kind, +1); }
    LiveObject& operator=(const LiveObject&) noexcept { return *this; }
    ~LiveObject() { count_live_object(Kind, -1); }
};

}  // namespace vorentil::runtime

// The handle types of the C interface. Each backend derives its own objects from these.
struct vorentil_gpu_context_s {
    std::shared_ptr<vorentil::runtime::Device> device;
    vorentil::runtime::LiveObject<VORENTIL_LIVE_CONTEXTS> live{};
};

struct vorentil_gpu_queue_s {
    virtual ~vorentil_gpu_queue_s() = default;
    std::shared_ptr<vorentil::runtime::Device> device;
    vorentil::runtime::LiveObject<VORENTIL_LIVE_QUEUES> live{};
};

struct vorentil_gpu_event_s {
    virtual ~vorentil_gpu_event_s() = default;
    std::shared_ptr<vorentil::runtime::Device> device;
    vorentil::runtime::LiveObject<VORENTIL_LIVE_EVENTS> live{};
};

struct vorentil_gpu_buffer_s {
    virtual ~vorentil_gpu_buffer_s() = default;
    std::shared_ptr<vorentil::runtime::Device> device;
    uint64_t nbytes = 0;
    vorentil::runtime::LiveObject<VORENTIL_LIVE_BUFFERS> live{};
};

struct vorentil_gpu_program_s {
    virtual ~vorentil_gpu_program_s() = default;
    std::shared_ptr<vorentil::runtime::Device> device;
    vorentil::runtime::LiveObject<VORENTIL_LIVE_PROGRAMS> live{};
};
