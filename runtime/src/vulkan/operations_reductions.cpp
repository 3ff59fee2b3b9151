// Reductions on the Vulkan backend: the column reductions, count_valid, nrm2 and the regression
// metrics (runtime/shaders/reductions, whose passes reduce.glsl describes).
#include "vulkan/operations.h"

#include "testing_state.h"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace vorentil::runtime::vulkan {
namespace {

// reduce.glsl's modes.
constexpr uint32_t kModeSingle = 0, kModePartial = 1, kModeFinish = 2;

// Inputs up to this many rows are reduced by one work-group in one dispatch: below it, a second
// dispatch and partial arrays cost more than the work they would spread.
constexpr uint64_t kSingleDispatchRows = uint64_t{1} << 16;
// Larger inputs: enough work-groups for every work-item to take about this many rows, at most
// kMaxPartials (which the finishing work-group then combines). Each work-group ends in a tree of
// barriers over its work-items: on devices that run a work-group's work-items in turn (CPU drivers)
// it costs about as much as a few thousand rows, so every work-item takes hundreds of rows, and a
// GPU still gets kMaxPartials x group-size work-items for inputs of 64 M rows and more.
constexpr uint64_t kRowsPerItem = 256;
constexpr uint64_t kMaxPartials = 1024;
// Every partial array holds at most 8 bytes per work-group (a double, or a float and its exponent).
constexpr uint64_t kPartialBytes = 8;
// Rows per unit of the reductions over validity bitmaps (a bitmap word).
constexpr uint64_t kBitmapWordRows = 32;
// Shaders read 4 floats at once from arrays aligned to a run of 4.
constexpr uint64_t kQuadBytes = 16;

// Sums accumulate in double where the device has it; the compensated float shaders (suffix
// "_float") serve devices without. Forced GPU code paths take them too, so that they are tested on
// any device.
std::string accumulating(const OperationRun& run, std::string_view shader) {
    const bool doubles = run.features().float64 && !gpu_paths_forced();
    return std::string(shader) + (doubles ? "" : "_float");
}

// Runs reduction `shader` over `rows` rows cut into `push.units` units of `rows_per_unit` rows: small
// inputs in one dispatch, larger ones as partial states of several work-groups (in scratch arrays
// whose addresses go to the members `partials` of the push block) combined by a second dispatch.
template <typename Push>
Status reduce(OperationRun& run, std::string_view shader, Push push, uint64_t rows, uint64_t rows_per_unit,
              std::initializer_list<uint64_t Push::*> partials) {
    if (rows <= kSingleDispatchRows) {
        push.groups = 1;
        push.mode = kModeSingle;
        VORENTIL_RETURN_IF_FAILED(run.dispatch(shader, push, 1));
        return run.submit();
    }
    const uint64_t per_group = run.group_size() * std::max<uint64_t>(kRowsPerItem / rows_per_unit, 1);
    push.groups = std::clamp<uint64_t>(push.units / per_group + (push.units % per_group != 0 ? 1 : 0), 1, kMaxPartials);
    for (uint64_t Push::*member : partials) {
        VORENTIL_RETURN_IF_FAILED(run.scratch(push.groups * kPartialBytes, &(push.*member)));
    }
    push.mode = kModePartial;
    VORENTIL_RETURN_IF_FAILED(run.dispatch(shader, push, push.groups));
    push.mode = kModeFinish;
    VORENTIL_RETURN_IF_FAILED(run.dispatch(shader, push, 1));
    return run.submit();
}

// ---- column reductions and count_valid ---------------------------------------------------------------

// column.glsl's arguments.
struct ColumnPush {
    uint64_t data, valid, output, output_valid, partial_values, partial_any, count, units, groups;
    uint32_t mode;
};

Status column_reduction(OperationRun& run, std::string_view shader) {
    const uint64_t count = run.count(Column::count);
    const ColumnPush push{run.address(Column::data), run.address(Column::input_valid), run.address(Column::output),
                          run.address(Column::output_valid), 0, 0, count, bitmap_words(count), 0, 0};
    return reduce(run, shader, push, count, kBitmapWordRows, {&ColumnPush::partial_values, &ColumnPush::partial_any});
}

// count_valid.comp's arguments.
struct CountValidPush {
    uint64_t valid, result, partial_counts, count, units, groups;
    uint32_t mode;
};

// ---- nrm2 and the metrics -------------------------------------------------------------------------------

// nrm2.glsl's arguments.
struct Nrm2Push {
    uint64_t x, result, partial_scales, partial_sums, units, groups;
    uint32_t mode, quad_loads;
};

// metric.glsl's arguments.
struct MetricPush {
    uint64_t y_true, y_pred, center_a, center_b, result, partial_a, partial_b, units, groups;
    uint32_t mode, quad_loads;
};

// Metric `name` (reductions/metric_<name>); `center_a` and `center_b` are the addresses of the
// scalar means it reads, 0 when it reads none.
template <typename Layout>
Status metric(OperationRun& run, std::string_view name, uint64_t center_a, uint64_t center_b) {
    const uint64_t count = run.count(Layout::count);
    MetricPush push{run.address(Layout::y_true), run.address(Layout::y_pred), center_a, center_b,
                    run.address(Layout::result), 0, 0, count, 0, 0, 0};
    push.quad_loads = push.y_true % kQuadBytes == 0 && push.y_pred % kQuadBytes == 0;
    return reduce(run, accumulating(run, "reductions/metric_" + std::string(name)), push, count, 1,
                  {&MetricPush::partial_a, &MetricPush::partial_b});
}

}  // namespace

Status run_reduce_sum_f32(OperationRun& run) {
    return column_reduction(run, accumulating(run, "reductions/sum_f32"));
}
Status run_reduce_sum_i32_to_i64(OperationRun& run) { return column_reduction(run, "reductions/sum_i32_to_i64"); }
Status run_reduce_min_i32(OperationRun& run) { return column_reduction(run, "reductions/min_i32"); }
Status run_reduce_max_i32(OperationRun& run) { return column_reduction(run, "reductions/max_i32"); }

Status run_count_valid_u32(OperationRun& run) {
    const uint64_t count = run.count(FromValidity::count);
    const CountValidPush push{run.address(FromValidity::input_valid), run.address(FromValidity::output), 0, count,
                              bitmap_words(count), 0, 0};
    return reduce(run, "reductions/count_valid", push, count, kBitmapWordRows, {&CountValidPush::partial_counts});
}

Status run_nrm2_f32(OperationRun& run) {
    const uint64_t count = run.count(Nrm2::count);
    Nrm2Push push{run.address(Nrm2::x), run.address(Nrm2::result), 0, 0, count, 0, 0, 0};
    push.quad_loads = push.x % kQuadBytes == 0;
    return reduce(run, accumulating(run, "reductions/nrm2"), push, count, 1,
                  {&Nrm2Push::partial_scales, &Nrm2Push::partial_sums});
}

Status run_ml_mse_f32(OperationRun& run) { return metric<Metric>(run, "mse", 0, 0); }
Status run_ml_rmse_f32(OperationRun& run) { return metric<Metric>(run, "rmse", 0, 0); }
Status run_ml_mae_f32(OperationRun& run) { return metric<Metric>(run, "mae", 0, 0); }
Status run_ml_mape_f32(OperationRun& run) { return metric<Metric>(run, "mape", 0, 0); }
Status run_ml_r2_score_f32(OperationRun& run) {
    return metric<R2Score>(run, "r2", 0, run.address(R2Score::y_mean));
}
Status run_ml_explained_variance_score_f32(OperationRun& run) {
    return metric<ExplainedVariance>(run, "explained_variance",
                                     run.address(ExplainedVariance::mean_residuals),
                                     run.address(ExplainedVariance::mean_true));
}

}  // namespace vorentil::runtime::vulkan
