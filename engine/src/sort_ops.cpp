// Sort indices: the keys of each column, the radix passes over their digits, and the memory check.
#include "sort_ops.h"

#include "module/status.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

namespace vorentil::engine {
namespace {

using vorentil_gpu::python::check_status;
using vorentil_gpu::python::Status;
using vorentil_gpu::python::StatusError;

constexpr uint64_t kBuckets = 256;
constexpr uint64_t kRadixBits = 8;
// sort_keys' or of the keys and of their complements, as two u32 words each.
constexpr uint64_t kKeyBitWords = 4;
// Modes of sort_keys and radix_scatter (sort.kc).
constexpr uint64_t kKeysDescending = 1;
constexpr uint64_t kKeysGather = 2;
constexpr uint64_t kKeysRanked = 4;
constexpr uint64_t kScatterFirst = 1;
constexpr uint64_t kScatterKeys = 2;
constexpr uint64_t kScatterSorted = 4;
// CPU devices: at most this many runs (groups of one work-item), each at least this many rows.
constexpr uint64_t kCpuRuns = 256;
constexpr uint64_t kCpuRunRows = 16384;
// Elsewhere each group takes this many rows: 16 chunks of its 256 work-items, so that the bitonic
// ranking of a chunk keeps every work-item's loops short.
constexpr uint64_t kGroupRows = 4096;
// Counts that one group scans alone (each work-item walks 256 of them); more are scanned in blocks
// of as many, whose totals one group then scans.
constexpr uint64_t kScanBlock = uint64_t{1} << 16;

std::atomic<uint64_t> g_memory_limit{0};

Runs sort_runs(const Call& call, uint64_t rows) {
    if (call.device().cpu_layout()) {
        const uint64_t groups = std::clamp<uint64_t>(groups_for(rows, kCpuRunRows), 1, kCpuRuns);
        return {groups, groups_for(rows, groups)};
    }
    return {groups_for(rows, kGroupRows), kGroupRows};
}

uint64_t key_bytes_of(const SortKey& key) { return info(key.column.type).bytes == 8 ? 8 : 4; }

// The ranks a string key's codes index (codes at or past them are refused by sort_keys).
uint64_t rank_entries(const SortKey& key) { return key.ranks ? key.ranks->storage->nbytes / sizeof(uint32_t) : 0; }

// How a key column's rows become key bits (see sort_keys in sort.kc).
struct KeyPlan {
    uint64_t mode;
    uint64_t null_key;
    uint64_t valid_offset;
    uint64_t nan_key;
    // Whether nulls need a pass of their own: the values fill every bit of their key.
    bool null_pass;
};

KeyPlan plan_key(const SortKey& key, uint64_t rows) {
    const ValueTypeInfo& value = info(key.column.type);
    const uint64_t bits = uint64_t{value.bytes} * 8;
    KeyPlan plan{key.descending ? kKeysDescending : 0, 0, 0, 0, false};
    const bool some_null = key.null_count > 0 && key.null_count < rows;
    if (key.ranks) {
        // Ranks are below rank_count and already reversed for a descending key.
        plan.mode = kKeysRanked;
        plan.null_key = key.nulls_first ? 0 : key.rank_count;
        plan.valid_offset = key.nulls_first ? 1 : 0;
    } else if (value.kind == ValueKind::floating) {
        // Ordered bits of numbers leave the two lowest and the two highest keys free.
        const uint64_t top = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
        plan.null_key = key.nulls_first ? 0 : top;
        plan.nan_key = key.nulls_first ? 1 : top - 1;
    } else if (bits < 32) {
        // 8- and 16-bit values (bools too) leave the bits above them for the null class.
        plan.null_key = key.nulls_first ? 0 : uint64_t{1} << bits;
        plan.valid_offset = key.nulls_first ? 1 : 0;
    } else {
        // Null rows share one key, so that they keep their order; the null pass then moves them.
        plan.null_pass = some_null;
    }
    return plan;
}

// The keys' buffers, the order's and the counts of one sort.
struct SortBuffers {
    std::array<vorentil_gpu_buffer, 2> keys;
    std::array<vorentil_gpu_buffer, 2> order;
    vorentil_gpu_buffer histogram;
    vorentil_gpu_buffer key_bits;
    vorentil_gpu_buffer block_totals;
    vorentil_gpu_buffer total;
    vorentil_gpu_buffer sorted;  // the output
    uint64_t limit;              // positions the output holds
    int current = 0;
    bool ordered = false;  // false while the order is the rows' own
    bool written = false;  // whether a last pass wrote the output
};

// The histogram's counts become exclusive places, bucket-major then group.
void scan_histogram(Call& call, SortBuffers& buffers, uint64_t entries) {
    if (entries <= kScanBlock || call.device().cpu_layout()) {
        call.launch<kernels::filter_offsets>("", std::array{buffers.histogram, buffers.total}, std::array{entries}, 1);
        return;
    }
    const uint64_t blocks = groups_for(entries, kScanBlock);
    call.launch<kernels::scan_blocks>("", std::array{buffers.histogram, buffers.block_totals},
                                      std::array{entries, kScanBlock}, blocks);
    call.launch<kernels::filter_offsets>("", std::array{buffers.block_totals, buffers.total}, std::array{blocks}, 1);
    call.launch<kernels::add_block_offsets>("", std::array{buffers.histogram, buffers.block_totals},
                                            std::array{entries, kScanBlock}, blocks);
}

// One stable pass over the digit at `shift` of the current keys; the last pass of the sort
// (`last`) writes the output.
void radix_pass(Call& call, SortBuffers& buffers, const Runs& runs, uint64_t rows, std::string_view key_type,
                uint64_t shift, bool move_keys, bool last) {
    const int from = buffers.current;
    const int to = 1 - from;
    call.launch<kernels::radix_histogram>(key_type, std::array{buffers.keys[from], buffers.histogram},
                                          std::array{rows, runs.rows_per_group, shift, runs.groups}, runs.groups);
    scan_histogram(call, buffers, kBuckets * runs.groups);
    const uint64_t mode =
        (buffers.ordered ? 0 : kScatterFirst) | (move_keys ? kScatterKeys : 0) | (last ? kScatterSorted : 0);
    call.launch<kernels::radix_scatter>(key_type,
                                        std::array{buffers.keys[from], buffers.order[from], buffers.histogram,
                                                   buffers.keys[to], buffers.order[to], buffers.sorted},
                                        std::array{rows, runs.rows_per_group, shift, runs.groups, mode, buffers.limit},
                                        runs.groups);
    buffers.current = to;
    buffers.ordered = true;
    buffers.written = last;
}

// The digits of a key that some rows differ in: those with a bit that is 1 in some key (the or of
// the keys) and 0 in another (the or of their complements).
std::vector<uint64_t> differing_digits(Call& call, const SortBuffers& buffers, uint64_t digits) {
    std::array<uint32_t, kKeyBitWords> words{};
    call.read(buffers.key_bits, words.data(), sizeof words);
    const uint64_t ones = uint64_t{words[0]} | (uint64_t{words[1]} << 32);
    const uint64_t zeros = uint64_t{words[2]} | (uint64_t{words[3]} << 32);
    std::vector<uint64_t> out;
    for (uint64_t d = 0; d < digits; ++d)
        if (((ones & zeros) >> (d * kRadixBits)) & (kBuckets - 1)) out.push_back(d);
    return out;
}

// The passes of one key column: its values' digits, then its null class where that needs a pass.
// The last pass of the most significant key (`first_key`) writes the output.
void sort_by_key(Call& call, SortBuffers& buffers, const Runs& runs, const SortKey& key, uint64_t rows,
                 bool first_key) {
    const KeyPlan plan = plan_key(key, rows);
    const uint64_t key_bytes = key_bytes_of(key);
    const std::string_view key_type = key_bytes == 8 ? "u64" : "u32";
    const uint64_t digits = key_bytes * 8 / kRadixBits;
    const uint64_t gather = buffers.ordered ? kKeysGather : 0;
    const int at = buffers.current;
    const vorentil_gpu_buffer validity = call.use(key.column.validity);
    const vorentil_gpu_buffer ranks = key.ranks ? call.use(*key.ranks) : validity;
    call.launch<kernels::fill_words>("", std::array{buffers.key_bits},
                                     std::array{kKeyBitWords, kKeyBitWords, uint64_t{0}}, 1);
    const std::string variant = std::string(info(key.column.type).dialect) + "," + std::string(key_type);
    call.launch<kernels::sort_keys>(
        variant,
        std::array{call.use(key.column.values), validity, buffers.order[at], ranks, buffers.keys[at],
                   buffers.key_bits},
        std::array{rows, runs.rows_per_group, plan.mode | gather, plan.null_key, plan.valid_offset, plan.nan_key,
                   rank_entries(key)},
        runs.groups);
    const std::vector<uint64_t> passes = differing_digits(call, buffers, digits);
    for (std::size_t p = 0; p < passes.size(); ++p) {
        const bool last_of_key = p + 1 == passes.size();
        radix_pass(call, buffers, runs, rows, key_type, passes[p] * kRadixBits, !last_of_key,
                   first_key && last_of_key && !plan.null_pass);
    }
    if (!plan.null_pass) return;
    const int now = buffers.current;
    call.launch<kernels::sort_null_keys>(
        "", std::array{validity, buffers.order[now], buffers.keys[now]},
        std::array{rows, runs.rows_per_group, uint64_t{buffers.ordered ? 1u : 0u}, uint64_t{key.nulls_first ? 1u : 0u}},
        runs.groups);
    radix_pass(call, buffers, runs, rows, "u32", 0, false, first_key);
}

struct DeviceMemory {
    uint64_t total;
    uint64_t largest_buffer;
};

DeviceMemory device_memory(const Call& call) {
    const ContextRef& context = call.device().context();
    vorentil_capabilities capabilities{};
    capabilities.struct_size = sizeof capabilities;
    check_status(vorentil_get_backend_capabilities(context->backend, context->device_id, &capabilities),
                 "vorentil_get_backend_capabilities");
    DeviceMemory memory{capabilities.global_memory_bytes, capabilities.max_allocation_bytes};
    if (const uint64_t limit = g_memory_limit.load(std::memory_order_relaxed); limit != 0) {
        memory.total = std::min(memory.total, limit);
        memory.largest_buffer = std::min(memory.largest_buffer, limit);
    }
    return memory;
}

uint64_t input_bytes(std::span<const SortKey> keys, uint64_t rows) {
    uint64_t bytes = 0;
    for (const SortKey& key : keys) bytes += rows * info(key.column.type).bytes + words_for(rows) * 4;
    return bytes;
}

// Refuses, before any work, a sort whose buffers the device cannot hold.
void require_memory(const Call& call, std::span<const SortKey> keys, uint64_t rows, uint64_t key_bytes,
                    uint64_t output_rows) {
    const DeviceMemory memory = device_memory(call);
    const uint64_t scratch = sort_scratch_bytes(call, rows, key_bytes);
    const uint64_t needed = scratch + input_bytes(keys, rows) + output_rows * 8;
    const uint64_t largest = std::max(rows * key_bytes, output_rows * 8);
    if (needed > memory.total || largest > memory.largest_buffer)
        throw StatusError(Status::out_of_memory,
                          "sorting " + std::to_string(rows) + " rows needs " + std::to_string(needed) +
                              " bytes of device memory (buffers of up to " + std::to_string(largest) +
                              " bytes), more than " + call.device().name() + " has (" + std::to_string(memory.total) +
                              " bytes, buffers of up to " + std::to_string(memory.largest_buffer) + ")");
}

}  // namespace

uint64_t sort_scratch_bytes(const Call& call, uint64_t rows, uint64_t key_bytes) {
    const Runs runs = sort_runs(call, rows);
    const uint64_t histogram = kBuckets * runs.groups * 4;
    const uint64_t blocks = groups_for(kBuckets * runs.groups, kScanBlock);
    return 2 * rows * key_bytes + 2 * rows * 4 + histogram + blocks * 4 + kKeyBitWords * 4 + 8;
}

void set_sort_memory_limit(uint64_t bytes) { g_memory_limit.store(bytes, std::memory_order_relaxed); }

Tensor sort_indices(Call& call, std::span<const SortKey> keys, uint64_t rows, uint64_t limit, std::string_view dtype) {
    const uint64_t output_rows = std::min(limit, rows);
    uint64_t key_bytes = 4;
    for (const SortKey& key : keys) {
        require_value_type(call.device(), key.column.type);
        key_bytes = std::max(key_bytes, key_bytes_of(key));
    }
    require_memory(call, keys, rows, key_bytes, output_rows);
    Tensor out = call.output(output_rows, dtype, sizeof(uint64_t));
    if (output_rows == 0) return out;
    const Runs runs = sort_runs(call, rows);
    SortBuffers buffers{};
    for (int i = 0; i < 2; ++i) {
        buffers.keys[i] = call.scratch(rows * key_bytes);
        buffers.order[i] = call.scratch(rows * 4);
    }
    buffers.histogram = call.scratch(kBuckets * runs.groups * 4);
    buffers.key_bits = call.scratch(kKeyBitWords * 4);
    buffers.block_totals = call.scratch(groups_for(kBuckets * runs.groups, kScanBlock) * 4);
    buffers.total = call.scratch(8);
    buffers.sorted = call.use(out);
    buffers.limit = output_rows;
    // Least significant key first: each key's stable passes keep the order of the keys after it.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key)
        sort_by_key(call, buffers, runs, *key, rows, key + 1 == keys.rend());
    if (buffers.written) return out;
    // The most significant key took no pass: the output is the order so far.
    const Runs out_runs = {groups_for(output_rows, runs.rows_per_group), runs.rows_per_group};
    call.launch<kernels::sort_order_out>(
        "", std::array{buffers.order[buffers.current], buffers.sorted},
        std::array{output_rows, out_runs.rows_per_group, uint64_t{buffers.ordered ? 0u : 1u}}, out_runs.groups);
    return out;
}

}  // namespace vorentil::engine
