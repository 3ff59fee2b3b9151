// The engine's Python module, vorentil_gpu._engine: one labelled binding per column operation.
// The package checks its arguments (types, lengths, devices of its columns) before it calls here.
#include "bindings.h"
#include "column_ops.h"
#include "device_engine.h"

#include "module/status.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <bit>
#include <cstring>

namespace nb = nanobind;

namespace vorentil::engine {

// Has external linkage, unlike the helpers below. Inside a labelled binding the lookup belongs in
// the label's body, so that an unknown name is reported like any other failure of the operation.
ValueType value_type(const std::string& name) {
    if (std::optional<ValueType> type = find_value_type(name)) return *type;
    throw vorentil_gpu::python::StatusError(vorentil_gpu::python::Status::invalid_param,
                                            "the column engine has no value type " + name);
}

// The bindings take no device argument: the device comes from one of their tensors. A closed
// tensor has no storage, so it is refused before its context is read.
EngineDevice& device_of(const Tensor& tensor) {
    if (!tensor.storage)
        throw vorentil_gpu::python::StatusError(vorentil_gpu::python::Status::invalid_handle, "tensor is closed");
    return engine_device(tensor.storage->context);
}

namespace {

using vorentil_gpu::python::optional_queue;
using vorentil_gpu::python::Status;
using vorentil_gpu::python::StatusError;
using vorentil_gpu::python::with_label;

// Names must match exactly. double_sum is a reduction of its own because its result is a double
// for integer columns too, where sum stays an integer.
Reduction reduction_named(const std::string& name) {
    if (name == "sum") return Reduction::sum;
    if (name == "min") return Reduction::min;
    if (name == "max") return Reduction::max;
    if (name == "product") return Reduction::product;
    if (name == "double_sum") return Reduction::double_sum;
    throw StatusError(Status::invalid_param, "unknown reduction " + name);
}

// The value a reduction's bits stand for, as Python computes with it; None when no row was folded.
// Sums and products are int64 (signed integers), uint64 (unsigned integers, bools) or double
// (floats; double sums always); minima and maxima keep the column's type, 8- to 32-bit integers
// coming back as their 32-bit fold.
nb::object reduction_value(const ReductionResult& result) {
    // Tested before the bits are looked at, so the sum of an empty or all-null column is None and
    // not 0.
    if (result.rows == 0) return nb::none();
    const uint64_t bits = result.bits;
    // Takes the low 32 bits of a word as a float; the narrowing is needed because bit_cast demands
    // equal sizes.
    const auto low_float = [](uint64_t word) { return std::bit_cast<float>(static_cast<uint32_t>(word)); };
    const ValueTypeInfo& value = info(result.type);
    // Comes before the switches on the column's kind, which would read these double bits as an
    // integer for an integer column.
    if (result.reduction == Reduction::double_sum) return nb::float_(std::bit_cast<double>(bits));
    if (result.reduction == Reduction::sum || result.reduction == Reduction::product) {
        switch (value.kind) {
            case ValueKind::signed_integer: return nb::int_(static_cast<int64_t>(bits));
            case ValueKind::unsigned_integer:
            case ValueKind::boolean: return nb::int_(bits);
            case ValueKind::floating: {
                // Without the pair flag the bits are one double, whatever the width of the
                // column's floats.
                if (!result.float_pair) return nb::float_(std::bit_cast<double>(bits));
                constexpr double kUnscale = 4294967296.0;  // the pair's 2^-32 scale, undone
                // The low word holds one float of the pair and the high word the other. Both are
                // widened before the addition, so it is not rounded to float precision: a pair of
                // 0.0 and 3.0 gives 3 * 2^32 = 12884901888.
                return nb::float_((double{low_float(bits)} + double{low_float(bits >> 32)}) * kUnscale);
            }
        }
    }
    // Only minima and maxima get here, so the width of the column's type matters as well as its
    // kind.
    switch (value.kind) {
        case ValueKind::signed_integer:
            if (value.bytes == 8) return nb::int_(static_cast<int64_t>(bits));
            // The sign sits in bit 31 of the 32-bit fold, so the word is narrowed before it is
            // read as signed: 0xFFFFFFFB gives -5, where a plain 64-bit reading would give
            // 4294967291.
            return nb::int_(static_cast<int32_t>(static_cast<uint32_t>(bits)));
        case ValueKind::unsigned_integer: return nb::int_(bits);
        case ValueKind::floating:
            if (value.bytes == 8) return nb::float_(std::bit_cast<double>(bits));
            // Floats narrower than 8 bytes come back as a 32-bit float, and widening that to
            // Python's double is exact.
            return nb::float_(double{low_float(bits)});
        case ValueKind::boolean: return nb::bool_(bits != 0);
    }
    // Every case above returns; this only gives the function a result for a kind outside them.
    return nb::none();
}

// Moves the two tensors out of the struct, as a pair is what nanobind turns into a Python tuple;
// the argument is left moved-from.
std::pair<Tensor, Tensor> pair_of(ColumnTensors&& tensors) {
    return {std::move(tensors.values), std::move(tensors.validity)};
}

}  // namespace

// The column operations share one shape: a Call is opened on the tensor's device and the given
// queue (None is accepted), the work is launched, and the call is finished before output tensors
// go back to Python. The work runs inside with_label, so that errors carry the operation's name.
NB_MODULE(_engine, m) {
    m.doc() = "The column engine: the device work behind vorentil_gpu.Column.";

    // `like` only chooses the device; its elements are not used.
    m.def(
        "all_valid",
        [](const Tensor& like, uint64_t rows, nb::handle queue) {
            return with_label("all_valid", [&] {
                Call call(device_of(like), optional_queue(queue));
                Tensor bitmap = all_valid(call, rows);
                // Launches can be deferred until the call's first read or sync, so the call is
                // finished before the bitmap is handed out.
                call.finish();
                return bitmap;
            });
        },
        nb::arg("like"), nb::arg("rows"), nb::arg("queue").none() = nb::none());

    m.def(
        "count_valid",
        [](const Tensor& validity, uint64_t rows, nb::handle queue) {
            return with_label("count_valid", [&] {
                Call call(device_of(validity), optional_queue(queue));
                // The result is a number on the host and no output tensor leaves the call, so
                // there is no finish here.
                return count_valid(call, validity, rows);
            });
        },
        nb::arg("validity"), nb::arg("rows"), nb::arg("queue").none() = nb::none());

    // Gives the value together with the number of rows folded; the value is None when that number
    // is 0.
    m.def(
        "reduce",
        [](const Tensor& values, const Tensor& validity, uint64_t rows, const std::string& type,
           const std::string& reduction, nb::handle queue) {
            return with_label("reduce", [&] {
                Call call(device_of(values), optional_queue(queue));
                const ReductionResult result =
                    reduce(call, {values, validity, rows, value_type(type)}, reduction_named(reduction));
                return nb::make_tuple(reduction_value(result), result.rows);
            });
        },
        nb::arg("values"), nb::arg("validity"), nb::arg("rows"), nb::arg("type"), nb::arg("reduction"),
        nb::arg("queue").none() = nb::none());

    // The fill value crosses as a uint64 whatever the column's type, so the caller has to pass its
    // bits rather than the Python number.
    m.def(
        "fill_null",
        [](const Tensor& values, const Tensor& validity, uint64_t rows, const std::string& type, uint64_t fill_bits,
           nb::handle queue) {
            return with_label("fill_null", [&] {
                Call call(device_of(values), optional_queue(queue));
                ColumnTensors out = fill_null(call, {values, validity, rows, value_type(type)}, fill_bits);
                call.finish();
                return pair_of(std::move(out));
            });
        },
        nb::arg("values"), nb::arg("validity"), nb::arg("rows"), nb::arg("type"), nb::arg("fill_bits"),
        nb::arg("queue").none() = nb::none());

    // Takes no values and no type, since the result depends on the bitmap alone.
    m.def(
        "validity_bytes",
        [](const Tensor& validity, uint64_t rows, bool nulls, nb::handle queue) {
            return with_label("validity_bytes", [&] {
                Call call(device_of(validity), optional_queue(queue));
                ColumnTensors out = validity_bytes(call, validity, rows, nulls);
                call.finish();
                return pair_of(std::move(out));
            });
        },
        nb::arg("validity"), nb::arg("rows"), nb::arg("nulls"), nb::arg("queue").none() = nb::none());

    // One row count and one type describe both columns, so a mismatch cannot be expressed here and
    // has to be settled by the caller. The device is that of the first column.
    m.def(
        "coalesce",
        [](const Tensor& first_values, const Tensor& first_validity, const Tensor& second_values,
           const Tensor& second_validity, uint64_t rows, const std::string& type, nb::handle queue) {
            return with_label("coalesce", [&] {
                Call call(device_of(first_values), optional_queue(queue));
                const ValueType value = value_type(type);
                ColumnTensors out =
                    coalesce(call, {first_values, first_validity, rows, value}, {second_values, second_validity, rows, value});
                call.finish();
                return pair_of(std::move(out));
            });
        },
        nb::arg("first_values"), nb::arg("first_validity"), nb::arg("second_values"), nb::arg("second_validity"),
        nb::arg("rows"), nb::arg("type"), nb::arg("queue").none() = nb::none());

    // The index column has its own row count and type, independent of those of the values.
    m.def(
        "take",
        [](const Tensor& values, const Tensor& validity, uint64_t rows, const std::string& type,
           const Tensor& index_values, const Tensor& index_validity, uint64_t index_rows, const std::string& index_type,
           nb::handle queue) {
            return with_label("take", [&] {
                Call call(device_of(values), optional_queue(queue));
                // A bad index does not raise here: its row is returned as the third item, None if
                // there is none, and the caller must look at it before using the columns.
                std::optional<uint64_t> bad_row;
                ColumnTensors out = take(call, {values, validity, rows, value_type(type)},
                                         {index_values, index_validity, index_rows, value_type(index_type)}, &bad_row);
                call.finish();
                return nb::make_tuple(std::move(out.values), std::move(out.validity), bad_row);
            });
        },
        nb::arg("values"), nb::arg("validity"), nb::arg("rows"), nb::arg("type"), nb::arg("index_values"),
        nb::arg("index_validity"), nb::arg("index_rows"), nb::arg("index_type"), nb::arg("queue").none() = nb::none());

    // The mask is read as a boolean column with the same row count as the values.
    m.def(
        "filter",
        [](const Tensor& values, const Tensor& validity, uint64_t rows, const std::string& type, const Tensor& mask_values,
           const Tensor& mask_validity, nb::handle queue) {
            return with_label("filter", [&] {
                Call call(device_of(values), optional_queue(queue));
                // The length of the result is known only once the mask has been evaluated, so it
                // is returned beside the tensors as the row count of the new column.
                uint64_t kept = 0;
                ColumnTensors out = filter(call, {values, validity, rows, value_type(type)},
                                           {mask_values, mask_validity, rows, ValueType::boolean}, &kept);
                call.finish();
                return nb::make_tuple(std::move(out.values), std::move(out.validity), kept);
            });
        },
        nb::arg("values"), nb::arg("validity"), nb::arg("rows"), nb::arg("type"), nb::arg("mask_values"),
        nb::arg("mask_validity"), nb::arg("queue").none() = nb::none());

    m.def(
        "cumulative_sum",
        [](const Tensor& values, const Tensor& validity, uint64_t rows, const std::string& type, bool skip_nulls,
           nb::handle queue) {
            return with_label("cumulative_sum", [&] {
                Call call(device_of(values), optional_queue(queue));
                ColumnTensors out = cumulative_sum(call, {values, validity, rows, value_type(type)}, skip_nulls);
                call.finish();
                // With skip_nulls no bitmap is returned and Python gets None in its place;
                // otherwise the new bitmap is moved out.
                nb::object validity_out = skip_nulls ? nb::none() : nb::cast(std::move(out.validity));
                return nb::make_tuple(std::move(out.values), validity_out);
            });
        },
        nb::arg("values"), nb::arg("validity"), nb::arg("rows"), nb::arg("type"), nb::arg("skip_nulls"),
        nb::arg("queue").none() = nb::none());

    // The mean stays on the device as a tensor, so no Python number is made of it.
    m.def(
        "float_mean",
        [](const Tensor& values, uint64_t rows, std::optional<Tensor> minus, nb::handle queue) {
            return with_label("float_mean", [&] {
                Call call(device_of(values), optional_queue(queue));
                // An absent `minus` becomes a null pointer. The optional belongs to the enclosing
                // lambda and so outlives the call, which keeps the pointer valid until the work is
                // finished.
                Tensor mean = float_mean(call, values, rows, minus ? &*minus : nullptr);
                call.finish();
                return mean;
            });
        },
        nb::arg("values"), nb::arg("rows"), nb::arg("minus").none() = nb::none(), nb::arg("queue").none() = nb::none(),
        "A float32 scalar tensor: the mean of `rows` float32 values, or of values - minus.");

    // Returns nothing: the result is the content of `target`, which is complete on return because
    // the call is finished first. The device is that of `source`.
    m.def(
        "copy_bytes",
        [](const Tensor& source, const Tensor& target, uint64_t nbytes, nb::handle queue) {
            with_label("copy_bytes", [&] {
                Call call(device_of(source), optional_queue(queue));
                copy_bytes(call, source, target, nbytes);
                call.finish();
            });
        },
        nb::arg("source"), nb::arg("target"), nb::arg("nbytes"), nb::arg("queue").none() = nb::none());

    m.def(
        "require_value_type",
        [](const Tensor& like, const std::string& type) {
            // Nothing is launched, so there is no Call and no label; the status error is therefore
            // turned into a Python exception by hand. The name lookup is inside the try, so an
            // unknown type name is raised the same way.
            try {
                require_value_type(device_of(like), value_type(type));
            } catch (const StatusError& error) {
                vorentil_gpu::python::raise_status(error.status, error.message(), error.detail());
            }
        },
        nb::arg("like"), nb::arg("type"),
        "Refuses (UnsupportedBackendError) a value type the device of `like` cannot compute on.");

    // Lets the pair branch of reduction_value be exercised on a device that does have double.
    m.def("set_float_pairs", &set_float_pairs, nb::arg("enabled"),
          "Testing: float sums add scaled float pairs on every device, as on one without double.");

    // Needs no tensor or device: it lists what is built into the module. Each pair can be passed
    // on to build_kernel.
    m.def(
        "kernel_variants",
        [] {
            std::vector<std::pair<std::string, std::string>> out;
            // The names are copied into strings, which the included nanobind casters turn into a
            // Python list of tuples.
            for (const kernels::BuiltVariant& built : kernels::built_variants())
                out.emplace_back(std::string(built.kernel), std::string(built.variant));
            return out;
        },
        "Every engine kernel and variant built into the module, as (kernel, variant) pairs.");

    // Looks the kernel up by its exact name in the catalog and refuses an unknown one with
    // not_found. The variant is not checked here but handed on as given.
    m.def(
        "build_kernel",
        [](const Tensor& like, const std::string& kernel, const std::string& variant) {
            return with_label("build_kernel", [&] {
                EngineDevice& device = device_of(like);
                for (const kernels::KernelInfo* info : kernels::catalog()) {
                    if (info->name == kernel) {
                        // The result of program() is dropped, as the call is made for the build
                        // alone.
                        device.program(*info, variant);
                        return;
                    }
                }
                throw StatusError(Status::not_found, "no engine kernel named " + kernel);
            });
        },
        nb::arg("like"), nb::arg("kernel"), nb::arg("variant"),
        "Builds one kernel variant for the device of `like` (the checks that every kernel builds).");

    m.def(
        "kernel_target",
        [](const Tensor& like) {
            return with_label("kernel_target", [&] {
                // Only a description of the device is read, so no Call is opened and no queue is
                // taken.
                const vorentil_kernel_target& target = device_of(like).target();
                nb::dict out;
                out["source_kind"] = target.source_kind;
                // The target keeps its flags as numbers; comparing them with 0 makes them Python
                // bools.
                out["has_fp64"] = target.has_fp64 != 0;
                out["max_argument_bytes"] = target.max_argument_bytes;
                // The limits on the number of groups are given per dimension, x first.
                out["max_groups"] = nb::make_tuple(target.max_groups_x, target.max_groups_y);
                out["preferred_group_size"] = target.preferred_group_size;
                out["host_unified_memory"] = target.host_unified_memory != 0;
                return out;
            });
        },
        nb::arg("like"), "What the device of `like` builds and the limits of its launches.");

    m.def("release_resources", &release_engine_resources,
          "Releases the engine's queues of this thread, its scratch memory, built kernels and contexts.");

    // The remaining operations are added to the same module object. nanobind treats a second def
    // of a name as an overload, not an error, so names must stay distinct across these functions
    // and the bindings above.
    bind_tables(m);
    bind_elementwise(m);
    bind_aggregates(m);
    bind_sorting(m);
    bind_grouping(m);
}

}  // namespace vorentil::engine
