// The engine module's bindings of sort indices and select-k.
#include "bindings.h"
#include "sort_ops.h"

#include "module/status.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <vector>

namespace nb = nanobind;

namespace vorentil::engine {
namespace {

using vorentil_gpu::python::optional_queue;
using vorentil_gpu::python::Status;
using vorentil_gpu::python::StatusError;
using vorentil_gpu::python::with_label;

// The tensors of the keys, kept while the views refer to them.
struct KeyTensors {
    Tensor values;
    Tensor validity;
    // Set only when the key's seventh item is not None; the sort then gets its address, and a null
    // pointer otherwise.
    std::optional<Tensor> ranks;
};

}  // namespace

void bind_sorting(nb::module_& m) {
    m.def(
        "sort_indices",
        [](const std::vector<nb::tuple>& keys, uint64_t rows, uint64_t limit, const std::string& dtype,
           nb::handle queue) {
            return with_label("sort_indices", [&] {
                if (keys.empty()) throw StatusError(Status::invalid_param, "a sort needs at least one key");
                if (dtype != "uint64" && dtype != "int64")
                    throw StatusError(Status::invalid_param, "sort indices are uint64 or int64, not " + dtype);
                // The tensors of all keys are stored before the first view is built, because a
                // view takes the address of the ranks held here, and a later move of the vector's
                // elements would leave it dangling.
                std::vector<KeyTensors> tensors;
                tensors.reserve(keys.size());
                for (const nb::tuple& key : keys) {
                    // Checked before an item is read, so that the indexes 0 to 7 used below are in
                    // range and a tuple of the wrong size fails before work is queued.
                    if (key.size() != 8) throw StatusError(Status::invalid_param, "a sort key is a tuple of 8 values");
                    tensors.push_back({nb::cast<Tensor>(key[0]), nb::cast<Tensor>(key[1]),
                                       key[6].is_none() ? std::nullopt : std::optional(nb::cast<Tensor>(key[6]))});
                }
                std::vector<SortKey> views;
                views.reserve(keys.size());
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    const nb::tuple& key = keys[i];
                    // Each key gets the same `rows`, so one position means the same row in all key
                    // columns. The type name is looked up here, and an unknown one ends the call
                    // before a queue is chosen.
                    views.push_back({{tensors[i].values, tensors[i].validity, rows,
                                      value_type(nb::cast<std::string>(key[2]))},
                                     nb::cast<bool>(key[3]), nb::cast<bool>(key[4]), nb::cast<uint64_t>(key[5]),
                                     tensors[i].ranks ? &*tensors[i].ranks : nullptr, nb::cast<uint64_t>(key[7])});
                }
                // front() exists because an empty key list was refused above. The values of the
                // first key choose the device.
                Call call(engine_device(tensors.front().values.storage->context), optional_queue(queue));
                Tensor out = sort_indices(call, views, rows, limit, dtype);
                // On the engine's own queue this waits until the launched work is done; on a
                // caller's queue it returns at once, and the indices may still be pending there.
                call.finish();
                return out;
            });
        },
        nb::arg("keys"), nb::arg("rows"), nb::arg("limit"), nb::arg("dtype"), nb::arg("queue").none() = nb::none(),
        "The first `limit` positions of the stable order of `rows` rows by `keys`, each a tuple (values, validity, "
        "type, descending, nulls_first, null_count, ranks or None, rank count), the first key most significant.");

    m.def("set_sort_memory_limit", &set_sort_memory_limit, nb::arg("bytes"),
          "Testing: sorts act as if the device had at most `bytes` of memory (0: the device's own).");
}

}  // namespace vorentil::engine
