// Engine devices: kernel builds per device, engine queues per thread, scratch pools.
#include "device_engine.h"

#include "module/status.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace vorentil::engine {

using vorentil_gpu::python::check_status;
using vorentil_gpu::python::Status;
using vorentil_gpu::python::StatusError;

vorentil_gpu_buffer ScratchPool::acquire(vorentil_gpu_context context, uint64_t nbytes) {
    // The smallest idle buffer that holds `nbytes`.
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->nbytes >= nbytes && (best == idle_.end() || it->nbytes < best->nbytes)) best = it;
    }
    if (best != idle_.end()) {
        vorentil_gpu_buffer buffer = best->buffer.release();
        idle_.erase(best);
        return buffer;
    }
    vorentil_gpu_buffer buffer = nullptr;
    check_status(vorentil_gpu_create_buffer(context, nbytes, &buffer), "vorentil_gpu_create_buffer");
    return buffer;
}

void ScratchPool::release(vorentil_gpu_buffer buffer, uint64_t nbytes) noexcept {
    OwnedBuffer owned(buffer);
    if (nbytes > kLargestPooled) return;
    if (idle_.size() >= kIdleBuffers) idle_.erase(idle_.begin());
    try {
        idle_.push_back({std::move(owned), nbytes});
    } catch (...) {
        // Out of memory for the list: the buffer is released instead of kept.
    }
}

EngineDevice::EngineDevice(ContextRef context) : context_(std::move(context)) {
    check_status(vorentil_gpu_context_kernel_target(context_->handle, &target_), "vorentil_gpu_context_kernel_target");
}

std::string EngineDevice::name() const {
    return vorentil_gpu::python::backend_name(context_->backend) + ":" + std::to_string(context_->device_id);
}

std::string EngineDevice::opencl_text(const kernels::KernelInfo& kernel, std::string_view variant) const {
    std::string text;
    if (target_.has_fp64) text += "#define HAS_FP64 1\n";
    // CPU devices run a work-group's items in turn: each takes a contiguous share of the rows.
    if (cpu_layout()) text += "#define CPU_LAYOUT 1\n";
    // NAME value and NAME_value 1 for each definition, as the generator writes them for GLSL.
    std::string_view names = kernel.parameters;
    while (!names.empty()) {
        const std::size_t name_end = names.find(',');
        const std::size_t value_end = variant.find(',');
        const std::string_view name = names.substr(0, name_end);
        const std::string_view value = variant.substr(0, value_end);
        text += "#define " + std::string(name) + " " + std::string(value) + "\n";
        text += "#define " + std::string(name) + "_" + std::string(value) + " 1\n";
        names = name_end == std::string_view::npos ? std::string_view{} : names.substr(name_end + 1);
        variant = value_end == std::string_view::npos ? std::string_view{} : variant.substr(value_end + 1);
    }
    text += kernels::opencl_source(kernel.name);
    return text;
}

vorentil_gpu_program EngineDevice::program(const kernels::KernelInfo& kernel, std::string_view variant) {
    std::string key = std::string(kernel.name) + "/" + std::string(variant);
    std::lock_guard lock(programs_mutex_);
    if (auto found = programs_.find(key); found != programs_.end()) return found->second.get();
    vorentil_gpu_program program = nullptr;
    if (target_.source_kind == VORENTIL_SOURCE_SPIRV) {
        const std::span<const uint32_t> words = kernels::spirv(kernel.name, variant);
        if (words.empty())
            throw StatusError(Status::internal_error,
                              "the kernel " + key + " is not built for " + name());
        check_status(vorentil_gpu_create_program(context_->handle, VORENTIL_SOURCE_SPIRV, words.data(),
                                                 words.size_bytes(), "main", &program),
                     "vorentil_gpu_create_program");
    } else if (target_.source_kind == VORENTIL_SOURCE_OPENCL_C) {
        const std::string text = opencl_text(kernel, variant);
        const std::string entry(kernel.name);
        check_status(vorentil_gpu_create_program(context_->handle, VORENTIL_SOURCE_OPENCL_C, text.data(), text.size(),
                                                 entry.c_str(), &program),
                     "vorentil_gpu_create_program");
    } else {
        throw StatusError(Status::not_implemented,
                          "the column engine has no kernels in source kind " + std::to_string(target_.source_kind) +
                              ", which " + name() + " builds");
    }
    OwnedProgram owned(program);
    return programs_.emplace(std::move(key), std::move(owned)).first->second.get();
}

vorentil_gpu_program EngineDevice::generated_program(const std::string& key, const std::function<std::string()>& text_of,
                                                    const std::string& entry) {
    // Catalog keys are "name/variant" of identifier characters; generated ones start with '#'.
    const std::string cache_key = "#" + key;
    std::lock_guard lock(programs_mutex_);
    if (auto found = programs_.find(cache_key); found != programs_.end()) return found->second.get();
    const std::string text = text_of();
    const uint32_t kind =
        target_.source_kind == VORENTIL_SOURCE_SPIRV ? uint32_t{VORENTIL_SOURCE_GLSL} : target_.source_kind;
    vorentil_gpu_program program = nullptr;
    check_status(vorentil_gpu_create_program(context_->handle, kind, text.data(), text.size(), entry.c_str(), &program),
                 "vorentil_gpu_create_program");
    OwnedProgram owned(program);
    return programs_.emplace(cache_key, std::move(owned)).first->second.get();
}

namespace {

struct DeviceTable {
    std::mutex mutex;
    std::map<DeviceKey, std::unique_ptr<EngineDevice>> devices;
};

// Never destroyed: thread-local queues released at thread exit still refer to their device.
DeviceTable& device_table() {
    static DeviceTable* table = new DeviceTable();
    return *table;
}

// Every thread's engine queues, so that release_engine_resources reaches all of them; a thread's
// entries go when it ends.
struct QueueTable {
    std::mutex mutex;
    std::map<std::pair<DeviceKey, std::thread::id>, std::unique_ptr<EngineDevice::ThreadQueue>> queues;
};

QueueTable& queue_table() {
    static QueueTable* table = new QueueTable();
    return *table;
}

struct ThreadExit {
    ~ThreadExit() {
        std::vector<std::unique_ptr<EngineDevice::ThreadQueue>> ended;
        QueueTable& table = queue_table();
        {
            std::lock_guard lock(table.mutex);
            for (auto it = table.queues.begin(); it != table.queues.end();) {
                if (it->first.second != std::this_thread::get_id()) {
                    ++it;
                    continue;
                }
                ended.push_back(std::move(it->second));
                it = table.queues.erase(it);
            }
        }
        // Released outside the lock: destroying a queue waits for its work.
    }
};
thread_local ThreadExit t_thread_exit;

}  // namespace

EngineDevice& engine_device(const ContextRef& context) {
    if (!context || !context->handle) throw StatusError(Status::invalid_handle, "tensor context is invalid");
    DeviceTable& table = device_table();
    const DeviceKey key{context->backend, context->device_id};
    std::lock_guard lock(table.mutex);
    auto found = table.devices.find(key);
    if (found == table.devices.end()) found = table.devices.emplace(key, std::make_unique<EngineDevice>(context)).first;
    return *found->second;
}

EngineDevice::ThreadQueue& EngineDevice::thread_queue() {
    // The runtime's error detail of this thread is made before t_thread_exit, so that it is
    // destroyed after it: releasing the queues at the thread's end reads the detail (a heap string
    // once a call on the thread has failed).
    (void)vorentil_gpu_last_error_detail();
    (void)&t_thread_exit;  // made on the thread's first use, so that its end releases the queues
    const std::pair key{this->key(), std::this_thread::get_id()};
    QueueTable& table = queue_table();
    {
        std::lock_guard lock(table.mutex);
        if (auto found = table.queues.find(key); found != table.queues.end()) return *found->second;
    }
    vorentil_gpu_queue queue = nullptr;
    check_status(vorentil_gpu_create_queue(context_->handle, -1, &queue), "vorentil_gpu_create_queue");
    auto entry = std::make_unique<ThreadQueue>();
    entry->queue.reset(queue);
    std::lock_guard lock(table.mutex);
    return *table.queues.emplace(key, std::move(entry)).first->second;
}

void release_engine_resources() noexcept {
    {
        QueueTable& queues = queue_table();
        std::map<std::pair<DeviceKey, std::thread::id>, std::unique_ptr<EngineDevice::ThreadQueue>> released;
        {
            std::lock_guard lock(queues.mutex);
            std::swap(released, queues.queues);
        }
    }
    DeviceTable& table = device_table();
    std::lock_guard lock(table.mutex);
    // Engine devices hold a context each; a later call makes its device again.
    table.devices.clear();
}

}  // namespace vorentil::engine
