// Element types: names, aliases, sizes and the DLPack and buffer-format translations.
#include "memory/dtype.h"

#include "module/status.h"

#include <array>
#include <string_view>

namespace vorentil_gpu::python {

namespace {

// One row of the dtype table that the lookups below scan. A row with has_dlpack false leaves
// dlpack at its defaults (code 0, bits 0, lanes 1), so the flag must be tested before the field is
// used.
struct DtypeInfo {
    std::string_view name;
    std::array<std::string_view, 2> aliases;  // empty entries are unused
    uint64_t itemsize;
    bool has_dlpack;
    DLPackType dlpack;
    std::array<std::string_view, 2> buffer_formats;  // empty entries are unused

    // Exact, case-sensitive match against the canonical name or an alias: "bf16" finds bfloat16,
    // "BF16" finds nothing. Unused alias slots are skipped so that empty text cannot match them.
    bool named(std::string_view text) const {
        if (text == name) return true;
        for (std::string_view alias : aliases)
            if (!alias.empty() && text == alias) return true;
        return false;
    }
};

// DLPack type codes: 0 signed integer, 1 unsigned integer, 2 IEEE float, 4 bfloat.
constexpr std::array<DtypeInfo, 13> kDtypes{{
    {"float16", {"Float16", ""}, 2, true, {2, 16, 1}, {"e", ""}},
    {"bfloat16", {"BFloat16", "bf16"}, 2, true, {4, 16, 1}, {"", ""}},
    {"float32", {"Float32", ""}, 4, true, {2, 32, 1}, {"f", ""}},
    {"float64", {"Float64", ""}, 8, true, {2, 64, 1}, {"d", ""}},
    {"int8", {"Int8", ""}, 1, true, {0, 8, 1}, {"b", "c"}},
    {"int16", {"Int16", ""}, 2, true, {0, 16, 1}, {"h", ""}},
    {"int32", {"Int32", ""}, 4, true, {0, 32, 1}, {"i", ""}},
    {"int64", {"Int64", ""}, 8, true, {0, 64, 1}, {"q", ""}},
    {"uint8", {"UInt8", ""}, 1, true, {1, 8, 1}, {"B", ""}},
    {"uint16", {"UInt16", ""}, 2, true, {1, 16, 1}, {"H", ""}},
    {"uint32", {"UInt32", ""}, 4, true, {1, 32, 1}, {"I", ""}},
    {"uint64", {"UInt64", ""}, 8, true, {1, 64, 1}, {"Q", ""}},
    {"bool", {"Bool", ""}, 1, false, {}, {"", ""}},
}};

// Null for an unknown name, which callers must turn into an error. The result points into the
// constexpr table, so it stays valid for the whole program.
const DtypeInfo* find_dtype(std::string_view name) {
    for (const DtypeInfo& info : kDtypes)
        if (info.named(name)) return &info;
    return nullptr;
}

}  // namespace

uint64_t dtype_itemsize(const std::string& name) {
    const DtypeInfo* info = find_dtype(name);
    if (!info) throw StatusError(Status::invalid_param, "unsupported dtype: " + name);
    return info->itemsize;
}

// Aliases work here too. "bool" is found in the table but still refused, because its row has no
// DLPack type.
DLPackType dtype_to_dlpack(const std::string& name) {
    const DtypeInfo* info = find_dtype(name);
    if (!info || !info->has_dlpack) throw StatusError(Status::invalid_param, "vorentil_gpu does not support DLPack dtype " + name);
    return info->dlpack;
}

// Returns the canonical name, not an alias: code 4 with 16 bits gives "bfloat16".
std::string dtype_from_dlpack(DLPackType type) {
    // The search below compares only code and bits, so without this check a four-lane {2, 32, 4}
    // would pass as plain float32.
    if (type.lanes != 1) raise_type_error("vorentil_gpu does not support DLPack vector lanes");
    for (const DtypeInfo& info : kDtypes)
        if (info.has_dlpack && info.dlpack.code == type.code && info.dlpack.bits == type.bits)
            return std::string(info.name);
    raise_type_error("vorentil_gpu does not support DLPack dtype code=" + std::to_string(type.code) +
                     ", bits=" + std::to_string(type.bits) + ", lanes=" + std::to_string(type.lanes));
}

// Format and item size must both agree with one row: "i" with 4 bytes is int32, "i" with 8 bytes
// is refused. A null format becomes empty text, which matches no row and ends in the error.
std::string dtype_from_buffer_format(const char* format, int64_t itemsize) {
    const std::string_view code = format ? std::string_view(format) : std::string_view();
    for (const DtypeInfo& info : kDtypes) {
        if (static_cast<int64_t>(info.itemsize) != itemsize) continue;
        for (std::string_view listed : info.buffer_formats)
            if (!listed.empty() && code == listed) return std::string(info.name);
    }
    throw StatusError(Status::invalid_param, "unsupported Python buffer dtype format: " + std::string(code));
}

}  // namespace vorentil_gpu::python
