// State that only the testing hooks change: live-handle counts, the native-stream override and the
// forced GPU code paths.
#pragma once

#include <cstdint>

namespace vorentil::runtime {

uint64_t live_object_count(uint32_t kind) noexcept;

struct NativeStream {
    uint64_t handle = 0;
    bool has_native = false;
};

// The override set by vorentil_testing_set_native_stream; has_native false when none is set.
NativeStream native_stream_override() noexcept;
void set_native_stream_override(NativeStream stream) noexcept;

// Whether built-in operations plan every device as a GPU (vorentil_testing_force_gpu_paths).
bool gpu_paths_forced() noexcept;
void set_gpu_paths_forced(bool forced) noexcept;

}  // namespace vorentil::runtime
