// kernels.launch: compiling a user program and launching it on a queue.
#include "kernels/launch.h"

#include "device/queue.h"
#include "memory/buffer.h"
#include "module/runtime_api.h"
#include "module/status.h"

#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorentil_gpu::python {
namespace {

// Owns a runtime program handle for the duration of one launch.
class ProgramHandle {
public:
    ProgramHandle() = default;
    ProgramHandle(const ProgramHandle&) = delete;
    ProgramHandle& operator=(const ProgramHandle&) = delete;
    ~ProgramHandle() {
        if (handle_) vorentil_gpu_destroy_program(handle_);
    }
    vorentil_gpu_program* out() { return &handle_; }
    vorentil_gpu_program get() const { return handle_; }

private:
    vorentil_gpu_program handle_ = nullptr;
};

// The bytes of a str (UTF-8), bytes or bytearray source, copied.
std::string kernel_source_bytes(nb::handle source) {
    PyObject* object = source.ptr();
    if (PyBytes_Check(object)) return std::string(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object));
    if (PyByteArray_Check(object)) return std::string(PyByteArray_AS_STRING(object), PyByteArray_GET_SIZE(object));
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(object, &size);
        if (!text) throw nb::python_error();
        return std::string(text, static_cast<size_t>(size));
    }
    throw StatusError(Status::invalid_param, "kernel source must be str, bytes, or bytearray");
}

// One to three non-zero values, missing trailing dimensions being 1.
std::array<uint32_t, 3> launch_dims(const std::vector<uint32_t>& values, std::string_view name) {
    if (values.empty() || values.size() > 3)
        throw StatusError(Status::invalid_param, std::string(name) + " must have one to three positive dimensions");
    std::array<uint32_t, 3> dims{1, 1, 1};
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == 0) throw StatusError(Status::invalid_param, std::string(name) + " dimensions must be positive");
        dims[i] = values[i];
    }
    return dims;
}

// The arguments of one launch, as read once from the sequence.
struct KernelArguments {
    // The storage of every argument, in order. Holding the references keeps every handle valid until
    // the launch is enqueued, whatever Python code the sequence runs while it is iterated.
    std::vector<StorageRef> storages;
    // The position of the first tensor whose producer handed it over as read-only.
    std::optional<std::size_t> first_readonly;
};

KernelArguments marshal_kernel_args(nb::sequence args) {
    KernelArguments marshalled;
    marshalled.storages.reserve(nb::len(args));
    for (nb::handle item : args) {
        const StorageRef* storage = nullptr;
        if (nb::isinstance<Tensor>(item)) {
            const Tensor& tensor = nb::cast<const Tensor&>(item);
            storage = &tensor.storage;
            if (!*storage || !(*storage)->handle)
                throw StatusError(Status::invalid_handle, "kernel tensor argument is closed");
            if (tensor.readonly && !marshalled.first_readonly) marshalled.first_readonly = marshalled.storages.size();
        } else if (nb::isinstance<Buffer>(item)) {
            storage = &nb::cast<const Buffer&>(item).storage;
            if (!*storage || !(*storage)->handle)
                throw StatusError(Status::invalid_handle, "kernel buffer argument is closed");
        } else {
            throw StatusError(Status::invalid_param,
                              "kernel launch arguments must be vorentil_gpu Tensor or Buffer objects");
        }
        marshalled.storages.push_back(*storage);
    }
    return marshalled;
}

// Refusals that follow every other check of the arguments. The runtime takes the entry point as a
// C string, so a NUL inside it would select the kernel named by the text before it. A kernel may
// write through any pointer it is given, and the runtime cannot tell which parameters it only reads,
// so memory handed over as read-only is not passed to kernels at all.
void check_launch_inputs(const std::string& entry_point, const KernelArguments& args) {
    if (entry_point.find('\0') != std::string::npos)
        throw StatusError(Status::invalid_param, "kernel entry point contains a NUL character");
    if (args.first_readonly)
        throw StatusError(Status::invalid_param,
                          "kernel argument " + std::to_string(*args.first_readonly) + " is a read-only tensor");
}

uint32_t parse_source_kind(const std::string& name) {
    static constexpr std::pair<std::string_view, uint32_t> kinds[] = {
        {"cuda_cpp", VORENTIL_SOURCE_CUDA_CPP},
        {"cuda", VORENTIL_SOURCE_CUDA_CPP},
        {"hip_cpp", VORENTIL_SOURCE_HIP_CPP},
        {"hip", VORENTIL_SOURCE_HIP_CPP},
        {"opencl_c", VORENTIL_SOURCE_OPENCL_C},
        {"opencl", VORENTIL_SOURCE_OPENCL_C},
        {"opencl_binary", VORENTIL_SOURCE_OPENCL_BINARY},
        {"glsl", VORENTIL_SOURCE_GLSL},
        {"spirv", VORENTIL_SOURCE_SPIRV},
        {"spv", VORENTIL_SOURCE_SPIRV},
        {"msl", VORENTIL_SOURCE_MSL},
        {"metal", VORENTIL_SOURCE_MSL},
        {"ptx", VORENTIL_SOURCE_PTX},
        {"cubin", VORENTIL_SOURCE_CUBIN},
        {"hsaco", VORENTIL_SOURCE_HSACO},
        {"metallib", VORENTIL_SOURCE_METALLIB},
    };
    for (const auto& [kind_name, code] : kinds)
        if (name == kind_name) return code;
    throw StatusError(Status::invalid_param, "unsupported program source kind: " + name);
}

}  // namespace

void launch_kernel(nb::handle source, const std::string& entry_point, nb::sequence args, const std::string& source_kind,
                   nb::handle queue, const std::vector<uint32_t>& grid, const std::vector<uint32_t>& block, bool sync) {
    if (entry_point.empty()) throw StatusError(Status::invalid_param, "kernel entry_point must not be empty");

    const QueueRef queue_block = resolve_queue(queue);
    if (!queue_block->handle || !queue_block->context || !queue_block->context->handle)
        throw StatusError(Status::invalid_handle, "kernel launch requires a live Queue");

    const std::string source_bytes = kernel_source_bytes(source);
    if (source_bytes.empty()) throw StatusError(Status::invalid_param, "kernel source must not be empty");

    const std::array<uint32_t, 3> grid_dims = launch_dims(grid, "grid");
    const std::array<uint32_t, 3> block_dims = launch_dims(block, "block");

    const KernelArguments marshalled = marshal_kernel_args(args);
    const std::vector<StorageRef>& storages = marshalled.storages;
    std::vector<vorentil_gpu_buffer> handles;
    handles.reserve(storages.size());
    for (const StorageRef& storage : storages) handles.push_back(storage->handle);

    const uint32_t kind = parse_source_kind(source_kind);
    check_launch_inputs(entry_point, marshalled);

    ProgramHandle program;
    check_status(vorentil_gpu_create_program(queue_block->context->handle, kind, source_bytes.data(),
                                             source_bytes.size(), entry_point.c_str(), program.out()),
                 "vorentil_gpu_create_program");
    check_status(vorentil_gpu_launch_program(queue_block->handle, program.get(),
                                             handles.empty() ? nullptr : handles.data(), handles.size(), grid_dims[0],
                                             grid_dims[1], grid_dims[2], block_dims[0], block_dims[1], block_dims[2]),
                 "vorentil_gpu_launch_program");

    for (const StorageRef& storage : storages) retain_on_queue(*queue_block, storage);
    if (sync) sync_queue(*queue_block);
}

}  // namespace vorentil_gpu::python
