// The shader libraries user programs need: the GLSL compiler (shaderc) and the SPIR-V validator
// (SPIRV-Tools), linked into the runtime, and reflection (SPIRV-Cross), opened with dlopen on first
// use so that a machine without it still loads the runtime and refuses only user programs.
#pragma once

#include "entry.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorentil::runtime::vulkan {

struct DeviceFeatures;

// What a launch needs to know about one compute entry point of a module.
struct KernelInterface {
    // Argument i is the storage buffer at set 0, binding i; its entry is the fewest bytes a buffer
    // bound there must hold (the block's members before any runtime-sized array).
    std::vector<uint64_t> buffer_min_bytes;
    // Per dimension: the specialization constant that sets the work-group size there, or none
    // where the size is fixed (then `fixed_size` holds it).
    std::array<std::optional<uint32_t>, 3> size_constant{};
    std::array<uint32_t, 3> fixed_size{1, 1, 1};
    // Why the entry point cannot be launched with buffers (another descriptor kind or set, a gap
    // in the bindings, push constants); empty when it can.
    std::string unusable;
    // The entry point's only resource is a push-constant block: launch_kernel takes it.
    bool takes_push_block = false;
};

// Compiles a GLSL compute shader to SPIR-V for Vulkan 1.2 (SPIR-V 1.5, which every device the
// backend offers takes). A compile error is status 7 with the compiler's log as the detail.
Status compile_glsl(std::span<const std::byte> text, std::vector<uint32_t>* words);

// Checks a module given as bytes: a whole number of words after a SPIR-V header in this host's
// byte order (status 7 otherwise), then the validator's rules for `vulkan_version` (status 7 with
// its message). The module is copied into `words`.
Status validate_spirv(std::span<const std::byte> bytes, uint32_t vulkan_version, std::vector<uint32_t>* words);

// The bytes of shared (Workgroup) memory the variables of a valid module declare, all entry points
// together (which can only overstate what one entry point uses); saturates instead of overflowing.
// Arrays whose length is computed from specialization constants (such as gl_WorkGroupSize.x) count
// as empty: their size is known only when the pipeline is made.
uint64_t workgroup_memory_bytes(std::span<const uint32_t> words);

// Reflects the compute entry point `entry_point` of a valid module: status 11 when the module has
// no compute entry point of that name, 5 when it needs a device feature `features` lacks.
Status reflect_kernel(std::span<const uint32_t> words, const std::string& entry_point, const DeviceFeatures& features,
                      KernelInterface* out);

}  // namespace vorentil::runtime::vulkan
