// Joins on the device: the pairs of row numbers of two tables whose keys are equal.
#pragma once

#include "group_ops.h"

#include <cstdint>
#include <span>

namespace vorentil::engine {

enum class JoinType : uint8_t {
    inner, left_outer, right_outer, full_outer, left_semi, right_semi, left_anti, right_anti
};

// The rows of a join: int32 row numbers of the left and of the right table with their validity
// (a null where the output row has no row of that table). Semi and anti joins give the rows of
// one table only (the other's tensors are empty).
struct JoinRows {
    ColumnTensors left;
    ColumnTensors right;
    uint64_t rows = 0;
};

// `keys` holds each key's left and right column (two parts). Null keys match nothing.
JoinRows join_rows(Call& call, std::span<const KeyParts> keys, JoinType type);

}  // namespace vorentil::engine
