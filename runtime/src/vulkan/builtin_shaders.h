// The SPIR-V modules of the built-in operations, compiled from runtime/shaders at build time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vorentil::runtime::vulkan {

// The module of shader `name` (its path below runtime/shaders without `.comp`), empty when none.
std::span<const uint32_t> builtin_shader(std::string_view name);

}  // namespace vorentil::runtime::vulkan
