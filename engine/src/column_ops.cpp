// The column operations: shapes of their launches, scratch memory and the variants they pick.
#include "column_ops.h"

#include "module/status.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>

namespace vorentil::engine {
namespace {

using vorentil_gpu::python::Status;
using vorentil_gpu::python::StatusError;

// Scan and filter runs are whole multiples of this many rows: every group owns whole bitmap words
// and whole tiles of its kernel (SCAN_TILE, FILTER_TILE: 8 rows per work-item).
constexpr uint64_t kTileRows = 2048;
// Passes over fewer rows than this run as one group: one launch, and no second pass over partials.
constexpr uint64_t kOneGroupRows = 1 << 14;
// The largest 32-bit value, written to the device before take_rows runs and compared after it to
// tell that no bad row was reported.
constexpr uint64_t kNoRow = 0xffffffffu;

// Splits rows into groups of whole tiles. If the cap on groups were 4, 10240 rows (5 tiles) would
// give 2560 rows a group, rounded up to 4096; three groups then cover all rows and the fourth has
// none. Zero rows still give one group.
Runs tile_runs(uint64_t rows) {
    const uint64_t groups = std::min(kMaxGroups, groups_for(rows, kTileRows));
    return {groups, groups_for(groups_for(rows, groups), kTileRows) * kTileRows};
}

// Shared by all devices and threads. It makes float32 sums use pairs even where the device has
// 64-bit floats.
std::atomic<bool> g_float_pairs{false};

// The accumulator of floats: double where the device has it, else (float32 only) the scaled pair.
bool pairs_for(const Call& call, ValueType type) { return type == ValueType::float32 && adds_float_pairs(call); }
// float64 gives "f64" here whatever the flag says, because only float32 may use pairs.
std::string_view float_accumulator(const Call& call, ValueType type) { return pairs_for(call, type) ? "f32x2" : "f64"; }
std::string_view float_sum_op(const Call& call, ValueType type) {
    return pairs_for(call, type) ? "SUM_PAIR" : "SUM_F64";
}

// How a kernel adds up or compares: the variant names the program to run, and the size tells how
// much scratch memory its partial results need.
struct Accumulator {
    std::string variant;
    // Size of one group's partial result, not of a column value.
    uint64_t bytes;
};

// Products: integers multiply as unsigned 64-bit words (wrapping as Arrow's unchecked products
// do; the host reads signed ones back as int64), floats in double.
Accumulator product_accumulator(const Call& call, ValueType type) {
    const ValueTypeInfo& value = info(type);
    // Integers of every width use an 8-byte word, so the same variant form serves signed and
    // unsigned columns.
    if (value.kind != ValueKind::floating) return {variant({value.dialect, "u64", "PROD_INT"}), 8};
    if (!call.device().target().has_fp64)
        throw StatusError(Status::not_implemented, "float products need a device with 64-bit floats, which " +
                                                       call.device().name() + " does not have");
    return {variant({value.dialect, "f64", "PROD_F64"}), 8};
}

// Product and double_sum are settled first and min and max next, so the switch at the end deals
// with plain sums only.
Accumulator reduction_accumulator(const Call& call, ValueType type, Reduction reduction) {
    const ValueTypeInfo& value = info(type);
    const std::string_view t = value.dialect;
    if (reduction == Reduction::product) return product_accumulator(call, type);
    // Adds in double whatever the column's type is, and has no pair fallback, so a device without
    // 64-bit floats is refused.
    if (reduction == Reduction::double_sum) {
        if (!call.device().target().has_fp64)
            throw StatusError(Status::not_implemented, "means of 64-bit integers need a device with 64-bit floats, "
                                                       "which " + call.device().name() + " does not have");
        return {variant({t, "f64", "SUM_F64"}), 8};
    }
    if (reduction != Reduction::sum) {
        // Only min and max are left at this point, so whatever is not min is max.
        const std::string_view op = reduction == Reduction::min ? "MIN" : "MAX";
        // 8- and 16-bit values (and bools) are compared in 32 bits.
        if (value.bytes < 4) return {variant({t, value.kind == ValueKind::signed_integer ? "i32" : "u32", op}), 4};
        // Values of 4 or 8 bytes are compared in their own type, and a partial is as large as a
        // value.
        return {variant({t, t, op}), value.bytes};
    }
    switch (value.kind) {
        case ValueKind::signed_integer:
            // int64 sums wrap as unsigned words; narrower ones cannot leave int64.
            return {variant({t, type == ValueType::int64 ? "u64" : "i64", "SUM_INT"}), 8};
        case ValueKind::unsigned_integer:
        case ValueKind::boolean: return {variant({t, "u64", "SUM_INT"}), 8};
        // Both accumulators take 8 bytes, one double or two 32-bit floats, so the size does not
        // depend on the device.
        case ValueKind::floating: return {variant({t, float_accumulator(call, type), float_sum_op(call, type)}), 8};
    }
    // The switch returns for each kind it names; this catches a value outside them.
    throw StatusError(Status::internal_error, "no accumulator for this value type");
}

// Differs from reduction_accumulator because each running value is stored back in the column's
// type: only the bits that fit that type matter, which allows narrower integer accumulators.
Accumulator scan_accumulator(const Call& call, ValueType type, Scan scan) {
    const ValueTypeInfo& value = info(type);
    const std::string_view t = value.dialect;
    if (value.kind == ValueKind::boolean)
        throw StatusError(Status::invalid_param, "cumulative functions take integer and float columns, not bool");
    if (scan == Scan::min || scan == Scan::max) {
        const std::string_view op = scan == Scan::min ? "MIN" : "MAX";
        if (value.bytes < 4) return {variant({t, value.kind == ValueKind::signed_integer ? "i32" : "u32", op}), 4};
        return {variant({t, t, op}), value.bytes};
    }
    const bool product = scan == Scan::product;
    switch (value.kind) {
        // Running sums and products wrap in the stored type, so 8-, 16- and 32-bit ones may run in
        // 32 bits.
        case ValueKind::signed_integer:
        // For example, int8 values 100 and 100 add up to 200 in 32 bits, whose low 8 bits read as
        // -56, just what wrapping in int8 gives.
        case ValueKind::unsigned_integer:
            // Products of 8- and 16-bit values run in 64 bits: rusticl on llvmpipe crashed running
            // the running product of int8 values in 32 bits.
            if (value.bytes == 8 || (product && value.bytes < 4))
                return {variant({t, "u64", product ? "PROD_INT" : "SUM_INT"}), 8};
            // Left for sums of up to 32 bits and products of exactly 32 bits.
            return {variant({t, "u32", product ? "PROD_INT" : "SUM_INT"}), 4};
        case ValueKind::floating:
            // Throws on a device without 64-bit floats, so float32 has running sums there but no
            // running products.
            if (product) return product_accumulator(call, type);
            return {variant({t, float_accumulator(call, type), float_sum_op(call, type)}), 8};
        // Bools were refused at the top; the case keeps the switch complete.
        case ValueKind::boolean: break;
    }
    throw StatusError(Status::internal_error, "no scan accumulator for this value type");
}

Tensor new_values(Call& call, uint64_t rows, ValueType type) {
    return call.output(rows, info(type).dtype, info(type).bytes);
}

// Only reserves the words, 2 for 33 rows; the bits have no set value until a launch writes them.
Tensor new_bitmap(Call& call, uint64_t rows) { return call.output(words_for(rows), "uint32", 4); }

// Refuses a column the device cannot compute on (float64 without 64-bit floats), so that it is
// never computed in another type.
void require_supported(const Call& call, const ColumnView& column) {
    require_value_type(call.device(), column.type);
}

}  // namespace

// Splits `units` so that a group gets whole multiples of `multiple`. With 1000 units, 64 items a
// group and 4 units an item there are 4 groups of 250, rounded up to 256 for a multiple of 32.
// Callers that write bitmaps per row pass 32, so that two groups do not write the same word.
Runs runs_of(const Call& call, uint64_t units, uint64_t multiple, ItemUnits per_item, uint64_t max_groups) {
    // The same kernel gets a different share per work-item on a CPU layout, which changes the
    // number of groups but not the rows covered.
    const uint64_t item_units = call.device().cpu_layout() ? per_item.cpu : per_item.gpu;
    const uint64_t groups = std::min(max_groups, groups_for(units, call.group_size() * item_units));
    return {groups, groups_for(groups_for(units, groups), multiple) * multiple};
}

Runs reduction_runs(const Call& call, uint64_t units, ItemUnits per_item) {
    // Up to 16384 units stay in one group, and the caller then skips its second launch. At least
    // one unit is reported, so that a group size of 0 never reaches a kernel.
    if (units <= kOneGroupRows) return {1, std::max<uint64_t>(units, 1)};
    return runs_of(call, units, 8, per_item, kMaxGroups);
}

// Joins the parts with commas in the order given, so "f32", "f64" and "SUM_F64" become
// "f32,f64,SUM_F64". The order is part of the name by which the program is looked up.
std::string variant(std::initializer_list<std::string_view> values) {
    std::string text;
    for (std::string_view value : values) {
        if (!text.empty()) text += ',';
        text += value;
    }
    return text;
}

void require_value_type(const EngineDevice& device, ValueType type) {
    if (needs_fp64(type) && !device.target().has_fp64)
        throw StatusError(Status::not_implemented, std::string(info(type).name) +
                                                       " columns need a device with 64-bit floats, which " +
                                                       device.name() + " does not have");
}

// True without 64-bit floats whatever the flag says, so the flag can only add pairs and never take
// away the one way such a device has to sum.
bool adds_float_pairs(const Call& call) {
    return !call.device().target().has_fp64 || g_float_pairs.load(std::memory_order_relaxed);
}

// The flag is read afresh at each question, and one operation may ask several times, so change it
// between operations rather than during one.
void set_float_pairs(bool enabled) { g_float_pairs.store(enabled, std::memory_order_relaxed); }

// Sums `values` and, if given, `minus` into separate results, then lets mean_of turn them into one
// float. Nothing is read back to the host, so on a caller's queue the mean is only enqueued when
// this returns.
Tensor float_mean(Call& call, const Tensor& values, uint64_t rows, const Tensor* minus) {
    const Accumulator acc = reduction_accumulator(call, ValueType::float32, Reduction::sum);
    const Runs runs = reduction_runs(call, rows, kRowUnits);
    // reduce_finish's results: the sum of `values`, then that of `minus`.
    vorentil_gpu_buffer results[2] = {call.scratch(2 * sizeof(uint64_t)), nullptr};
    const Tensor* sources[2] = {&values, minus};
    // Shared by both rounds of the loop: the second sum overwrites the partials of the first,
    // which relies on the first round's launches running before those of the second.
    vorentil_gpu_buffer partials = call.scratch(runs.groups * acc.bytes);
    vorentil_gpu_buffer counts = call.scratch(runs.groups * sizeof(uint32_t));
    for (int which = 0; which < (minus ? 2 : 1); ++which) {
        if (which == 1) results[1] = call.scratch(2 * sizeof(uint64_t));
        const vorentil_gpu_buffer source = call.use(*sources[which]);
        // There is no validity bitmap here: the values buffer fills that slot too, and the last
        // constant is 1, where reduce, which passes a real bitmap, gives 0.
        call.launch<kernels::reduce_partials>(acc.variant,
                                              std::array{source, source, partials, counts, results[which]},
                                              std::array{rows, runs.rows_per_group, uint64_t{1}}, runs.groups);
        // A single group has no partials to join, so reduce_partials has to leave the complete
        // result in its last buffer itself.
        if (runs.groups > 1)
            call.launch<kernels::reduce_finish>(acc.variant, std::array{partials, counts, results[which]},
                                                std::array{runs.groups}, 1);
    }
    Tensor mean = call.output(1, "float32", sizeof(float));
    // output() gave the shape of one row; the empty shape makes the mean a scalar with the same 4
    // bytes.
    mean.shape = vorentil_gpu::python::Shape();
    // The kernel takes two buffers in either case, so the first result stands in for the missing
    // one, and the last constant is 0 to tell so.
    const vorentil_gpu_buffer second = minus ? results[1] : results[0];
    call.launch<kernels::mean_of>(variant({"f32", float_accumulator(call, ValueType::float32),
                                           float_sum_op(call, ValueType::float32)}),
                                  std::array{results[0], second, call.use(mean)},
                                  std::array{rows, uint64_t{minus ? 1u : 0u}}, 1);
    return mean;
}

// Counts in bytes without regard to the type, so both tensors must hold at least `nbytes`.
void copy_bytes(Call& call, const Tensor& source, const Tensor& target, uint64_t nbytes) {
    if (nbytes == 0) return;
    const Runs runs = runs_of(call, nbytes, 1, kByteUnits, kMaxElementwiseGroups);
    call.launch<kernels::copy_bytes>("", std::array{call.use(source), call.use(target)},
                                     std::array{nbytes, runs.rows_per_group}, runs.groups);
}

Tensor all_valid(Call& call, uint64_t rows) {
    Tensor bitmap = new_bitmap(call, rows);
    if (rows == 0) return bitmap;
    // The work is split by bitmap words, 4 for 100 rows, while the row count goes along as a
    // constant.
    const Runs runs = runs_of(call, words_for(rows), 1, kWordUnits, kMaxElementwiseGroups);
    call.launch<kernels::validity_all_valid>("", std::array{call.use(bitmap)}, std::array{rows, runs.rows_per_group},
                                             runs.groups);
    return bitmap;
}

uint64_t count_valid(Call& call, const Tensor& validity, uint64_t rows) {
    if (rows == 0) return 0;
    const uint64_t words = words_for(rows);
    // The units are words here, so one group serves up to 16384 words, which is 524288 rows.
    const Runs runs = reduction_runs(call, words, kWordUnits);
    // Each group counts in 32 bits, but the result buffer and the host value have 64.
    vorentil_gpu_buffer partials = call.scratch(runs.groups * sizeof(uint32_t));
    vorentil_gpu_buffer result = call.scratch(sizeof(uint64_t));
    call.launch<kernels::count_valid_partials>("", std::array{call.use(validity), partials, result},
                                               std::array{rows, runs.rows_per_group}, runs.groups);
    if (runs.groups > 1) call.launch<kernels::sum_counts>("", std::array{partials, result}, std::array{runs.groups}, 1);
    uint64_t count = 0;
    // The host needs the number, so this waits even on a caller's queue.
    call.read(result, &count, sizeof count);
    return count;
}

// Reduces each group to a partial and a count, joins them in a second launch when there are
// several groups, and waits to read two words. The first is returned as raw bits, which the caller
// must interpret by type, reduction and the pair flag.
ReductionResult reduce(Call& call, const ColumnView& column, Reduction reduction) {
    require_supported(call, column);
    // The last field records whether the bits are a float pair, since they cannot be told from a
    // double by looking at them.
    ReductionResult out{0, 0, column.type, reduction, reduction == Reduction::sum && pairs_for(call, column.type)};
    // An empty column keeps zero bits and zero rows. It returns before an accumulator is chosen,
    // so an empty float32 product is no error even without 64-bit floats, while an unsupported
    // column type has already been refused.
    if (column.rows == 0) return out;
    const Accumulator acc = reduction_accumulator(call, column.type, reduction);
    const Runs runs = reduction_runs(call, column.rows, kRowUnits);
    vorentil_gpu_buffer partials = call.scratch(runs.groups * acc.bytes);
    vorentil_gpu_buffer counts = call.scratch(runs.groups * sizeof(uint32_t));
    vorentil_gpu_buffer result = call.scratch(2 * sizeof(uint64_t));
    call.launch<kernels::reduce_partials>(
        acc.variant, std::array{call.use(column.values), call.use(column.validity), partials, counts, result},
        std::array{column.rows, runs.rows_per_group, uint64_t{0}}, runs.groups);
    if (runs.groups > 1)
        call.launch<kernels::reduce_finish>(acc.variant, std::array{partials, counts, result}, std::array{runs.groups}, 1);
    uint64_t words[2] = {0, 0};
    call.read(result, words, sizeof words);
    out.bits = words[0];
    out.rows = words[1];
    return out;
}

// `fill_bits` is the fill value as a raw word, so the caller must encode it in the column's type.
// The results are new tensors and the input stays as it is.
ColumnTensors fill_null(Call& call, const ColumnView& column, uint64_t fill_bits) {
    require_supported(call, column);
    ColumnTensors out{new_values(call, column.rows, column.type), new_bitmap(call, column.rows)};
    if (column.rows == 0) return out;
    // Whole multiples of 32 rows, because each group also writes the bitmap words of its rows.
    const Runs runs = runs_of(call, column.rows, 32, kRowUnits, kMaxElementwiseGroups);
    call.launch<kernels::fill_null>(
        info(column.type).dialect,
        std::array{call.use(column.values), call.use(column.validity), call.use(out.values), call.use(out.validity)},
        std::array{column.rows, runs.rows_per_group, fill_bits}, runs.groups);
    return out;
}

ColumnTensors validity_bytes(Call& call, const Tensor& validity, uint64_t rows, bool nulls) {
    // The answer itself is never null: each row gets a bool, so the bitmap is all valid whatever
    // the input says. `nulls` selects between asking for null rows and asking for valid ones.
    ColumnTensors out{new_values(call, rows, ValueType::boolean), all_valid(call, rows)};
    if (rows == 0) return out;
    const Runs runs = runs_of(call, rows, 32, kRowUnits, kMaxElementwiseGroups);
    call.launch<kernels::validity_to_bytes>("", std::array{call.use(validity), call.use(out.values)},
                                            std::array{rows, runs.rows_per_group, uint64_t{nulls ? 1u : 0u}},
                                            runs.groups);
    return out;
}

// Type and row count come from `first` alone, so `second` must have the same type and cover at
// least as many rows.
ColumnTensors coalesce(Call& call, const ColumnView& first, const ColumnView& second) {
    require_supported(call, first);
    ColumnTensors out{new_values(call, first.rows, first.type), new_bitmap(call, first.rows)};
    if (first.rows == 0) return out;
    const Runs runs = runs_of(call, first.rows, 32, kRowUnits, kMaxElementwiseGroups);
    call.launch<kernels::coalesce_pair>(info(first.type).dialect,
                                        std::array{call.use(first.values), call.use(first.validity),
                                                   call.use(second.values), call.use(second.validity),
                                                   call.use(out.values), call.use(out.validity)},
                                        std::array{first.rows, runs.rows_per_group}, runs.groups);
    return out;
}

// The result has the rows of `indices` and the type of `column`. `bad_row` must not be null; the
// caller has to look at it before using the tensors, which are returned even when an index was
// bad.
ColumnTensors take(Call& call, const ColumnView& column, const ColumnView& indices, std::optional<uint64_t>* bad_row) {
    require_supported(call, column);
    ColumnTensors out{new_values(call, indices.rows, column.type), new_bitmap(call, indices.rows)};
    bad_row->reset();
    if (indices.rows == 0) return out;
    vorentil_gpu_buffer bad = call.scratch(sizeof(uint32_t));
    // Must come before take_rows: otherwise a run without bad rows would leave whatever the
    // scratch buffer held before.
    call.launch<kernels::fill_words>("", std::array{bad}, std::array{uint64_t{1}, uint64_t{1}, kNoRow}, 1);
    const std::string kernel_variant = variant({info(column.type).dialect, info(indices.type).dialect});
    // Split by words of the output bitmap, so each word belongs to one group.
    const Runs word_runs = runs_of(call, words_for(indices.rows), 1, kWordUnits, kMaxElementwiseGroups);
    call.launch<kernels::take_rows>(kernel_variant,
                                    std::array{call.use(column.values), call.use(column.validity),
                                               call.use(indices.values), call.use(indices.validity),
                                               call.use(out.values), call.use(out.validity), bad},
                                    std::array{column.rows, indices.rows, word_runs.rows_per_group}, word_runs.groups);
    uint32_t first_bad = 0;
    // Waits for the launch even on a caller's queue, because the error has to be known before
    // returning.
    call.read(bad, &first_bad, sizeof first_bad);
    if (first_bad != kNoRow) *bad_row = first_bad;
    return out;
}

// First step of a filter, run once per mask and reused for each column. The offsets are scratch
// memory of this call, so the result must not be used with another call or after this one ends.
KeptRows count_kept(Call& call, const ColumnView& mask) {
    const uint64_t rows = mask.rows;
    // No buffer is made for an empty mask; the null offsets are harmless because filter_kept
    // returns before it uses them when no row is kept.
    if (rows == 0) return {{1, 0}, nullptr, 0};
    KeptRows out{tile_runs(rows), nullptr, 0};
    out.offsets = call.scratch(out.runs.groups * sizeof(uint32_t));
    vorentil_gpu_buffer total = call.scratch(sizeof(uint64_t));
    call.launch<kernels::filter_counts>("", std::array{call.use(mask.values), call.use(mask.validity), out.offsets},
                                        std::array{rows, out.runs.rows_per_group}, out.runs.groups);
    // Works on the same buffer that filter_counts filled with one count per group, and runs as one
    // group because each offset depends on the counts before it.
    call.launch<kernels::filter_offsets>("", std::array{out.offsets, total}, std::array{out.runs.groups}, 1);
    // The output tensors are sized by this number, so it has to reach the host before filter_kept
    // can run.
    call.read(total, &out.kept, sizeof out.kept);
    return out;
}

// `kept` must come from count_kept with the same mask and the same call, since its offsets tell
// each group where its rows go in the output.
ColumnTensors filter_kept(Call& call, const ColumnView& column, const ColumnView& mask, const KeptRows& kept) {
    require_supported(call, column);
    if (column.rows != mask.rows) throw StatusError(Status::invalid_param, "a filter mask has the column's rows");
    ColumnTensors out{new_values(call, kept.kept, column.type), new_bitmap(call, kept.kept)};
    if (kept.kept == 0) return out;
    const uint64_t words = words_for(kept.kept);
    const Runs word_runs = runs_of(call, words, 1, kWordUnits, kMaxElementwiseGroups);
    // The bitmap is cleared first because two groups can share an output word. If the first group
    // keeps 40 rows, the second word takes 8 bits from it and up to 24 from later groups, so
    // neither may simply overwrite the word.
    call.launch<kernels::fill_words>("", std::array{call.use(out.validity)},
                                     std::array{words, word_runs.rows_per_group, uint64_t{0}}, word_runs.groups);
    // Runs with the split the mask was counted with; with other group bounds the offsets would not
    // match the rows each group keeps.
    call.launch<kernels::filter_rows>(info(column.type).dialect,
                                      std::array{call.use(column.values), call.use(column.validity),
                                                 call.use(mask.values), call.use(mask.validity), kept.offsets,
                                                 call.use(out.values), call.use(out.validity)},
                                      std::array{column.rows, kept.runs.rows_per_group, kept.kept}, kept.runs.groups);
    return out;
}

ColumnTensors filter(Call& call, const ColumnView& column, const ColumnView& mask, uint64_t* kept) {
    // Asked before the count, so an unsupported type fails without launching and waiting for the
    // mask.
    require_supported(call, column);
    const KeptRows rows = count_kept(call, mask);
    *kept = rows.kept;
    return filter_kept(call, column, mask, rows);
}

ColumnTensors cumulative_sum(Call& call, const ColumnView& column, bool skip_nulls) {
    // Zero start bits are the value 0 in the integer accumulators and in double alike.
    return cumulative(call, column, Scan::sum, 0, skip_nulls);
}

// Three passes: each group totals its rows, one group turns the totals into what precedes each
// group, and then each group writes its running values from there. The host reads nothing back.
ColumnTensors cumulative(Call& call, const ColumnView& column, Scan scan, uint64_t start_bits, bool skip_nulls) {
    require_supported(call, column);
    const uint64_t rows = column.rows;
    const Accumulator acc = scan_accumulator(call, column.type, scan);
    // With `skip_nulls` the returned validity has no storage, so a caller must supply the bitmap
    // itself before passing the result on as a column.
    ColumnTensors out{new_values(call, rows, column.type), skip_nulls ? Tensor{} : new_bitmap(call, rows)};
    if (rows == 0) return out;
    const Runs runs = tile_runs(rows);
    vorentil_gpu_buffer totals = call.scratch(runs.groups * acc.bytes);
    vorentil_gpu_buffer first_nulls = call.scratch(runs.groups * sizeof(uint32_t));
    vorentil_gpu_buffer first_null = call.scratch(sizeof(uint32_t));
    const vorentil_gpu_buffer values = call.use(column.values);
    const vorentil_gpu_buffer validity = call.use(column.validity);
    call.launch<kernels::scan_partials>(acc.variant, std::array{values, validity, totals, first_nulls},
                                        std::array{rows, runs.rows_per_group}, runs.groups);
    // A single group, because every carry depends on the groups before it. `start_bits` enters
    // only here, as a raw word in the accumulator's type, not in the column's.
    call.launch<kernels::scan_carries>(acc.variant, std::array{totals, first_nulls, first_null},
                                       std::array{runs.groups, start_bits}, 1);
    // Must use the same split as scan_partials, since `totals` has one entry for each of those
    // groups.
    call.launch<kernels::scan_rows>(acc.variant, std::array{values, validity, totals, call.use(out.values)},
                                    std::array{rows, runs.rows_per_group}, runs.groups);
    // Without skipping, the first null ends the valid rows: if it is row 5, rows 0 to 4 stay valid
    // and all later ones are null, even where the input has values. Its position stays on the
    // device, so no wait is needed.
    if (!skip_nulls) {
        const Runs word_runs = runs_of(call, words_for(rows), 1, kWordUnits, kMaxElementwiseGroups);
        call.launch<kernels::validity_below>("", std::array{first_null, call.use(out.validity)},
                                             std::array{rows, word_runs.rows_per_group}, word_runs.groups);
    }
    return out;
}

}  // namespace vorentil::engine
