// The column operations of the engine: each takes the tensors of its columns, runs its kernels
// through one Call and returns new tensors or host values.
#pragma once

#include "call.h"
#include "value_types.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorentil::engine {

// A column as the engine reads it: values, validity bitmap, rows and type.
struct ColumnView {
    const Tensor& values;
    const Tensor& validity;
    uint64_t rows;
    ValueType type;
};

struct ColumnTensors {
    Tensor values;
    Tensor validity;
};

enum class Reduction : uint8_t { sum, min, max };

// The accumulator's bits and the valid rows folded.
struct ReductionResult {
    uint64_t bits;
    uint64_t rows;
    // How the bits read: the accumulator of `type` for `reduction`, and whether floats were added
    // as a scaled pair (see accumulate.kc).
    ValueType type;
    Reduction reduction;
    bool float_pair;
};

// Refuses (UnsupportedBackendError) a value type the device cannot compute on: float64 on a device
// without 64-bit floats.
void require_value_type(const EngineDevice& device, ValueType type);

// Whether float sums on the call's device add scaled float pairs (devices without double, or
// every device while the testing switch is set).
bool adds_float_pairs(const Call& call);
void set_float_pairs(bool enabled);

// A float32 scalar tensor: the mean of `rows` float32 values, or of values - minus.
Tensor float_mean(Call& call, const Tensor& values, uint64_t rows, const Tensor* minus);
// The first `nbytes` of `source` into `target`.
void copy_bytes(Call& call, const Tensor& source, const Tensor& target, uint64_t nbytes);

Tensor all_valid(Call& call, uint64_t rows);
uint64_t count_valid(Call& call, const Tensor& validity, uint64_t rows);
ReductionResult reduce(Call& call, const ColumnView& column, Reduction reduction);
ColumnTensors fill_null(Call& call, const ColumnView& column, uint64_t fill_bits);
ColumnTensors validity_bytes(Call& call, const Tensor& validity, uint64_t rows, bool nulls);
ColumnTensors coalesce(Call& call, const ColumnView& first, const ColumnView& second);
// The rows at `indices` (int32 or int64); `bad_row` receives the first output row whose index is
// outside the column, if any.
ColumnTensors take(Call& call, const ColumnView& column, const ColumnView& indices, std::optional<uint64_t>* bad_row);
ColumnTensors filter(Call& call, const ColumnView& column, const ColumnView& mask, uint64_t* kept);
// Running sums; the validity is only written when `skip_nulls` is false (else it is the input's).
ColumnTensors cumulative_sum(Call& call, const ColumnView& column, bool skip_nulls);

}  // namespace vorentil::engine
