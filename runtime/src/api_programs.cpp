// User programs: building one from source, destroying it, and launching it on a queue.
#include "api_support.h"

#include <limits>
#include <memory>
#include <span>
#include <string>

using namespace vorentil::runtime;

namespace {

// Checks a launch shape: every dimension non-zero and the work-item counts representable.
Status check_launch_shape(const std::array<uint32_t, 3>& grid, const std::array<uint32_t, 3>& block,
                          LaunchShape* out) {
    // Running product of the work-items over all three dimensions. It starts at 1 so that the
    // first multiplication yields the first dimension's count.
    uint64_t total = 1;
    for (std::size_t d = 0; d < 3; ++d) {
        if (grid[d] == 0 || block[d] == 0)
            return fail(VORENTIL_STATUS_INVALID_PARAM, "grid and block dimensions must be non-zero");
        const uint64_t items = uint64_t{grid[d]} * block[d];  // two 32-bit factors: cannot overflow
        // The first test matters only where size_t is narrower than 64 bits. The second catches a
        // product that no single dimension reveals: 65536 groups of 65536 items in both x and y
        // give 2^32 items each, and multiplying them to 2^64 overflows at d = 1.
        if (items > std::numeric_limits<size_t>::max() || __builtin_mul_overflow(total, items, &total))
            return fail(VORENTIL_STATUS_OVERFLOW_ERROR, "the number of work-items of the launch overflows");
        // Dimensions are stored as they pass, so a failure in a later one leaves the shape partly
        // filled. Callers must use it only after success.
        out->groups[d] = grid[d];
        out->group_size[d] = block[d];
    }
    return VORENTIL_STATUS_SUCCESS;
}

// INVALID_HANDLE for a null kernel argument, INVALID_PARAM for one of another device than the program.
Status check_kernel_arguments(std::span<const vorentil_gpu_buffer> buffers, const Device* device) {
    // An empty span skips the loop and succeeds, so a kernel without buffers is accepted. The
    // index in the messages is the zero-based argument position.
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        if (!buffers[i])
            return fail(VORENTIL_STATUS_INVALID_HANDLE, "kernel argument " + std::to_string(i) + " is a null buffer handle");
        // Reads through the handle, so the null test has to come first.
        if (buffers[i]->device.get() != device)
            return fail(VORENTIL_STATUS_INVALID_PARAM,
                        "kernel argument " + std::to_string(i) + " belongs to a different device than the program");
    }
    return VORENTIL_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

VORENTIL_API int32_t vorentil_gpu_create_program(vorentil_gpu_context context, uint32_t source_kind, const void* source,
                                                 uint64_t source_length, const char* entry_point,
                                                 vorentil_gpu_program* out) {
    return run_entry(__func__, [&]() -> Status {
        // Must precede the write below, which clears the handle so that a rejected argument leaves
        // the caller with null and not a stale value.
        VORENTIL_RETURN_IF_FAILED(require_output(out, "the program"));
        *out = nullptr;
        VORENTIL_RETURN_IF_FAILED(require_handle(context, "context"));
        if (!source || source_length == 0) return fail(VORENTIL_STATUS_INVALID_PARAM, "the program source is empty");
        if (!entry_point || entry_point[0] == '\0')
            return fail(VORENTIL_STATUS_INVALID_PARAM, "the entry point is null or empty");
        // Can only fire where size_t is narrower than 64 bits; there it keeps the cast below from
        // silently shortening the source.
        if (source_length > std::numeric_limits<size_t>::max())
            return fail(VORENTIL_STATUS_OVERFLOW_ERROR, "the program source is too large");
        // A view of the caller's memory, not a copy. Its length comes from source_length alone, so
        // the source needs no terminating null, unlike entry_point.
        const std::span<const std::byte> bytes(static_cast<const std::byte*>(source),
                                               static_cast<size_t>(source_length));
        return context->device->create_program(source_kind, bytes, entry_point, out);
    });
}

// Enqueued launches hold their own references to the driver objects.
VORENTIL_API int32_t vorentil_gpu_destroy_program(vorentil_gpu_program program) {
    return run_release_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(program, "program"));
        // Deletes the program object when the scope ends, so the handle must not be used or
        // destroyed again.
        std::unique_ptr<vorentil_gpu_program_s> owned(program);
        return VORENTIL_STATUS_SUCCESS;
    });
}

// A null queue is the device's synchronous default queue, as for every other call.
VORENTIL_API int32_t vorentil_gpu_launch_program(vorentil_gpu_queue queue, vorentil_gpu_program program,
                                                 const vorentil_gpu_buffer* args, uint64_t arg_count, uint32_t grid_x,
                                                 uint32_t grid_y, uint32_t grid_z, uint32_t block_x, uint32_t block_y,
                                                 uint32_t block_z) {
    return run_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(program, "program"));
        // The program's device is the reference for the whole launch: the queue is compared with
        // it here and each buffer in check_kernel_arguments.
        if (queue && queue->device != program->device)
            return fail(VORENTIL_STATUS_INVALID_PARAM, "the program and the queue belong to different devices");
        if (arg_count > 0 && !args) return fail(VORENTIL_STATUS_INVALID_PARAM, "the argument array is null");
        if (arg_count > std::numeric_limits<uint32_t>::max())
            return fail(VORENTIL_STATUS_INVALID_PARAM, "too many kernel arguments");
        // With arg_count 0 a null args is allowed and gives an empty span; the checks above ensure
        // that any other count comes with an array.
        const std::span<const vorentil_gpu_buffer> buffers(args, static_cast<size_t>(arg_count));
        VORENTIL_RETURN_IF_FAILED(check_kernel_arguments(buffers, program->device.get()));
        LaunchShape shape;
        // Dimensions count work-groups in the grid and work-items per group in the block: grid {4,
        // 2, 1} with block {64, 1, 1} makes 256 * 2 * 1 = 512 work-items.
        VORENTIL_RETURN_IF_FAILED(check_launch_shape({grid_x, grid_y, grid_z}, {block_x, block_y, block_z}, &shape));
        return program->device->launch_program(queue, program, buffers, shape);
    });
}

// Differs from vorentil_gpu_launch_program in passing a block of constant bytes beside the
// buffers, in taking flags, and in bounding the arguments by the device's own limit.
VORENTIL_API int32_t vorentil_gpu_launch_kernel(vorentil_gpu_queue queue, vorentil_gpu_program program,
                                                const vorentil_gpu_buffer* buffers, uint64_t buffer_count,
                                                const void* constants, uint64_t constants_bytes, uint32_t grid_x,
                                                uint32_t grid_y, uint32_t block_x, uint32_t flags) {
    return run_entry(__func__, [&]() -> Status {
        VORENTIL_RETURN_IF_FAILED(require_handle(program, "program"));
        if (queue && queue->device != program->device)
            return fail(VORENTIL_STATUS_INVALID_PARAM, "the program and the queue belong to different devices");
        if (buffer_count > 0 && !buffers) return fail(VORENTIL_STATUS_INVALID_PARAM, "the buffer array is null");
        if (constants_bytes > 0 && !constants) return fail(VORENTIL_STATUS_INVALID_PARAM, "the constants are null");
        // Masks out the one known flag; any bit left over is rejected, not ignored.
        if ((flags & ~uint32_t{VORENTIL_LAUNCH_DEFERRED}) != 0)
            return fail(VORENTIL_STATUS_INVALID_PARAM, "unknown launch flags " + std::to_string(flags));
        vorentil_kernel_target target{};
        // The limit is read from the program's device, since the queue may be null. Each buffer
        // counts as one 64-bit address, so 3 buffers and 16 bytes of constants need 3 * 8 + 16 =
        // 40 bytes.
        VORENTIL_RETURN_IF_FAILED(program->device->kernel_target(&target));
        // Both counts are bounded before they are added, so the sum cannot wrap.
        if (buffer_count > target.max_argument_bytes || constants_bytes > target.max_argument_bytes ||
            buffer_count * sizeof(uint64_t) + constants_bytes > target.max_argument_bytes)
            return fail(VORENTIL_STATUS_INVALID_PARAM,
                        "a launch passes at most " + std::to_string(target.max_argument_bytes) +
                            " bytes of buffer addresses and constants on this device, not " +
                            std::to_string(buffer_count) + " buffer(s) and " + std::to_string(constants_bytes) +
                            " bytes");
        const std::span<const vorentil_gpu_buffer> buffer_list(buffers, static_cast<size_t>(buffer_count));
        // Runs after the size check, so an oversized buffer_count is refused before the array is
        // read.
        VORENTIL_RETURN_IF_FAILED(check_kernel_arguments(buffer_list, program->device.get()));
        LaunchShape shape;
        // The grid has at most two dimensions and the groups extend only along x; the missing
        // sizes are 1 because check_launch_shape refuses zero. Grid 8 by 4 with block_x 64 gives
        // 512 * 4 = 2048 work-items.
        VORENTIL_RETURN_IF_FAILED(check_launch_shape({grid_x, grid_y, 1}, {block_x, 1, 1}, &shape));
        const std::span<const std::byte> constant_bytes(static_cast<const std::byte*>(constants),
                                                        static_cast<size_t>(constants_bytes));
        // Unknown bits were refused above, so this one bool carries everything the flags can say.
        return program->device->launch_kernel(queue, program, buffer_list, constant_bytes, shape,
                                              (flags & VORENTIL_LAUNCH_DEFERRED) != 0);
    });
}

}  // extern "C"
