// The engine module's bindings of element-wise functions and fused expression kernels.
#include "bindings.h"

#include "expression_kernel.h"

#include "module/status.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <tuple>

namespace nb = nanobind;

namespace vorentil::engine {
namespace {

using vorentil_gpu::python::optional_queue;
using vorentil_gpu::python::Status;
using vorentil_gpu::python::StatusError;
using vorentil_gpu::python::with_label;

using BufferSpec = std::tuple<std::string, std::string, std::string>;
using OutputSpec = std::tuple<std::string, uint64_t, uint64_t>;

// Buffers keep the order of the Python list, and each tuple is read as access, type, name. All
// three are strings, so a swapped pair would still compile and show up in the generated program
// text.
GeneratedKernel kernel_of(std::string helpers, std::string body, const std::vector<BufferSpec>& buffers,
                          std::vector<std::string> constants) {
    GeneratedKernel kernel{std::move(helpers), std::move(body), {}, std::move(constants)};
    for (const auto& [access, type, name] : buffers) kernel.buffers.push_back({access, type, name});
    return kernel;
}

// A closed tensor has no storage, so the check must come before the context is read through it.
// Raising here gives Python an invalid_handle error instead of a null dereference.
EngineDevice& device_of(const Tensor& tensor) {
    if (!tensor.storage) throw StatusError(Status::invalid_handle, "tensor is closed");
    return engine_device(tensor.storage->context);
}

}  // namespace

// Both bindings assemble their kernel through kernel_of, so generated_text shows the program for
// the same pieces that run_generated takes. It makes no Call and launches nothing itself.
void bind_elementwise(nb::module_& m) {
    m.def(
        "run_generated",
        [](const Tensor& like, const std::string& key, std::string helpers, std::string body,
           const std::vector<BufferSpec>& buffers, std::vector<std::string> constant_names,
           const std::vector<const Tensor*>& inputs, const std::vector<OutputSpec>& outputs, uint64_t rows,
           const std::vector<uint64_t>& constants, uint32_t error_slots, nb::handle queue) {
            return with_label("expression", [&] {
                // The kernel's text is assembled on each call, even when the device has already
                // built this key. Since a build is reused by key, callers must use a different key
                // whenever the text differs.
                const GeneratedKernel kernel =
                    kernel_of(std::move(helpers), std::move(body), buffers, std::move(constant_names));
                std::vector<GeneratedOutput> specs;
                // The tuple holds the bytes before the elements. Both are uint64_t, so the
                // compiler would not notice if they were exchanged.
                for (const auto& [dtype, bytes, elements] : outputs) specs.push_back({dtype, bytes, elements});
                // The device comes from `like` and not from the inputs, so a kernel with an empty
                // input list still has one to run on.
                Call call(device_of(like), optional_queue(queue));
                GeneratedRun run = run_generated(call, key, kernel, inputs, specs, rows, constants, error_slots);
                // Finishing comes before the outputs are moved into the tuple, so Python receives
                // tensors whose work is done.
                call.finish();
                return nb::make_tuple(std::move(run.outputs), std::move(run.error_rows));
            });
        },
        nb::arg("like"), nb::arg("key"), nb::arg("helpers"), nb::arg("body"), nb::arg("buffers"),
        nb::arg("constant_names"), nb::arg("inputs"), nb::arg("outputs"), nb::arg("rows"), nb::arg("constants"),
        nb::arg("error_slots"), nb::arg("queue").none() = nb::none(),
        "Runs a kernel the package generated in the kernel dialect once over `rows` rows; built once per "
        "device and `key`. Returns the new output tensors and the first row of each error slot.");

    m.def(
        "generated_text",
        [](const Tensor& like, std::string helpers, std::string body, const std::vector<BufferSpec>& buffers,
           std::vector<std::string> constant_names) {
            return with_label("generated_text", [&] {
                return generated_text(device_of(like),
                                      kernel_of(std::move(helpers), std::move(body), buffers, std::move(constant_names)));
            });
        },
        nb::arg("like"), nb::arg("helpers"), nb::arg("body"), nb::arg("buffers"), nb::arg("constant_names"),
        "The whole program text a generated kernel has on the device of `like`.");
}

}  // namespace vorentil::engine
