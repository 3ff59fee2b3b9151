// User programs on the OpenCL backend.
//
// A build is one cl_program made for one entry point, together with a small pool of cl_kernel
// objects of that entry point. Builds are shared: the device's cache holds one reference, every
// program handle made from it another, so evicting an entry or destroying a handle never pulls a
// program from under the other. A cl_kernel is not safe to use from two threads at once, so a
// launch leases one kernel from the pool for the time it sets the arguments and enqueues, then
// gives it back: the driver captures the argument values at enqueue time, and an enqueued command
// keeps its kernel, program and memory objects alive by itself.
#include "opencl/programs.h"

#include "entry.h"
#include "opencl/cl_handle.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace vorentil::runtime::opencl {
namespace {

// Options passed to the compiler for every build. Part of the cache key. The parameter
// information lets a launch check that every parameter is a buffer pointer.
constexpr std::string_view kBuildOptions = "-cl-kernel-arg-info";

// Idle kernel objects kept per build; more than this many concurrent launches of one build
// create extra kernels that are released after use.
constexpr std::size_t kIdleKernelsPerBuild = 8;

Status driver_failure(Status status, std::string_view what, cl_int code) {
    return fail(status, std::string(what) + " failed: " + opencl_error_name(code));
}

Status unsupported_kind(uint32_t source_kind) {
    return fail(VORENTIL_STATUS_NOT_IMPLEMENTED,
                "source kind " + std::to_string(source_kind) + " is not supported by the OpenCL backend");
}

std::string kernel_arg_text(const OpenClApi& api, cl_kernel kernel, cl_uint index, cl_kernel_arg_info what) {
    size_t size = 0;
    if (api.clGetKernelArgInfo(kernel, index, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) return {};
    std::string text(size, '\0');
    if (api.clGetKernelArgInfo(kernel, index, what, size, text.data(), nullptr) != CL_SUCCESS) return {};
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Why some parameter of `kernel` cannot be bound to a buffer (a scalar, a __local pointer, an
// image or sampler); empty when all can, or when the driver keeps no parameter information, in
// which case its own argument checks at launch are all there is.
std::string find_unusable_parameter(const OpenClApi& api, cl_kernel kernel, cl_uint parameter_count,
                                    std::string_view entry_point) {
    for (cl_uint i = 0; i < parameter_count; ++i) {
        cl_kernel_arg_address_qualifier address = 0;
        if (api.clGetKernelArgInfo(kernel, i, CL_KERNEL_ARG_ADDRESS_QUALIFIER, sizeof address, &address, nullptr) !=
            CL_SUCCESS)
            return {};
        const std::string type = kernel_arg_text(api, kernel, i, CL_KERNEL_ARG_TYPE_NAME);
        const bool pointer = type.find_last_not_of(' ') != std::string::npos && type[type.find_last_not_of(' ')] == '*';
        if ((address == CL_KERNEL_ARG_ADDRESS_GLOBAL || address == CL_KERNEL_ARG_ADDRESS_CONSTANT) && pointer) continue;
        const std::string name = kernel_arg_text(api, kernel, i, CL_KERNEL_ARG_NAME);
        const std::string qualifier = address == CL_KERNEL_ARG_ADDRESS_LOCAL ? "__local " : "";
        return "parameter " + std::to_string(i) + " (" + qualifier + type + (name.empty() ? "" : " " + name) +
               ") of kernel \"" + std::string(entry_point) +
               "\" is not a __global or __constant pointer; only buffers can be passed";
    }
    return {};
}

// The header of the program binaries Mesa's rusticl writes: a layout version (1), the byte length
// of the SPIR-V module that follows, and the binary type; then the module itself.
constexpr std::size_t kRusticlHeaderWords = 3;
constexpr uint32_t kRusticlLayoutVersion = 1;
constexpr uint32_t kSpirvMagic = 0x07230203;

uint32_t word_at(std::span<const std::byte> bytes, std::size_t index) {
    uint32_t word = 0;
    std::memcpy(&word, bytes.data() + index * sizeof word, sizeof word);
    return word;
}

// Whether `binary` has the layout of a binary the driver wrote itself. Its loader asserts the
// layout version and length and panics on anything else, which would end the process.
bool in_rusticl_layout(std::span<const std::byte> binary) {
    constexpr std::size_t header_bytes = kRusticlHeaderWords * sizeof(uint32_t);
    if (binary.size() < header_bytes + sizeof(uint32_t)) return false;
    return word_at(binary, 0) == kRusticlLayoutVersion && word_at(binary, 1) == binary.size() - header_bytes &&
           word_at(binary, kRusticlHeaderWords) == kSpirvMagic;
}

// The cl_program for `source` of `source_kind`, not yet built.
Status create_cl_program(OperationDevice& device, uint32_t source_kind, std::span<const std::byte> source,
                         ClProgram* out) {
    const OpenClApi& api = device.api();
    cl_int error = CL_SUCCESS;
    ClProgram program;
    switch (source_kind) {
        case VORENTIL_SOURCE_OPENCL_C: {
            const char* text = reinterpret_cast<const char*>(source.data());
            const size_t length = source.size();
            program = ClProgram(api.clCreateProgramWithSource(device.context(), 1, &text, &length, &error));
            break;
        }
        case VORENTIL_SOURCE_OPENCL_BINARY: {
            if (device.facts().aborts_on_foreign_binaries && !in_rusticl_layout(source))
                return fail(VORENTIL_STATUS_RUNTIME_ERROR,
                            "the device does not accept this program binary: it is not in the layout this "
                            "driver writes, and the driver ends the process on any other");
            const auto* binary = reinterpret_cast<const unsigned char*>(source.data());
            const size_t length = source.size();
            const cl_device_id device_id = device.device_id();
            cl_int binary_status = CL_SUCCESS;
            program = ClProgram(api.clCreateProgramWithBinary(device.context(), 1, &device_id, &length, &binary,
                                                              &binary_status, &error));
            if (error == CL_SUCCESS) error = binary_status;
            if (error == CL_INVALID_BINARY)
                return fail(VORENTIL_STATUS_RUNTIME_ERROR, "the device does not accept this program binary");
            break;
        }
        case VORENTIL_SOURCE_SPIRV:
            if (!device.facts().supports_il)
                return fail(VORENTIL_STATUS_NOT_IMPLEMENTED, "this OpenCL device does not accept SPIR-V programs");
            program = ClProgram(api.clCreateProgramWithIL(device.context(), source.data(), source.size(), &error));
            if (error == CL_INVALID_VALUE)
                return fail(VORENTIL_STATUS_RUNTIME_ERROR, "the device does not accept this SPIR-V module");
            break;
        default:
            return unsupported_kind(source_kind);
    }
    if (error != CL_SUCCESS) return cl_failure("creating the program", error);
    *out = std::move(program);
    return VORENTIL_STATUS_SUCCESS;
}

}  // namespace

// One built program for one entry point, with the kernel objects made from it.
class CompiledKernel {
public:
    CompiledKernel(const OpenClApi& api, ClProgram program, ClKernel first_kernel, cl_uint arg_count,
                   std::string entry_point)
        : api_(api),
          program_(std::move(program)),
          arg_count_(arg_count),
          entry_point_(std::move(entry_point)),
          unusable_parameter_(find_unusable_parameter(api, first_kernel.get(), arg_count, entry_point_)) {
        idle_.push_back(std::move(first_kernel));
    }

    cl_uint arg_count() const { return arg_count_; }
    // Why the kernel cannot be launched with buffers; empty when it can.
    const std::string& unusable_parameter() const { return unusable_parameter_; }
    const std::string& entry_point() const { return entry_point_; }

    // A kernel object for the sole use of the caller until it is given back.
    Status take(ClKernel* out) {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                *out = std::move(idle_.back());
                idle_.pop_back();
                return VORENTIL_STATUS_SUCCESS;
            }
        }
        cl_int error = CL_SUCCESS;
        ClKernel kernel(api_.clCreateKernel(program_.get(), entry_point_.c_str(), &error));
        if (error != CL_SUCCESS) return cl_failure("clCreateKernel", error);
        *out = std::move(kernel);
        return VORENTIL_STATUS_SUCCESS;
    }

    // Every launch sets all arguments again, so a kernel given back may keep its old ones.
    void give_back(ClKernel kernel) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < kIdleKernelsPerBuild) idle_.push_back(std::move(kernel));
    }

private:
    const OpenClApi& api_;
    ClProgram program_;  // released after the kernels (declared before them)
    cl_uint arg_count_;
    std::string entry_point_;
    std::string unusable_parameter_;
    std::mutex mutex_;
    std::vector<ClKernel> idle_;
};

namespace {

// A kernel of a build, held by one launch and given back to the build's pool at the end of scope.
class KernelLease {
public:
    explicit KernelLease(CompiledKernel& owner) : owner_(owner) {}
    ~KernelLease() {
        if (kernel_) owner_.give_back(std::move(kernel_));
    }
    KernelLease(const KernelLease&) = delete;
    KernelLease& operator=(const KernelLease&) = delete;

    Status acquire() { return owner_.take(&kernel_); }
    cl_kernel get() const { return kernel_.get(); }

private:
    CompiledKernel& owner_;
    ClKernel kernel_;
};

// Builds `source` and makes the kernel of `entry_point`.
Status compile(OperationDevice& device, uint32_t source_kind, std::span<const std::byte> source,
               const std::string& entry_point, std::shared_ptr<CompiledKernel>* out) {
    const OpenClApi& api = device.api();
    ClProgram program;
    VORENTIL_RETURN_IF_FAILED(create_cl_program(device, source_kind, source, &program));

    const cl_device_id device_id = device.device_id();
    const std::string options(kBuildOptions);
    const cl_int built = api.clBuildProgram(program.get(), 1, &device_id, options.c_str(), nullptr, nullptr);
    if (built != CL_SUCCESS) {
        std::string log = program_build_log(api, program.get(), device_id);
        if (log.empty()) log = std::string("program build failed: ") + opencl_error_name(built);
        return fail(built == CL_OUT_OF_HOST_MEMORY ? VORENTIL_STATUS_OUT_OF_MEMORY : VORENTIL_STATUS_RUNTIME_ERROR,
                    log);
    }

    cl_int error = CL_SUCCESS;
    ClKernel kernel(api.clCreateKernel(program.get(), entry_point.c_str(), &error));
    if (error == CL_INVALID_KERNEL_NAME)
        return fail(VORENTIL_STATUS_NOT_FOUND, "the program has no kernel named \"" + entry_point + "\"");
    if (error == CL_INVALID_KERNEL_DEFINITION)
        return driver_failure(VORENTIL_STATUS_RUNTIME_ERROR, "creating kernel \"" + entry_point + "\"", error);
    if (error != CL_SUCCESS) return cl_failure("clCreateKernel", error);

    cl_uint arg_count = 0;
    error = api.clGetKernelInfo(kernel.get(), CL_KERNEL_NUM_ARGS, sizeof arg_count, &arg_count, nullptr);
    if (error != CL_SUCCESS) return cl_failure("clGetKernelInfo", error);
    *out = std::make_shared<CompiledKernel>(api, std::move(program), std::move(kernel), arg_count, entry_point);
    return VORENTIL_STATUS_SUCCESS;
}

// A program handle: a reference to its build.
struct OpenClProgram final : vorentil_gpu_program_s {
    std::shared_ptr<CompiledKernel> compiled;
};

}  // namespace

std::string program_build_log(const OpenClApi& api, cl_program program, cl_device_id device) {
    size_t size = 0;
    if (api.clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) != CL_SUCCESS) return {};
    std::string log(size, '\0');
    if (api.clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr) != CL_SUCCESS)
        return {};
    log.resize(std::strlen(log.c_str()));
    while (!log.empty() && (log.back() == '\n' || log.back() == ' ')) log.pop_back();
    return log;
}

Status create_program(OperationDevice& device, const std::shared_ptr<Device>& owner, ProgramCache& cache,
                      uint32_t source_kind, std::span<const std::byte> source, const std::string& entry_point,
                      vorentil_gpu_program* out) {
    if (source_kind != VORENTIL_SOURCE_OPENCL_C && source_kind != VORENTIL_SOURCE_OPENCL_BINARY &&
        source_kind != VORENTIL_SOURCE_SPIRV)
        return unsupported_kind(source_kind);

    std::string key = program_cache_key(source_kind, kBuildOptions, entry_point, source);
    std::shared_ptr<CompiledKernel> compiled = cache.find(key);
    if (!compiled) {
        VORENTIL_RETURN_IF_FAILED(compile(device, source_kind, source, entry_point, &compiled));
        compiled = cache.insert(std::move(key), std::move(compiled));
    }
    auto program = std::make_unique<OpenClProgram>();
    program->device = owner;
    program->compiled = std::move(compiled);
    *out = program.release();
    return VORENTIL_STATUS_SUCCESS;
}

namespace {

// Statuses for an enqueue the driver refused: launch shapes and arguments the kernel cannot take
// are the caller's error, everything else is the device's.
Status enqueue_status(cl_int error) {
    switch (error) {
        case CL_INVALID_WORK_GROUP_SIZE:
        case CL_INVALID_WORK_ITEM_SIZE:
        case CL_INVALID_GLOBAL_WORK_SIZE:
        case CL_INVALID_KERNEL_ARGS:
            return VORENTIL_STATUS_INVALID_PARAM;
        case CL_OUT_OF_HOST_MEMORY:
            return VORENTIL_STATUS_OUT_OF_MEMORY;
        default:
            return VORENTIL_STATUS_GPU_ERROR;
    }
}

// Enqueues a leased kernel whose arguments are set.
Status enqueue_leased(OperationDevice& device, vorentil_gpu_queue queue, cl_kernel kernel, const NdRange& range,
                      const std::string& entry_point, bool deferred = false) {
    const OpenClApi& api = device.api();
    const auto enqueue = [&](cl_command_queue command_queue) -> Status {
        const cl_int error = api.clEnqueueNDRangeKernel(command_queue, kernel, range.dimensions, nullptr,
                                                        range.global.data(), range.local.data(), 0, nullptr, nullptr);
        if (error != CL_SUCCESS)
            return driver_failure(enqueue_status(error), "enqueueing kernel \"" + entry_point + "\"", error);
        return VORENTIL_STATUS_SUCCESS;
    };
    return deferred ? device.submit_unflushed(queue, enqueue) : device.submit(queue, enqueue);
}

}  // namespace

Status launch_program(OperationDevice& device, vorentil_gpu_queue queue, vorentil_gpu_program handle,
                      std::span<const vorentil_gpu_buffer> args, const LaunchShape& shape) {
    // Only this device makes programs of this device (the entry point checked the device).
    CompiledKernel& compiled = *static_cast<OpenClProgram&>(*handle).compiled;
    if (args.size() != compiled.arg_count())
        return fail(VORENTIL_STATUS_INVALID_PARAM, "kernel \"" + compiled.entry_point() + "\" has " +
                                                       std::to_string(compiled.arg_count()) + " parameter(s) but " +
                                                       std::to_string(args.size()) + " buffer(s) were given");
    if (!compiled.unusable_parameter().empty())
        return fail(VORENTIL_STATUS_INVALID_PARAM, compiled.unusable_parameter());

    NdRange range;
    VORENTIL_RETURN_IF_FAILED(nd_range(shape, device.facts().address_bits, &range));

    KernelLease kernel(compiled);
    VORENTIL_RETURN_IF_FAILED(kernel.acquire());
    const OpenClApi& api = device.api();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const cl_mem memory = device.memory(args[i]);
        const cl_int error =
            api.clSetKernelArg(kernel.get(), static_cast<cl_uint>(i), sizeof(cl_mem), memory ? &memory : nullptr);
        if (error == CL_SUCCESS) continue;
        const bool unsuitable =
            error == CL_INVALID_ARG_SIZE || error == CL_INVALID_ARG_VALUE || error == CL_INVALID_MEM_OBJECT;
        if (unsuitable)
            return fail(VORENTIL_STATUS_INVALID_PARAM, "parameter " + std::to_string(i) + " of kernel \"" +
                                                           compiled.entry_point() +
                                                           "\" cannot take a buffer (only __global pointer "
                                                           "parameters can): " +
                                                           opencl_error_name(error));
        return cl_failure("clSetKernelArg", error);
    }

    return enqueue_leased(device, queue, kernel.get(), range, compiled.entry_point());
}

Status launch_kernel(OperationDevice& device, vorentil_gpu_queue queue, vorentil_gpu_program handle,
                     std::span<const vorentil_gpu_buffer> buffers, std::span<const std::byte> constants,
                     const LaunchShape& shape, bool deferred) {
    CompiledKernel& compiled = *static_cast<OpenClProgram&>(*handle).compiled;
    const std::size_t parameters = buffers.size() + (constants.empty() ? 0 : 1);
    if (parameters != compiled.arg_count())
        return fail(VORENTIL_STATUS_INVALID_PARAM,
                    "kernel \"" + compiled.entry_point() + "\" has " + std::to_string(compiled.arg_count()) +
                        " parameter(s) but " + std::to_string(buffers.size()) + " buffer(s)" +
                        (constants.empty() ? "" : " and a block of constants") + " were given");

    NdRange range;
    VORENTIL_RETURN_IF_FAILED(nd_range(shape, device.facts().address_bits, &range));

    KernelLease kernel(compiled);
    VORENTIL_RETURN_IF_FAILED(kernel.acquire());
    const OpenClApi& api = device.api();
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const cl_mem memory = device.memory(buffers[i]);
        if (const cl_int error = api.clSetKernelArg(kernel.get(), static_cast<cl_uint>(i), sizeof(cl_mem),
                                                    memory ? &memory : nullptr);
            error != CL_SUCCESS)
            return driver_failure(VORENTIL_STATUS_INVALID_PARAM,
                                  "binding buffer " + std::to_string(i) + " of kernel \"" + compiled.entry_point() + "\"",
                                  error);
    }
    if (!constants.empty()) {
        if (const cl_int error = api.clSetKernelArg(kernel.get(), static_cast<cl_uint>(buffers.size()),
                                                    constants.size(), constants.data());
            error != CL_SUCCESS)
            return driver_failure(VORENTIL_STATUS_INVALID_PARAM,
                                  "passing " + std::to_string(constants.size()) + " bytes of constants to kernel \"" +
                                      compiled.entry_point() + "\"",
                                  error);
    }
    return enqueue_leased(device, queue, kernel.get(), range, compiled.entry_point(), deferred);
}

}  // namespace vorentil::runtime::opencl
