// The program entry points: building a user program, destroying it, and launching it on a queue.
#include "entry.h"

#ifdef VORENTIL_WITH_OPENCL
#include "opencl/programs.h"
#endif

#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>

using namespace vorentil::runtime;

namespace {

// Checks a launch shape: every dimension non-zero and the work-item counts representable.
Status check_launch_shape(const std::array<uint32_t, 3>& grid, const std::array<uint32_t, 3>& block) {
    uint64_t total = 1;
    for (std::size_t d = 0; d < 3; ++d) {
        if (grid[d] == 0 || block[d] == 0)
            return fail(VORENTIL_STATUS_INVALID_PARAM, "grid and block dimensions must be non-zero");
        const uint64_t items = uint64_t{grid[d]} * block[d];  // two 32-bit factors: cannot overflow
        if (items > std::numeric_limits<size_t>::max() || __builtin_mul_overflow(total, items, &total))
            return fail(VORENTIL_STATUS_OVERFLOW_ERROR, "the number of work-items of the launch overflows");
    }
    return VORENTIL_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

VORENTIL_API int32_t vorentil_gpu_create_program(vorentil_gpu_context context, uint32_t source_kind, const void* source,
                                                 uint64_t source_length, const char* entry_point,
                                                 vorentil_gpu_program* out) {
    return run_entry("vorentil_gpu_create_program", [&]() -> Status {
        if (!out) return fail(VORENTIL_STATUS_INVALID_PARAM, "the program out-parameter is null");
        *out = nullptr;
        if (!context || !context->device) return fail(VORENTIL_STATUS_INVALID_HANDLE, "the context handle is null");
        if (!source || source_length == 0) return fail(VORENTIL_STATUS_INVALID_PARAM, "the program source is empty");
        if (!entry_point || entry_point[0] == '\0')
            return fail(VORENTIL_STATUS_INVALID_PARAM, "the entry point is null or empty");
        if (source_length > std::numeric_limits<size_t>::max())
            return fail(VORENTIL_STATUS_OVERFLOW_ERROR, "the program source is too large");
        const std::span<const std::byte> bytes(static_cast<const std::byte*>(source),
                                               static_cast<size_t>(source_length));
        return context->device->create_program(source_kind, bytes, entry_point, out);
    });
}

VORENTIL_API int32_t vorentil_gpu_destroy_program(vorentil_gpu_program program) {
    return run_release_entry("vorentil_gpu_destroy_program", [&]() -> Status {
        if (!program) return fail(VORENTIL_STATUS_INVALID_HANDLE, "the program handle is null");
        // Enqueued launches hold their own references to the driver objects.
        std::unique_ptr<vorentil_gpu_program_s> owned(program);
        return VORENTIL_STATUS_SUCCESS;
    });
}

VORENTIL_API int32_t vorentil_gpu_launch_program(vorentil_gpu_queue queue, vorentil_gpu_program program,
                                                 const vorentil_gpu_buffer* args, uint64_t arg_count, uint32_t grid_x,
                                                 uint32_t grid_y, uint32_t grid_z, uint32_t block_x, uint32_t block_y,
                                                 uint32_t block_z) {
    return run_entry("vorentil_gpu_launch_program", [&]() -> Status {
        // A null queue is the device's synchronous default queue, as for every other call.
        if (!program || !program->device) return fail(VORENTIL_STATUS_INVALID_HANDLE, "the program handle is null");
        if (queue && queue->device != program->device)
            return fail(VORENTIL_STATUS_INVALID_PARAM, "the program and the queue belong to different devices");
        if (arg_count > 0 && !args) return fail(VORENTIL_STATUS_INVALID_PARAM, "the argument array is null");
        if (arg_count > std::numeric_limits<uint32_t>::max())
            return fail(VORENTIL_STATUS_INVALID_PARAM, "too many kernel arguments");
        const std::span<const vorentil_gpu_buffer> buffers(args, static_cast<size_t>(arg_count));
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            if (!buffers[i])
                return fail(VORENTIL_STATUS_INVALID_HANDLE,
                            "kernel argument " + std::to_string(i) + " is a null buffer handle");
            if (buffers[i]->device != program->device)
                return fail(VORENTIL_STATUS_INVALID_PARAM,
                            "kernel argument " + std::to_string(i) + " belongs to a different device than the program");
        }
        const std::array<uint32_t, 3> grid{grid_x, grid_y, grid_z};
        const std::array<uint32_t, 3> block{block_x, block_y, block_z};
        if (Status status = check_launch_shape(grid, block)) return status;

#ifdef VORENTIL_WITH_OPENCL
        if (auto* device = dynamic_cast<opencl::OperationDevice*>(program->device.get()))
            return opencl::launch_program(*device, queue, program, buffers, opencl::LaunchShape{grid, block});
#endif
        return fail(VORENTIL_STATUS_NOT_IMPLEMENTED, "this backend cannot launch programs");
    });
}

}  // extern "C"
