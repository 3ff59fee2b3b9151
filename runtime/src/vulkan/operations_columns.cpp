// Column operations on the Vulkan backend: fills, validity, row movement and prefix scans
// (runtime/shaders/columns).
#include "vulkan/operations.h"

#include <bit>

namespace vorentil::runtime::vulkan {
namespace {

// Each push-constant block below mirrors the `Arguments` block of its shader member by member:
// buffer addresses and counts (8 bytes each) first, then 4-byte scalars.

// Shaders that give each work-item one 32-row bitmap word.
Status dispatch_words(OperationRun& run, std::string_view shader, const auto& push, uint64_t rows) {
    VORENTIL_RETURN_IF_FAILED(run.dispatch_items(shader, push, bitmap_words(rows)));
    return run.submit();
}

// fill_null of either element type: the fill value's 32 bits.
template <typename Layout>
Status fill_null(OperationRun& run, uint32_t fill_bits) {
    const uint64_t count = run.count(Layout::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    struct {
        uint64_t data, input_valid, output, output_valid, count;
        uint32_t fill_bits;
    } push{run.address(Layout::data), run.address(Layout::input_valid), run.address(Layout::output),
           run.address(Layout::output_valid), count, fill_bits};
    return dispatch_words(run, "columns/fill_null", push, count);
}

// The output filled with a 32-bit pattern.
template <typename Layout>
Status fill_constant(OperationRun& run, uint32_t pattern) {
    const uint64_t count = run.count(Layout::count);
    run.fill(Layout::output, pattern, count * 4);
    return run.submit();
}

// One byte per row: 1 for a valid row, or for a null one with `invert`.
Status expand_validity(OperationRun& run, uint32_t invert) {
    const uint64_t count = run.count(FromValidity::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    if (!run.features().storage_8bit) {
        return run.unsupported("byte stores in shaders (storageBuffer8BitAccess), which this Vulkan device lacks");
    }
    struct {
        uint64_t input_valid, output, count;
        uint32_t invert;
    } push{run.address(FromValidity::input_valid), run.address(FromValidity::output), count, invert};
    return dispatch_words(run, "columns/expand_validity", push, count);
}

// The push-constant block of gather and scatter alike.
struct GatherPush {
    uint64_t data, input_valid, indices, output, output_valid, input_count, output_count;
};

GatherPush gather_push(OperationRun& run) {
    return {run.address(Gather::data),   run.address(Gather::input_valid),  run.address(Gather::indices),
            run.address(Gather::output), run.address(Gather::output_valid), run.count(Gather::input_count),
            run.count(Gather::output_count)};
}

// gather, f32 and i32 alike: indices run over the output rows.
Status gather(OperationRun& run) {
    const uint64_t output_count = run.count(Gather::output_count);
    if (output_count == 0) return VORENTIL_STATUS_SUCCESS;
    return dispatch_words(run, "columns/gather", gather_push(run), output_count);
}

// scatter, f32 and i32 alike: indices run over the input rows.
Status scatter(OperationRun& run) {
    const uint64_t input_count = run.count(Gather::input_count);
    if (input_count == 0 || run.count(Gather::output_count) == 0) return VORENTIL_STATUS_SUCCESS;
    return dispatch_words(run, "columns/scatter", gather_push(run), input_count);
}

// The output bitmap is cleared whatever the count: it describes the compacted rows, of which there
// may be none.
Status compact_by_mask(OperationRun& run) {
    const uint64_t count = run.count(Compact::count), output_length = run.count(Compact::output_length);
    if (output_length == 0) return VORENTIL_STATUS_SUCCESS;
    run.fill(Compact::output_valid, 0, bitmap_bytes(output_length));
    if (count > 0) {
        struct {
            uint64_t data, input_valid, mask, prefix_sum, output, output_valid, count, output_length;
        } push{run.address(Compact::data),   run.address(Compact::input_valid),  run.address(Compact::mask),
               run.address(Compact::prefix_sum), run.address(Compact::output), run.address(Compact::output_valid),
               count, output_length};
        VORENTIL_RETURN_IF_FAILED(run.dispatch_items("columns/compact_by_mask", push, bitmap_words(count)));
    }
    return run.submit();
}

// Reduce-then-scan (see columns/inclusive_scan.glsl): blocks of one work-group, each work-item one
// bitmap word. With more than one block, the block totals go to scratch memory: one accumulator
// (at most 8 bytes) and one flag word per block.
Status inclusive_scan(OperationRun& run, std::string_view name) {
    constexpr uint64_t kAccumulatorBytes = 8;
    const uint64_t count = run.count(Column::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    const uint64_t words = bitmap_words(count), group = run.group_size();
    const uint64_t blocks = words / group + (words % group != 0 ? 1 : 0);
    struct {
        uint64_t data, input_valid, output, output_valid, count, block_sums, block_flags, blocks;
    } push{run.address(Column::data), run.address(Column::input_valid), run.address(Column::output),
           run.address(Column::output_valid), count, 0, 0, blocks};
    const std::string shader = "columns/" + std::string(name);
    if (blocks > 1) {
        VORENTIL_RETURN_IF_FAILED(run.scratch(blocks * kAccumulatorBytes, &push.block_sums));
        VORENTIL_RETURN_IF_FAILED(run.scratch(blocks * sizeof(uint32_t), &push.block_flags));
        VORENTIL_RETURN_IF_FAILED(run.dispatch(shader + "_totals", push, blocks));
        VORENTIL_RETURN_IF_FAILED(run.dispatch(shader + "_totals_scan", push, 1));
    }
    VORENTIL_RETURN_IF_FAILED(run.dispatch(shader + "_rows", push, blocks));
    return run.submit();
}

}  // namespace

Status run_fill_null_f32(OperationRun& run) {
    return fill_null<FillNullReal>(run, std::bit_cast<uint32_t>(run.real(FillNullReal::fill_value)));
}
Status run_fill_null_i32(OperationRun& run) {
    return fill_null<FillNullInteger>(run, static_cast<uint32_t>(run.integer(FillNullInteger::fill_value)));
}

Status run_fill_constant_f32(OperationRun& run) {
    return fill_constant<FillReal>(run, std::bit_cast<uint32_t>(run.real(FillReal::value)));
}
Status run_fill_constant_i32(OperationRun& run) {
    return fill_constant<FillInteger>(run, static_cast<uint32_t>(run.integer(FillInteger::value)));
}

Status run_fill_range_i32(OperationRun& run) {
    const uint64_t count = run.count(FillRange::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    struct {
        uint64_t output, count;
        int32_t start;
    } push{run.address(FillRange::output), count, run.integer(FillRange::start)};
    VORENTIL_RETURN_IF_FAILED(run.dispatch_items("columns/fill_range", push, count));
    return run.submit();
}

Status run_fill_validity_all_valid_u32(OperationRun& run) {
    const uint64_t count = run.count(Validity::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    struct {
        uint64_t output, count;
    } push{run.address(Validity::output), count};
    return dispatch_words(run, "columns/fill_validity_all_valid", push, count);
}

Status run_fill_validity_all_null_u32(OperationRun& run) {
    run.fill(Validity::output, 0, bitmap_bytes(run.count(Validity::count)));
    return run.submit();
}

Status run_is_valid_u8(OperationRun& run) { return expand_validity(run, 0); }
Status run_is_null_u8(OperationRun& run) { return expand_validity(run, 1); }

Status run_gather_f32(OperationRun& run) { return gather(run); }
Status run_gather_i32(OperationRun& run) { return gather(run); }
Status run_scatter_f32(OperationRun& run) { return scatter(run); }
Status run_scatter_i32(OperationRun& run) { return scatter(run); }
Status run_compact_by_mask_f32(OperationRun& run) { return compact_by_mask(run); }
Status run_compact_by_mask_i32(OperationRun& run) { return compact_by_mask(run); }

Status run_coalesce_f32(OperationRun& run) {
    const uint64_t count = run.count(Coalesce::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    struct {
        uint64_t col1, col1_valid, col2, col2_valid, output, output_valid, count;
    } push{run.address(Coalesce::col1), run.address(Coalesce::col1_valid), run.address(Coalesce::col2),
           run.address(Coalesce::col2_valid), run.address(Coalesce::output), run.address(Coalesce::output_valid),
           count};
    return dispatch_words(run, "columns/coalesce", push, count);
}

Status run_copy_if_valid_f32(OperationRun& run) {
    const uint64_t count = run.count(CopyIfValid::count);
    if (count == 0) return VORENTIL_STATUS_SUCCESS;
    struct {
        uint64_t src, src_valid, dst_valid, dst, out_valid, count;
    } push{run.address(CopyIfValid::src), run.address(CopyIfValid::src_valid), run.address(CopyIfValid::dst_valid),
           run.address(CopyIfValid::dst), run.address(CopyIfValid::out_valid), count};
    return dispatch_words(run, "columns/copy_if_valid", push, count);
}

// The float sum accumulates in double where the device has 64-bit floats, else in compensated
// float pairs.
Status run_inclusive_scan_sum_f32(OperationRun& run) {
    return inclusive_scan(run, run.features().float64 ? "inclusive_scan_sum_f32" : "inclusive_scan_sum_f32_compensated");
}
Status run_inclusive_scan_sum_i32_to_i64_skip_nulls(OperationRun& run) {
    return inclusive_scan(run, "inclusive_scan_sum_i32_to_i64");
}

}  // namespace vorentil::runtime::vulkan
