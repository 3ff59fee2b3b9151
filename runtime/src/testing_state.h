// State that only the testing hooks change: live-handle counts and the native-stream override.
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

}  // namespace vorentil::runtime
