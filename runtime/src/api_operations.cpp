// The exported built-in operations, one per row of operation_list.h. Every one follows the same
// frame: its arguments are packed into an OperationCall by kind (buffers, counts, float scalars,
// int32 scalars, each in parameter order); the buffer handles must be non-null (INVALID_HANDLE),
// belong with the queue to one device (INVALID_PARAM) and hold what the counts need
// (INVALID_PARAM); then the buffers' device runs the operation.
#include "api_support.h"
#include "operations.h"

#include <string>
#include <type_traits>

using namespace vorentil::runtime;

namespace {

struct CallPacker {
    OperationCall& call;
    std::size_t counts = 0;
    std::size_t reals = 0;
    std::size_t integers = 0;

    template <typename T>
    void operator()(T value) {
        if constexpr (std::is_same_v<T, vorentil_gpu_buffer>) {
            call.buffers.at(call.buffer_count++) = value;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
            call.counts.at(counts++) = value;
        } else if constexpr (std::is_same_v<T, float>) {
            call.reals.at(reals++) = value;
        } else {
            static_assert(std::is_same_v<T, int32_t>, "operation arguments are buffers, uint64, float or int32");
            call.integers.at(integers++) = value;
        }
    }
};

Status check_devices(const OperationCall& call, vorentil_gpu_queue queue) {
    const std::span<const std::string_view> names = operation_buffer_names(call.op);
    for (std::size_t i = 0; i < call.buffer_count; ++i) {
        if (call.buffers[i] == nullptr) {
            return fail(VORENTIL_STATUS_INVALID_HANDLE, "null buffer handle for " + std::string(names[i]));
        }
    }
    const Device* device = call.buffers[0]->device.get();
    for (std::size_t i = 1; i < call.buffer_count; ++i) {
        if (call.buffers[i]->device.get() != device) {
            return fail(VORENTIL_STATUS_INVALID_PARAM,
                        std::string(names[i]) + " belongs to another device than " + std::string(names[0]));
        }
    }
    if (queue != nullptr && queue->device.get() != device) {
        return fail(VORENTIL_STATUS_INVALID_PARAM, "the queue belongs to another device than the buffers");
    }
    return VORENTIL_STATUS_SUCCESS;
}

template <typename... Args>
Status run_operation_entry(const char* function, OperationId op, vorentil_gpu_queue queue, Args... args) noexcept {
    return run_entry(function, [&]() -> Status {
        OperationCall call;
        call.op = op;
        CallPacker pack{call};
        (pack(args), ...);
        VORENTIL_RETURN_IF_FAILED(check_devices(call, queue));
        VORENTIL_RETURN_IF_FAILED(check_operation_sizes(call));
        return call.buffers[0]->device->run_operation(queue, call);
    });
}

}  // namespace

// The exported function of each row: the layout's parameters (each followed by a comma) and the
// queue, passed on as the layout's argument names.
#define VORENTIL_BUFFER_PARAMETER(name) vorentil_gpu_buffer name,
#define VORENTIL_COUNT_PARAMETER(name) uint64_t name,
#define VORENTIL_REAL_PARAMETER(name) float name,
#define VORENTIL_INTEGER_PARAMETER(name) int32_t name,
#define VORENTIL_ARGUMENT(name) , name
#define VORENTIL_EXPORTED_OPERATION(id, function, layout, sizes)                                                 \
    extern "C" VORENTIL_API int32_t function(                                                                    \
        VORENTIL_ARGS_##layout(VORENTIL_BUFFER_PARAMETER, VORENTIL_COUNT_PARAMETER, VORENTIL_REAL_PARAMETER,     \
                               VORENTIL_INTEGER_PARAMETER) vorentil_gpu_queue queue) {                           \
        return run_operation_entry(__func__, OperationId::id,                                                    \
                                   queue VORENTIL_ARGS_##layout(VORENTIL_ARGUMENT, VORENTIL_ARGUMENT,            \
                                                                VORENTIL_ARGUMENT, VORENTIL_ARGUMENT));          \
    }
VORENTIL_OPERATIONS(VORENTIL_EXPORTED_OPERATION)
