#include "opencl/device.h"

#include "entry.h"
#include "opencl/builtin_sources.h"

#include <CL/cl_ext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <sys/mman.h>

namespace vorentil::runtime::opencl {

Status cl_failure(std::string_view call, cl_int code) {
    std::string detail(call);
    detail += " failed: ";
    detail += opencl_error_name(code);
    set_error_detail(detail);
    return status_of_cl_error(code);
}

namespace {

OpenClQueue& queue_of(vorentil_gpu_queue queue) { return static_cast<OpenClQueue&>(*queue); }
OpenClEvent& event_of(vorentil_gpu_event event) { return static_cast<OpenClEvent&>(*event); }
OpenClBuffer& buffer_of(vorentil_gpu_buffer buffer) { return static_cast<OpenClBuffer&>(*buffer); }

template <typename T>
cl_int device_value(const OpenClApi& api, cl_device_id device, cl_device_info info, T* out) {
    return api.clGetDeviceInfo(device, info, sizeof(T), out, nullptr);
}

cl_int device_text(const OpenClApi& api, cl_device_id device, cl_device_info info, std::string* out) {
    size_t size = 0;
    if (cl_int error = api.clGetDeviceInfo(device, info, 0, nullptr, &size); error != CL_SUCCESS) return error;
    std::string text(size, '\0');
    if (cl_int error = api.clGetDeviceInfo(device, info, size, text.data(), nullptr); error != CL_SUCCESS) {
        return error;
    }
    text.resize(std::strlen(text.c_str()));
    *out = std::move(text);
    return CL_SUCCESS;
}

bool has_extension(const std::string& extensions, std::string_view name) {
    std::istringstream words(extensions);
    std::string word;
    while (words >> word) {
        if (word == name) return true;
    }
    return false;
}

template <std::size_t N>
void copy_text(char (&field)[N], std::string_view text) {
    const std::size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

uint32_t clamp_u32(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)); }

// Host memory of buffers on host devices (simulated ones included). Released by the driver's
// destructor callback of the buffer object, that is once the object is released and no enqueued
// command uses it any more.
struct FreeHostMemory {
    void operator()(void* memory) const noexcept { std::free(memory); }
};
using HostMemory = std::unique_ptr<void, FreeHostMemory>;

void CL_CALLBACK release_host_memory(cl_mem, void* memory) { HostMemory released(memory); }

// Host memory from this size up is aligned to and advised as transparent huge pages: the first
// write to a new 64 MiB buffer then takes 32 page faults instead of 16384.
constexpr uint64_t kHugePageBytes = uint64_t{2} << 20;
constexpr uint64_t kHugePageThreshold = uint64_t{4} << 20;

void* allocate_aligned(uint64_t nbytes, uint64_t base_alignment) {
    const uint64_t alignment = nbytes >= kHugePageThreshold ? std::max(base_alignment, kHugePageBytes) : base_alignment;
    const uint64_t rounded = (nbytes + alignment - 1) / alignment * alignment;
    void* memory = std::aligned_alloc(static_cast<size_t>(alignment), static_cast<size_t>(rounded));
#ifdef MADV_HUGEPAGE
    // Advice only: where the kernel does not take it, the memory works the same with small pages.
    if (memory != nullptr && alignment >= kHugePageBytes) madvise(memory, static_cast<size_t>(rounded), MADV_HUGEPAGE);
#endif
    return memory;
}

}  // namespace

Status OpenClDevice::create(const DeviceSelection& selection, std::shared_ptr<OpenClDevice>* out) {
    const OpenClApi* api = opencl_api();
    if (api == nullptr) return fail(VORENTIL_STATUS_NOT_FOUND, opencl_unavailable_reason());
    const cl_context_properties properties[] = {
        CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(selection.platform), 0};
    cl_int error = CL_SUCCESS;
    ClContext context(api->clCreateContext(properties, 1, &selection.device, nullptr, nullptr, &error));
    if (error != CL_SUCCESS) return cl_failure("clCreateContext", error);

    auto device = std::make_shared<OpenClDevice>(*api, selection, std::move(context));
    if (Status status = device->query_info(); status != VORENTIL_STATUS_SUCCESS) return status;
    if (Status status = device->make_command_queue(-1, &device->default_queue_); status != VORENTIL_STATUS_SUCCESS) {
        return status;
    }
    *out = std::move(device);
    return VORENTIL_STATUS_SUCCESS;
}

OpenClDevice::OpenClDevice(const OpenClApi& api, const DeviceSelection& selection, ClContext context)
    : api_(api),
      selection_(selection),
      context_(std::move(context)),
      kernel_pool_(api, selection.device),
      scratch_pool_([this](size_t bytes, ClMem* out) { return allocate_scratch(bytes, out); }) {}

OpenClDevice::~OpenClDevice() = default;

Status OpenClDevice::query_info() {
    const cl_device_id id = selection_.device;
    cl_uint compute_units = 0, clock_mhz = 0, address_bits = 0, dimensions = 0, base_align_bits = 0;
    cl_ulong global_memory = 0, local_memory = 0, max_allocation = 0;
    size_t max_group = 1;
    const cl_int errors[] = {
        device_text(api_, id, CL_DEVICE_NAME, &name_),
        device_text(api_, id, CL_DEVICE_VERSION, &version_),
        device_text(api_, id, CL_DEVICE_EXTENSIONS, &extensions_),
        device_value(api_, id, CL_DEVICE_MAX_COMPUTE_UNITS, &compute_units),
        device_value(api_, id, CL_DEVICE_MAX_CLOCK_FREQUENCY, &clock_mhz),
        device_value(api_, id, CL_DEVICE_ADDRESS_BITS, &address_bits),
        device_value(api_, id, CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, &dimensions),
        device_value(api_, id, CL_DEVICE_MEM_BASE_ADDR_ALIGN, &base_align_bits),
        device_value(api_, id, CL_DEVICE_GLOBAL_MEM_SIZE, &global_memory),
        device_value(api_, id, CL_DEVICE_LOCAL_MEM_SIZE, &local_memory),
        device_value(api_, id, CL_DEVICE_MAX_MEM_ALLOC_SIZE, &max_allocation),
        device_value(api_, id, CL_DEVICE_MAX_WORK_GROUP_SIZE, &max_group),
    };
    for (cl_int error : errors) {
        if (error != CL_SUCCESS) return cl_failure("clGetDeviceInfo", error);
    }
    std::vector<size_t> item_sizes(std::max<cl_uint>(dimensions, 1), 1);
    if (cl_int error = api_.clGetDeviceInfo(id, CL_DEVICE_MAX_WORK_ITEM_SIZES, item_sizes.size() * sizeof(size_t),
                                            item_sizes.data(), nullptr);
        error != CL_SUCCESS) {
        return cl_failure("clGetDeviceInfo", error);
    }
    // Devices before OpenCL 2.1 do not know the query: they take no intermediate language.
    std::string il_version;
    const bool supports_il = device_text(api_, id, CL_DEVICE_IL_VERSION, &il_version) == CL_SUCCESS &&
                             !il_version.empty() && api_.clCreateProgramWithIL != nullptr;

    max_work_group_size_ = std::max<size_t>(max_group, 1);
    max_allocation_ = max_allocation;
    host_alignment_ = std::max<uint64_t>(base_align_bits / 8, 128);
    priority_hints_ = has_extension(extensions_, "cl_khr_priority_hints") &&
                      api_.clCreateCommandQueueWithProperties != nullptr;
    free_memory_query_ = has_extension(extensions_, "cl_amd_device_attribute_query");
    // A CPU device computes on host memory: buffers get memory allocated here (see create_buffer).
    cl_device_type type = 0;
    cl_bool unified = CL_FALSE;
    host_memory_buffers_ = device_value(api_, id, CL_DEVICE_TYPE, &type) == CL_SUCCESS &&
                           (type & CL_DEVICE_TYPE_CPU) != 0 &&
                           device_value(api_, id, CL_DEVICE_HOST_UNIFIED_MEMORY, &unified) == CL_SUCCESS &&
                           unified == CL_TRUE;

    vorentil_capabilities& record = record_;
    record = vorentil_capabilities{};
    record.struct_size = VORENTIL_CAPABILITIES_SIZE;
    record.backend = selection_.backend;
    record.ordinal = selection_.ordinal;
    record.device_count = selection_.device_count;
    record.compute_units = compute_units;
    record.clock_mhz = clock_mhz;
    record.global_memory_bytes = global_memory;
    record.local_memory_bytes = local_memory;
    record.max_allocation_bytes = max_allocation;
    record.max_work_group_size = max_group;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        record.max_work_item_sizes[axis] = axis < item_sizes.size() ? clamp_u32(item_sizes[axis]) : 1;
    }
    record.address_bits = address_bits;
    record.simulated = selection_.simulated ? 1 : 0;
    record.host_addressable = selection_.simulated ? 1 : 0;
    record.supports_il = supports_il ? 1 : 0;
    copy_text(record.version, version_);
    copy_text(record.device_name, selection_.simulated ? "simulated " + name_ : name_);
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::capabilities(vorentil_capabilities* out) {
    *out = record_;
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::memory_info(uint64_t* free_bytes, uint64_t* total_bytes, uint8_t* supported) {
    *total_bytes = record_.global_memory_bytes;
    *free_bytes = 0;
    *supported = 0;
    if (free_memory_query_) {
        // Free memory in KiB, per memory pool; the first entry is the total of all pools.
        size_t size = 0;
        if (api_.clGetDeviceInfo(selection_.device, CL_DEVICE_GLOBAL_FREE_MEMORY_AMD, 0, nullptr, &size) ==
                CL_SUCCESS &&
            size >= sizeof(size_t)) {
            std::vector<size_t> free_kib(size / sizeof(size_t));
            if (api_.clGetDeviceInfo(selection_.device, CL_DEVICE_GLOBAL_FREE_MEMORY_AMD,
                                     free_kib.size() * sizeof(size_t), free_kib.data(), nullptr) == CL_SUCCESS) {
                *free_bytes = std::min<uint64_t>(uint64_t{free_kib[0]} * 1024, *total_bytes);
                *supported = 1;
            }
        }
    }
    return VORENTIL_STATUS_SUCCESS;
}

// Priorities: negative leaves the driver's default, 0 asks for low, 1 for medium, 2 and above for
// high, on drivers that take priority hints; other drivers ignore them.
Status OpenClDevice::make_command_queue(int32_t priority, ClQueue* out) const {
    cl_int error = CL_SUCCESS;
    cl_command_queue queue = nullptr;
    if (priority >= 0 && priority_hints_) {
        const cl_queue_priority_khr level = priority == 0   ? CL_QUEUE_PRIORITY_LOW_KHR
                                            : priority == 1 ? CL_QUEUE_PRIORITY_MED_KHR
                                                            : CL_QUEUE_PRIORITY_HIGH_KHR;
        const cl_queue_properties properties[] = {CL_QUEUE_PRIORITY_KHR, level, 0};
        queue = api_.clCreateCommandQueueWithProperties(context_.get(), selection_.device, properties, &error);
        if (error != CL_SUCCESS) return cl_failure("clCreateCommandQueueWithProperties", error);
    } else {
        queue = api_.clCreateCommandQueue(context_.get(), selection_.device, 0, &error);
        if (error != CL_SUCCESS) return cl_failure("clCreateCommandQueue", error);
    }
    *out = ClQueue(queue);
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::create_queue(int32_t priority, vorentil_gpu_queue* out) {
    auto queue = std::make_unique<OpenClQueue>();
    queue->device = shared_from_this();
    queue->queue = std::make_shared<CommandQueue>();
    if (Status status = make_command_queue(priority, &queue->queue->handle); status != VORENTIL_STATUS_SUCCESS) {
        return status;
    }
    {
        std::lock_guard lock(live_queues_mutex_);
        std::erase_if(live_queues_, [](const std::weak_ptr<CommandQueue>& entry) { return entry.expired(); });
        live_queues_.push_back(queue->queue);
    }
    *out = queue.release();
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::create_event(vorentil_gpu_event* out) {
    auto event = std::make_unique<OpenClEvent>();
    event->device = shared_from_this();
    *out = event.release();
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::use_host_memory(void* host_memory, uint64_t nbytes, ClMem* memory) const {
    cl_int error = CL_SUCCESS;
    ClMem created(api_.clCreateBuffer(context_.get(), CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR,
                                      static_cast<size_t>(nbytes), host_memory, &error));
    if (error != CL_SUCCESS) return cl_failure("clCreateBuffer", error);
    *memory = std::move(created);
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::allocate_host_memory(uint64_t nbytes, ClMem* memory, void** host_address) const {
    HostMemory host(allocate_aligned(nbytes, host_alignment_));
    if (!host) {
        return fail(VORENTIL_STATUS_OUT_OF_MEMORY,
                    "out of host memory for a device buffer of " + std::to_string(nbytes) + " bytes");
    }
    ClMem created;
    if (Status status = use_host_memory(host.get(), nbytes, &created); status != VORENTIL_STATUS_SUCCESS) {
        return status;
    }
    if (cl_int error = api_.clSetMemObjectDestructorCallback(created.get(), release_host_memory, host.get());
        error != CL_SUCCESS) {
        return cl_failure("clSetMemObjectDestructorCallback", error);  // `created` goes before `host`
    }
    *host_address = host.release();  // now owned by the buffer object's destructor callback
    *memory = std::move(created);
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::allocate_scratch(size_t bytes, ClMem* memory) const {
    if (selection_.simulated || host_memory_buffers_) {
        void* host_address = nullptr;
        return allocate_host_memory(bytes, memory, &host_address);
    }
    cl_int error = CL_SUCCESS;
    ClMem created(api_.clCreateBuffer(context_.get(), CL_MEM_READ_WRITE, bytes, nullptr, &error));
    if (error != CL_SUCCESS) return cl_failure("clCreateBuffer (operation scratch)", error);
    *memory = std::move(created);
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::create_buffer(uint64_t nbytes, vorentil_gpu_buffer* out) {
    auto buffer = std::make_unique<OpenClBuffer>();
    buffer->device = shared_from_this();
    buffer->nbytes = nbytes;
    if (nbytes > 0) {
        if (nbytes > max_allocation_) {
            return fail(VORENTIL_STATUS_OUT_OF_MEMORY, "a buffer of " + std::to_string(nbytes) +
                                                           " bytes exceeds the device's largest allocation of " +
                                                           std::to_string(max_allocation_) + " bytes");
        }
        if (selection_.simulated || host_memory_buffers_) {
            if (Status status = allocate_host_memory(nbytes, &buffer->memory, &buffer->host_address);
                status != VORENTIL_STATUS_SUCCESS) {
                return status;
            }
        } else {
            cl_int error = CL_SUCCESS;
            buffer->memory = ClMem(
                api_.clCreateBuffer(context_.get(), CL_MEM_READ_WRITE, static_cast<size_t>(nbytes), nullptr, &error));
            if (error == CL_INVALID_BUFFER_SIZE) error = CL_MEM_OBJECT_ALLOCATION_FAILURE;
            if (error != CL_SUCCESS) return cl_failure("clCreateBuffer", error);
        }
    }
    *out = buffer.release();
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::wrap_device_ptr(void* device_ptr, uint64_t nbytes, vorentil_gpu_buffer* out) {
    if (!selection_.simulated) {
        return fail(VORENTIL_STATUS_NOT_IMPLEMENTED,
                    "OpenCL buffers have no device addresses to adopt; copy host data with vorentil_gpu_copy_h2d");
    }
    if (device_ptr == nullptr && nbytes > 0) {
        return fail(VORENTIL_STATUS_INVALID_PARAM, "a null device pointer cannot back a buffer of nonzero size");
    }
    if (nbytes > max_allocation_) {
        return fail(VORENTIL_STATUS_INVALID_PARAM, "a wrapped range of " + std::to_string(nbytes) +
                                                       " bytes exceeds the device's largest allocation");
    }
    auto buffer = std::make_unique<OpenClBuffer>();
    buffer->device = shared_from_this();
    buffer->nbytes = nbytes;
    if (nbytes > 0) {
        if (Status status = use_host_memory(device_ptr, nbytes, &buffer->memory); status != VORENTIL_STATUS_SUCCESS) {
            return status;
        }
        buffer->host_address = device_ptr;
        buffer->wraps_caller_memory = true;
    }
    *out = buffer.release();
    return VORENTIL_STATUS_SUCCESS;
}

// Every queue of the device is finished: the runtime does not track which queued work uses which
// buffer. Null-queue work is complete when its call returns, and destroyed queues were finished.
Status OpenClDevice::retire_buffer(vorentil_gpu_buffer buffer) {
    if (!buffer_of(buffer).wraps_caller_memory) return VORENTIL_STATUS_SUCCESS;
    for (const PendingQueue& entry : pending_queues()) {
        if (Status status = finish_queue(*entry.queue); status != VORENTIL_STATUS_SUCCESS) return status;
    }
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::create_program(uint32_t source_kind, std::span<const std::byte> source,
                                    const std::string& entry_point, vorentil_gpu_program* out) {
    return opencl::create_program(*this, shared_from_this(), program_cache_, source_kind, source, entry_point, out);
}

Status OpenClDevice::run_operation(vorentil_gpu_queue queue, const OperationCall& call) {
    return opencl::run_operation(*this, queue, call);
}

Status OpenClDevice::finish(cl_command_queue queue) const {
    if (cl_int error = api_.clFinish(queue); error != CL_SUCCESS) return cl_failure("clFinish", error);
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::finish_queue(CommandQueue& queue) const {
    const uint64_t submitted = queue.submitted.load(std::memory_order_acquire);
    if (Status status = finish(queue.handle.get()); status != VORENTIL_STATUS_SUCCESS) return status;
    queue.note_completed(submitted);
    return VORENTIL_STATUS_SUCCESS;
}

std::vector<OpenClDevice::PendingQueue> OpenClDevice::pending_queues() {
    std::vector<PendingQueue> pending;
    std::lock_guard lock(live_queues_mutex_);
    std::erase_if(live_queues_, [](const std::weak_ptr<CommandQueue>& entry) { return entry.expired(); });
    for (const std::weak_ptr<CommandQueue>& entry : live_queues_) {
        std::shared_ptr<CommandQueue> queue = entry.lock();
        if (!queue) continue;
        // Completed is read first: it never passes the submissions counted after it.
        const uint64_t completed = queue->completed.load(std::memory_order_acquire);
        const uint64_t submitted = queue->submitted.load(std::memory_order_acquire);
        if (submitted != completed) pending.push_back({std::move(queue), submitted});
    }
    return pending;
}

// A marker on each queue with pending work (flushed, as a wait across queues requires) and one
// barrier on the default queue that waits for all of them: the null-queue work then follows
// everything submitted before, and the single wait for the default queue covers it all.
Status OpenClDevice::order_after_live_queues(std::vector<PendingQueue>* pending) {
    *pending = pending_queues();
    if (pending->empty()) return VORENTIL_STATUS_SUCCESS;
    std::vector<ClEvent> markers;
    std::vector<cl_event> wait_list;
    markers.reserve(pending->size());
    wait_list.reserve(pending->size());
    for (const PendingQueue& entry : *pending) {
        const cl_command_queue command_queue = entry.queue->handle.get();
        cl_event created = nullptr;
        if (cl_int error = api_.clEnqueueMarkerWithWaitList(command_queue, 0, nullptr, &created);
            error != CL_SUCCESS) {
            return cl_failure("clEnqueueMarkerWithWaitList", error);
        }
        markers.emplace_back(created);
        wait_list.push_back(created);
        if (cl_int error = api_.clFlush(command_queue); error != CL_SUCCESS) return cl_failure("clFlush", error);
    }
    if (cl_int error = api_.clEnqueueBarrierWithWaitList(default_queue_.get(), static_cast<cl_uint>(wait_list.size()),
                                                         wait_list.data(), nullptr);
        error != CL_SUCCESS) {
        return cl_failure("clEnqueueBarrierWithWaitList", error);
    }
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::submit(vorentil_gpu_queue queue, const std::function<Status(cl_command_queue)>& enqueue) {
    if (queue != nullptr) {
        CommandQueue& target = *queue_of(queue).queue;
        const Status status = enqueue(target.handle.get());
        target.note_submitted();  // even after a failure: part of the work may be enqueued
        // Start the work now, so that event polling and other queues see it progress.
        if (cl_int error = api_.clFlush(target.handle.get());
            error != CL_SUCCESS && status == VORENTIL_STATUS_SUCCESS) {
            return cl_failure("clFlush", error);
        }
        return status;
    }
    std::vector<PendingQueue> pending;
    if (Status status = order_after_live_queues(&pending); status != VORENTIL_STATUS_SUCCESS) return status;
    const Status status = enqueue(default_queue_.get());
    const Status finished = finish(default_queue_.get());
    if (finished == VORENTIL_STATUS_SUCCESS) {
        // The barrier before the work waited for the markers, so everything counted has completed.
        for (const PendingQueue& entry : pending) entry.queue->note_completed(entry.submitted);
    }
    return status != VORENTIL_STATUS_SUCCESS ? status : finished;
}

Status OpenClDevice::sync_queue(vorentil_gpu_queue queue) { return finish_queue(*queue_of(queue).queue); }

Status OpenClDevice::record_event(vorentil_gpu_event event, vorentil_gpu_queue queue) {
    CommandQueue& recorded = *queue_of(queue).queue;
    const cl_command_queue command_queue = recorded.handle.get();
    cl_event created = nullptr;
    if (cl_int error = api_.clEnqueueMarkerWithWaitList(command_queue, 0, nullptr, &created); error != CL_SUCCESS) {
        return cl_failure("clEnqueueMarkerWithWaitList", error);
    }
    recorded.note_submitted();
    ClEvent marker(created);
    if (cl_int error = api_.clFlush(command_queue); error != CL_SUCCESS) return cl_failure("clFlush", error);
    OpenClEvent& target = event_of(event);
    std::lock_guard lock(target.mutex);
    std::swap(target.marker, marker);  // the replaced marker is released after the lock
    return VORENTIL_STATUS_SUCCESS;
}

namespace {
ClEvent latest_marker(OpenClEvent& event) {
    std::lock_guard lock(event.mutex);
    return event.marker;
}
}  // namespace

Status OpenClDevice::wait_event(vorentil_gpu_queue queue, vorentil_gpu_event event) {
    const ClEvent marker = latest_marker(event_of(event));
    if (!marker) return VORENTIL_STATUS_SUCCESS;
    CommandQueue& waiting = *queue_of(queue).queue;
    const cl_command_queue command_queue = waiting.handle.get();
    const cl_event wait_list[] = {marker.get()};
    if (cl_int error = api_.clEnqueueBarrierWithWaitList(command_queue, 1, wait_list, nullptr); error != CL_SUCCESS) {
        return cl_failure("clEnqueueBarrierWithWaitList", error);
    }
    waiting.note_submitted();
    if (cl_int error = api_.clFlush(command_queue); error != CL_SUCCESS) return cl_failure("clFlush", error);
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::synchronize_event(vorentil_gpu_event event) {
    const ClEvent marker = latest_marker(event_of(event));
    if (!marker) return VORENTIL_STATUS_SUCCESS;
    const cl_event wait_list[] = {marker.get()};
    if (cl_int error = api_.clWaitForEvents(1, wait_list); error != CL_SUCCESS) {
        return cl_failure("clWaitForEvents", error);
    }
    return VORENTIL_STATUS_SUCCESS;
}

bool OpenClDevice::event_complete(vorentil_gpu_event event) {
    const ClEvent marker = latest_marker(event_of(event));
    if (!marker) return true;
    cl_int execution = CL_COMPLETE;
    if (api_.clGetEventInfo(marker.get(), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(execution), &execution,
                            nullptr) != CL_SUCCESS) {
        return true;  // a marker the driver no longer knows cannot be waited for either
    }
    return execution <= CL_COMPLETE;  // negative: ended with an error, which also ends it
}

void* OpenClDevice::buffer_address(vorentil_gpu_buffer buffer) {
    return selection_.simulated ? buffer_of(buffer).host_address : nullptr;
}

cl_mem OpenClDevice::memory(vorentil_gpu_buffer buffer) const {
    return static_cast<const OpenClBuffer&>(*buffer).memory.get();
}

Status OpenClDevice::copy_to_device(vorentil_gpu_buffer destination, const void* source, uint64_t nbytes,
                                    vorentil_gpu_queue queue) {
    const cl_mem memory = buffer_of(destination).memory.get();
    return submit(queue, [&](cl_command_queue command_queue) -> Status {
        if (cl_int error = api_.clEnqueueWriteBuffer(command_queue, memory, CL_TRUE, 0, static_cast<size_t>(nbytes),
                                                     source, 0, nullptr, nullptr);
            error != CL_SUCCESS) {
            return cl_failure("clEnqueueWriteBuffer", error);
        }
        return VORENTIL_STATUS_SUCCESS;
    });
}

Status OpenClDevice::copy_to_host(vorentil_gpu_buffer source, void* destination, uint64_t nbytes,
                                  vorentil_gpu_queue queue) {
    const cl_mem memory = buffer_of(source).memory.get();
    return submit(queue, [&](cl_command_queue command_queue) -> Status {
        if (cl_int error = api_.clEnqueueReadBuffer(command_queue, memory, CL_TRUE, 0, static_cast<size_t>(nbytes),
                                                    destination, 0, nullptr, nullptr);
            error != CL_SUCCESS) {
            return cl_failure("clEnqueueReadBuffer", error);
        }
        return VORENTIL_STATUS_SUCCESS;
    });
}

Status OpenClDevice::build_builtin(std::string_view family, ClProgram* out) const {
    const std::string_view source = builtin_kernel_source(family);
    if (source.empty()) {
        return fail(VORENTIL_STATUS_NOT_FOUND, "no built-in kernel family named " + std::string(family));
    }
    const char* text = source.data();
    const size_t length = source.size();
    cl_int error = CL_SUCCESS;
    ClProgram program(api_.clCreateProgramWithSource(context_.get(), 1, &text, &length, &error));
    if (error != CL_SUCCESS) return cl_failure("clCreateProgramWithSource", error);
    error = api_.clBuildProgram(program.get(), 1, &selection_.device, "", nullptr, nullptr);
    if (error != CL_SUCCESS) {
        std::string log;
        size_t size = 0;
        if (api_.clGetProgramBuildInfo(program.get(), selection_.device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) ==
            CL_SUCCESS) {
            log.assign(size, '\0');
            if (api_.clGetProgramBuildInfo(program.get(), selection_.device, CL_PROGRAM_BUILD_LOG, size, log.data(),
                                           nullptr) != CL_SUCCESS) {
                log.clear();
            }
            log.resize(std::strlen(log.c_str()));
        }
        return fail(VORENTIL_STATUS_RUNTIME_ERROR, "building the built-in kernels " + std::string(family) +
                                                       " failed with " + opencl_error_name(error) + ":\n" + log);
    }
    *out = std::move(program);
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::builtin_program(std::string_view family, cl_program* out) {
    std::shared_ptr<BuiltinProgram> entry;
    {
        std::lock_guard lock(builtins_mutex_);
        auto found = builtins_.find(family);
        if (found == builtins_.end()) {
            found = builtins_.emplace(std::string(family), std::make_shared<BuiltinProgram>()).first;
        }
        entry = found->second;
    }
    std::lock_guard lock(entry->mutex);  // one build per family; other families build meanwhile
    if (!entry->program) {
        if (Status status = build_builtin(family, &entry->program); status != VORENTIL_STATUS_SUCCESS) return status;
    }
    *out = entry->program.get();
    return VORENTIL_STATUS_SUCCESS;
}

}  // namespace vorentil::runtime::opencl
