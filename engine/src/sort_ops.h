// Sort indices: the stable radix sort of one or several key columns on the device.
#pragma once

#include "column_ops.h"

#include <cstdint>
#include <span>

namespace vorentil::engine {

// One key column and how it orders: `ranks` (string codes) holds the rank of every dictionary code,
// already reversed for a descending key; null rows and NaN are placed first or last whatever the
// order, as pyarrow places them.
struct SortKey {
    ColumnView column;
    bool descending;
    bool nulls_first;
    uint64_t null_count;
    const Tensor* ranks;  // null for a column sorted by its values
    uint64_t rank_count;  // distinct ranks (the dictionary's distinct strings)
};

// The first `limit` positions (all when limit >= rows) of the stable order of `rows` rows by `keys`,
// the first key most significant, as `dtype` ("uint64" or "int64") row numbers. Refuses with
// out_of_memory, before any work, a sort whose memory the device does not have.
Tensor sort_indices(Call& call, std::span<const SortKey> keys, uint64_t rows, uint64_t limit, std::string_view dtype);

// Device memory sorting `rows` rows by keys of `key_bytes` takes beside its inputs and output.
uint64_t sort_scratch_bytes(const Call& call, uint64_t rows, uint64_t key_bytes);

// Testing: sorts act as if the device had at most `bytes` of memory (0: the device's own).
void set_sort_memory_limit(uint64_t bytes);

}  // namespace vorentil::engine
