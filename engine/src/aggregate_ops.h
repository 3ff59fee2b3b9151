// Whole-column aggregates of the engine beside reduce: moments (variance, standard deviation), the
// first and last valid rows with their values, and the first row holding a value.
#pragma once

#include "column_ops.h"

#include <cstdint>
#include <optional>

namespace vorentil::engine {

// The valid rows' count, mean, sum of squared deviations from the mean and sum, in double. With
// `shifted` the kernels take the values less the first valid one, which keeps the variance's
// precision when the mean is large beside the spread; the sum is then of the shifted values.
// Without it (means) the sum is the values' and no squares are taken: m2 is 0.
struct Moments {
    double count;
    double mean;
    double m2;
    double sum;
};
Moments moments(Call& call, const ColumnView& column, bool shifted);

// The first and last valid rows (none when no row is valid) and the bits of their values, zero-
// extended from the column's value type.
struct ValidBounds {
    std::optional<uint64_t> first_row;
    std::optional<uint64_t> last_row;
    uint64_t first_bits;
    uint64_t last_bits;
};
ValidBounds valid_bounds(Call& call, const ColumnView& column);

// The first valid row whose value equals the one `value_bits` holds (as fill_null's bits travel).
std::optional<uint64_t> index_of(Call& call, const ColumnView& column, uint64_t value_bits);

// Running means in double: each row's running sum of the valid values divided by the valid rows so
// far; the validity is only written when `skip_nulls` is false (else it is the input's).
ColumnTensors cumulative_mean(Call& call, const ColumnView& column, bool skip_nulls);

}  // namespace vorentil::engine
