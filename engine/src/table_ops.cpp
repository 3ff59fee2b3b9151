// Slices and concatenation (the launches of place_rows and the clearing of the new bitmap), the
// filter of a table's columns, and the check of a bitmap's last word.
#include "table_ops.h"

#include "module/status.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace vorentil::engine {
namespace {

using vorentil_gpu::python::Status;
using vorentil_gpu::python::StatusError;

constexpr uint64_t kMaxGroups = 4096;
// Target words per work-item at least: CPU devices walk long runs with one work-item per group.
constexpr uint64_t kCpuItemWords = 32;

// place_rows moves values as the unsigned integers of their width.
std::string_view bits_variant(ValueType type) {
    switch (info(type).bytes) {
        case 1: return "u8";
        case 2: return "u16";
        case 4: return "u32";
        case 8: return "u64";
    }
    throw StatusError(Status::internal_error, "no element width for this value type");
}

struct WordRuns {
    uint64_t groups;
    uint64_t words_per_group;
};

WordRuns word_runs(const Call& call, uint64_t words) {
    const uint64_t item_words = call.device().cpu_layout() ? kCpuItemWords : 1;
    const uint64_t groups = std::min(kMaxGroups, groups_for(words, call.group_size() * item_words));
    return {groups, groups_for(words, groups)};
}

// Refuses a tensor holding fewer than `elements` elements of `element_bytes`: kernels read every
// row they are told of. (Compared by division, so that no row count overflows.)
void require_holds(const Tensor& tensor, uint64_t elements, uint64_t element_bytes, std::string_view what) {
    if (!tensor.storage) throw StatusError(Status::invalid_handle, "tensor is closed");
    if (elements > tensor.storage->nbytes / element_bytes)
        throw StatusError(Status::invalid_param, std::string(what) + " holds " + std::to_string(tensor.storage->nbytes) +
                                                     " bytes, fewer than " + std::to_string(elements) + " elements of " +
                                                     std::to_string(element_bytes));
}

void require_column_holds(const ColumnView& column, std::string_view what) {
    require_holds(column.values, column.rows, info(column.type).bytes, std::string(what) + "'s values");
    require_holds(column.validity, words_for(column.rows), sizeof(uint32_t), std::string(what) + "'s validity");
}

// Masks of at most this many rows (one filter tile) are filtered by the short kernels: one launch
// counts the kept rows and one per column compacts it, each a single work-item's walk of the rows.
// On small tables the launches and the waits, not the rows, are the cost: the columns are
// compacted into outputs of the mask's rows before the count is read, so that the call waits once.
constexpr uint64_t kShortFilterRows = 2048;

// A new output of `rows` elements cut to its first `kept`: its memory stays that of `rows`
// elements, of which the tensor names only the first (its nbytes never exceeds the buffer's).
void cut_to(Tensor& tensor, uint64_t kept, uint64_t element_bytes) {
    const uint64_t extent[] = {kept};
    tensor.shape = vorentil_gpu::python::Shape(extent);
    tensor.storage->nbytes = kept * element_bytes;
}

std::vector<ColumnTensors> filter_short(Call& call, std::span<const ColumnView> columns, const ColumnView& mask,
                                        uint64_t* kept) {
    const uint64_t rows = mask.rows;
    const vorentil_gpu_buffer mask_values = call.use(mask.values);
    const vorentil_gpu_buffer mask_valid = call.use(mask.validity);
    vorentil_gpu_buffer total = call.scratch(sizeof(uint64_t));
    call.launch<kernels::filter_count_short>("", std::array{mask_values, mask_valid, total}, std::array{rows}, 1);
    std::vector<ColumnTensors> out;
    out.reserve(columns.size());
    for (const ColumnView& column : columns) {
        ColumnTensors& target = out.emplace_back(
            ColumnTensors{call.output(rows, info(column.type).dtype, info(column.type).bytes),
                          call.output(words_for(rows), "uint32", sizeof(uint32_t))});
        call.launch<kernels::filter_short>(bits_variant(column.type),
                                           std::array{call.use(column.values), call.use(column.validity), mask_values,
                                                      mask_valid, call.use(target.values), call.use(target.validity)},
                                           std::array{rows}, 1);
    }
    call.read(total, kept, sizeof *kept);
    for (std::size_t i = 0; i < out.size(); ++i) {
        cut_to(out[i].values, *kept, info(columns[i].type).bytes);
        cut_to(out[i].validity, words_for(*kept), sizeof(uint32_t));
    }
    return out;
}

ColumnTensors new_column(Call& call, uint64_t rows, ValueType type) {
    ColumnTensors out{call.output(rows, info(type).dtype, info(type).bytes), call.output(words_for(rows), "uint32", 4)};
    const uint64_t words = words_for(rows);
    if (words == 0) return out;
    // Bits past the last row stay zero: no piece places them.
    const WordRuns runs = word_runs(call, words);
    call.launch<kernels::fill_words>("", std::array{call.use(out.validity)},
                                     std::array{words, runs.words_per_group, uint64_t{0}}, runs.groups);
    return out;
}

void place(Call& call, const ColumnView& source, uint64_t source_first, uint64_t rows, ColumnTensors& target,
           uint64_t target_first) {
    if (rows == 0) return;
    const uint64_t words = words_for(target_first + rows) - target_first / 32;
    const WordRuns runs = word_runs(call, words);
    call.launch<kernels::place_rows>(
        bits_variant(source.type),
        std::array{call.use(source.values), call.use(source.validity), call.use(target.values), call.use(target.validity)},
        std::array{source_first, target_first, rows, runs.words_per_group}, runs.groups);
}

}  // namespace

ColumnTensors slice_rows(Call& call, const ColumnView& column, uint64_t first, uint64_t rows) {
    if (first > column.rows || rows > column.rows - first)
        throw StatusError(Status::invalid_param, "slice rows outside the column");
    ColumnTensors out = new_column(call, rows, column.type);
    place(call, column, first, rows, out, 0);
    return out;
}

std::vector<ColumnTensors> filter_columns(Call& call, std::span<const ColumnView> columns, const ColumnView& mask,
                                          uint64_t* kept) {
    if (mask.type != ValueType::boolean) throw StatusError(Status::invalid_param, "a filter mask is a bool column");
    require_column_holds(mask, "the filter mask");
    // Every column is checked before any work is queued, so that a refused one leaves nothing behind.
    for (const ColumnView& column : columns) {
        require_value_type(call.device(), column.type);
        if (column.rows != mask.rows)
            throw StatusError(Status::invalid_param, "filtered columns have the mask's " + std::to_string(mask.rows) +
                                                         " rows, not " + std::to_string(column.rows));
        require_column_holds(column, "a filtered column");
    }
    std::vector<ColumnTensors> out;
    out.reserve(columns.size());
    if (mask.rows == 0) {
        *kept = 0;
        for (const ColumnView& column : columns) out.push_back(new_column(call, 0, column.type));
        return out;
    }
    if (mask.rows <= kShortFilterRows) return filter_short(call, columns, mask, kept);
    const KeptRows rows = count_kept(call, mask);
    *kept = rows.kept;
    for (const ColumnView& column : columns) out.push_back(filter_kept(call, column, mask, rows));
    return out;
}

Tensor validity_of_marks(Call& call, const Tensor& values, uint64_t rows, ValueType type, int64_t sentinel) {
    if (type != ValueType::float32 && type != ValueType::float64 && type != ValueType::int64)
        throw StatusError(Status::invalid_param, "missing values are marked in float32, float64 and int64 values only");
    require_value_type(call.device(), type);
    Tensor bits = call.output(words_for(rows), "uint32", 4);
    const uint64_t words = words_for(rows);
    if (words == 0) return bits;
    const WordRuns runs = word_runs(call, words);
    call.launch<kernels::validity_of_marks>(info(type).dialect, std::array{call.use(values), call.use(bits)},
                                            std::array{rows, runs.words_per_group, static_cast<uint64_t>(sentinel)},
                                            runs.groups);
    return bits;
}

uint32_t validity_tail(Call& call, const Tensor& validity, uint64_t rows) {
    if (rows == 0) throw StatusError(Status::invalid_param, "a bitmap of no rows has no last word");
    vorentil_gpu_buffer tail = call.scratch(sizeof(uint32_t));
    call.launch<kernels::validity_tail>("", std::array{call.use(validity), tail}, std::array{rows}, 1);
    uint32_t bits = 0;
    call.read(tail, &bits, sizeof bits);
    return bits;
}

ColumnTensors concat_rows(Call& call, std::span<const ColumnView> pieces) {
    if (pieces.empty()) throw StatusError(Status::invalid_param, "concatenation needs at least one column");
    uint64_t total = 0;
    for (const ColumnView& piece : pieces) {
        if (piece.type != pieces.front().type)
            throw StatusError(Status::invalid_param, "concatenated columns must have one value type");
        total += piece.rows;
    }
    ColumnTensors out = new_column(call, total, pieces.front().type);
    uint64_t target_first = 0;
    // In order on the call's queue: a piece sharing a word with the one before keeps its bits.
    for (const ColumnView& piece : pieces) {
        place(call, piece, 0, piece.rows, out, target_first);
        target_first += piece.rows;
    }
    return out;
}

}  // namespace vorentil::engine
