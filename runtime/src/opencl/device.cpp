// The OpenCL device state: creation, the device facts queried once, the capability record, and
// the built-in kernel programs.
#include "opencl/device.h"

#include "entry.h"
#include "opencl/builtin_sources.h"

#include <CL/cl_ext.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <sstream>

namespace vorentil::runtime::opencl {

Status cl_failure(std::string_view call, cl_int code) {
    std::string detail(call);
    detail += " failed: ";
    detail += opencl_error_name(code);
    set_error_detail(detail);
    // The caller gets both halves of the failure from one call: the text goes through
    // set_error_detail and the status is returned. CL_OUT_OF_RESOURCES, for example, comes back as
    // VORENTIL_STATUS_OUT_OF_MEMORY, and CL_INVALID_VALUE as VORENTIL_STATUS_GPU_ERROR.
    return status_of_cl_error(code);
}

namespace {

// Reads a fixed-size property straight into `out`. T must be the type OpenCL defines for `info`
// (cl_uint, cl_ulong, size_t and so on), because sizeof(T) is the size handed to the driver, which
// rejects one that is too small. On an error the caller's initial value is what counts.
template <typename T>
cl_int device_value(const OpenClApi& api, cl_device_id device, cl_device_info info, T* out) {
    return api.clGetDeviceInfo(device, info, sizeof(T), out, nullptr);
}

// A text property read through `query` (clGetDeviceInfo or clGetPlatformInfo), up to its terminator.
template <typename Query, typename Object>
cl_int info_text(Query query, Object object, cl_uint info, std::string* out) {
    // Two calls: the first asks only for the length, the second fills a string of that length.
    // `out` is assigned only after both succeed.
    size_t size = 0;
    if (cl_int error = query(object, info, 0, nullptr, &size); error != CL_SUCCESS) return error;
    std::string text(size, '\0');
    if (cl_int error = query(object, info, size, text.data(), nullptr); error != CL_SUCCESS) return error;
    // The reported size includes the terminating NUL, which would otherwise stay inside the
    // std::string and break comparisons such as name == "rusticl".
    text.resize(std::strlen(text.c_str()));
    *out = std::move(text);
    return CL_SUCCESS;
}

cl_int device_text(const OpenClApi& api, cl_device_id device, cl_device_info info, std::string* out) {
    return info_text(api.clGetDeviceInfo, device, info, out);
}

// Compares whole space-separated words, since one extension name can be the beginning of another
// and a substring search would then report an extension the device does not have.
bool has_extension(const std::string& extensions, std::string_view name) {
    std::istringstream words(extensions);
    std::string word;
    while (words >> word) {
        if (word == name) return true;
    }
    return false;
}

template <std::size_t N>
void copy_text(char (&field)[N], std::string_view text) {
    // One byte is kept for the terminator, so text that is too long is cut: a field of 8 chars
    // takes at most 7 characters and a NUL.
    const std::size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

// Mesa's rusticl panics, and so aborts the process, on any program binary whose header is not its
// own, and frees a released buffer under the commands queued on it. Neither can be probed without
// the harm, so the driver is recognised by its platform name.
bool is_rusticl_platform(const OpenClApi& api, cl_platform_id platform) {
    std::string name;
    // A platform whose name cannot be read counts as not being rusticl.
    return info_text(api.clGetPlatformInfo, platform, CL_PLATFORM_NAME, &name) == CL_SUCCESS && name == "rusticl";
}

// The shader compiler of Mesa's software devices caps the loop iterations of each work-item.
constexpr std::string_view kLoopLimitedDevicePrefix = "llvmpipe";
constexpr uint64_t kLlvmpipeLoopIterations = 65535;

// What a kernel-interface launch may pass: the 1024 bytes of parameters every OpenCL device takes,
// less what the buffer handles themselves use.
constexpr uint32_t kKernelArgumentBytes = 512;

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
uint32_t clamp_u32(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)); }

}  // namespace

Status OpenClDevice::create(const DeviceSelection& selection, std::shared_ptr<OpenClDevice>* out) {
    const OpenClApi* api = opencl_api();
    if (api == nullptr) return fail(VORENTIL_STATUS_NOT_FOUND, opencl_unavailable_reason());
    // Name and value pairs, ended by a 0.
    const cl_context_properties properties[] = {
        CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(selection.platform), 0};
    cl_int error = CL_SUCCESS;
    // The handle adopts the result before the error check. A failed call yields null, which
    // ClHandle does not release.
    ClContext context(api->clCreateContext(properties, 1, &selection.device, nullptr, nullptr, &error));
    if (error != CL_SUCCESS) return cl_failure("clCreateContext", error);

    // From here a failing step drops the only reference, which destroys the half-made device and
    // its context; `out` is written only once everything has succeeded. The facts are queried
    // before the queue is made, so that priority_hints_ and the other cached values are already
    // set.
    auto device = std::make_shared<OpenClDevice>(*api, selection, std::move(context));
    VORENTIL_RETURN_IF_FAILED(device->query_info());
    VORENTIL_RETURN_IF_FAILED(device->make_command_queue(-1, &device->default_queue_));
    *out = std::move(device);
    return VORENTIL_STATUS_SUCCESS;
}

// The scratch pool's callback captures `this`, so the device must stay at one address; it lives
// behind a shared_ptr and is not moved.
OpenClDevice::OpenClDevice(const OpenClApi& api, const DeviceSelection& selection, ClContext context)
    : api_(api),
      selection_(selection),
      context_(std::move(context)),
      kernel_pool_(api, selection.device),
      scratch_pool_([this](size_t bytes, ClMem* out) { return allocate_scratch(bytes, out); }) {}

// Members are destroyed in reverse order of declaration: the scratch and kernel pools first, then
// the programs, held buffers and default queue, and the context after all of them.
OpenClDevice::~OpenClDevice() = default;

Status OpenClDevice::query_info() {
    const cl_device_id id = selection_.device;
    cl_uint compute_units = 0, clock_mhz = 0, address_bits = 0, dimensions = 0, base_align_bits = 0;
    cl_ulong global_memory = 0, local_memory = 0, max_allocation = 0;
    size_t max_group = 1;
    // A braced list is evaluated left to right and every query runs even if an earlier one fails.
    // The loop below then reports the first failure.
    const cl_int errors[] = {
        device_text(api_, id, CL_DEVICE_NAME, &name_),
        device_text(api_, id, CL_DEVICE_VERSION, &version_),
        device_text(api_, id, CL_DEVICE_EXTENSIONS, &extensions_),
        device_value(api_, id, CL_DEVICE_MAX_COMPUTE_UNITS, &compute_units),
        device_value(api_, id, CL_DEVICE_MAX_CLOCK_FREQUENCY, &clock_mhz),
        device_value(api_, id, CL_DEVICE_ADDRESS_BITS, &address_bits),
        device_value(api_, id, CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, &dimensions),
        device_value(api_, id, CL_DEVICE_MEM_BASE_ADDR_ALIGN, &base_align_bits),
        device_value(api_, id, CL_DEVICE_GLOBAL_MEM_SIZE, &global_memory),
        device_value(api_, id, CL_DEVICE_LOCAL_MEM_SIZE, &local_memory),
        device_value(api_, id, CL_DEVICE_MAX_MEM_ALLOC_SIZE, &max_allocation),
        device_value(api_, id, CL_DEVICE_MAX_WORK_GROUP_SIZE, &max_group),
    };
    for (cl_int error : errors) {
        if (error != CL_SUCCESS) return cl_failure("clGetDeviceInfo", error);
    }
    // At least one entry, so that item_sizes[0] exists even if the device reports 0 dimensions.
    // The driver needs room for one size_t per dimension: 3 dimensions make 24 bytes with 8-byte
    // size_t.
    std::vector<size_t> item_sizes(std::max<cl_uint>(dimensions, 1), 1);
    if (cl_int error = api_.clGetDeviceInfo(id, CL_DEVICE_MAX_WORK_ITEM_SIZES, item_sizes.size() * sizeof(size_t),
                                            item_sizes.data(), nullptr);
        error != CL_SUCCESS) {
        return cl_failure("clGetDeviceInfo", error);
    }
    // Devices before OpenCL 2.1 do not know the query: they take no intermediate language.
    std::string il_version;
    // All three must hold: the query is known, the version text is not blank, and the entry point
    // was loaded. A failed query just means no support and does not fail the device.
    const bool supports_il = device_text(api_, id, CL_DEVICE_IL_VERSION, &il_version) == CL_SUCCESS &&
                             il_version.find_first_not_of(' ') != std::string::npos &&
                             api_.clCreateProgramWithIL != nullptr;
    max_allocation_ = max_allocation;
    // The driver reports bits: 4096 gives 512 bytes, while 512 gives 64, which is raised to 128.
    host_alignment_ = std::max<uint64_t>(base_align_bits / 8, 128);
    priority_hints_ = has_extension(extensions_, "cl_khr_priority_hints") &&
                      api_.clCreateCommandQueueWithProperties != nullptr;
    free_memory_query_ = has_extension(extensions_, "cl_amd_device_attribute_query");
    // A CPU device computes on host memory: buffers get memory allocated here (see create_buffer).
    cl_device_type type = 0;
    cl_bool unified = CL_FALSE;
    // The device type is a bit field, so the CPU bit is tested rather than compared for equality.
    // A failed type or unified-memory query leaves the device treated as an ordinary one.
    const bool cpu = device_value(api_, id, CL_DEVICE_TYPE, &type) == CL_SUCCESS && (type & CL_DEVICE_TYPE_CPU) != 0;
    host_memory_buffers_ = cpu && device_value(api_, id, CL_DEVICE_HOST_UNIFIED_MEMORY, &unified) == CL_SUCCESS &&
                           unified == CL_TRUE;

    LaunchLimits& limits = facts_.launch;
    // The launch limits are raised to at least 1, so code that divides by them or rounds to them
    // never meets a 0. The capability record below keeps the group size and compute units as the
    // driver gave them.
    limits.max_group_size = std::max<size_t>(max_group, 1);
    limits.max_item_sizes = {std::max<size_t>(item_sizes[0], 1),
                             std::max<size_t>(item_sizes.size() > 1 ? item_sizes[1] : 1, 1)};
    limits.compute_units = std::max<cl_uint>(compute_units, 1);
    limits.local_memory_bytes = local_memory;
    limits.host_device = cpu;
    // Tested on the driver's own name; the "simulated " prefix is added only to the copy in the
    // record. Other devices get 0.
    limits.loop_iteration_limit = name_.starts_with(kLoopLimitedDevicePrefix) ? kLlvmpipeLoopIterations : 0;
    facts_.address_bits = address_bits;
    facts_.supports_il = supports_il;
    const bool rusticl = is_rusticl_platform(api_, selection_.platform);
    facts_.aborts_on_foreign_binaries = rusticl;
    facts_.frees_buffers_in_use = rusticl;

    vorentil_capabilities& record = record_;
    // Cleared first, so fields not set below read as zero.
    record = vorentil_capabilities{};
    record.struct_size = VORENTIL_CAPABILITIES_SIZE;
    record.backend = selection_.backend;
    record.ordinal = selection_.ordinal;
    record.device_count = selection_.device_count;
    record.compute_units = compute_units;
    record.clock_mhz = clock_mhz;
    record.global_memory_bytes = global_memory;
    record.local_memory_bytes = local_memory;
    record.max_allocation_bytes = max_allocation;
    record.max_work_group_size = max_group;
    // The record has three axes whatever the device reports: with sizes {4096, 4096} the third
    // becomes 1.
    for (std::size_t axis = 0; axis < 3; ++axis) {
        record.max_work_item_sizes[axis] = axis < item_sizes.size() ? clamp_u32(item_sizes[axis]) : 1;
    }
    record.address_bits = address_bits;
    record.simulated = selection_.simulated ? 1 : 0;
    // Follows the simulated backend, not host_memory_buffers_: a CPU device selected as plain
    // OpenCL may have its buffers on host memory and still reports 0 here.
    record.host_addressable = selection_.simulated ? 1 : 0;
    record.supports_il = supports_il ? 1 : 0;
    copy_text(record.version, version_);
    copy_text(record.device_name, selection_.simulated ? "simulated " + name_ : name_);
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::capabilities(vorentil_capabilities* out) {
    *out = record_;
    return VORENTIL_STATUS_SUCCESS;
}

// The outputs are filled with the fallback (known total, 0 free, unsupported) before the driver is
// asked, so a missing extension or failed query still returns success with consistent values.
Status OpenClDevice::memory_info(uint64_t* free_bytes, uint64_t* total_bytes, uint8_t* supported) {
    *total_bytes = record_.global_memory_bytes;
    *free_bytes = 0;
    *supported = 0;
    if (free_memory_query_) {
        // Free memory in KiB, per memory pool; the first entry is the total of all pools.
        size_t size = 0;
        if (api_.clGetDeviceInfo(selection_.device, CL_DEVICE_GLOBAL_FREE_MEMORY_AMD, 0, nullptr, &size) ==
                CL_SUCCESS &&
            size >= sizeof(size_t)) {
            std::vector<size_t> free_kib(size / sizeof(size_t));
            // The size check above guarantees that free_kib[0] exists. The value is widened to 64
            // bits before scaling, so 8388608 KiB becomes 8589934592 bytes, and the result is
            // capped at the total.
            if (api_.clGetDeviceInfo(selection_.device, CL_DEVICE_GLOBAL_FREE_MEMORY_AMD,
                                     free_kib.size() * sizeof(size_t), free_kib.data(), nullptr) == CL_SUCCESS) {
                *free_bytes = std::min<uint64_t>(uint64_t{free_kib[0]} * 1024, *total_bytes);
                *supported = 1;
            }
        }
    }
    return VORENTIL_STATUS_SUCCESS;
}

// Priorities: negative leaves the driver's default, 0 asks for low, 1 for medium, 2 and above for
// high, on drivers that take priority hints; other drivers ignore them.
Status OpenClDevice::create_program(uint32_t source_kind, std::span<const std::byte> source,
                                    const std::string& entry_point, vorentil_gpu_program* out) {
    // shared_from_this() requires a device owned by a shared_ptr, as create() makes it. The
    // opencl:: qualifier picks the free function, which the member of the same name would
    // otherwise hide.
    return opencl::create_program(*this, shared_from_this(), program_cache_, source_kind, source, entry_point, out);
}

Status OpenClDevice::run_operation(vorentil_gpu_queue queue, const OperationCall& call) {
    return opencl::run_operation(*this, queue, call);
}

Status OpenClDevice::launch_program(vorentil_gpu_queue queue, vorentil_gpu_program program,
                                    std::span<const vorentil_gpu_buffer> args, const LaunchShape& shape) {
    return opencl::launch_program(*this, queue, program, args, shape);
}

Status OpenClDevice::launch_kernel(vorentil_gpu_queue queue, vorentil_gpu_program program,
                                   std::span<const vorentil_gpu_buffer> buffers, std::span<const std::byte> constants,
                                   const LaunchShape& shape, bool deferred) {
    return opencl::launch_kernel(*this, queue, program, buffers, constants, shape, deferred);
}

Status OpenClDevice::kernel_target(vorentil_kernel_target* out) {
    *out = vorentil_kernel_target{};
    out->source_kind = VORENTIL_SOURCE_OPENCL_C;
    out->has_fp64 = has_extension(extensions_, "cl_khr_fp64") ? 1 : 0;
    out->max_argument_bytes = kKernelArgumentBytes;
    out->max_groups_x = std::numeric_limits<uint32_t>::max();
    out->max_groups_y = std::numeric_limits<uint32_t>::max();
    // The largest power of two not above the device's limit or 256: a limit of 4096 gives 256, one
    // of 100 gives 64. query_info keeps the limit at 1 or more, so the result is never 0.
    out->preferred_group_size = static_cast<uint32_t>(std::bit_floor(std::min<size_t>(facts_.launch.max_group_size, 256)));
    out->host_unified_memory = host_memory_buffers_ ? 1 : 0;
    out->loop_iteration_limit = static_cast<uint32_t>(std::min<uint64_t>(facts_.launch.loop_iteration_limit, UINT32_MAX));
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClDevice::build_builtin(std::string_view family, ClProgram* out) const {
    const std::string_view source = builtin_kernel_source(family);
    if (source.empty()) {
        return fail(VORENTIL_STATUS_NOT_FOUND, "no built-in kernel family named " + std::string(family));
    }
    const char* text = source.data();
    // The length is passed explicitly because a string_view need not end in a NUL.
    const size_t length = source.size();
    cl_int error = CL_SUCCESS;
    ClProgram program(api_.clCreateProgramWithSource(context_.get(), 1, &text, &length, &error));
    if (error != CL_SUCCESS) return cl_failure("clCreateProgramWithSource", error);
    // Without a callback the call returns only when the build is done, so its result and log can
    // be read right after it.
    error = api_.clBuildProgram(program.get(), 1, &selection_.device, "", nullptr, nullptr);
    if (error != CL_SUCCESS) {
        // The log belongs to the program object, so it is read while `program` still holds its
        // reference.
        const std::string log = program_build_log(api_, program.get(), selection_.device);
        return fail(VORENTIL_STATUS_RUNTIME_ERROR, "building the built-in kernels " + std::string(family) +
                                                       " failed with " + opencl_error_name(error) + ":\n" + log);
    }
    *out = std::move(program);
    return VORENTIL_STATUS_SUCCESS;
}

// Two locks are used: builtins_mutex_ covers only the map lookup, and the entry's own mutex covers
// the build. The caller receives a borrowed cl_program; the entry keeps the reference, so the
// caller must not release it.
Status OpenClDevice::builtin_program(std::string_view family, cl_program* out) {
    std::shared_ptr<BuiltinProgram> entry;
    {
        std::lock_guard lock(builtins_mutex_);
        auto found = builtins_.find(family);
        if (found == builtins_.end()) {
            // The empty entry goes in before anything is built, so threads asking for the same
            // family at once share one entry and wait on its mutex.
            found = builtins_.emplace(std::string(family), std::make_shared<BuiltinProgram>()).first;
        }
        entry = found->second;
    }
    std::lock_guard lock(entry->mutex);  // one build per family; other families build meanwhile
    // A failed build leaves the program empty, so the next call for that family tries again
    // instead of returning a remembered error.
    if (!entry->program) {
        VORENTIL_RETURN_IF_FAILED(build_builtin(family, &entry->program));
    }
    *out = entry->program.get();
    return VORENTIL_STATUS_SUCCESS;
}

}  // namespace vorentil::runtime::opencl
