// The value types the engine computes on: their names, the tensor dtypes holding them and their
// names in the kernel dialect.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorentil::engine {

enum class ValueType : uint8_t {
    int8, int16, int32, int64, uint8, uint16, uint32, uint64, float32, float64, boolean
};

// How values of a type are added and compared: the accumulators and scans each kind takes.
enum class ValueKind : uint8_t { signed_integer, unsigned_integer, floating, boolean };

struct ValueTypeInfo {
    ValueType type;
    std::string_view name;     // as the package names it
    std::string_view dtype;    // the tensor dtype of the values (bools: one byte per row)
    std::string_view dialect;  // the kernel dialect's name of the stored type
    uint32_t bytes;
    ValueKind kind;
};

inline constexpr std::array<ValueTypeInfo, 11> kValueTypes{{
    {ValueType::int8, "int8", "int8", "i8", 1, ValueKind::signed_integer},
    {ValueType::int16, "int16", "int16", "i16", 2, ValueKind::signed_integer},
    {ValueType::int32, "int32", "int32", "i32", 4, ValueKind::signed_integer},
    {ValueType::int64, "int64", "int64", "i64", 8, ValueKind::signed_integer},
    {ValueType::uint8, "uint8", "uint8", "u8", 1, ValueKind::unsigned_integer},
    {ValueType::uint16, "uint16", "uint16", "u16", 2, ValueKind::unsigned_integer},
    {ValueType::uint32, "uint32", "uint32", "u32", 4, ValueKind::unsigned_integer},
    {ValueType::uint64, "uint64", "uint64", "u64", 8, ValueKind::unsigned_integer},
    {ValueType::float32, "float32", "float32", "f32", 4, ValueKind::floating},
    {ValueType::float64, "float64", "float64", "f64", 8, ValueKind::floating},
    // Bools are stored as bytes 0 and 1, so their kernels are those of uint8.
    {ValueType::boolean, "bool", "uint8", "u8", 1, ValueKind::boolean},
}};

consteval bool value_types_in_enum_order() {
    for (std::size_t i = 0; i < kValueTypes.size(); ++i)
        if (static_cast<std::size_t>(kValueTypes[i].type) != i) return false;
    return true;
}
static_assert(value_types_in_enum_order(), "kValueTypes is indexed by ValueType");

constexpr const ValueTypeInfo& info(ValueType type) { return kValueTypes[static_cast<std::size_t>(type)]; }

// Types whose kernels compute in 64-bit floats, which only devices with them build.
constexpr bool needs_fp64(ValueType type) { return info(type).dialect == "f64"; }
// Types stored in 16 bits, which Vulkan shaders read and write through 16-bit storage buffers.
constexpr bool stored_in_16_bits(ValueType type) { return info(type).bytes == 2; }

inline std::optional<ValueType> find_value_type(std::string_view name) {
    for (const ValueTypeInfo& entry : kValueTypes)
        if (entry.name == name) return entry.type;
    return std::nullopt;
}

}  // namespace vorentil::engine
