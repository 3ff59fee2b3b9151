// Whole-column aggregates: the launches of the moments, valid bounds and index kernels, and the one
// read of each result.
#include "aggregate_ops.h"

#include "module/status.h"

#include <array>
#include <string>

namespace vorentil::engine {
namespace {

using vorentil_gpu::python::Status;
using vorentil_gpu::python::StatusError;

constexpr uint32_t kNoRow = 0xffffffffu;
// Doubles per group of moments_partials: count, mean, m2 and sum.
constexpr uint64_t kMomentWords = 4;
// Words of pick_bounds' result: the first and last valid rows and the bits of their values.
constexpr uint64_t kBoundWords = 4;

// A two-word bound buffer, or a one-word found row, set to "no row" before the atomic minima.
vorentil_gpu_buffer no_rows(Call& call, uint64_t words) {
    vorentil_gpu_buffer buffer = call.scratch(words * sizeof(uint32_t));
    call.launch<kernels::fill_words>("", std::array{buffer}, std::array{words, words, uint64_t{kNoRow}}, 1);
    return buffer;
}

// Launches valid_bounds and pick_bounds; their result (first and last valid rows, the bits of their
// values) is in the buffer returned.
vorentil_gpu_buffer launch_bounds(Call& call, const ColumnView& column) {
    vorentil_gpu_buffer bounds = no_rows(call, 2);
    const Runs runs = runs_of(call, words_for(column.rows), 1, kWordUnits, kMaxElementwiseGroups);
    call.launch<kernels::valid_bounds>("", std::array{call.use(column.validity), bounds},
                                       std::array{column.rows, runs.rows_per_group}, runs.groups);
    vorentil_gpu_buffer result = call.scratch(kBoundWords * sizeof(uint64_t));
    call.launch<kernels::pick_bounds>(info(column.type).dialect, std::array{call.use(column.values), bounds, result},
                                      std::array<uint64_t, 0>{}, 1);
    return result;
}

}  // namespace

Moments moments(Call& call, const ColumnView& column, bool shifted) {
    require_value_type(call.device(), column.type);
    if (info(column.type).kind == ValueKind::boolean)
        throw StatusError(Status::invalid_param, "moments take integer and float columns, not bool");
    if (!call.device().target().has_fp64)
        throw StatusError(Status::not_implemented, "variance and stddev need a device with 64-bit floats, which " +
                                                       call.device().name() + " does not have");
    Moments out{0.0, 0.0, 0.0, 0.0};
    if (column.rows == 0) return out;
    // The first valid value is the shift the kernels take the values less (see aggregates.kc).
    const vorentil_gpu_buffer bounds =
        shifted ? launch_bounds(call, column) : call.scratch(kBoundWords * sizeof(uint64_t));
    const Runs runs = reduction_runs(call, column.rows, kRowUnits);
    vorentil_gpu_buffer partials = call.scratch(runs.groups * kMomentWords * sizeof(double));
    vorentil_gpu_buffer result = call.scratch(kMomentWords * sizeof(double));
    const std::string in_double = variant({info(column.type).dialect, "f64"});
    call.launch<kernels::moments_partials>(
        in_double,
        std::array{call.use(column.values), call.use(column.validity), bounds, partials, result},
        std::array{column.rows, runs.rows_per_group, uint64_t{0}, uint64_t{shifted}}, runs.groups);
    if (runs.groups > 1)
        call.launch<kernels::moments_finish>(in_double, std::array{partials, bounds, result},
                                             std::array{runs.groups, uint64_t{shifted}}, 1);
    double words[kMomentWords] = {0.0, 0.0, 0.0, 0.0};
    call.read(result, words, sizeof words);
    return {words[0], words[1], words[2], words[3]};
}

ValidBounds valid_bounds(Call& call, const ColumnView& column) {
    require_value_type(call.device(), column.type);
    ValidBounds out{std::nullopt, std::nullopt, 0, 0};
    if (column.rows == 0) return out;
    const vorentil_gpu_buffer result = launch_bounds(call, column);
    uint64_t words[kBoundWords] = {0, 0, 0, 0};
    call.read(result, words, sizeof words);
    if (words[0] == kNoRow) return out;
    return {words[0], words[1], words[2], words[3]};
}

std::optional<uint64_t> index_of(Call& call, const ColumnView& column, uint64_t value_bits) {
    require_value_type(call.device(), column.type);
    if (column.rows == 0) return std::nullopt;
    vorentil_gpu_buffer found = no_rows(call, 1);
    const Runs runs = runs_of(call, column.rows, 1, kRowUnits, kMaxElementwiseGroups);
    call.launch<kernels::index_of>(info(column.type).dialect,
                                   std::array{call.use(column.values), call.use(column.validity), found},
                                   std::array{column.rows, runs.rows_per_group, value_bits}, runs.groups);
    uint32_t row = 0;
    call.read(found, &row, sizeof row);
    if (row == kNoRow) return std::nullopt;
    return row;
}

ColumnTensors cumulative_mean(Call& call, const ColumnView& column, bool skip_nulls) {
    require_value_type(call.device(), column.type);
    if (info(column.type).kind == ValueKind::boolean)
        throw StatusError(Status::invalid_param, "cumulative_mean takes integer and float columns, not bool");
    if (!call.device().target().has_fp64)
        throw StatusError(Status::not_implemented, "cumulative_mean needs a device with 64-bit floats, which " +
                                                       call.device().name() + " does not have");
    const uint64_t rows = column.rows;
    if (rows == 0)
        return {call.output(0, "float64", sizeof(double)), skip_nulls ? Tensor{} : call.output(0, "uint32", 4)};
    // Both scans read the column's validity: null rows add nothing and, without skip_nulls, the
    // sums' validity is the rows below the first null.
    Tensor terms = call.output(rows, "float64", sizeof(double));
    Tensor ones = call.output(rows, "uint32", sizeof(uint32_t));
    const Runs runs = runs_of(call, rows, 32, kRowUnits, kMaxElementwiseGroups);
    call.launch<kernels::mean_terms>(
        variant({info(column.type).dialect, "f64"}),
        std::array{call.use(column.values), call.use(column.validity), call.use(terms), call.use(ones)},
        std::array{rows, runs.rows_per_group}, runs.groups);
    ColumnTensors sums =
        cumulative(call, {terms, column.validity, rows, ValueType::float64}, Scan::sum, 0, skip_nulls);
    ColumnTensors counts = cumulative(call, {ones, column.validity, rows, ValueType::uint32}, Scan::sum, 0, true);
    call.launch<kernels::running_means>("f64", std::array{call.use(sums.values), call.use(counts.values)},
                                        std::array{rows, runs.rows_per_group}, runs.groups);
    // The terms and counts die here: their work must be done (a caller's queue retains them).
    call.finish();
    return sums;
}

}  // namespace vorentil::engine
