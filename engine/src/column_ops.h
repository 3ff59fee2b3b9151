// The column operations of the engine: each takes the tensors of its columns, runs its kernels
// through one Call and returns new tensors or host values.
#pragma once

#include "call.h"
#include "value_types.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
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

// double_sum adds the values as doubles: the means of 64-bit integers, whose sums may leave 64 bits.
enum class Reduction : uint8_t { sum, min, max, product, double_sum };

// Groups and units (rows, words or bytes) per group for a pass over `units` units.
struct Runs {
    uint64_t groups;
    uint64_t rows_per_group;
};

// How many units each work-item should take at least: on CPU devices (groups of one work-item
// walking their run with vector code) long runs, elsewhere a few.
struct ItemUnits {
    uint64_t cpu;
    uint64_t gpu;
};
inline constexpr ItemUnits kRowUnits{1024, 8};
inline constexpr ItemUnits kWordUnits{32, 1};
inline constexpr ItemUnits kByteUnits{4096, 8};
// Work-groups of the passes that a one-group kernel finishes, and of the other passes.
inline constexpr uint64_t kMaxGroups = 1024;
inline constexpr uint64_t kMaxElementwiseGroups = 4096;

// At most `max_groups` groups, each taking a multiple of `multiple` units.
Runs runs_of(const Call& call, uint64_t units, uint64_t multiple, ItemUnits per_item, uint64_t max_groups);
// One group for small passes, else runs for the two-pass kernels.
Runs reduction_runs(const Call& call, uint64_t units, ItemUnits per_item);
// A kernel variant's values, comma-separated.
std::string variant(std::initializer_list<std::string_view> values);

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
// A mask's kept rows, counted once for every column it compacts: the runs of the filter passes,
// each run's exclusive offset in the output (scratch of the call) and the number kept.
struct KeptRows {
    Runs runs;
    vorentil_gpu_buffer offsets;
    uint64_t kept;
};
// Counts the rows of `mask` (bool, valid and true) to keep; reads the number kept back (one
// blocking read).
KeptRows count_kept(Call& call, const ColumnView& mask);
// The rows of `column` (of the mask's length) that `kept` keeps.
ColumnTensors filter_kept(Call& call, const ColumnView& column, const ColumnView& mask, const KeptRows& kept);
// Running sums; the validity is only written when `skip_nulls` is false (else it is the input's).
ColumnTensors cumulative_sum(Call& call, const ColumnView& column, bool skip_nulls);

// The running folds of the cumulative functions.
enum class Scan : uint8_t { sum, min, max, product };
// Running folds of `scan` seeded with `start_bits` (a value of the column's type, as fill_null's
// bits travel); the validity is only written when `skip_nulls` is false, as for cumulative_sum.
ColumnTensors cumulative(Call& call, const ColumnView& column, Scan scan, uint64_t start_bits, bool skip_nulls);

}  // namespace vorentil::engine
