/*
 * Holds process-wide state that can be read and changed from several threads: independent values
 * are relaxed atomics that order no other memory, and the two-field stream override is copied
 * whole under a mutex.
 */
#include "testing_state.h"

#include "backend.h"

#include <array>
#include <atomic>
#include <mutex>

namespace vorentil::runtime {
namespace {

constexpr std::size_t kLiveKinds = VORENTIL_LIVE_PROGRAMS + 1;
std::array<std::atomic<int64_t>, kLiveKinds> g_live_objects{};

std::mutex g_native_stream_mutex;
NativeStream g_native_stream{};

std::atomic<bool> g_gpu_paths_forced{false};

}  // namespace

void count_live_object(uint32_t kind, int delta) noexcept {
    // An unknown kind is ignored here and reads as 0 below.
    if (kind < kLiveKinds) g_live_objects[kind].fetch_add(delta, std::memory_order_relaxed);
}

uint64_t live_object_count(uint32_t kind) noexcept {
    if (kind >= kLiveKinds) return 0;
    const int64_t count = g_live_objects[kind].load(std::memory_order_relaxed);
    // A negative count reads as 0; cast directly, -1 would become the largest uint64.
    return count > 0 ? static_cast<uint64_t>(count) : 0;
}

NativeStream native_stream_override() noexcept {
    std::lock_guard lock(g_native_stream_mutex);
    return g_native_stream;
}

void set_native_stream_override(NativeStream stream) noexcept {
    std::lock_guard lock(g_native_stream_mutex);
    g_native_stream = stream;
}

bool gpu_paths_forced() noexcept { return g_gpu_paths_forced.load(std::memory_order_relaxed); }

void set_gpu_paths_forced(bool forced) noexcept { g_gpu_paths_forced.store(forced, std::memory_order_relaxed); }

}  // namespace vorentil::runtime
