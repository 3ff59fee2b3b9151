// The built-in operations as the neutral core and the backends see them: their ids, the argument
// names of each layout, the call a backend receives and the checks made before it does.
#pragma once

#include "operation_list.h"

#include <vorentil/gpu_runtime.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace vorentil::runtime {

using Status = int32_t;

enum class OperationId : uint32_t {
#define VORENTIL_OPERATION_ID(id, function, layout, sizes) id,
    VORENTIL_OPERATIONS(VORENTIL_OPERATION_ID)
#undef VORENTIL_OPERATION_ID
};

#define VORENTIL_PLUS_ONE(...) +1
inline constexpr std::size_t kOperationCount = 0 VORENTIL_OPERATIONS(VORENTIL_PLUS_ONE);

// The arguments of one operation call, each kind in the order of the exported function's
// parameters. Backends read them by name through the layout structs below, for example
// `call.buffer(Gather::indices)` or `call.count(Gather::output_count)`.
struct OperationCall {
    static constexpr std::size_t kMaxBuffers = 6;
    static constexpr std::size_t kMaxCounts = 3;
    static constexpr std::size_t kMaxReals = 2;
    static constexpr std::size_t kMaxIntegers = 1;

    OperationId op{};
    std::array<vorentil_gpu_buffer, kMaxBuffers> buffers{};
    std::size_t buffer_count = 0;
    std::array<uint64_t, kMaxCounts> counts{};
    std::array<float, kMaxReals> reals{};
    std::array<int32_t, kMaxIntegers> integers{};

    vorentil_gpu_buffer buffer(std::size_t index) const { return buffers[index]; }
    uint64_t count(std::size_t index) const { return counts[index]; }
    float real(std::size_t index) const { return reals[index]; }
    int32_t integer(std::size_t index) const { return integers[index]; }
};

// One struct per argument layout of operation_list.h: the index of every argument within its kind
// (Gather::indices is buffer 2, Gather::output_count count 1) and the buffers' parameter names.
#define VORENTIL_ENUMERATOR(name) name,
#define VORENTIL_NAME_TEXT(name) #name,
#define VORENTIL_NOTHING(name)
#define VORENTIL_ARGUMENT_LAYOUT(layout)                                                                           \
    struct layout {                                                                                               \
        enum Buffer : std::size_t { VORENTIL_ARGS_##layout(VORENTIL_ENUMERATOR, VORENTIL_NOTHING, VORENTIL_NOTHING, \
                                                           VORENTIL_NOTHING) };                                   \
        enum Count : std::size_t { VORENTIL_ARGS_##layout(VORENTIL_NOTHING, VORENTIL_ENUMERATOR, VORENTIL_NOTHING,  \
                                                          VORENTIL_NOTHING) };                                    \
        enum Real : std::size_t { VORENTIL_ARGS_##layout(VORENTIL_NOTHING, VORENTIL_NOTHING, VORENTIL_ENUMERATOR,   \
                                                         VORENTIL_NOTHING) };                                     \
        enum Integer : std::size_t { VORENTIL_ARGS_##layout(VORENTIL_NOTHING, VORENTIL_NOTHING, VORENTIL_NOTHING,  \
                                                            VORENTIL_ENUMERATOR) };                               \
        static constexpr std::string_view buffer_names[] = {                                                     \
            VORENTIL_ARGS_##layout(VORENTIL_NAME_TEXT, VORENTIL_NOTHING, VORENTIL_NOTHING, VORENTIL_NOTHING)};    \
        static constexpr std::size_t buffers = std::size(buffer_names);                                           \
        static constexpr std::size_t counts =                                                                     \
            0 VORENTIL_ARGS_##layout(VORENTIL_NOTHING, VORENTIL_PLUS_ONE, VORENTIL_NOTHING, VORENTIL_NOTHING);     \
        static constexpr std::size_t reals =                                                                      \
            0 VORENTIL_ARGS_##layout(VORENTIL_NOTHING, VORENTIL_NOTHING, VORENTIL_PLUS_ONE, VORENTIL_NOTHING);     \
        static constexpr std::size_t integers =                                                                   \
            0 VORENTIL_ARGS_##layout(VORENTIL_NOTHING, VORENTIL_NOTHING, VORENTIL_NOTHING, VORENTIL_PLUS_ONE);     \
        static_assert(buffers <= OperationCall::kMaxBuffers && counts <= OperationCall::kMaxCounts &&             \
                          reals <= OperationCall::kMaxReals && integers <= OperationCall::kMaxIntegers,           \
                      "OperationCall holds every argument of " #layout);                                          \
    };
VORENTIL_ARGUMENT_LAYOUTS(VORENTIL_ARGUMENT_LAYOUT)
#undef VORENTIL_ARGUMENT_LAYOUT
#undef VORENTIL_NOTHING
#undef VORENTIL_NAME_TEXT
#undef VORENTIL_ENUMERATOR
#undef VORENTIL_PLUS_ONE

// Byte counts for the size checks. They saturate at kTooLarge, which no buffer holds, so a count
// too large to express in bytes is refused like any other that does not fit.
inline constexpr uint64_t kTooLarge = std::numeric_limits<uint64_t>::max();

constexpr uint64_t array_bytes(uint64_t count, uint64_t element_bytes) {
    return count > kTooLarge / element_bytes ? kTooLarge : count * element_bytes;
}
constexpr uint64_t bitmap_words(uint64_t rows) { return rows / 32 + (rows % 32 != 0 ? 1 : 0); }
// A validity bitmap of `rows` rows: 32-bit words, bit i of word i / 32 for row i.
constexpr uint64_t bitmap_bytes(uint64_t rows) { return bitmap_words(rows) * 4; }
// An offsets array of `count` + 1 uint32 entries (CSR rows or graph vertices).
constexpr uint64_t offsets_bytes(uint64_t count) { return count == kTooLarge ? kTooLarge : array_bytes(count + 1, 4); }
constexpr uint64_t matrix_bytes(uint64_t rows, uint64_t cols, uint64_t element_bytes) {
    return cols != 0 && rows > kTooLarge / cols ? kTooLarge : array_bytes(rows * cols, element_bytes);
}

// The parameter names of the buffers of operation `op`, in parameter order.
std::span<const std::string_view> operation_buffer_names(OperationId op);

// INVALID_PARAM naming the first buffer of `call` that holds fewer bytes than its counts need (in the
// order operation_list.h lists the sizes).
Status check_operation_sizes(const OperationCall& call);

}  // namespace vorentil::runtime
