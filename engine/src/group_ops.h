// Grouping on the device: dense group ids of rows by their keys, rows ordered by group, and folds
// of each group's values.
#pragma once

#include "column_ops.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vorentil::engine {

// Rows of every part (table) grouped together: a group id (uint32) per row, dense in the order of
// first appearance over the parts in turn; reps[g] (int32) is the first row of group g; nulls (one
// byte per row) is 1 where some key of the row is null.
struct Grouping {
    Tensor ids;
    Tensor reps;
    Tensor nulls;
    uint64_t rows = 0;
    uint64_t groups = 0;
};

// One key column: the same column of each part, in the order of the parts.
using KeyParts = std::vector<ColumnView>;

// Groups the rows of the parts by all keys; `keys` is not empty and every key has one column per
// part with the same rows. Refuses (out_of_memory) work the device's memory cannot hold.
Grouping group_keys(Call& call, std::span<const KeyParts> keys);

// The rows (int32) ordered by group id, stably, their ids in that order (keys), and starts[g]
// (uint32, groups + 1 of them) the first place of group g in that order, for ids that are all
// below `groups` and all occur.
struct GroupOrder {
    Tensor order;
    Tensor starts;
    Tensor keys;
    uint64_t rows = 0;
    uint64_t groups = 0;
};
GroupOrder order_by_group(Call& call, const Tensor& ids, uint64_t rows, uint64_t groups);

// The rows (uint32 keys sorted, int32 row numbers) of a stable sort by `keys` below `groups`.
struct SortedRows {
    Tensor keys;
    Tensor rows;
};
SortedRows sort_by_key(Call& call, const Tensor& keys, uint64_t rows, uint64_t groups);

enum class CountMode : uint8_t { only_valid, only_null, all };
// The int64 count of each group's rows of `validity`.
Tensor group_counts(Call& call, const Tensor& validity, const GroupOrder& order, CountMode mode);

enum class Fold : uint8_t { sum, product, mean, variance, stddev, any, all, min, max, first, last };
struct FoldOptions {
    bool skip_nulls = true;
    uint64_t min_count = 1;
    uint64_t ddof = 0;
};
// Each group's fold of `column`: its values and validity, of the fold's result type
// (fold_result_type).
ColumnTensors group_fold(Call& call, const ColumnView& column, const GroupOrder& order, Fold fold,
                         const FoldOptions& options);
// The value type of a fold of `type`, as Arrow's hash kernels give it; refuses (invalid_param) a
// fold that does not take the type.
ValueType fold_result_type(Fold fold, ValueType type);

// Refuses (out_of_memory) work needing `bytes` of device memory in all, or one buffer of
// `largest` bytes, beyond what the call's device has; `what` names the work.
void require_device_memory(const Call& call, uint64_t bytes, uint64_t largest, std::string_view what);

// Runs of `units` units for a pass taking them one work-item at a time (the engine's element-wise
// layout).
struct UnitRuns {
    uint64_t groups;
    uint64_t units_per_group;
};
UnitRuns unit_runs(const Call& call, uint64_t units);
// A tensor of `count` elements of `dtype` (`bytes` each) kept by the call until it ends: every
// tensor of this work is, so that no buffer is released while a launch naming it waits to start
// (deferred launches start at the call's first read or sync).
Tensor temporary(Call& call, uint64_t count, std::string_view dtype, uint64_t bytes);
// An exclusive-scan-ready inclusive running sum of `rows` uint32 counts (uint32, wrapping).
Tensor running_counts(Call& call, const Tensor& counts, uint64_t rows);

}  // namespace vorentil::engine
