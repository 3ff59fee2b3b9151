/*
 * libgpu_runtime: the C interface of the vorentil GPU runtime.
 *
 * The first interface is bound to the symbol version GPU_RUNTIME_0.1; the functions of the kernel
 * interface (below the error detail) to GPU_RUNTIME_0.2. Functions that do work
 * return a status code (VORENTIL_STATUS_*), 0 on success. Objects come back as opaque handles
 * through out-parameters and are released by the matching destroy call. Every entry point is
 * thread-safe, destroy calls included.
 */
#ifndef VORENTIL_GPU_RUNTIME_H
#define VORENTIL_GPU_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VORENTIL_RUNTIME_BUILD)
/* A build that hides symbols by default still exports the functions marked with this, because the
   attribute overrides that default for each one. Programs that merely include the header get the
   empty definition below. */
#define VORENTIL_API __attribute__((visibility("default")))
#else
#define VORENTIL_API
#endif

/* ---- status codes ---------------------------------------------------------------------------- */
enum {
    /* Zero is the one success value, so a caller can treat any nonzero status as a failure. The
       numbers are part of the binary interface and callers may hold them as plain integers, so
       existing values must not be renumbered. */
    VORENTIL_STATUS_SUCCESS = 0,
    /* Built-in operations return this when one of their buffer handles is null. A null queue is
       not covered by it: their device check skips a null queue and hands it on. */
    VORENTIL_STATUS_INVALID_HANDLE = 1,
    /* Covers arguments that are wrong in combination as well as singly: a copy longer than its
       buffer, a null host pointer with a nonzero size, or buffers and a queue that belong to
       different devices. */
    VORENTIL_STATUS_INVALID_PARAM = 2,
    VORENTIL_STATUS_GPU_ERROR = 3,
    VORENTIL_STATUS_OUT_OF_MEMORY = 4,
    VORENTIL_STATUS_NOT_IMPLEMENTED = 5,
    VORENTIL_STATUS_IO_ERROR = 6,
    VORENTIL_STATUS_RUNTIME_ERROR = 7,
    VORENTIL_STATUS_OVERFLOW_ERROR = 8,
    VORENTIL_STATUS_TIMEOUT = 9,
    VORENTIL_STATUS_CANCELLED = 10,
    VORENTIL_STATUS_NOT_FOUND = 11,
    VORENTIL_STATUS_ALREADY_EXISTS = 12,
    VORENTIL_STATUS_PERMISSION_DENIED = 13,
    /* Set apart from the consecutive codes above, which leaves 14 to 98 free for new ones without
       moving this value. */
    VORENTIL_STATUS_INTERNAL_ERROR = 99
};

/* ---- backends ---------------------------------------------------------------------------------- */
enum {
    /* Backend codes cross the interface as uint32_t, not as an enum type, so the compiler does not
       reject a value outside this list. */
    VORENTIL_BACKEND_CUDA = 0,
    VORENTIL_BACKEND_HIP = 1,
    VORENTIL_BACKEND_METAL = 2,
    VORENTIL_BACKEND_OPENCL = 3,
    VORENTIL_BACKEND_VULKAN = 4,
    /* Also the answer of vorentil_gpu_context_get_backend for a null context, so a caller reading
       it back must not take it for a real device's backend. */
    VORENTIL_BACKEND_AUTO = 255
};

/* ---- program source kinds ---------------------------------------------------------------------- */
enum {
    VORENTIL_SOURCE_CUDA_CPP = 0,
    VORENTIL_SOURCE_HIP_CPP = 1,
    VORENTIL_SOURCE_OPENCL_C = 2,
    /* Source text and binary images share one void pointer in vorentil_gpu_create_program. A
       binary image can contain zero bytes, so its extent has to come from source_length and cannot
       be found by looking for a terminator. */
    VORENTIL_SOURCE_OPENCL_BINARY = 3,
    VORENTIL_SOURCE_GLSL = 4,
    /* Whether a device takes this kind can be read beforehand from supports_il in its capability
       record. */
    VORENTIL_SOURCE_SPIRV = 5,
    VORENTIL_SOURCE_MSL = 6,
    VORENTIL_SOURCE_PTX = 7,
    VORENTIL_SOURCE_CUBIN = 8,
    VORENTIL_SOURCE_HSACO = 9,
    VORENTIL_SOURCE_METALLIB = 10
};

/* ---- opaque handles ---------------------------------------------------------------------------- */
typedef struct vorentil_gpu_context_s* vorentil_gpu_context;
/* Each handle points to its own incomplete struct type, so C++ refuses a queue where a buffer is
   expected. Callers that bind the library through untyped pointers lose that check. */
typedef struct vorentil_gpu_queue_s* vorentil_gpu_queue;
typedef struct vorentil_gpu_event_s* vorentil_gpu_event;
/* A buffer remembers its device and its size in bytes. Copies and built-in operations take the
   device from the buffer, which is why they need no context argument. */
typedef struct vorentil_gpu_buffer_s* vorentil_gpu_buffer;
typedef struct vorentil_gpu_program_s* vorentil_gpu_program;

/* ---- capability record (424 bytes, device name at byte 132) ------------------------------------ */
#define VORENTIL_CAPABILITIES_SIZE 424
/* Follows from the fields before it: six 4-byte fields make 24, four 8-byte fields bring it to 56,
   three work-item sizes to 68, five more 4-byte fields to 88, and the 44-byte version text to 132. */
#define VORENTIL_DEVICE_NAME_OFFSET 132
/* The capacity includes the terminating NUL, so at most 255 bytes of name fit. */
#define VORENTIL_DEVICE_NAME_CAPACITY 256

/* The record has a fixed binary layout that the assertions at the end of this header enforce. The
   fields are ordered so that each falls on its natural alignment and the compiler inserts no
   padding; a new field has to be carved out of the reserved space, not inserted between existing
   ones. */
typedef struct vorentil_capabilities {
    /* Sits at byte 0, so a reader can find the record's size before relying on the position of
       anything else. */
    uint32_t struct_size;             /* 424 */
    uint32_t backend;                 /* backend code of the probed device */
    int32_t ordinal;                  /* device ordinal */
    uint32_t device_count;            /* devices of this backend */
    uint32_t compute_units;
    uint32_t clock_mhz;
    /* Starts at byte 24, a multiple of 8, because six 4-byte fields precede it. An odd number of
       them would make the compiler add 4 bytes of padding here and shift everything after. */
    uint64_t global_memory_bytes;
    uint64_t local_memory_bytes;
    uint64_t max_allocation_bytes;
    uint64_t max_work_group_size;
    /* Occupies bytes 56 to 67, one 4-byte entry for each dimension. Note that the entries are
       32-bit while max_work_group_size just above is 64-bit. */
    uint32_t max_work_item_sizes[3];
    uint32_t address_bits;
    uint32_t simulated;               /* 1 for a simulated backend (testing) */
    uint32_t host_addressable;        /* 1 when buffer addresses are host addresses */
    uint32_t supports_il;             /* 1 when the device accepts SPIR-V */
    /* Fills bytes 84 to 87 so that version starts at 88. Dropping it would move device_name from
       132 to 128 and fail the offset assertion. */
    uint32_t reserved0;
    char version[44];                 /* driver's device version text */
    char device_name[VORENTIL_DEVICE_NAME_CAPACITY]; /* NUL-terminated, at byte 132 */
    /* Runs from byte 388 to 423 and brings the record to 424, a multiple of 8, so no tail padding
       follows. Bytes taken from here for a new field must be subtracted from this array to keep
       the size. */
    uint8_t reserved[36];
} vorentil_capabilities;

/* ---- probes ------------------------------------------------------------------------------------ */
VORENTIL_API int32_t vorentil_get_backend_capabilities(uint32_t backend, int32_t ordinal,
                                                       vorentil_capabilities* out);
/* The support flag is an output of its own beside the status, so callers need to look at both
   before using the two byte counts. */
VORENTIL_API int32_t vorentil_get_backend_memory_info(uint32_t backend, int32_t ordinal,
                                                      uint64_t* free_bytes, uint64_t* total_bytes,
                                                      uint8_t* supported);
/* The return value is a backend code, not a status: 0 here means VORENTIL_BACKEND_CUDA and says
   nothing about success. */
VORENTIL_API uint32_t vorentil_get_current_backend(void);
VORENTIL_API int32_t vorentil_is_backend_compiled(uint32_t backend);
VORENTIL_API int32_t vorentil_is_backend_initialized(uint32_t backend);
/* The text comes back as a const pointer and the interface has no call to release it, so callers
   read it and must not free it. */
VORENTIL_API const char* vorentil_get_runtime_mode(void);
VORENTIL_API const char* vorentil_get_release_version(void);

/* ---- contexts ---------------------------------------------------------------------------------- */
VORENTIL_API int32_t vorentil_gpu_create_context(uint32_t backend, int32_t ordinal,
                                                 vorentil_gpu_context* out);
/* Deletes just the context object and its reference to the device. Buffer calls reach the device
   through the buffer's own member, not through the context that created it. */
VORENTIL_API int32_t vorentil_gpu_destroy_context(vorentil_gpu_context context);
/* Returns the backend code directly. A null context gives VORENTIL_BACKEND_AUTO, since there is no
   status to carry the error. */
VORENTIL_API uint32_t vorentil_gpu_context_get_backend(vorentil_gpu_context context);
/* Returns the ordinal directly, with -1 for a null context. */
VORENTIL_API int32_t vorentil_gpu_context_get_device_id(vorentil_gpu_context context);

/* ---- queues ------------------------------------------------------------------------------------ */
VORENTIL_API int32_t vorentil_gpu_create_queue(vorentil_gpu_context context, int32_t priority,
                                               vorentil_gpu_queue* out);
VORENTIL_API int32_t vorentil_gpu_destroy_queue(vorentil_gpu_queue queue);
VORENTIL_API int32_t vorentil_gpu_queue_sync(vorentil_gpu_queue queue);
/* The native handle and the flag that qualifies it are separate outputs, the same pair that
   vorentil_testing_set_native_stream takes as inputs. Read the flag first, since the number alone
   does not say whether there is a native handle. */
VORENTIL_API int32_t vorentil_gpu_queue_native_handle(vorentil_gpu_queue queue, uint64_t* handle,
                                                      uint8_t* has_native);

/* ---- events ------------------------------------------------------------------------------------ */
VORENTIL_API int32_t vorentil_gpu_create_event(vorentil_gpu_context context, vorentil_gpu_event* out);
VORENTIL_API int32_t vorentil_gpu_destroy_event(vorentil_gpu_event event);
/* The event comes first here, while vorentil_gpu_event_wait takes the queue first. C++ rejects a
   swapped pair because the handle types differ, but a binding with untyped pointers passes it
   through. */
VORENTIL_API int32_t vorentil_gpu_event_record(vorentil_gpu_event event, vorentil_gpu_queue queue);
VORENTIL_API int32_t vorentil_gpu_event_wait(vorentil_gpu_queue queue, vorentil_gpu_event event);
/* Takes no queue, unlike vorentil_gpu_event_wait, so it concerns the calling thread and not the
   order of work in some queue. */
VORENTIL_API int32_t vorentil_gpu_event_synchronize(vorentil_gpu_event event);
/* There is no out-parameter, so the answer and any error share the one returned number; do not
   test it as if it were a plain status. */
VORENTIL_API int32_t vorentil_gpu_event_is_complete(vorentil_gpu_event event);

/* ---- buffers and host copies ------------------------------------------------------------------- */
VORENTIL_API int32_t vorentil_gpu_create_buffer(vorentil_gpu_context context, uint64_t nbytes,
                                                vorentil_gpu_buffer* out);
/* The handle is gone once a non-null buffer has been passed, even when the call reports an error,
   so a failed destroy must not be repeated. */
VORENTIL_API int32_t vorentil_gpu_destroy_buffer(vorentil_gpu_buffer buffer);
/* Device address of the buffer's first byte; null for a 0-byte buffer or an invalid handle. */
VORENTIL_API void* vorentil_gpu_buffer_ptr(vorentil_gpu_buffer buffer);
/* The wrapped memory stays the caller's. Keep it alive until vorentil_gpu_destroy_buffer returns,
   because that call waits for work still using it. */
VORENTIL_API int32_t vorentil_gpu_wrap_device_ptr(vorentil_gpu_context context, void* device_ptr,
                                                  uint64_t nbytes, vorentil_gpu_buffer* out);
/* Copies start at the buffer's first byte, as there is no offset parameter. nbytes may be smaller
   than the buffer but not larger, and a copy of 0 bytes succeeds even with a null src. */
VORENTIL_API int32_t vorentil_gpu_copy_h2d(vorentil_gpu_buffer dst, const void* src, uint64_t nbytes,
                                           vorentil_gpu_queue queue);
/* The device buffer comes first in both directions, so the source leads here, the reverse of
   memcpy and of vorentil_gpu_copy_h2d. The limits on nbytes are the same. */
VORENTIL_API int32_t vorentil_gpu_copy_d2h(vorentil_gpu_buffer src, void* dst, uint64_t nbytes,
                                           vorentil_gpu_queue queue);

/* ---- programs ---------------------------------------------------------------------------------- */
VORENTIL_API int32_t vorentil_gpu_create_program(vorentil_gpu_context context, uint32_t source_kind,
                                                 const void* source, uint64_t source_length,
                                                 const char* entry_point, vorentil_gpu_program* out);
VORENTIL_API int32_t vorentil_gpu_destroy_program(vorentil_gpu_program program);
/* Arguments are buffer handles only, arg_count of them, so a scalar that the program needs has to
   be placed in a buffer first. The six extents are all uint32_t, grid before block, and the
   compiler cannot notice if the two groups are swapped. */
VORENTIL_API int32_t vorentil_gpu_launch_program(vorentil_gpu_queue queue, vorentil_gpu_program program,
                                                 const vorentil_gpu_buffer* args, uint64_t arg_count,
                                                 uint32_t grid_x, uint32_t grid_y, uint32_t grid_z,
                                                 uint32_t block_x, uint32_t block_y, uint32_t block_z);

/* ---- operations: linear algebra ----------------------------------------------------------------- */
VORENTIL_API int32_t vorentil_gpu_axpy_f32(vorentil_gpu_buffer x, vorentil_gpu_buffer y, uint64_t count,
                                           float alpha, vorentil_gpu_queue queue);
/* m, n and k have one type and travel as counts 0, 1 and 2, with alpha and beta as float scalars 0
   and 1. Exchanging two of a kind compiles and is caught only if the buffer sizes no longer fit. */
VORENTIL_API int32_t vorentil_gpu_gemm_f32(vorentil_gpu_buffer a, vorentil_gpu_buffer b, vorentil_gpu_buffer c,
                                           uint64_t m, uint64_t n, uint64_t k, float alpha, float beta,
                                           vorentil_gpu_queue queue);
/* The returned number is a status, so the computed value goes to the result buffer. Bring it to
   the host with vorentil_gpu_copy_d2h. */
VORENTIL_API int32_t vorentil_gpu_nrm2_f32(vorentil_gpu_buffer x, vorentil_gpu_buffer result, uint64_t count,
                                           vorentil_gpu_queue queue);

/* ---- operations: column reductions, fills and validity ---------------------------------------- */
VORENTIL_API int32_t vorentil_gpu_dataframe_reduce_sum_f32(vorentil_gpu_buffer data, vorentil_gpu_buffer input_valid,
                                                           vorentil_gpu_buffer output, vorentil_gpu_buffer output_valid,
                                                           uint64_t count, vorentil_gpu_queue queue);
/* The output is 64-bit because int32 sums soon leave their own range: two rows of 2000000000 add
   up to 4000000000, above the int32 limit of 2147483647. The output buffer therefore needs 8 bytes
   per value, not 4. */
VORENTIL_API int32_t vorentil_gpu_dataframe_reduce_sum_i32_to_i64(vorentil_gpu_buffer data,
                                                                  vorentil_gpu_buffer input_valid,
                                                                  vorentil_gpu_buffer output,
                                                                  vorentil_gpu_buffer output_valid,
                                                                  uint64_t count, vorentil_gpu_queue queue);
/* A minimum is one of the input values, so unlike the int32 sum it needs no wider output type. */
VORENTIL_API int32_t vorentil_gpu_dataframe_reduce_min_i32(vorentil_gpu_buffer data, vorentil_gpu_buffer input_valid,
                                                           vorentil_gpu_buffer output, vorentil_gpu_buffer output_valid,
                                                           uint64_t count, vorentil_gpu_queue queue);
/* As with every built-in operation, no buffer handle may be null. A column without nulls still
   needs an input_valid buffer, which vorentil_gpu_dataframe_fill_validity_all_valid_u32 can
   prepare. */
VORENTIL_API int32_t vorentil_gpu_dataframe_reduce_max_i32(vorentil_gpu_buffer data, vorentil_gpu_buffer input_valid,
                                                           vorentil_gpu_buffer output, vorentil_gpu_buffer output_valid,
                                                           uint64_t count, vorentil_gpu_queue queue);
/* count precedes fill_value here, but the int32 variant below has them the other way round. */
VORENTIL_API int32_t vorentil_gpu_dataframe_fill_null_f32(vorentil_gpu_buffer data, vorentil_gpu_buffer input_valid,
                                                          vorentil_gpu_buffer output, vorentil_gpu_buffer output_valid,
                                                          uint64_t count, float fill_value, vorentil_gpu_queue queue);
/* fill_value precedes count. Passing 100 rows and fill value 7 in the float variant's order would
   compile through implicit conversion and mean fill value 100 for 7 rows. */
VORENTIL_API int32_t vorentil_gpu_dataframe_fill_null_i32(vorentil_gpu_buffer data, vorentil_gpu_buffer input_valid,
                                                          vorentil_gpu_buffer output, vorentil_gpu_buffer output_valid,
                                                          int32_t fill_value, uint64_t count, vorentil_gpu_queue queue);
/* With a single buffer argument, the output buffer alone decides which device runs the operation.
   count comes before value, as in the other float fill. */
VORENTIL_API int32_t vorentil_gpu_dataframe_fill_constant_f32(vorentil_gpu_buffer output, uint64_t count, float value,
                                                              vorentil_gpu_queue queue);
/* value comes before count, the reverse of the float variant, and C converts swapped integers
   without an error. */
VORENTIL_API int32_t vorentil_gpu_dataframe_fill_constant_i32(vorentil_gpu_buffer output, int32_t value, uint64_t count,
                                                              vorentil_gpu_queue queue);
/* Keeps the int32 order, scalar first and count second. start is signed, so a negative one is
   representable, while count is unsigned and a negative argument would turn into a huge number. */
VORENTIL_API int32_t vorentil_gpu_dataframe_fill_range_i32(vorentil_gpu_buffer output, int32_t start, uint64_t count,
                                                           vorentil_gpu_queue queue);
/* The all-valid and all-null fills are two operations instead of one with a flag, so the call
   packs just one buffer and one count. */
VORENTIL_API int32_t vorentil_gpu_dataframe_fill_validity_all_valid_u32(vorentil_gpu_buffer output, uint64_t count,
                                                                        vorentil_gpu_queue queue);
VORENTIL_API int32_t vorentil_gpu_dataframe_fill_validity_all_null_u32(vorentil_gpu_buffer output, uint64_t count,
                                                                       vorentil_gpu_queue queue);
/* Takes the validity buffer without the data column, so one function serves columns of any element
   type. The count it produces lands in output, not in the return value. */
VORENTIL_API int32_t vorentil_gpu_dataframe_count_valid_u32(vorentil_gpu_buffer input_valid, vorentil_gpu_buffer output,
                                                            uint64_t count, vorentil_gpu_queue queue);
/* Needs only the validity buffer, whatever the column's element type. The output is a buffer of
   its own with 8-bit elements, unlike the 32-bit validity buffers. */
VORENTIL_API int32_t vorentil_gpu_dataframe_is_valid_u8(vorentil_gpu_buffer input_valid, vorentil_gpu_buffer output,
                                                        uint64_t count, vorentil_gpu_queue queue);
VORENTIL_API int32_t vorentil_gpu_dataframe_is_null_u8(vorentil_gpu_buffer input_valid, vorentil_gpu_buffer output,
                                                       uint64_t count, vorentil_gpu_queue queue);

/* ---- operations: row movement and prefix scans ------------------------------------------------- */
VORENTIL_API int32_t vorentil_gpu_dataframe_gather_f32(vorentil_gpu_buffer data, vorentil_gpu_buffer input_valid,
                                                       vorentil_gpu_buffer indices, vorentil_gpu_buffer output,
                                                       vorentil_gpu_buffer output_valid, uint64_t input_count,
                                                       uint64_t output_count, vorentil_gpu_queue queue);
/* input_count and output_count are separate because the number of indices need not match the
   length of the source column. Both are uint64_t and adjacent, so check their order at each call. */
VORENTIL_API int32_t vorentil_gpu_dataframe_gather_i32(vorentil_gpu_buffer data, vorentil_gpu_buffer input_valid,
                                                       vorentil_gpu_buffer indices, vorentil_gpu_buffer output,
                                                       vorentil_gpu_buffer output_valid, uint64_t input_count,
                                                       uint64_t output_count, vorentil_gpu_queue queue);
/* Has the same parameter list as the gather calls although rows move the other way, so a call
   written for one compiles for the other. */
VORENTIL_API int32_t vorentil_gpu_dataframe_scatter_f32(vorentil_gpu_buffer data, vorentil_gpu_buffer input_valid,
                                                        vorentil_gpu_buffer indices, vorentil_gpu_buffer output,
                                                        vorentil_gpu_buffer output_valid, uint64_t input_count,
                                                        uint64_t output_count, vorentil_gpu_queue queue);
VORENTIL_API int32_t vorentil_gpu_dataframe_scatter_i32(vorentil_gpu_buffer data, vorentil_gpu_buffer input_valid,
                                                        vorentil_gpu_buffer indices, vorentil_gpu_buffer output,
                                                        vorentil_gpu_buffer output_valid, uint64_t input_count,
                                                        uint64_t output_count, vorentil_gpu_queue queue);
/* The caller supplies both the mask and its prefix sum, so the scan has to be done before this
   call. output_length must be known as well: a mask that keeps 3 of 5 rows goes with count 5 and
   output_length 3. */
VORENTIL_API int32_t vorentil_gpu_dataframe_compact_by_mask_f32(vorentil_gpu_buffer data, vorentil_gpu_buffer input_valid,
                                                                vorentil_gpu_buffer mask, vorentil_gpu_buffer prefix_sum,
                                                                vorentil_gpu_buffer output, vorentil_gpu_buffer output_valid,
                                                                uint64_t count, uint64_t output_length,
                                                                vorentil_gpu_queue queue);
/* Takes the same six buffers and two counts as the float variant, and the same preparation of
   prefix_sum and output_length applies. */
VORENTIL_API int32_t vorentil_gpu_dataframe_compact_by_mask_i32(vorentil_gpu_buffer data, vorentil_gpu_buffer input_valid,
                                                                vorentil_gpu_buffer mask, vorentil_gpu_buffer prefix_sum,
                                                                vorentil_gpu_buffer output, vorentil_gpu_buffer output_valid,
                                                                uint64_t count, uint64_t output_length,
                                                                vorentil_gpu_queue queue);
/* Each input column is followed directly by its own validity buffer. All six handles have one
   type, so a value buffer exchanged with a validity buffer is not a compile error. */
VORENTIL_API int32_t vorentil_gpu_dataframe_coalesce_f32(vorentil_gpu_buffer col1, vorentil_gpu_buffer col1_valid,
                                                         vorentil_gpu_buffer col2, vorentil_gpu_buffer col2_valid,
                                                         vorentil_gpu_buffer output, vorentil_gpu_buffer output_valid,
                                                         uint64_t count, vorentil_gpu_queue queue);
/* dst_valid stands before dst, against the order used elsewhere of values first and validity
   second. out_valid is a third validity buffer, separate from dst_valid. */
VORENTIL_API int32_t vorentil_gpu_dataframe_copy_if_valid_f32(vorentil_gpu_buffer src, vorentil_gpu_buffer src_valid,
                                                              vorentil_gpu_buffer dst_valid, vorentil_gpu_buffer dst,
                                                              vorentil_gpu_buffer out_valid, uint64_t count,
                                                              vorentil_gpu_queue queue);
/* An inclusive scan counts the current row in its own total, so the inputs 1, 2, 3 give 1, 3, 6.
   The output therefore has one value per row, unlike the reductions. */
VORENTIL_API int32_t vorentil_gpu_dataframe_inclusive_scan_sum_f32(vorentil_gpu_buffer data,
                                                                   vorentil_gpu_buffer input_valid,
                                                                   vorentil_gpu_buffer output,
                                                                   vorentil_gpu_buffer output_valid, uint64_t count,
                                                                   vorentil_gpu_queue queue);
/* Running totals are 64-bit for the same reason as the int32 sum, and since there is one per row,
   the output takes 8 bytes times count. */
VORENTIL_API int32_t vorentil_gpu_dataframe_inclusive_scan_sum_i32_to_i64_skip_nulls(
    vorentil_gpu_buffer data, vorentil_gpu_buffer input_valid, vorentil_gpu_buffer output,
    vorentil_gpu_buffer output_valid, uint64_t count, vorentil_gpu_queue queue);

/* ---- operations: regression metrics ------------------------------------------------------------ */
VORENTIL_API int32_t vorentil_gpu_ml_mse_f32(vorentil_gpu_buffer y_true, vorentil_gpu_buffer y_pred,
                                             vorentil_gpu_buffer result, uint64_t count, vorentil_gpu_queue queue);
/* Shares its parameter list with the mse, mae and mape calls: two inputs, one result buffer and a
   count. */
VORENTIL_API int32_t vorentil_gpu_ml_rmse_f32(vorentil_gpu_buffer y_true, vorentil_gpu_buffer y_pred,
                                              vorentil_gpu_buffer result, uint64_t count, vorentil_gpu_queue queue);
VORENTIL_API int32_t vorentil_gpu_ml_mae_f32(vorentil_gpu_buffer y_true, vorentil_gpu_buffer y_pred,
                                             vorentil_gpu_buffer result, uint64_t count, vorentil_gpu_queue queue);
VORENTIL_API int32_t vorentil_gpu_ml_mape_f32(vorentil_gpu_buffer y_true, vorentil_gpu_buffer y_pred,
                                              vorentil_gpu_buffer result, uint64_t count, vorentil_gpu_queue queue);
/* The mean of y_true is an input that the caller has to compute beforehand and pass in a buffer,
   not as a float. It stands between the predictions and the result. */
VORENTIL_API int32_t vorentil_gpu_ml_r2_score_f32(vorentil_gpu_buffer y_true, vorentil_gpu_buffer y_pred,
                                                  vorentil_gpu_buffer y_mean, vorentil_gpu_buffer result,
                                                  uint64_t count, vorentil_gpu_queue queue);
/* Needs two means prepared by the caller, that of the residuals first and that of y_true second.
   Both are buffers, so the order is not checked by type. */
VORENTIL_API int32_t vorentil_gpu_ml_explained_variance_score_f32(vorentil_gpu_buffer y_true,
                                                                  vorentil_gpu_buffer y_pred,
                                                                  vorentil_gpu_buffer mean_residuals,
                                                                  vorentil_gpu_buffer mean_true,
                                                                  vorentil_gpu_buffer result, uint64_t count,
                                                                  vorentil_gpu_queue queue);

/* ---- operations: sparse and graph -------------------------------------------------------------- */
VORENTIL_API int32_t vorentil_gpu_csr_spmv_f32(vorentil_gpu_buffer row_offsets, vorentil_gpu_buffer col_indices,
                                               vorentil_gpu_buffer values, vorentil_gpu_buffer x, vorentil_gpu_buffer y,
                                               uint64_t rows, uint64_t cols, uint64_t nnz, vorentil_gpu_queue queue);
/* In compressed row form a vertex's out-degree is the difference of two neighbouring offsets, so
   the column indices are not needed. For 3 vertices, the 4 offsets 0, 2, 2, 5 stand for degrees 2,
   0, 3. */
VORENTIL_API int32_t vorentil_gpu_graph_out_degree_u32(vorentil_gpu_buffer row_offsets, vorentil_gpu_buffer degrees,
                                                       uint64_t vertex_count, vorentil_gpu_queue queue);
/* Expects offsets of the column-compressed form, where neighbouring differences count incoming
   edges. Row offsets have the same shape and would be accepted, but they describe out-degrees. */
VORENTIL_API int32_t vorentil_gpu_graph_in_degree_u32(vorentil_gpu_buffer col_offsets, vorentil_gpu_buffer degrees,
                                                      uint64_t vertex_count, vorentil_gpu_queue queue);

/* ---- error detail ------------------------------------------------------------------------------ */
/* Thread-local text on the most recent failure of the calling thread; empty after a success. */
VORENTIL_API const char* vorentil_gpu_last_error_detail(void);

/* ---- kernel interface (GPU_RUNTIME_0.2) ------------------------------------------------------- */
/* What a device builds and how its kernels take their arguments, for callers that carry one kernel
 * source for every backend. A kernel launched with vorentil_gpu_launch_kernel takes its buffers and
 * then one block of constants: on OpenCL C, one __global pointer parameter per buffer and, when the
 * block is not empty, a last parameter passed by value holding the block's bytes; on SPIR-V, a
 * push-constant block holding each buffer's 64-bit device address in order, then the constants. */
typedef struct vorentil_kernel_target {
    uint32_t source_kind;            /* VORENTIL_SOURCE_OPENCL_C or VORENTIL_SOURCE_SPIRV */
    uint32_t has_fp64;               /* 1 when kernels may use 64-bit floats */
    uint32_t max_argument_bytes;     /* buffers (8 bytes each) plus constants a launch may pass */
    uint32_t max_groups_x;           /* work-groups a launch may have along x */
    uint32_t max_groups_y;           /* ... and along y */
    uint32_t preferred_group_size;   /* work-items per group the device runs well (a power of two) */
    uint32_t host_unified_memory;    /* 1 when device memory is the host's (a CPU device) */
    uint32_t loop_iteration_limit;   /* loop iterations a work-item may run, all loops together, before
                                        the driver leaves them silently (0: no limit known) */
} vorentil_kernel_target;

VORENTIL_API int32_t vorentil_gpu_context_kernel_target(vorentil_gpu_context context, vorentil_kernel_target* out);
/* Flags of vorentil_gpu_launch_kernel. DEFERRED: the launch need not start before the queue's next
 * blocking call, wait or sync (the caller reads a result next); without it a launch is started at
 * once, as every other enqueued call is. */
enum { VORENTIL_LAUNCH_DEFERRED = 1 };

/* Enqueues one launch of `program` (a null queue: the device's synchronous default queue, as for
 * every other call) with `buffer_count` buffers and `constants_bytes` bytes of constants, laid out
 * as vorentil_kernel_target describes; the constants are copied before the call returns. */
VORENTIL_API int32_t vorentil_gpu_launch_kernel(vorentil_gpu_queue queue, vorentil_gpu_program program,
                                                const vorentil_gpu_buffer* buffers, uint64_t buffer_count,
                                                const void* constants, uint64_t constants_bytes, uint32_t grid_x,
                                                uint32_t grid_y, uint32_t block_x, uint32_t flags);
/* Work enqueued on `queue` after this call starts only after all work enqueued so far on every
 * other queue of its device; the host does not wait. */
VORENTIL_API int32_t vorentil_gpu_queue_order_after_device(vorentil_gpu_queue queue);

/* ---- testing hooks ----------------------------------------------------------------------------- */
enum {
    /* These are consecutive selectors for vorentil_testing_live_objects, not bit flags, so they
       cannot be combined; ask for one kind per call. */
    VORENTIL_LIVE_CONTEXTS = 0,
    VORENTIL_LIVE_QUEUES = 1,
    VORENTIL_LIVE_EVENTS = 2,
    VORENTIL_LIVE_BUFFERS = 3,
    VORENTIL_LIVE_PROGRAMS = 4
};
/* Entry points identify themselves to their common wrapper by __func__, so the name of a function
   is its exported name in full. */
VORENTIL_API int32_t vorentil_testing_inject_status(const char* function, int32_t status, uint32_t times);
VORENTIL_API int32_t vorentil_testing_set_native_stream(uint64_t handle, uint8_t has_native);
/* A simulated backend is marked as such in the simulated field of the capability record, which
   lets tests tell it from a real device. */
VORENTIL_API int32_t vorentil_testing_simulate_backend(uint32_t backend, int32_t enable);
/* Returns a 64-bit count with no status beside it. Comparing the counts before and after a test
   shows handles that were not destroyed. */
VORENTIL_API uint64_t vorentil_testing_live_objects(uint32_t kind);
/* Nonzero: the built-in operations take the code paths meant for GPUs (the tiled gemm, coalesced
   reductions, 256-item groups) on every device, so that CPU drivers can test them; 0 restores
   each device's own choice. */
VORENTIL_API int32_t vorentil_testing_force_gpu_paths(int32_t enable);
/* Returns nothing, so a test teardown has no status to check here. */
VORENTIL_API void vorentil_testing_reset(void);

#ifdef __cplusplus
} /* extern "C" */

/* Guards the binary layout at compile time: a field that changes the size stops the build instead
   of shifting data under callers that were compiled against the old record. */
static_assert(sizeof(vorentil_capabilities) == VORENTIL_CAPABILITIES_SIZE, "capability record is 424 bytes");
/* The size check alone is not enough, since bytes moved from reserved to a field before
   device_name would keep 424 while shifting the name. */
static_assert(offsetof(vorentil_capabilities, device_name) == VORENTIL_DEVICE_NAME_OFFSET,
              "device name sits at byte 132");
#else
/* C spells the keyword this way without needing assert.h, so the same two checks are repeated for
   C callers and must be kept in step with the C++ ones. */
_Static_assert(sizeof(vorentil_capabilities) == VORENTIL_CAPABILITIES_SIZE, "capability record is 424 bytes");
_Static_assert(offsetof(vorentil_capabilities, device_name) == VORENTIL_DEVICE_NAME_OFFSET,
               "device name sits at byte 132");
#endif

#endif /* VORENTIL_GPU_RUNTIME_H */
