// Row work of tables: slices and concatenation of columns, each a run of rows placed into a new
// column by the place_rows kernel.
#pragma once

#include "column_ops.h"

#include <cstdint>
#include <span>

namespace vorentil::engine {

// Rows [first, first + rows) of `column` (within it) as a new column.
ColumnTensors slice_rows(Call& call, const ColumnView& column, uint64_t first, uint64_t rows);
// The rows of `pieces` (columns of one type), one after the other.
ColumnTensors concat_rows(Call& call, std::span<const ColumnView> pieces);

}  // namespace vorentil::engine
