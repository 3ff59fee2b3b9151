// Grouping on the device: hashing keys into dense ids, the stable radix sort by id, and the folds
// of each group's rows.
#include "group_ops.h"

#include "module/status.h"

#include <algorithm>
#include <bit>
#include <map>
#include <mutex>
#include <string>

namespace vorentil::engine {
namespace {

using vorentil_gpu::python::Status;
using vorentil_gpu::python::StatusError;

// Grouped rows are numbered in uint32 and group ids carry one more bit in a key's tag.
constexpr uint64_t kMaxGroupedRows = (uint64_t{1} << 31) - 1;
constexpr uint32_t kEmptySlot = 0xffffffffu;
// The radix sort: 8 bits a pass, at most this many blocks (one work-item each), each at least
// this many rows, so that the counts (256 per block) stay small beside the rows.
constexpr uint64_t kSortBuckets = 256;
constexpr uint64_t kSortBits = 8;
constexpr uint64_t kMaxSortBlocks = 1024;
constexpr uint64_t kMinBlockRows = 4096;
// A block's loop stays well inside a driver's cap on loop iterations (llvmpipe's 65535), and so
// does the one-group scan of the counts of as many blocks as 2^31 rows need.
constexpr uint64_t kMaxBlockRows = 40000;
// Places of the sorted order each work-item of a fold takes (SEGMENT_CHUNK of group.kc).
constexpr uint64_t kSegmentChunk = 49152;
// Launch limits as the column operations use them.
constexpr uint64_t kMaxGroups = 4096;
constexpr uint64_t kCpuItemRows = 1024;
constexpr uint64_t kGpuItemRows = 8;
// Per-group passes on a CPU device: enough work-groups for every core, at most this many groups
// of rows each.
constexpr uint64_t kCpuGroupsPerItem = 1024;
constexpr uint64_t kCpuGroupWorkItems = 256;

std::string variant(std::initializer_list<std::string_view> values) {
    std::string text;
    for (std::string_view value : values) {
        if (!text.empty()) text += ',';
        text += value;
    }
    return text;
}

UnitRuns runs_with(uint64_t units, uint64_t per_group) {
    const uint64_t groups = groups_for(units, per_group);
    return {groups, std::max<uint64_t>(per_group, 1)};
}

// Per-group passes walk a whole group each: on a CPU device a work-item takes a run of groups,
// elsewhere one.
UnitRuns group_runs(const Call& call, uint64_t groups) {
    if (!call.device().cpu_layout()) return runs_with(groups, call.group_size());
    const uint64_t per_item = std::clamp<uint64_t>(groups / kCpuGroupWorkItems, 1, kCpuGroupsPerItem);
    return runs_with(groups, per_item);
}

Tensor uint32_tensor(Call& call, uint64_t rows) { return temporary(call, rows, "uint32", 4); }

void fill(Call& call, const Tensor& words, uint64_t count, uint32_t value) {
    if (count == 0) return;
    const UnitRuns runs = unit_runs(call, count);
    call.launch<kernels::fill_words>("", std::array{call.use(words)}, std::array{count, runs.units_per_group, uint64_t{value}},
                                     runs.groups);
}

uint32_t word_at(Call& call, const Tensor& words, uint64_t index) {
    vorentil_gpu_buffer result = call.scratch(sizeof(uint32_t));
    call.launch<kernels::word_at>("", std::array{call.use(words), result}, std::array{index}, 1);
    uint32_t value = 0;
    call.read(result, &value, sizeof value);
    return value;
}

uint64_t rows_of(const KeyParts& parts) {
    uint64_t rows = 0;
    for (const ColumnView& part : parts) rows += part.rows;
    return rows;
}

// Writes the key words and tags of one key over all parts.
void key_words(Call& call, const KeyParts& parts, const Tensor& ids, const Tensor& words, const Tensor& tags,
               const Tensor& nulls, bool chained) {
    uint64_t offset = 0;
    for (const ColumnView& part : parts) {
        require_value_type(call.device(), part.type);
        if (part.rows > 0) {
            const UnitRuns runs = unit_runs(call, part.rows);
            call.launch<kernels::group_key_words>(
                info(part.type).dialect,
                std::array{call.use(part.values), call.use(part.validity), call.use(ids), call.use(words), call.use(tags),
                           call.use(nulls)},
                std::array{part.rows, runs.units_per_group, offset, uint64_t{chained ? 1u : 0u}}, runs.groups);
        }
        offset += part.rows;
    }
}

}  // namespace

UnitRuns unit_runs(const Call& call, uint64_t units) {
    const uint64_t item_units = call.device().cpu_layout() ? kCpuItemRows : kGpuItemRows;
    const uint64_t groups = std::min(kMaxGroups, groups_for(units, call.group_size() * item_units));
    return {groups, groups_for(units, groups)};
}

Tensor temporary(Call& call, uint64_t count, std::string_view dtype, uint64_t bytes) {
    Tensor tensor = call.output(count, dtype, bytes);
    call.keep(tensor);
    return tensor;
}

Tensor running_counts(Call& call, const Tensor& counts, uint64_t rows) {
    const Tensor valid = all_valid(call, rows);
    call.keep(valid);
    Tensor sums = cumulative_sum(call, {counts, valid, rows, ValueType::uint32}, true).values;
    call.keep(sums);
    return sums;
}

void require_device_memory(const Call& call, uint64_t bytes, uint64_t largest, std::string_view what) {
    static std::mutex mutex;
    static std::map<DeviceKey, std::pair<uint64_t, uint64_t>> known;
    const DeviceKey key = call.device().key();
    std::pair<uint64_t, uint64_t> limits{0, 0};
    {
        std::lock_guard lock(mutex);
        auto found = known.find(key);
        if (found == known.end()) {
            vorentil_capabilities capabilities{};
            capabilities.struct_size = sizeof capabilities;
            if (vorentil_get_backend_capabilities(key.backend, key.ordinal, &capabilities) != VORENTIL_STATUS_SUCCESS)
                return;  // nothing known: the buffers' own allocations refuse what does not fit
            found = known.emplace(key, std::pair{capabilities.global_memory_bytes, capabilities.max_allocation_bytes}).first;
        }
        limits = found->second;
    }
    const auto refuse = [&](uint64_t needed, uint64_t limit, std::string_view of) {
        throw StatusError(Status::out_of_memory, std::string(what) + " needs " + std::to_string(needed) + " bytes " +
                                                     std::string(of) + ", more than the " + std::to_string(limit) +
                                                     " bytes " + call.device().name() + " has");
    };
    if (limits.first != 0 && bytes > limits.first) refuse(bytes, limits.first, "of device memory");
    if (limits.second != 0 && largest > limits.second) refuse(largest, limits.second, "in one buffer");
}

namespace {

// The hash table of a grouping: first as large as kFirstTableSlots allows (a table that stays in a
// cache), then as large as the rows need when their distinct keys do not fit.
constexpr uint64_t kFirstTableSlots = uint64_t{1} << 17;
constexpr uint64_t kTableGrowth = 16;
// Keys a table of `slots` slots takes at most (linear probing stays short below 3/4 full).
constexpr uint64_t keys_limit(uint64_t slots) { return slots / 4 * 3; }
// Slots enough for every row to be a key of its own.
uint64_t largest_table(uint64_t rows) { return std::bit_ceil(rows + rows / 3 + 2); }

// Enters the rows' keys into a table large enough for their distinct keys; `firsts` receives each
// row's slot. Returns the table.
Tensor enter_keys(Call& call, const Tensor& words, const Tensor& tags, const Tensor& firsts, uint64_t rows) {
    const UnitRuns runs = unit_runs(call, rows);
    const uint64_t largest = largest_table(rows);
    vorentil_gpu_buffer used = call.scratch(sizeof(uint32_t));
    for (uint64_t slots = std::min(kFirstTableSlots, largest);; slots = std::min(slots * kTableGrowth, largest)) {
        const Tensor table = uint32_tensor(call, slots);
        fill(call, table, slots, kEmptySlot);
        call.launch<kernels::fill_words>("", std::array{used}, std::array{uint64_t{1}, uint64_t{1}, uint64_t{0}}, 1);
        call.launch<kernels::group_insert>(
            "", std::array{call.use(words), call.use(tags), call.use(table), call.use(firsts), used},
            std::array{rows, runs.units_per_group, slots - 1, keys_limit(slots)}, runs.groups);
        uint32_t entered = 0;
        call.read(used, &entered, sizeof entered);
        if (entered < keys_limit(slots)) return table;
        if (slots == largest)
            throw StatusError(Status::internal_error, "the grouping's table of " + std::to_string(slots) +
                                                          " slots filled up with " + std::to_string(rows) + " rows");
    }
}

}  // namespace

Grouping group_keys(Call& call, std::span<const KeyParts> keys) {
    Grouping out;
    out.rows = rows_of(keys.front());
    const uint64_t rows = out.rows;
    if (rows > kMaxGroupedRows)
        throw StatusError(Status::invalid_param, "grouping takes at most " + std::to_string(kMaxGroupedRows) +
                                                     " rows, not " + std::to_string(rows));
    // Words, tags, nulls, ids, firsts, flags, ranks and reps per row, the largest table, and the inputs.
    uint64_t input_bytes = 0;
    for (const KeyParts& parts : keys)
        for (const ColumnView& part : parts) input_bytes += part.rows * (info(part.type).bytes + 1);
    const uint64_t table_bytes = largest_table(rows) * 4;
    require_device_memory(call, rows * (8 + 4 + 1 + 4 * 5) + table_bytes + input_bytes, std::max(rows * 8, table_bytes),
                          "grouping " + std::to_string(rows) + " rows");
    out.ids = uint32_tensor(call, rows);
    out.nulls = temporary(call, rows, "uint8", 1);
    if (rows == 0) {
        out.reps = temporary(call, 0, "int32", 4);
        return out;
    }
    const Tensor words = temporary(call, rows, "uint64", 8);
    const Tensor tags = uint32_tensor(call, rows);
    const Tensor firsts = uint32_tensor(call, rows);
    const Tensor flags = uint32_tensor(call, rows);
    const UnitRuns runs = unit_runs(call, rows);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        key_words(call, keys[k], out.ids, words, tags, out.nulls, k > 0);
        const Tensor table = enter_keys(call, words, tags, firsts, rows);
        call.launch<kernels::group_lookup>("", std::array{call.use(table), call.use(firsts), call.use(flags)},
                                           std::array{rows, runs.units_per_group}, runs.groups);
        const Tensor ranks = running_counts(call, flags, rows);
        out.groups = word_at(call, ranks, rows - 1);
        out.reps = temporary(call, out.groups, "int32", 4);
        call.launch<kernels::group_dense_ids>(
            "", std::array{call.use(firsts), call.use(ranks), call.use(out.ids), call.use(out.reps)},
            std::array{rows, runs.units_per_group}, runs.groups);
    }
    return out;
}

SortedRows sort_by_key(Call& call, const Tensor& keys, uint64_t rows, uint64_t groups) {
    SortedRows sorted{uint32_tensor(call, rows), temporary(call, rows, "int32", 4)};
    if (rows == 0) return sorted;
    const uint64_t key_bits = groups > 1 ? std::bit_width(groups - 1) : 1;
    const uint64_t passes = (key_bits + kSortBits - 1) / kSortBits;
    const uint64_t wanted_blocks = std::clamp<uint64_t>(rows / kMinBlockRows, 1, kMaxSortBlocks);
    const uint64_t rows_per_block = std::min(groups_for(rows, wanted_blocks), kMaxBlockRows);
    const uint64_t blocks = groups_for(rows, rows_per_block);
    const uint64_t launch_groups = groups_for(blocks, call.group_size());
    const Tensor counts = uint32_tensor(call, kSortBuckets * blocks);
    vorentil_gpu_buffer total = call.scratch(sizeof(uint64_t));
    // Passes alternate between the two pairs of buffers so that the last lands in `sorted`.
    const Tensor spare_keys = passes > 1 ? uint32_tensor(call, rows) : Tensor{};
    const Tensor spare_rows = passes > 1 ? temporary(call, rows, "int32", 4) : Tensor{};
    const Tensor* source_keys = &keys;
    const Tensor* source_rows = &keys;
    for (uint64_t pass = 0; pass < passes; ++pass) {
        const bool into_sorted = (passes - pass) % 2 == 1;
        const Tensor& target_keys = into_sorted ? sorted.keys : spare_keys;
        const Tensor& target_rows = into_sorted ? sorted.rows : spare_rows;
        const uint64_t shift = pass * kSortBits;
        call.launch<kernels::sort_counts>("", std::array{call.use(*source_keys), call.use(counts)},
                                          std::array{rows, blocks, rows_per_block, shift}, launch_groups);
        call.launch<kernels::filter_offsets>("", std::array{call.use(counts), total},
                                             std::array{kSortBuckets * blocks}, 1);
        call.launch<kernels::sort_scatter>(
            "",
            std::array{call.use(*source_keys), call.use(*source_rows), call.use(counts), call.use(target_keys),
                       call.use(target_rows)},
            std::array{rows, blocks, rows_per_block, shift, uint64_t{pass == 0 ? 1u : 0u}}, launch_groups);
        source_keys = &target_keys;
        source_rows = &target_rows;
    }
    return sorted;
}

GroupOrder order_by_group(Call& call, const Tensor& ids, uint64_t rows, uint64_t groups) {
    SortedRows sorted = sort_by_key(call, ids, rows, groups);
    GroupOrder order{std::move(sorted.rows), uint32_tensor(call, groups + 1), sorted.keys, rows, groups};
    if (rows == 0) {
        fill(call, order.starts, groups + 1, 0);
        return order;
    }
    const UnitRuns runs = unit_runs(call, rows);
    call.launch<kernels::segment_starts>("", std::array{call.use(sorted.keys), call.use(order.starts)},
                                         std::array{rows, runs.units_per_group, groups}, runs.groups);
    return order;
}

ValueType fold_result_type(Fold fold, ValueType type) {
    const ValueKind kind = info(type).kind;
    const auto refuse = [&](std::string_view name) -> ValueType {
        throw StatusError(Status::invalid_param,
                          std::string(name) + " does not take " + std::string(info(type).name) + " values");
    };
    switch (fold) {
        case Fold::sum:
        case Fold::product:
            if (kind == ValueKind::signed_integer) return ValueType::int64;
            if (kind == ValueKind::floating) return ValueType::float64;
            return ValueType::uint64;
        case Fold::mean: return ValueType::float64;
        case Fold::variance:
        case Fold::stddev:
            if (kind == ValueKind::boolean) return refuse(fold == Fold::variance ? "variance" : "stddev");
            return ValueType::float64;
        case Fold::any:
        case Fold::all:
            if (kind != ValueKind::boolean) return refuse(fold == Fold::any ? "any" : "all");
            return ValueType::boolean;
        case Fold::min:
        case Fold::max:
        case Fold::first:
        case Fold::last: return type;
    }
    return type;
}

namespace {

bool is_pick(Fold fold) { return fold == Fold::min || fold == Fold::max || fold == Fold::first || fold == Fold::last; }

std::string_view op_name(Fold fold) {
    switch (fold) {
        case Fold::sum: return "SUM";
        case Fold::product: return "PRODUCT";
        case Fold::mean: return "MEAN";
        case Fold::variance:
        case Fold::stddev: return "VARIANCE";
        case Fold::any: return "ANY";
        case Fold::all: return "ALL";
        case Fold::min: return "MIN";
        case Fold::max: return "MAX";
        case Fold::first: return "FIRST";
        case Fold::last: return "LAST";
    }
    return {};
}

// The accumulator of a fold of `type` (the dialect's name): sums and products in 64 bits of the
// value's kind, picks in the type (8- and 16-bit values in 32 bits), variances in double.
std::string_view accumulator_of(Fold fold, ValueType type) {
    const ValueTypeInfo& value = info(type);
    if (fold == Fold::variance || fold == Fold::stddev) return "f64";
    if (fold == Fold::any || fold == Fold::all) return "u32";
    if (is_pick(fold)) {
        if (value.bytes >= 4) return value.dialect;
        return value.kind == ValueKind::signed_integer ? "i32" : "u32";
    }
    if (value.kind == ValueKind::signed_integer) return "i64";
    return value.kind == ValueKind::floating ? "f64" : "u64";
}

// A tensor of `count` accumulators.
Tensor accumulators(Call& call, uint64_t count, std::string_view accumulator) {
    for (const ValueTypeInfo& value : kValueTypes)
        if (value.dialect == accumulator && value.type != ValueType::boolean)
            return temporary(call, count, value.dtype, value.bytes);
    throw StatusError(Status::internal_error, "no accumulator " + std::string(accumulator));
}

// One fold's per-group accumulators (ACC) and valid values folded (present).
struct Folded {
    Tensor results;
    Tensor present;
};

// segment_chunks and segment_spans of `variant` (T,ACC,OP) over the order's groups.
Folded fold_chunks(Call& call, const ColumnView& column, const GroupOrder& order, std::string_view accumulator,
                   std::string_view op, const Tensor& centers, bool skip_nulls) {
    const uint64_t groups = order.groups;
    Folded folded{accumulators(call, groups, accumulator), uint32_tensor(call, groups)};
    const uint64_t chunks = groups_for(order.rows, kSegmentChunk);
    const Tensor heads = accumulators(call, chunks, accumulator);
    const Tensor tails = accumulators(call, chunks, accumulator);
    const Tensor head_seen = uint32_tensor(call, chunks);
    const Tensor tail_seen = uint32_tensor(call, chunks);
    const std::string kernel_variant = variant({info(column.type).dialect, accumulator, op});
    call.launch<kernels::segment_chunks>(
        kernel_variant,
        std::array{call.use(column.values), call.use(column.validity), call.use(order.order), call.use(order.keys),
                   call.use(order.starts), call.use(centers), call.use(folded.results), call.use(folded.present),
                   call.use(heads), call.use(head_seen), call.use(tails), call.use(tail_seen)},
        std::array{order.rows, chunks}, groups_for(chunks, call.group_size()));
    const UnitRuns runs = group_runs(call, groups);
    call.launch<kernels::segment_spans>(
        kernel_variant,
        std::array{call.use(column.values), call.use(column.validity), call.use(order.order), call.use(order.starts),
                   call.use(folded.results), call.use(folded.present), call.use(heads), call.use(head_seen),
                   call.use(tails), call.use(tail_seen)},
        std::array{groups, runs.units_per_group, uint64_t{skip_nulls ? 1u : 0u}}, runs.groups);
    return folded;
}

// The results of a fold as the output type (segment_store's OP: PLAIN, MEAN or VARIANCE).
void store_fold(Call& call, const Folded& folded, std::string_view accumulator, ValueType result, std::string_view op,
                const Tensor& out, uint64_t groups, const FoldOptions& options, bool root) {
    const UnitRuns runs = group_runs(call, groups);
    call.launch<kernels::segment_store>(variant({accumulator, info(result).dialect, op}),
                                        std::array{call.use(folded.results), call.use(folded.present), call.use(out)},
                                        std::array{groups, runs.units_per_group, options.ddof, uint64_t{root ? 1u : 0u}},
                                        runs.groups);
}

}  // namespace

ColumnTensors group_fold(Call& call, const ColumnView& column, const GroupOrder& order, Fold fold,
                         const FoldOptions& options) {
    require_value_type(call.device(), column.type);
    const ValueType result = fold_result_type(fold, column.type);
    const std::string_view accumulator = accumulator_of(fold, column.type);
    // Sums of floats, means and variances are computed in double.
    if (accumulator == "f64" || needs_fp64(result)) require_value_type(call.device(), ValueType::float64);
    const uint64_t groups = order.groups;
    ColumnTensors out{temporary(call, groups, info(result).dtype, info(result).bytes), uint32_tensor(call, words_for(groups))};
    if (groups == 0) return out;
    const bool spread = fold == Fold::variance || fold == Fold::stddev;
    Tensor centers = uint32_tensor(call, 2);  // read by VARIANCE only
    if (spread) {
        // Deviations from each group's mean, folded as the mean is.
        const std::string_view sum_acc = accumulator_of(Fold::mean, column.type);
        const Folded means = fold_chunks(call, column, order, sum_acc, "MEAN", centers, true);
        centers = temporary(call, groups, "float64", 8);
        store_fold(call, means, sum_acc, ValueType::float64, "MEAN", centers, groups, options, false);
    }
    const Folded folded = fold_chunks(call, column, order, accumulator, op_name(fold), centers, options.skip_nulls);
    if (is_pick(fold)) {
        const UnitRuns runs = group_runs(call, groups);
        call.launch<kernels::segment_store_values>(variant({info(column.type).dialect, accumulator}),
                                                   std::array{call.use(folded.results), call.use(out.values)},
                                                   std::array{groups, runs.units_per_group}, runs.groups);
    } else {
        const std::string_view store_op = fold == Fold::mean ? "MEAN" : (spread ? "VARIANCE" : "PLAIN");
        store_fold(call, folded, accumulator, result, store_op, out.values, groups, options, fold == Fold::stddev);
    }
    // A variance needs more values than its ddof. Picks need one value whatever min_count says, and
    // FIRST and LAST without skip_nulls have said in `present` whether their row is valid (as
    // Arrow's hash kernels do).
    uint64_t min_count = spread ? std::max(options.min_count, options.ddof + 1) : options.min_count;
    bool skip = options.skip_nulls;
    if (is_pick(fold)) min_count = 1;
    if (fold == Fold::first || fold == Fold::last) skip = true;
    const UnitRuns word_runs = unit_runs(call, words_for(groups));
    call.launch<kernels::segment_validity>(
        "", std::array{call.use(order.starts), call.use(folded.present), call.use(out.validity)},
        std::array{groups, word_runs.units_per_group, min_count, uint64_t{skip ? 1u : 0u}}, word_runs.groups);
    return out;
}

Tensor group_counts(Call& call, const Tensor& validity, const GroupOrder& order, CountMode mode) {
    Tensor counts = temporary(call, order.groups, "int64", 8);
    if (order.groups == 0) return counts;
    Tensor present = uint32_tensor(call, 1);  // not read for "all"
    if (mode != CountMode::all) {
        // The validity words stand in for values, which COUNT does not read.
        const ColumnView rows{validity, validity, order.rows, ValueType::uint8};
        present = fold_chunks(call, rows, order, "u32", "COUNT", present, true).present;
    }
    const UnitRuns runs = group_runs(call, order.groups);
    call.launch<kernels::segment_counts>(
        "", std::array{call.use(present), call.use(order.starts), call.use(counts)},
        std::array{order.groups, runs.units_per_group, uint64_t{static_cast<uint8_t>(mode)}}, runs.groups);
    return counts;
}

}  // namespace vorentil::engine
