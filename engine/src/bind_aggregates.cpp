// The engine module's bindings of whole-column aggregates and cumulative functions.
#include "aggregate_ops.h"
#include "bindings.h"

#include "module/status.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

namespace nb = nanobind;

namespace vorentil::engine {
namespace {

using vorentil_gpu::python::optional_queue;
using vorentil_gpu::python::Status;
using vorentil_gpu::python::StatusError;
using vorentil_gpu::python::with_label;

// Matches the name exactly, case included, and raises invalid_param for anything else. "mean" is
// refused here: running means have a binding of their own, because they are built from two scans
// and a division.
Scan scan_named(const std::string& name) {
    if (name == "sum") return Scan::sum;
    if (name == "min") return Scan::min;
    if (name == "max") return Scan::max;
    if (name == "product") return Scan::product;
    throw StatusError(Status::invalid_param, "unknown cumulative function " + name);
}

}  // namespace

// Bindings that return plain numbers have no finish call, since their operation reads its result
// back before returning. The two that return tensors call finish before handing them to Python.
void bind_aggregates(nb::module_& m) {
    m.def(
        "moments",
        [](const Tensor& values, const Tensor& validity, uint64_t rows, const std::string& type, bool shifted,
           nb::handle queue) {
            return with_label("moments", [&] {
                Call call(device_of(values), optional_queue(queue));
                // For valid values 5, 7 and 9 with shifted, the sum is of 0, 2 and 4, so it is 6,
                // and the squared deviations add up to 4 + 0 + 4 = 8. Bool columns and devices
                // without 64-bit floats raise even when the column is empty; otherwise no rows
                // gives four zeros.
                const Moments out = moments(call, {values, validity, rows, value_type(type)}, shifted);
                return nb::make_tuple(out.count, out.mean, out.m2, out.sum);
            });
        },
        nb::arg("values"), nb::arg("validity"), nb::arg("rows"), nb::arg("type"), nb::arg("shifted"),
        nb::arg("queue").none() = nb::none(),
        "(count, mean, sum of squared deviations, sum) of the valid rows, in double; with `shifted` the values\n"
        "are taken less the first valid one (the sum is then of those).");

    m.def(
        "valid_bounds",
        [](const Tensor& values, const Tensor& validity, uint64_t rows, const std::string& type, nb::handle queue) {
            return with_label("valid_bounds", [&] {
                Call call(device_of(values), optional_queue(queue));
                const ValidBounds out = valid_bounds(call, {values, validity, rows, value_type(type)});
                // The bits are a raw word, not a number: a float32 value of 1.0 comes back as
                // 1065353216 (0x3f800000). Without a valid row both words are 0, which is also
                // what a stored zero gives, so callers must test the rows for None first.
                return nb::make_tuple(out.first_row, out.last_row, out.first_bits, out.last_bits);
            });
        },
        nb::arg("values"), nb::arg("validity"), nb::arg("rows"), nb::arg("type"), nb::arg("queue").none() = nb::none(),
        "(first valid row, last valid row, bits of their values); the rows are None when none is valid.");

    m.def(
        "index_of",
        [](const Tensor& values, const Tensor& validity, uint64_t rows, const std::string& type, uint64_t value_bits,
           nb::handle queue) {
            return with_label("index_of", [&] {
                Call call(device_of(values), optional_queue(queue));
                // value_bits must be encoded in the column's own type, as valid_bounds returns its
                // bits. An empty column gives None without launching anything.
                return index_of(call, {values, validity, rows, value_type(type)}, value_bits);
            });
        },
        nb::arg("values"), nb::arg("validity"), nb::arg("rows"), nb::arg("type"), nb::arg("value_bits"),
        nb::arg("queue").none() = nb::none(), "The first valid row holding the value, or None.");

    m.def(
        "cumulative",
        [](const Tensor& values, const Tensor& validity, uint64_t rows, const std::string& type,
           const std::string& function, uint64_t start_bits, bool skip_nulls, nb::handle queue) {
            return with_label("cumulative", [&] {
                Call call(device_of(values), optional_queue(queue));
                ColumnTensors out = cumulative(call, {values, validity, rows, value_type(type)}, scan_named(function),
                                               start_bits, skip_nulls);
                call.finish();
                // With skip_nulls the output's nulls are those of the input, so None tells the
                // caller to keep using the validity it passed in.
                nb::object validity_out = skip_nulls ? nb::none() : nb::cast(std::move(out.validity));
                return nb::make_tuple(std::move(out.values), validity_out);
            });
        },
        nb::arg("values"), nb::arg("validity"), nb::arg("rows"), nb::arg("type"), nb::arg("function"),
        nb::arg("start_bits"), nb::arg("skip_nulls"), nb::arg("queue").none() = nb::none(),
        "Running sums, minima, maxima or products from a start value; the validity is None with skip_nulls.");

    m.def(
        "cumulative_mean",
        [](const Tensor& values, const Tensor& validity, uint64_t rows, const std::string& type, bool skip_nulls,
           nb::handle queue) {
            return with_label("cumulative_mean", [&] {
                Call call(device_of(values), optional_queue(queue));
                // For 2, null, 4 the running sums are 2, 2, 6 and the counts 1, 1, 2, which gives
                // means 2, 2, 3. With skip_nulls the middle row stays null through the input's
                // validity; without it the rows from the first null on are null, so just the first
                // mean is valid.
                ColumnTensors out = cumulative_mean(call, {values, validity, rows, value_type(type)}, skip_nulls);
                call.finish();
                nb::object validity_out = skip_nulls ? nb::none() : nb::cast(std::move(out.validity));
                return nb::make_tuple(std::move(out.values), validity_out);
            });
        },
        nb::arg("values"), nb::arg("validity"), nb::arg("rows"), nb::arg("type"), nb::arg("skip_nulls"),
        nb::arg("queue").none() = nb::none(),
        "Running means in float64 values; the validity is None with skip_nulls.");
}

}  // namespace vorentil::engine
