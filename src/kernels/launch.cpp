// kernels.launch: compiling a user program and launching it on a queue.
#include "kernels/launch.h"

#include "device/queue.h"
#include "memory/buffer.h"
#include "module/runtime_api.h"
#include "module/status.h"

#include <Python.h>

#include <array>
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
    throw StatusError(2, "kernel source must be str, bytes, or bytearray");
}

// One to three non-zero values, missing trailing dimensions being 1.
std::array<uint32_t, 3> launch_dims(const std::vector<uint32_t>& values, std::string_view name) {
    if (values.empty() || values.size() > 3)
        throw StatusError(2, std::string(name) + " must have one to three positive dimensions");
    std::array<uint32_t, 3> dims{1, 1, 1};
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == 0) throw StatusError(2, std::string(name) + " dimensions must be positive");
        dims[i] = values[i];
    }
    return dims;
}

// The storage of every argument, in order. Holding the references keeps every handle valid until
// the launch is enqueued, whatever Python code the sequence runs while it is iterated.
std::vector<StorageRef> marshal_kernel_args(nb::sequence args) {
    std::vector<StorageRef> storages;
    storages.reserve(nb::len(args));
    for (nb::handle item : args) {
        const StorageRef* storage = nullptr;
        if (nb::isinstance<Tensor>(item)) {
            storage = &nb::cast<const Tensor&>(item).storage;
            if (!*storage || !(*storage)->handle) throw StatusError(1, "kernel tensor argument is closed");
        } else if (nb::isinstance<Buffer>(item)) {
            storage = &nb::cast<const Buffer&>(item).storage;
            if (!*storage || !(*storage)->handle) throw StatusError(1, "kernel buffer argument is closed");
        } else {
            throw StatusError(2, "kernel launch arguments must be vorentil_gpu Tensor or Buffer objects");
        }
        storages.push_back(*storage);
    }
    return storages;
}

uint32_t parse_source_kind(const std::string& name) {
    static constexpr std::pair<std::string_view, uint32_t> kinds[] = {
        {"cuda_cpp", 0},      {"cuda", 0},  {"hip_cpp", 1}, {"hip", 1},       {"opencl_c", 2}, {"opencl", 2},
        {"opencl_binary", 3}, {"glsl", 4},  {"spirv", 5},   {"spv", 5},       {"msl", 6},      {"metal", 6},
        {"ptx", 7},           {"cubin", 8}, {"hsaco", 9},   {"metallib", 10},
    };
    for (const auto& [kind_name, code] : kinds)
        if (name == kind_name) return code;
    throw StatusError(2, "unsupported program source kind: " + name);
}

}  // namespace

void launch_kernel(nb::handle source, const std::string& entry_point, nb::sequence args, const std::string& source_kind,
                   nb::handle queue, const std::vector<uint32_t>& grid, const std::vector<uint32_t>& block, bool sync) {
    if (entry_point.empty()) throw StatusError(2, "kernel entry_point must not be empty");

    const QueueRef queue_block = resolve_queue(queue);
    if (!queue_block->handle || !queue_block->context || !queue_block->context->handle)
        throw StatusError(1, "kernel launch requires a live Queue");

    const std::string source_bytes = kernel_source_bytes(source);
    if (source_bytes.empty()) throw StatusError(2, "kernel source must not be empty");

    const std::array<uint32_t, 3> grid_dims = launch_dims(grid, "grid");
    const std::array<uint32_t, 3> block_dims = launch_dims(block, "block");

    const std::vector<StorageRef> storages = marshal_kernel_args(args);
    std::vector<vorentil_gpu_buffer> handles;
    handles.reserve(storages.size());
    for (const StorageRef& storage : storages) handles.push_back(storage->handle);

    const uint32_t kind = parse_source_kind(source_kind);

    ProgramHandle program;
    check_status(vorentil_gpu_create_program(queue_block->context->handle, kind, source_bytes.data(),
                                             source_bytes.size(), entry_point.c_str(), program.out()),
                 "vorentil_gpu_create_program");
    check_status(vorentil_gpu_launch_program(queue_block->handle, program.get(),
                                             handles.empty() ? nullptr : handles.data(), handles.size(), grid_dims[0],
                                             grid_dims[1], grid_dims[2], block_dims[0], block_dims[1], block_dims[2]),
                 "vorentil_gpu_launch_program");

    for (const StorageRef& storage : storages) retain_on_queue(queue, storage);
    if (sync) sync_queue(queue);
}

}  // namespace vorentil_gpu::python
