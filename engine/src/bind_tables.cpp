// The engine module's bindings of multi-column table work: slices and concatenation of columns,
// the filter of several columns by one mask, the check of a caller's bitmap, and downloads into host
// arrays that other threads may overlap.
#include "bindings.h"
#include "table_ops.h"

#include "module/status.h"

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <vector>

namespace nb = nanobind;

namespace vorentil::engine {
namespace {

using vorentil_gpu::python::optional_queue;
using vorentil_gpu::python::Status;
using vorentil_gpu::python::StatusError;
using vorentil_gpu::python::with_label;

// Turns the empty optional of an unknown name into an error that quotes the name, so the bindings
// below can use the result without a check.
ValueType table_value_type(const std::string& name) {
    if (std::optional<ValueType> type = find_value_type(name)) return *type;
    throw StatusError(Status::invalid_param, "the column engine has no value type " + name);
}

// The storage is tested first because the context is reached through it. A tensor that has storage
// but no handle passes here and is refused later by Call::use.
EngineDevice& table_device(const Tensor& tensor) {
    if (!tensor.storage) throw StatusError(Status::invalid_handle, "tensor is closed");
    return engine_device(tensor.storage->context);
}

// Moves both storages out, so the column passed in must not be used afterwards.
std::pair<Tensor, Tensor> tensor_pair(ColumnTensors&& tensors) {
    return {std::move(tensors.values), std::move(tensors.validity)};
}

// A writable C-contiguous view of a Python object, released on every exit.
class WritableView {
public:
    // Fails with the exporter's own Python error, for instance when the object is read-only or not
    // contiguous. The destructor does not run after a throwing constructor, so only a view that
    // was really acquired is released.
    explicit WritableView(nb::handle exporter) {
        if (PyObject_GetBuffer(exporter.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0)
            throw nb::python_error();
    }
    // A copy would release the same Py_buffer a second time.
    WritableView(const WritableView&) = delete;
    WritableView& operator=(const WritableView&) = delete;
    // Needs the interpreter lock, so a view has to be destroyed while the thread holds it.
    ~WritableView() { PyBuffer_Release(&view_); }

    void* data() const { return view_.buf; }
    uint64_t nbytes() const { return static_cast<uint64_t>(view_.len); }

private:
    Py_buffer view_{};
};

// Copies all of `tensor` into `out`, which must hold exactly its bytes. The interpreter is released
// for the driver's copy only: the view keeps the host memory alive and `storage` the device memory,
// even if the tensor is closed on another thread meanwhile.
void download_into(const Tensor& tensor, nb::handle out, nb::handle queue) {
    // The tensor is checked by table_device and by use() before the host object is asked for its
    // buffer, so a closed tensor fails without touching `out`.
    Call call(table_device(tensor), optional_queue(queue));
    const vorentil_gpu_buffer source = call.use(tensor);
    // A counted reference of its own, not a reference to the tensor's member, which another thread
    // may reset once the interpreter is released.
    const StorageRef storage = tensor.storage;
    const WritableView target(out);
    // Both a shorter and a longer array are refused: a tensor of 10 int64 values takes an array of
    // exactly 80 bytes, whatever its element type or shape.
    if (target.nbytes() != storage->nbytes)
        throw StatusError(Status::invalid_param, "the host array holds " + std::to_string(target.nbytes()) +
                                                     " bytes, the tensor " + std::to_string(storage->nbytes));
    // An empty tensor is done once the sizes agree, without a driver call or a release of the
    // interpreter.
    if (storage->nbytes == 0) return;
    // Declared after `target`, so it is destroyed first: the interpreter is held again before the
    // view is released, also when the read throws. No Python object may be touched from here to
    // the end of the scope.
    nb::gil_scoped_release unlocked;
    // The call launches no kernel, so no finish() has to follow this read.
    call.read(source, target.data(), storage->nbytes);
}

}  // namespace

void bind_tables(nb::module_& m) {
    m.def(
        "slice_rows",
        [](const Tensor& values, const Tensor& validity, uint64_t rows, const std::string& type, uint64_t first,
           uint64_t count, nb::handle queue) {
            return with_label("slice_rows", [&] {
                // A device is needed before the type name is looked up, but an unknown name still
                // throws before a launch is made.
                Call call(table_device(values), optional_queue(queue));
                ColumnTensors out = slice_rows(call, {values, validity, rows, table_value_type(type)}, first, count);
                call.finish();
                // The tensors own their storage, so they outlive the call frame, whose scratch
                // buffers go back when this lambda returns.
                return tensor_pair(std::move(out));
            });
        },
        nb::arg("values"), nb::arg("validity"), nb::arg("rows"), nb::arg("type"), nb::arg("first"), nb::arg("count"),
        nb::arg("queue").none() = nb::none(),
        "Rows [first, first + count) of a column as a new column: (values, validity).");

    m.def(
        "concat_rows",
        [](const std::vector<Tensor>& values, const std::vector<Tensor>& validities, const std::vector<uint64_t>& rows,
           const std::string& type, nb::handle queue) {
            return with_label("concat_rows", [&] {
                // Equal lengths keep the shared index below in range, and at least one column is
                // needed because the first one chooses the device.
                if (values.empty() || values.size() != validities.size() || values.size() != rows.size())
                    throw StatusError(Status::invalid_param, "concat_rows takes one values, validity and row count per column");
                const ValueType value = table_value_type(type);
                std::vector<ColumnView> pieces;
                pieces.reserve(values.size());
                // One value type is applied to all pieces, while each keeps its own row count.
                for (std::size_t i = 0; i < values.size(); ++i) pieces.push_back({values[i], validities[i], rows[i], value});
                Call call(table_device(values.front()), optional_queue(queue));
                ColumnTensors out = concat_rows(call, pieces);
                call.finish();
                return tensor_pair(std::move(out));
            });
        },
        nb::arg("values"), nb::arg("validities"), nb::arg("rows"), nb::arg("type"), nb::arg("queue").none() = nb::none(),
        "The rows of columns of one value type, one after the other: (values, validity).");

    m.def(
        "filter_columns",
        [](const std::vector<Tensor>& values, const std::vector<Tensor>& validities, const std::vector<std::string>& types,
           uint64_t rows, const Tensor& mask_values, const Tensor& mask_validity, nb::handle queue) {
            return with_label("filter_columns", [&] {
                // Unlike concat_rows, empty lists are accepted: the device comes from the mask, so
                // no column is needed to find it.
                if (values.size() != validities.size() || values.size() != types.size())
                    throw StatusError(Status::invalid_param, "filter_columns takes one values, validity and type per column");
                std::vector<ValueType> value_types;
                value_types.reserve(types.size());
                // All names are resolved before the call frame is made, so one unknown type among
                // many columns fails before work is queued for the others.
                for (const std::string& type : types) value_types.push_back(table_value_type(type));
                std::vector<ColumnView> columns;
                columns.reserve(values.size());
                for (std::size_t i = 0; i < values.size(); ++i)
                    columns.push_back({values[i], validities[i], rows, value_types[i]});
                Call call(table_device(mask_values), optional_queue(queue));
                // Filled by filter_columns and returned beside the columns, so the caller learns
                // the row count without asking a tensor for it.
                uint64_t kept = 0;
                std::vector<ColumnTensors> out =
                    filter_columns(call, columns, {mask_values, mask_validity, rows, ValueType::boolean}, &kept);
                call.finish();
                std::vector<std::pair<Tensor, Tensor>> pairs;
                pairs.reserve(out.size());
                // Taken by reference so that the storages are moved into the pairs; `out` holds
                // emptied columns afterwards.
                for (ColumnTensors& column : out) pairs.push_back(tensor_pair(std::move(column)));
                return std::make_pair(std::move(pairs), kept);
            });
        },
        nb::arg("values"), nb::arg("validities"), nb::arg("types"), nb::arg("rows"), nb::arg("mask_values"),
        nb::arg("mask_validity"), nb::arg("queue").none() = nb::none(),
        "The rows of columns of `rows` rows each where a bool mask is valid and true, the mask counted "
        "once for all: ([(values, validity), ...], rows kept).");

    m.def(
        "validity_of_marks",
        [](const Tensor& values, uint64_t rows, const std::string& type, int64_t sentinel, nb::handle queue) {
            return with_label("validity_of_marks", [&] {
                Call call(table_device(values), optional_queue(queue));
                // `sentinel` is handed over whatever the type is; its default of 0 only stands in
                // when the Python caller names none.
                Tensor bits = validity_of_marks(call, values, rows, table_value_type(type), sentinel);
                call.finish();
                return bits;
            });
        },
        nb::arg("values"), nb::arg("rows"), nb::arg("type"), nb::arg("sentinel") = 0,
        nb::arg("queue").none() = nb::none(),
        "The validity bitmap of values marking missing rows as pandas does: NaN (floats) or `sentinel` (int64).");

    m.def(
        "validity_tail",
        [](const Tensor& validity, uint64_t rows, nb::handle queue) {
            return with_label("validity_tail", [&] {
                Call call(table_device(validity), optional_queue(queue));
                // A bitmap of 40 rows has two words; the second holds 8 rows, so 24 of its bits
                // lie past the end and are the ones reported here.
                const uint32_t bits = validity_tail(call, validity, rows);
                call.finish();
                return bits;
            });
        },
        nb::arg("validity"), nb::arg("rows"), nb::arg("queue").none() = nb::none(),
        "The bits of a bitmap's last word past its rows (0 when they are clear).");

    m.def(
        "download_into",
        [](const Tensor& tensor, nb::handle out, nb::handle queue) {
            // The inner name is the helper above, not this binding. It returns nothing, and the
            // label is added to errors it throws.
            with_label("download_into", [&] { download_into(tensor, out, queue); });
        },
        nb::arg("tensor"), nb::arg("out"), nb::arg("queue").none() = nb::none(),
        "Copies a tensor's bytes into a writable host array of the same size, letting other Python "
        "threads run during the copy.");
}

}  // namespace vorentil::engine
