// The value types the engine computes on: their names, the tensor dtypes holding them and their
// names in the kernel dialect.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorentil::engine {

enum class ValueType : uint8_t { int32, int64, float32, boolean };

struct ValueTypeInfo {
    ValueType type;
    std::string_view name;     // as the package names it
    std::string_view dtype;    // the tensor dtype of the values (bools: one byte per row)
    std::string_view dialect;  // the kernel dialect's name of the stored type
    uint32_t bytes;
};

inline constexpr std::array<ValueTypeInfo, 4> kValueTypes{{
    {ValueType::int32, "int32", "int32", "i32", 4},
    {ValueType::int64, "int64", "int64", "i64", 8},
    {ValueType::float32, "float32", "float32", "f32", 4},
    {ValueType::boolean, "bool", "uint8", "u8", 1},
}};

consteval bool value_types_in_enum_order() {
    for (std::size_t i = 0; i < kValueTypes.size(); ++i)
        if (static_cast<std::size_t>(kValueTypes[i].type) != i) return false;
    return true;
}
static_assert(value_types_in_enum_order(), "kValueTypes is indexed by ValueType");

constexpr const ValueTypeInfo& info(ValueType type) { return kValueTypes[static_cast<std::size_t>(type)]; }

inline std::optional<ValueType> find_value_type(std::string_view name) {
    for (const ValueTypeInfo& entry : kValueTypes)
        if (entry.name == name) return entry.type;
    return std::nullopt;
}

}  // namespace vorentil::engine
