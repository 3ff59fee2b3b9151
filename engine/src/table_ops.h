// Row work of tables: slices and concatenation of columns, each a run of rows placed into a new
// column by the place_rows kernel, the filter of several columns by one mask, and the check of a
// caller's bitmap.
#pragma once

#include "column_ops.h"

#include <cstdint>
#include <span>
#include <vector>

namespace vorentil::engine {

// Rows [first, first + rows) of `column` (within it) as a new column.
ColumnTensors slice_rows(Call& call, const ColumnView& column, uint64_t first, uint64_t rows);
// The rows of `pieces` (columns of one type), one after the other.
ColumnTensors concat_rows(Call& call, std::span<const ColumnView> pieces);
// The rows of each of `columns` (any value types, each of the mask's rows) where `mask` (bool) is
// valid and true: the mask is counted and its kept rows read back once for all of them.
std::vector<ColumnTensors> filter_columns(Call& call, std::span<const ColumnView> columns, const ColumnView& mask,
                                          uint64_t* kept);
// The validity bitmap of float values (NaN is missing) or int64 values (`sentinel` is missing),
// as pandas marks missing values in NumPy arrays.
Tensor validity_of_marks(Call& call, const Tensor& values, uint64_t rows, ValueType type, int64_t sentinel);
// The bits of `validity`'s last word past its `rows` rows (more than 0); 0 when all are clear.
uint32_t validity_tail(Call& call, const Tensor& validity, uint64_t rows);

}  // namespace vorentil::engine
