// Joins: both tables' keys grouped together, the right rows ordered by group, and each left row
// written with the right rows of its group.
#include "join_ops.h"

#include "module/status.h"

#include <algorithm>
#include <string>

namespace vorentil::engine {
namespace {

using vorentil_gpu::python::Status;
using vorentil_gpu::python::StatusError;

// Output rows are numbered in int32, as take() reads them.
constexpr uint64_t kMaxJoinRows = (uint64_t{1} << 31) - 1;

// What a row of one side emits (join.kc: JOIN_MATCHES ... JOIN_ANTI).
enum class Emit : uint64_t { matches = 0, outer = 1, semi = 2, anti = 3 };

// Intermediate tensors get one element at least, so that every launch has a buffer to bind.
Tensor words_of(Call& call, uint64_t count, std::string_view dtype = "uint32") {
    // Both dtypes used here, uint32 and int32, take four bytes, hence the fixed element size.
    return temporary(call, std::max<uint64_t>(count, 1), dtype, 4);
}

// One table's rows in terms of the shared group ids. Both sides use the same numbering, and counts
// has an entry for each id, even one the side lacks, so the keys of either side can index the
// counts of the other.
struct Side {
    uint64_t rows;
    // The grouping numbers the left rows first, so this is 0 for the left side and the left row
    // count for the right one: with 3 left rows, right row 0 is grouped row 3.
    uint64_t offset;  // of its rows among the grouped rows
    Tensor keys;      // the group id of each row, `groups` for a null key
    Tensor counts;    // rows of each id (groups + 1 entries: the last counts null keys)
};

Side side_keys(Call& call, const Grouping& grouping, uint64_t rows, uint64_t offset) {
    Side side{rows, offset, words_of(call, rows), words_of(call, grouping.groups + 1)};
    const UnitRuns fill_runs = unit_runs(call, grouping.groups + 1);
    // The zeros are written before the early return, so an empty side still has a count of 0 for
    // each id when the other side looks up its matches.
    call.launch<kernels::fill_words>("", std::array{call.use(side.counts)},
                                     std::array{grouping.groups + 1, fill_runs.units_per_group, uint64_t{0}},
                                     fill_runs.groups);
    if (rows == 0) return side;
    const UnitRuns runs = unit_runs(call, rows);
    call.launch<kernels::join_side_keys>(
        "", std::array{call.use(grouping.ids), call.use(grouping.nulls), call.use(side.keys), call.use(side.counts)},
        std::array{rows, runs.units_per_group, offset, grouping.groups}, runs.groups);
    return side;
}

// The emits of each row of `side` against the other side's counts, their running sum, and total.
struct Emits {
    Tensor emits;
    Tensor ends;
    uint64_t total = 0;
};

// Refuses a side whose output alone passes the int32 limit. A side without rows launches nothing
// and gives a total of 0, on which write_rows returns at once.
Emits emits_of(Call& call, const Side& side, const Side& other, uint64_t groups, Emit emit) {
    Emits out{words_of(call, side.rows), Tensor{}, 0};
    if (side.rows == 0) {
        out.ends = words_of(call, 1);
        return out;
    }
    const UnitRuns runs = unit_runs(call, side.rows);
    call.launch<kernels::join_emits>("", std::array{call.use(side.keys), call.use(other.counts), call.use(out.emits)},
                                     std::array{side.rows, runs.units_per_group, groups, static_cast<uint64_t>(emit)},
                                     runs.groups);
    // The reduction takes a column with a validity bitmap, so the counts get one with no nulls;
    // the call keeps it because a waiting launch may still name it.
    const Tensor valid = all_valid(call, side.rows);
    call.keep(valid);
    // The total is summed in 64 bits and checked before the running sum, which is uint32 and
    // wraps: 65536 left rows that each match 65536 right rows give 2^32, which would wrap to 0.
    out.total = reduce(call, {out.emits, valid, side.rows, ValueType::uint32}, Reduction::sum).bits;
    if (out.total > kMaxJoinRows)
        throw StatusError(Status::out_of_memory, "the join gives " + std::to_string(out.total) +
                                                     " rows, more than the " + std::to_string(kMaxJoinRows) +
                                                     " a table of the engine holds");
    // Emits of 2, 0, 3 give ends of 2, 2, 5: output rows 0 and 1 come from the first row, rows 2
    // to 4 from the third.
    out.ends = running_counts(call, out.emits, side.rows);
    return out;
}

// Writes the output rows of `side` from output row `start` (see join.kc's join_write).
void write_rows(Call& call, const Side& side, const Emits& emits, const Side& other, const Tensor& other_ends,
                const Tensor& other_order, const Tensor& out, const Tensor& other_out, uint64_t groups, uint64_t start,
                bool pairs) {
    if (emits.total == 0) return;
    // Work is split by output rows, not by rows of the side, so one row with very many matches is
    // shared among work-items.
    const UnitRuns runs = unit_runs(call, emits.total);
    call.launch<kernels::join_write>(
        "",
        std::array{call.use(side.keys), call.use(emits.emits), call.use(emits.ends), call.use(other.counts),
                   call.use(other_ends), call.use(other_order), call.use(out), call.use(other_out)},
        std::array{side.rows, emits.total, runs.units_per_group, groups, start, uint64_t{pairs ? 1u : 0u}},
        runs.groups);
}

void mark_missing(Call& call, const Tensor& numbers, uint64_t first_row, uint64_t count) {
    if (count == 0) return;
    const UnitRuns runs = unit_runs(call, count);
    call.launch<kernels::fill_missing_rows>("", std::array{call.use(numbers)},
                                            std::array{count, runs.units_per_group, first_row}, runs.groups);
}

// The validity is derived from the numbers alone, so missing rows must be marked in them before
// this runs. Work is split by bitmap word rather than by row.
ColumnTensors numbered_rows(Call& call, const Tensor& numbers, uint64_t rows) {
    ColumnTensors out{numbers, temporary(call, words_for(rows), "uint32", 4)};
    if (rows == 0) return out;
    const UnitRuns runs = unit_runs(call, words_for(rows));
    call.launch<kernels::row_number_validity>("", std::array{call.use(numbers), call.use(out.validity)},
                                              std::array{rows, runs.units_per_group}, runs.groups);
    return out;
}

bool keeps_left_rows(JoinType type) {
    return type != JoinType::right_semi && type != JoinType::right_anti;
}
bool keeps_unmatched_right(JoinType type) {
    return type == JoinType::right_outer || type == JoinType::full_outer;
}

// A right outer join takes plain matches here, as its unmatched right rows come from a second
// pass. Right semi and right anti joins do not ask for a left emit.
Emit left_emit(JoinType type) {
    switch (type) {
        case JoinType::left_outer:
        case JoinType::full_outer: return Emit::outer;
        case JoinType::left_semi: return Emit::semi;
        case JoinType::left_anti: return Emit::anti;
        default: return Emit::matches;
    }
}

}  // namespace

// Left rows are written first, then the right rows that stand alone. For a full outer join of left
// keys a, b with right keys a, a, c, the left rows emit 2 and 1, the right rows 0, 0 and 1: 4
// output rows, the last without a left row.
JoinRows join_rows(Call& call, std::span<const KeyParts> keys, JoinType type) {
    const Grouping grouping = group_keys(call, keys);
    const uint64_t left_rows = keys.front()[0].rows;
    const uint64_t right_rows = keys.front()[1].rows;
    const uint64_t groups = grouping.groups;
    const Side left = side_keys(call, grouping, left_rows, 0);
    const Side right = side_keys(call, grouping, right_rows, left_rows);
    JoinRows out;
    // False where the output has no right numbers; the right rows then need no sorting either.
    const bool pairs = type != JoinType::left_semi && type != JoinType::left_anti;
    // Stays at a total of 0 for right semi and right anti joins, so that their right rows start at
    // output row 0.
    Emits from_left;
    if (keeps_left_rows(type)) from_left = emits_of(call, left, right, groups, left_emit(type));
    Emits from_right;
    if (!keeps_left_rows(type) || keeps_unmatched_right(type))
        from_right = emits_of(call, right, left, groups, type == JoinType::right_semi ? Emit::semi : Emit::anti);
    out.rows = from_left.total + from_right.total;
    // Each side passed this limit alone, but the sum may not: 2000000000 left and 200000000 right
    // output rows are too many together.
    if (out.rows > kMaxJoinRows)
        throw StatusError(Status::out_of_memory, "the join gives " + std::to_string(out.rows) + " rows, more than the " +
                                                     std::to_string(kMaxJoinRows) + " a table of the engine holds");
    // Counts four bytes of number and one of validity for each output row of both tables, plus 16
    // bytes per input row: 1000000 output rows from 200000 input rows ask for 13200000 bytes.
    require_device_memory(call, out.rows * 2 * (4 + 1) + (left_rows + right_rows) * 16, out.rows * 4,
                          "a join of " + std::to_string(out.rows) + " rows");
    const Tensor left_numbers = words_of(call, out.rows, "int32");
    const Tensor right_numbers = words_of(call, out.rows, "int32");
    if (keeps_left_rows(type)) {
        // One-element placeholders, bound where no right rows are to be looked up.
        Tensor right_ends = words_of(call, 1);
        Tensor right_order = words_of(call, 1, "int32");
        if (pairs && right_rows > 0) {
            // Null keys have the id `groups`, hence groups + 1 ids; their rows sort behind the
            // real groups. Right counts of 2, 0, 1, 0 give ends of 2, 2, 3, 3, so group 2 holds
            // place 2 of the order.
            right_order = sort_by_key(call, right.keys, right_rows, groups + 1).rows;
            right_ends = running_counts(call, right.counts, groups + 1);
        }
        write_rows(call, left, from_left, right, right_ends, right_order, left_numbers, right_numbers, groups, 0, pairs);
    }
    // The sides swap roles here. The left counts and left numbers only fill the bindings of ends
    // and order, since no pairs are written.
    if (from_right.total > 0 || !keeps_left_rows(type)) {
        // The right rows alone: after the left rows' pairs, with no left row.
        write_rows(call, right, from_right, left, left.counts, left_numbers, right_numbers, left_numbers, groups,
                   from_left.total, false);
        if (keeps_left_rows(type)) mark_missing(call, left_numbers, from_left.total, from_right.total);
    }
    // A table that the join type leaves out keeps its default, empty tensors.
    if (keeps_left_rows(type)) out.left = numbered_rows(call, left_numbers, out.rows);
    if (pairs) out.right = numbered_rows(call, right_numbers, out.rows);
    return out;
}

}  // namespace vorentil::engine
