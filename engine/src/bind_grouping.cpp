// The engine module's bindings of unique values, group-by aggregation and joins.
#include "bindings.h"
#include "group_ops.h"
#include "join_ops.h"

#include "module/status.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace nb = nanobind;

namespace vorentil::engine {
namespace {

using vorentil_gpu::python::optional_queue;
using vorentil_gpu::python::Status;
using vorentil_gpu::python::StatusError;
using vorentil_gpu::python::with_label;

// A column as Python passes it: values, validity, rows and engine value type.
using ColumnArgs = std::tuple<Tensor, Tensor, uint64_t, std::string>;

// Turns the empty optional of an unknown name into an error that quotes the name, so view_of can
// rely on having a type.
ValueType value_type_named(const std::string& name) {
    if (std::optional<ValueType> type = find_value_type(name)) return *type;
    throw StatusError(Status::invalid_param, "the column engine has no value type " + name);
}

// The view refers to the tensors inside args, so the tuple must outlive it; never pass a temporary
// whose view is kept.
ColumnView view_of(const ColumnArgs& args) {
    return {std::get<0>(args), std::get<1>(args), std::get<2>(args), value_type_named(std::get<3>(args))};
}

// The storage check has to precede the read of the context, as a closed tensor has no storage to
// read it from.
EngineDevice& device_of(const Tensor& tensor) {
    if (!tensor.storage) throw StatusError(Status::invalid_handle, "tensor is closed");
    return engine_device(tensor.storage->context);
}

// Keys of one or several parts: parts[p][k] is key k of part p. The views refer to the tensors of
// `parts`.
std::vector<KeyParts> key_parts(const std::vector<std::vector<ColumnArgs>>& parts) {
    // Looking at the first part is enough: an empty later part fails the size comparison below,
    // because keys then has at least one entry.
    if (parts.empty() || parts.front().empty()) throw StatusError(Status::invalid_param, "grouping needs a key");
    // The result is turned around from the input: keys[k][p] is key k of part p. Two parts of
    // three keys each become three entries of two views.
    std::vector<KeyParts> keys(parts.front().size());
    for (const std::vector<ColumnArgs>& part : parts) {
        if (part.size() != keys.size()) throw StatusError(Status::invalid_param, "every part needs the same keys");
        for (std::size_t k = 0; k < part.size(); ++k) {
            keys[k].push_back(view_of(part[k]));
            // Entry 0 was pushed earlier in this same pass, so its last view belongs to the
            // current part. Rows are therefore compared within a part and may differ between
            // parts, for example 100 rows in the first and 40 in the second.
            if (keys[k].back().rows != keys[0].back().rows)
                throw StatusError(Status::invalid_param, "the keys of a part need the same rows");
        }
    }
    return keys;
}

// The name is a view that owns no text, so entries must point at strings that live as long as the
// table, as the literals below do.
struct NamedFold {
    std::string_view name;
    Fold fold;
};
// Keep the count equal to the number of entries. Too many entries fail to compile, but too few
// leave blank ones whose empty name would match an empty string from Python.
constexpr std::array<NamedFold, 11> kFolds{{
    {"sum", Fold::sum}, {"product", Fold::product}, {"mean", Fold::mean}, {"variance", Fold::variance},
    {"stddev", Fold::stddev}, {"any", Fold::any}, {"all", Fold::all}, {"min", Fold::min}, {"max", Fold::max},
    {"first", Fold::first}, {"last", Fold::last},
}};

// A linear scan with exact comparison; a name outside the table raises instead of falling back to
// some default fold.
Fold fold_named(const std::string& name) {
    for (const NamedFold& entry : kFolds)
        if (entry.name == name) return entry.fold;
    throw StatusError(Status::invalid_param, "the column engine has no group fold " + name);
}

struct NamedJoin {
    std::string_view name;
    JoinType type;
};
// The names are spelled with a space, so "left_outer" is refused while "left outer" is found. The
// count must match the entries here too.
constexpr std::array<NamedJoin, 8> kJoins{{
    {"inner", JoinType::inner}, {"left outer", JoinType::left_outer}, {"right outer", JoinType::right_outer},
    {"full outer", JoinType::full_outer}, {"left semi", JoinType::left_semi}, {"right semi", JoinType::right_semi},
    {"left anti", JoinType::left_anti}, {"right anti", JoinType::right_anti},
}};

JoinType join_named(const std::string& name) {
    for (const NamedJoin& entry : kJoins)
        if (entry.name == name) return entry.type;
    throw StatusError(Status::invalid_param, "the column engine has no join type " + name);
}

CountMode count_mode_named(const std::string& name) {
    if (name == "only_valid") return CountMode::only_valid;
    if (name == "only_null") return CountMode::only_null;
    if (name == "all") return CountMode::all;
    throw StatusError(Status::invalid_param, "the column engine has no count mode " + name);
}

// Nothing is moved out of the tensors when present is false; they stay with the caller's struct
// and are released with it.
nb::object optional_pair(ColumnTensors&& tensors, bool present) {
    if (!present) return nb::none();
    return nb::make_tuple(std::move(tensors.values), std::move(tensors.validity));
}

}  // namespace

// The grouping bindings form a chain that Python carries from step to step: group_keys gives ids
// and a group count, group_order sorts rows by those ids, and group_counts and group_fold take the
// resulting order, starts and keys. join_rows stands apart and shares just the key handling.
void bind_grouping(nb::module_& m) {
    m.def(
        "group_keys",
        [](const std::vector<std::vector<ColumnArgs>>& parts, nb::handle queue) {
            return with_label("group_keys", [&] {
                const std::vector<KeyParts> keys = key_parts(parts);
                // key_parts must run first: it has already raised if there is no first part or no
                // first key, and calling front() on an empty vector is undefined.
                Call call(device_of(std::get<0>(parts.front().front())), optional_queue(queue));
                // Key values 7, 9, 7 in one part get ids 0, 1, 0, with first rows 0 and 1 and two
                // groups.
                Grouping grouping = group_keys(call, keys);
                call.finish();
                return nb::make_tuple(std::move(grouping.ids), std::move(grouping.reps), std::move(grouping.nulls),
                                      grouping.groups);
            });
        },
        nb::arg("parts"), nb::arg("queue").none() = nb::none(),
        "Dense group ids (uint32, in the order of first appearance) of the rows of every part, each part "
        "a list of key columns (values, validity, rows, type); the first row of each group (int32), a "
        "byte per row that is 1 where a key is null, and the number of groups.");

    m.def(
        "group_order",
        [](const Tensor& ids, uint64_t rows, uint64_t groups, nb::handle queue) {
            return with_label("group_order", [&] {
                Call call(device_of(ids), optional_queue(queue));
                // Ids 0, 1, 0 give the order 0, 2, 1: group 0 begins at place 0, group 1 at place
                // 2, and the ids in that order are 0, 0, 1.
                GroupOrder order = order_by_group(call, ids, rows, groups);
                call.finish();
                return nb::make_tuple(std::move(order.order), std::move(order.starts), std::move(order.keys));
            });
        },
        nb::arg("ids"), nb::arg("rows"), nb::arg("groups"), nb::arg("queue").none() = nb::none(),
        "The rows (int32) in the order of their group ids, stably, the first place of each group, and "
        "the ids in that order.");

    m.def(
        "group_counts",
        [](const Tensor& validity, const Tensor& order, const Tensor& starts, const Tensor& keys, uint64_t rows,
           uint64_t groups, const std::string& mode, nb::handle queue) {
            return with_label("group_counts", [&] {
                Call call(device_of(order), optional_queue(queue));
                // The three tensors and two numbers must come from one grouping. They are matched
                // by position, and nothing here compares them with each other.
                const GroupOrder grouped{order, starts, keys, rows, groups};
                Tensor counts = group_counts(call, validity, grouped, count_mode_named(mode));
                call.finish();
                return counts;
            });
        },
        nb::arg("validity"), nb::arg("order"), nb::arg("starts"), nb::arg("keys"), nb::arg("rows"), nb::arg("groups"),
        nb::arg("mode"),
        nb::arg("queue").none() = nb::none());

    m.def(
        "group_fold",
        [](const ColumnArgs& column, const Tensor& order, const Tensor& starts, const Tensor& keys, uint64_t groups,
           const std::string& fold, bool skip_nulls, uint64_t min_count, uint64_t ddof, nb::handle queue) {
            return with_label("group_fold", [&] {
                const ColumnView view = view_of(column);
                Call call(device_of(view.values), optional_queue(queue));
                // The row count is the column's own, so the column must have as many rows as the
                // ids that the order was made from.
                const GroupOrder grouped{order, starts, keys, view.rows, groups};
                const Fold named = fold_named(fold);
                ColumnTensors out = group_fold(call, view, grouped, named, {skip_nulls, min_count, ddof});
                call.finish();
                // The result type depends on both the fold and the column's type, so its name
                // travels with the values for the caller to read them correctly.
                return nb::make_tuple(std::move(out.values), std::move(out.validity),
                                      std::string(info(fold_result_type(named, view.type)).name));
            });
        },
        nb::arg("column"), nb::arg("order"), nb::arg("starts"), nb::arg("keys"), nb::arg("groups"), nb::arg("fold"),
        nb::arg("skip_nulls"), nb::arg("min_count"), nb::arg("ddof"), nb::arg("queue").none() = nb::none(),
        "Each group's fold of the column: (values, validity, engine value type of the result).");

    m.def(
        "join_rows",
        [](const std::vector<ColumnArgs>& left, const std::vector<ColumnArgs>& right, const std::string& join_type,
           nb::handle queue) {
            return with_label("join_rows", [&] {
                // The views refer to the tensors of `parts`, which outlives them.
                const std::vector<std::vector<ColumnArgs>> parts{left, right};
                // Left is part 0 and right is part 1, so keys[k] pairs the two sides of key k.
                // Sides with different numbers of keys raise here, while their row counts are free
                // to differ.
                const std::vector<KeyParts> keys = key_parts(parts);
                const JoinType type = join_named(join_type);
                Call call(device_of(std::get<0>(left.front())), optional_queue(queue));
                JoinRows rows = join_rows(call, keys, type);
                call.finish();
                // A semi or anti join keeps one table: "left semi" gives a left pair, None for the
                // right, and the row count. The other joins return both pairs.
                const bool has_left = type != JoinType::right_semi && type != JoinType::right_anti;
                const bool has_right = type != JoinType::left_semi && type != JoinType::left_anti;
                // Moving the left and right tensors out leaves the row count untouched, so the
                // order in which the arguments are evaluated does not matter.
                return nb::make_tuple(optional_pair(std::move(rows.left), has_left),
                                      optional_pair(std::move(rows.right), has_right), rows.rows);
            });
        },
        nb::arg("left"), nb::arg("right"), nb::arg("join_type"), nb::arg("queue").none() = nb::none(),
        "The rows of a join on the key columns: (left rows, right rows, row count), each rows a pair of "
        "int32 row numbers and validity (null where the output row has no row of that table), or None "
        "for the table a semi or anti join does not keep.");
}

}  // namespace vorentil::engine
