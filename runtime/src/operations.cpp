// The backend-neutral half of the built-in operations: the buffer names of every operation and
// the size checks that run before a backend sees a call, both generated from operation_list.h.
#include "operations.h"

#include "entry.h"

#include <string>

namespace vorentil::runtime {
namespace {

// One entry of an operation's size table, written by NEED. The index selects both the call's
// buffer and its name for the error message, so the two must be in the same order.
struct SizeNeed {
    std::size_t buffer;
    uint64_t bytes;
};

// Reports the first need that is not met, so the order of the table decides which buffer an error
// names. Every buffer listed must be non-null, as its handle is dereferenced here.
Status require_sizes(const OperationCall& call, std::span<const SizeNeed> needs,
                     std::span<const std::string_view> names) {
    for (const SizeNeed& need : needs) {
        const uint64_t held = call.buffer(need.buffer)->nbytes;
        if (held >= need.bytes) continue;
        // kTooLarge is a marker and not a real size, so it is put into words instead of being
        // printed as a number.
        const std::string needed = need.bytes == kTooLarge ? std::string("more bytes than any buffer can hold")
                                                           : std::to_string(need.bytes) + " bytes";
        return fail(VORENTIL_STATUS_INVALID_PARAM, std::string(names[need.buffer]) +
                                                       " is too small for the counts given: they need " + needed +
                                                       ", the buffer holds " + std::to_string(held));
    }
    return VORENTIL_STATUS_SUCCESS;
}

// check_<id>: the counts of the call under their parameter names, then its table of needs.
#define VORENTIL_IGNORED(name)
// Turns each count into a local variable so that the size expressions can use it by name. The
// attribute allows a row whose sizes leave a count out.
#define VORENTIL_COUNT_VARIABLE(name) [[maybe_unused]] const uint64_t name = call.count(Op::name);
// The trailing comma lets consecutive NEEDs form the initializer list of the needs array. A buffer
// name that the layout lacks fails to compile.
#define NEED(buffer, bytes) SizeNeed{Op::buffer, bytes},
#define VORENTIL_SIZE_CHECK(id, function, layout, sizes)                                                  \
    Status check_##id(const OperationCall& call) {                                                        \
        using Op = layout;                                                                                \
        VORENTIL_ARGS_##layout(VORENTIL_IGNORED, VORENTIL_COUNT_VARIABLE, VORENTIL_IGNORED, VORENTIL_IGNORED) \
        const SizeNeed needs[] = {sizes};                                                                 \
        return require_sizes(call, needs, Op::buffer_names);                                             \
    }
VORENTIL_OPERATIONS(VORENTIL_SIZE_CHECK)
#undef VORENTIL_SIZE_CHECK
#undef NEED
#undef VORENTIL_COUNT_VARIABLE
#undef VORENTIL_IGNORED

struct OperationInfo {
    std::span<const std::string_view> buffer_names;
    Status (*check_sizes)(const OperationCall&);
};

// Indexed by OperationId, so the rows must keep the order of the enum. NEED is no longer defined
// here, which is fine because this expansion drops the sizes argument.
constexpr OperationInfo kOperations[] = {
#define VORENTIL_OPERATION_INFO(id, function, layout, sizes) {layout::buffer_names, check_##id},
    VORENTIL_OPERATIONS(VORENTIL_OPERATION_INFO)
#undef VORENTIL_OPERATION_INFO
};
// Catches a differing number of entries, but not a differing order.
static_assert(std::size(kOperations) == kOperationCount);

}  // namespace

// The id is not range-checked, so it must be one of the listed operations.
std::span<const std::string_view> operation_buffer_names(OperationId op) {
    return kOperations[static_cast<std::size_t>(op)].buffer_names;
}

Status check_operation_sizes(const OperationCall& call) {
    return kOperations[static_cast<std::size_t>(call.op)].check_sizes(call);
}

}  // namespace vorentil::runtime
