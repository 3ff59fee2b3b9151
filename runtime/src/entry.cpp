// The thread's error detail and the table of injected failures behind run_entry.
#include "entry.h"
#include "never_destroyed.h"
#include "operations.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <span>

namespace vorentil::runtime {
namespace {

// The exported functions that fault injection covers: every function of the runtime interface
// except the error-detail query and the testing hooks themselves. The operations come from their list.
constexpr std::string_view kInterfaceFunctions[] = {
    // probes
    "vorentil_get_backend_capabilities",
    "vorentil_get_backend_memory_info",
    "vorentil_get_current_backend",
    "vorentil_is_backend_compiled",
    "vorentil_is_backend_initialized",
    "vorentil_get_runtime_mode",
    "vorentil_get_release_version",
    // contexts
    "vorentil_gpu_create_context",
    "vorentil_gpu_destroy_context",
    "vorentil_gpu_context_get_backend",
    "vorentil_gpu_context_get_device_id",
    // queues
    "vorentil_gpu_create_queue",
    "vorentil_gpu_destroy_queue",
    "vorentil_gpu_queue_sync",
    "vorentil_gpu_queue_native_handle",
    // events
    "vorentil_gpu_create_event",
    "vorentil_gpu_destroy_event",
    "vorentil_gpu_event_record",
    "vorentil_gpu_event_wait",
    "vorentil_gpu_event_synchronize",
    "vorentil_gpu_event_is_complete",
    // buffers
    "vorentil_gpu_create_buffer",
    "vorentil_gpu_destroy_buffer",
    "vorentil_gpu_buffer_ptr",
    "vorentil_gpu_wrap_device_ptr",
    "vorentil_gpu_copy_h2d",
    "vorentil_gpu_copy_d2h",
    // programs
    "vorentil_gpu_create_program",
    "vorentil_gpu_destroy_program",
    "vorentil_gpu_launch_program",
    // the kernel interface
    "vorentil_gpu_context_kernel_target",
    "vorentil_gpu_launch_kernel",
    "vorentil_gpu_queue_order_after_device",
};

constexpr std::string_view kOperationFunctions[] = {
#define VORENTIL_FUNCTION_NAME(id, function, layout, sizes) #function,
    VORENTIL_OPERATIONS(VORENTIL_FUNCTION_NAME)
#undef VORENTIL_FUNCTION_NAME
};

bool listed(std::span<const std::string_view> names, std::string_view function) {
    return std::find(names.begin(), names.end(), function) != names.end();
}

struct Injection {
    Status status = VORENTIL_STATUS_SUCCESS;
    uint32_t remaining = 0;
};

// Pending injected failures by function name. `armed` lets the common path (nothing injected)
// skip the lock.
struct InjectionTable {
    std::mutex mutex;
    std::map<std::string, Injection, std::less<>> pending;
    std::atomic<bool> armed{false};
};

InjectionTable& injections() {
    static NeverDestroyed<InjectionTable> table;
    return *table;
}

thread_local std::string t_error_detail;

}  // namespace

void set_error_detail(std::string_view text) { t_error_detail.assign(text); }

void clear_error_detail() { t_error_detail.clear(); }

const char* error_detail() noexcept { return t_error_detail.c_str(); }

bool is_runtime_function(std::string_view function) {
    return listed(kInterfaceFunctions, function) || listed(kOperationFunctions, function);
}

Status inject_status(std::string_view function, Status status, uint32_t times) {
    if (!is_runtime_function(function)) return VORENTIL_STATUS_INVALID_PARAM;
    // An injected call does nothing, so it must report a failure: a "success" would leave the
    // caller's out-parameters unwritten.
    if (times != 0 && status == VORENTIL_STATUS_SUCCESS) return VORENTIL_STATUS_INVALID_PARAM;
    InjectionTable& table = injections();
    std::lock_guard lock(table.mutex);
    if (times == 0) {
        if (auto found = table.pending.find(function); found != table.pending.end()) table.pending.erase(found);
    } else {
        table.pending.insert_or_assign(std::string(function), Injection{status, times});
    }
    table.armed.store(!table.pending.empty(), std::memory_order_release);
    return VORENTIL_STATUS_SUCCESS;
}

std::optional<Status> take_injected_status(const char* function) {
    InjectionTable& table = injections();
    if (!table.armed.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(table.mutex);
    auto found = table.pending.find(std::string_view(function));
    if (found == table.pending.end()) return std::nullopt;
    const Status status = found->second.status;
    if (--found->second.remaining == 0) table.pending.erase(found);
    table.armed.store(!table.pending.empty(), std::memory_order_release);
    return status;
}

void clear_injected_statuses() {
    InjectionTable& table = injections();
    std::lock_guard lock(table.mutex);
    table.pending.clear();
    table.armed.store(false, std::memory_order_release);
}

}  // namespace vorentil::runtime
