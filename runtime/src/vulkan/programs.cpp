// User programs on the Vulkan backend: building from GLSL or SPIR-V, the program cache, and
// launching with buffers bound as storage buffers (argument i at set 0, binding i).
#include "vulkan/programs.h"

#include "vulkan/device.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace vorentil::runtime::vulkan {

// Makes no Vulkan objects yet: create must succeed before pipeline is called or the layouts are
// used.
VulkanKernel::VulkanKernel(const VulkanDevice& device, std::string entry_point, KernelInterface interface)
    : device_(device), entry_point_(std::move(entry_point)), interface_(std::move(interface)) {}

// Destroys in the reverse of the order of creation. The null checks cover a kernel whose create
// returned before reaching the later objects. Nothing here waits for the device, so a launch still
// running must hold a reference to the kernel, as both launch functions arrange.
VulkanKernel::~VulkanKernel() {
    const VulkanApi& api = device_.api();
    const VkDevice device = device_.handle();
    for (const auto& [block, pipeline] : pipelines_) api.vkDestroyPipeline(device, pipeline, nullptr);
    if (pipeline_layout_ != VK_NULL_HANDLE) api.vkDestroyPipelineLayout(device, pipeline_layout_, nullptr);
    if (set_layout_ != VK_NULL_HANDLE) api.vkDestroyDescriptorSetLayout(device, set_layout_, nullptr);
    if (module_ != VK_NULL_HANDLE) api.vkDestroyShaderModule(device, module_, nullptr);
}

// Makes the shader module, the set layout and the pipeline layout, which do not depend on the
// block size; pipelines follow on demand in pipeline(). On failure it returns at once and leaves
// what was made to the destructor. The words need to last only for this call, as Vulkan copies the
// code into the module.
Status VulkanKernel::create(std::span<const uint32_t> words) {
    const VulkanApi& api = device_.api();
    const VkDevice device = device_.handle();
    auto module = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    module.codeSize = words.size_bytes();
    module.pCode = words.data();
    if (VkResult result = api.vkCreateShaderModule(device, &module, nullptr, &module_); result != VK_SUCCESS)
        return vulkan_failure("vkCreateShaderModule", result);

    // One binding per buffer the interface lists, numbered from 0 without gaps.
    // LaunchDescriptors::create writes argument i to binding i, so the two loops must keep the
    // same numbering.
    std::vector<VkDescriptorSetLayoutBinding> bindings(interface_.buffer_min_bytes.size());
    for (uint32_t index = 0; index < bindings.size(); ++index) {
        bindings[index].binding = index;
        bindings[index].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[index].descriptorCount = 1;
        bindings[index].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    // Made even when there are no bindings, so the pipeline layout below can name a set 0 for a
    // kernel without buffers as well.
    auto set = vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    set.bindingCount = static_cast<uint32_t>(bindings.size());
    set.pBindings = bindings.data();
    if (VkResult result = api.vkCreateDescriptorSetLayout(device, &set, nullptr, &set_layout_); result != VK_SUCCESS)
        return vulkan_failure("vkCreateDescriptorSetLayout", result);

    auto layout = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &set_layout_;
    // A kernel-interface kernel gets the push-constant range every device has (its addresses and
    // constants; launch_kernel passes no more).
    const VkPushConstantRange push_range{VK_SHADER_STAGE_COMPUTE_BIT, 0, kKernelArgumentBytes};
    // launch_kernel refuses kernels without this flag, so constants are pushed only through a
    // layout that declares the range.
    if (interface_.takes_push_block) {
        layout.pushConstantRangeCount = 1;
        layout.pPushConstantRanges = &push_range;
    }
    if (VkResult result = api.vkCreatePipelineLayout(device, &layout, nullptr, &pipeline_layout_); result != VK_SUCCESS)
        return vulkan_failure("vkCreatePipelineLayout", result);
    return VORENTIL_STATUS_SUCCESS;
}

// Returns the pipeline specialized for one work-group size, making it on the first request. The
// lock is held while the driver builds, so concurrent launches with the same block share one
// pipeline. The handle belongs to the kernel and lasts as long as it does. The block must have
// passed check_block, since nothing is checked here.
Status VulkanKernel::pipeline(const std::array<uint32_t, 3>& block, VkPipeline* out) {
    std::lock_guard lock(pipelines_mutex_);
    if (auto found = pipelines_.find(block); found != pipelines_.end()) {
        *out = found->second;
        return VORENTIL_STATUS_SUCCESS;
    }
    // One map entry per distinct constant (a shader may size two dimensions with one constant;
    // the launch checked that their block sizes agree).
    std::vector<VkSpecializationMapEntry> entries;
    // Filled from the front, one slot per distinct constant, not per axis. If x and y share
    // constant 3 and z uses constant 5, a block of 8x8x2 gives values {8, 2, 0}, with constant 3
    // at byte 0 and constant 5 at byte 4.
    std::array<uint32_t, 3> values{};
    for (uint32_t axis = 0; axis < 3; ++axis) {
        const std::optional<uint32_t>& constant = interface_.size_constant[axis];
        if (!constant) continue;
        const bool seen = std::any_of(entries.begin(), entries.end(),
                                      [&](const VkSpecializationMapEntry& entry) { return entry.constantID == *constant; });
        if (seen) continue;
        // entries.size() is the next free slot, so the value has to be stored before the entry is
        // appended.
        values[entries.size()] = block[axis];
        entries.push_back({*constant, static_cast<uint32_t>(entries.size() * sizeof(uint32_t)), sizeof(uint32_t)});
    }
    // Set up after the loop because appending may move the entries, which would leave pMapEntries
    // dangling.
    VkSpecializationInfo specialization{};
    specialization.mapEntryCount = static_cast<uint32_t>(entries.size());
    specialization.pMapEntries = entries.data();
    specialization.dataSize = entries.size() * sizeof(uint32_t);
    specialization.pData = values.data();

    auto create = vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    create.stage = vk_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    create.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    create.stage.module = module_;
    create.stage.pName = entry_point_.c_str();
    // A kernel that fixes all three sizes itself has no entries and is built without
    // specialization.
    create.stage.pSpecializationInfo = entries.empty() ? nullptr : &specialization;
    create.layout = pipeline_layout_;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (VkResult result =
            device_.api().vkCreateComputePipelines(device_.handle(), VK_NULL_HANDLE, 1, &create, nullptr, &pipeline);
        result != VK_SUCCESS)
        return vulkan_failure("vkCreateComputePipelines", result);
    // Reached only on success, so a failed build is not remembered and the next launch with this
    // block tries again.
    pipelines_.emplace(block, pipeline);
    *out = pipeline;
    return VORENTIL_STATUS_SUCCESS;
}

namespace {

// A program handle: a reference to its build.
struct VulkanProgram final : vorentil_gpu_program_s {
    // Shared with the program cache and with launches under way, so releasing a program handle
    // does not by itself destroy the kernel.
    std::shared_ptr<VulkanKernel> kernel;
};

std::string dimensions_text(const std::array<uint32_t, 3>& sizes) {
    return std::to_string(sizes[0]) + "x" + std::to_string(sizes[1]) + "x" + std::to_string(sizes[2]);
}

constexpr std::string_view kAxisNames[3] = {"x", "y", "z"};

// The work-group size a launch asks for, checked against the device's limits and the sizes the
// kernel fixes itself.
Status check_block(const VkPhysicalDeviceLimits& limits, const VulkanKernel& kernel, const std::array<uint32_t, 3>& block) {
    const KernelInterface& interface = kernel.interface();
    // Multiplied in 64 bits: 65536x65536x1 would come out as 0 in 32 bits and slip under the
    // limit.
    const uint64_t items = uint64_t{block[0]} * block[1] * block[2];
    const std::array<uint32_t, 3> largest = {limits.maxComputeWorkGroupSize[0], limits.maxComputeWorkGroupSize[1],
                                             limits.maxComputeWorkGroupSize[2]};
    if (items > limits.maxComputeWorkGroupInvocations || block[0] > largest[0] || block[1] > largest[1] ||
        block[2] > largest[2])
        return fail(VORENTIL_STATUS_INVALID_PARAM,
                    "a work-group of " + dimensions_text(block) + " work-items is larger than the device allows (" +
                        std::to_string(limits.maxComputeWorkGroupInvocations) + " in all, at most " +
                        dimensions_text(largest) + ")");
    // An axis is compared with the earlier axes that use the same constant. With x and y on one
    // constant, a block of 8x8x1 passes, while 8x4x1 is refused at y because by_constant[0] is 8.
    // pipeline() relies on this: it keeps the value of the first axis and skips the others.
    std::array<uint32_t, 3> by_constant{};  // the size each constant was given, to catch disagreement
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const std::optional<uint32_t>& constant = interface.size_constant[axis];
        if (!constant) {
            // An axis without a constant has its size compiled in, so the launch has to ask for
            // exactly that size.
            if (interface.fixed_size[axis] == block[axis]) continue;
            return fail(VORENTIL_STATUS_INVALID_PARAM,
                        "kernel \"" + kernel.entry_point() + "\" has the fixed work-group size " +
                            dimensions_text(interface.fixed_size) + " but the launch's block is " +
                            dimensions_text(block) + "; declare local_size_" + std::string(kAxisNames[axis]) +
                            "_id to take the size from the block");
        }
        // constant holds a value here, so an earlier axis with a fixed size, whose optional is
        // empty, does not compare equal.
        for (std::size_t earlier = 0; earlier < axis; ++earlier) {
            if (interface.size_constant[earlier] == constant && by_constant[earlier] != block[axis])
                return fail(VORENTIL_STATUS_INVALID_PARAM,
                            "kernel \"" + kernel.entry_point() + "\" sizes its work-group's " +
                                std::string(kAxisNames[earlier]) + " and " + std::string(kAxisNames[axis]) +
                                " with one specialization constant, but the launch's block is " +
                                dimensions_text(block));
        }
        by_constant[axis] = block[axis];
    }
    return VORENTIL_STATUS_SUCCESS;
}

// Compares the 64-bit counts with the device's 32-bit limits, which makes the narrowing casts in
// the record callbacks lossless. Without it, a count of 4294967297 would be dispatched as 1. A
// count of 0 passes.
Status check_grid(const VkPhysicalDeviceLimits& limits, const std::array<uint64_t, 3>& grid) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (grid[axis] <= limits.maxComputeWorkGroupCount[axis]) continue;
        return fail(VORENTIL_STATUS_INVALID_PARAM,
                    "the grid's " + std::string(kAxisNames[axis]) + " dimension of " + std::to_string(grid[axis]) +
                        " work-groups is more than the device's limit of " +
                        std::to_string(limits.maxComputeWorkGroupCount[axis]));
    }
    return VORENTIL_STATUS_SUCCESS;
}

// Every buffer must be one a storage-buffer binding can span, holding at least the block's fixed part.
Status check_buffers(const VkPhysicalDeviceLimits& limits, const VulkanKernel& kernel,
                     std::span<const vorentil_gpu_buffer> args) {
    // Indexed by argument below, so the caller must already have matched the number of arguments
    // to the kernel's, as launch_program does.
    const std::vector<uint64_t>& minimum = kernel.interface().buffer_min_bytes;
    for (std::size_t index = 0; index < args.size(); ++index) {
        const uint64_t bytes = args[index]->nbytes;
        const std::string which = "kernel argument " + std::to_string(index);
        // Tested first, so that an empty buffer gets this message rather than the one about the
        // block's minimum size.
        if (bytes == 0)
            return fail(VORENTIL_STATUS_INVALID_PARAM,
                        which + " is a 0-byte buffer; a Vulkan storage buffer binding cannot be empty");
        if (bytes > limits.maxStorageBufferRange)
            return fail(VORENTIL_STATUS_INVALID_PARAM,
                        which + " is a buffer of " + std::to_string(bytes) + " bytes, more than the " +
                            std::to_string(limits.maxStorageBufferRange) +
                            " bytes a storage buffer binding can span on this device");
        // A block whose fixed part takes 16 bytes refuses a buffer of 12 and accepts one of 16.
        if (bytes < minimum[index])
            return fail(VORENTIL_STATUS_INVALID_PARAM,
                        which + " is a buffer of " + std::to_string(bytes) + " bytes, smaller than the " +
                            std::to_string(minimum[index]) + " bytes of the kernel's buffer block at binding " +
                            std::to_string(index));
    }
    return VORENTIL_STATUS_SUCCESS;
}

// The kernel's storage buffers against every device limit that counts them: one descriptor set
// layout holds them all, for the compute stage alone. Drivers need not check these themselves
// (lavapipe writes past its per-stage tables), so a kernel over a limit is refused before any
// layout is made.
Status check_resource_counts(const VkPhysicalDeviceLimits& limits, uint32_t max_set_descriptors,
                             const KernelInterface& interface) {
    const uint64_t buffers = interface.buffer_min_bytes.size();
    // Tried in this order, and the first limit exceeded is the one reported. With 20 buffers and
    // limits of 16 per stage and 8 per set, the message names the 16. A count equal to a limit is
    // accepted.
    const std::pair<uint32_t, std::string_view> bounds[] = {
        {limits.maxPerStageDescriptorStorageBuffers, "storage buffers per shader stage (maxPerStageDescriptorStorageBuffers)"},
        {limits.maxDescriptorSetStorageBuffers, "storage buffers per descriptor set (maxDescriptorSetStorageBuffers)"},
        {limits.maxPerStageResources, "resources per shader stage (maxPerStageResources)"},
        {max_set_descriptors, "descriptors per descriptor set (maxPerSetDescriptors)"},
    };
    for (const auto& [bound, what] : bounds) {
        if (buffers <= bound) continue;
        return fail(VORENTIL_STATUS_INVALID_PARAM, "the kernel declares " + std::to_string(buffers) +
                                                       " storage buffers, more than this device's limit of " +
                                                       std::to_string(bound) + " " + std::string(what));
    }
    return VORENTIL_STATUS_SUCCESS;
}

// A descriptor pool holding the one set of a launch, destroyed with it.
struct LaunchDescriptors {
    // Keeps a reference to the API table and a bare device handle, so the device must outlive this
    // object.
    LaunchDescriptors(const VulkanApi& api, VkDevice device) : api(api), device(device) {}
    LaunchDescriptors(const LaunchDescriptors&) = delete;
    LaunchDescriptors& operator=(const LaunchDescriptors&) = delete;
    ~LaunchDescriptors() {
        // Destroying the pool frees the set allocated from it, so the set needs no call of its
        // own.
        if (pool != VK_NULL_HANDLE) api.vkDestroyDescriptorPool(device, pool, nullptr);
    }

    // Makes the set for `kernel` with `args` bound in order, whole.
    Status create(const VulkanKernel& kernel, std::span<const vorentil_gpu_buffer> args) {
        // Leaves pool and set null. launch_program's callback sees the null set and skips the
        // binding, and a pool without descriptors is never requested.
        if (args.empty()) return VORENTIL_STATUS_SUCCESS;
        // Sized for exactly one set with one descriptor per argument, which is all that is ever
        // allocated from this pool.
        const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, static_cast<uint32_t>(args.size())};
        auto create = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        create.maxSets = 1;
        create.poolSizeCount = 1;
        create.pPoolSizes = &size;
        if (VkResult result = api.vkCreateDescriptorPool(device, &create, nullptr, &pool); result != VK_SUCCESS)
            return vulkan_failure("vkCreateDescriptorPool", result);
        auto allocate = vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        allocate.descriptorPool = pool;
        allocate.descriptorSetCount = 1;
        const VkDescriptorSetLayout layout = kernel.set_layout();
        allocate.pSetLayouts = &layout;
        if (VkResult result = api.vkAllocateDescriptorSets(device, &allocate, &set); result != VK_SUCCESS)
            return vulkan_failure("vkAllocateDescriptorSets", result);

        // Both vectors get their full size up front because each write keeps a pointer into
        // buffers; growing them in the loop could move the elements and leave those pointers
        // dangling. Vulkan reads them during vkUpdateDescriptorSets, so they may go when this
        // function returns.
        std::vector<VkDescriptorBufferInfo> buffers(args.size());
        std::vector<VkWriteDescriptorSet> writes(args.size());
        for (uint32_t index = 0; index < args.size(); ++index) {
            buffers[index] = {memory_of(args[index])->buffer, 0, VK_WHOLE_SIZE};
            writes[index] = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
            writes[index].dstSet = set;
            writes[index].dstBinding = index;
            writes[index].descriptorCount = 1;
            writes[index].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[index].pBufferInfo = &buffers[index];
        }
        api.vkUpdateDescriptorSets(device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
        return VORENTIL_STATUS_SUCCESS;
    }

    const VulkanApi& api;
    const VkDevice device;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
};

}  // namespace

// Looks for a finished kernel in the cache and otherwise builds one: source to SPIR-V words, words
// to interface, then the device limits, then the Vulkan objects. Each step returns on failure, so
// the cache receives only kernels that passed them all and *out is set on success alone.
Status VulkanDevice::create_program(uint32_t source_kind, std::span<const std::byte> source,
                                    const std::string& entry_point, vorentil_gpu_program* out) {
    if (source_kind != VORENTIL_SOURCE_GLSL && source_kind != VORENTIL_SOURCE_SPIRV)
        return fail(VORENTIL_STATUS_NOT_IMPLEMENTED,
                    "source kind " + std::to_string(source_kind) +
                        " is not supported by the vulkan backend (it builds glsl and spirv programs)");

    // The entry point is part of the key because a kernel is tied to one: two entry points of the
    // same source become two kernels.
    std::string key = program_cache_key(source_kind, {}, entry_point, source);
    std::shared_ptr<VulkanKernel> kernel = program_cache_.find(key);
    if (!kernel) {
        std::vector<uint32_t> words;
        if (source_kind == VORENTIL_SOURCE_GLSL) {
            VORENTIL_RETURN_IF_FAILED(compile_glsl(source, &words));
        } else {
            VORENTIL_RETURN_IF_FAILED(validate_spirv(source, properties_.apiVersion, &words));
        }
        KernelInterface interface;
        // Reflection comes before the limit checks and create, since both work from the interface
        // it fills in. A kernel marked unusable is still built; launch_program is what refuses it.
        VORENTIL_RETURN_IF_FAILED(reflect_kernel(words, entry_point, features(), &interface));
        VORENTIL_RETURN_IF_FAILED(check_resource_counts(limits(), max_set_descriptors(), interface));
        // Counted from the words, before any Vulkan object exists. Exactly the limit is allowed.
        if (const uint64_t shared = workgroup_memory_bytes(words); shared > limits().maxComputeSharedMemorySize)
            return fail(VORENTIL_STATUS_RUNTIME_ERROR,
                        "the module declares " + std::to_string(shared) + " bytes of shared memory, more than the " +
                            std::to_string(limits().maxComputeSharedMemorySize) +
                            " bytes a work-group has on this device");
        auto built = std::make_shared<VulkanKernel>(*this, entry_point, std::move(interface));
        VORENTIL_RETURN_IF_FAILED(built->create(words));
        // The program takes the kernel that insert returns; built has been moved from and must not
        // be used after this.
        kernel = program_cache_.insert(std::move(key), std::move(built));
    }
    auto program = std::make_unique<VulkanProgram>();
    // The kernel refers to the device without owning it and needs it in its destructor. device is
    // a member of the base, which is destroyed after kernel, so the program's hold on the kernel
    // ends first.
    program->device = shared_from_this();
    program->kernel = std::move(kernel);
    *out = program.release();
    return VORENTIL_STATUS_SUCCESS;
}

// Launches a kernel whose arguments are bound as storage buffers. All checks on the arguments and
// the shape come before the pipeline is requested, so a refused launch neither builds nor caches
// anything.
Status VulkanDevice::launch_program(vorentil_gpu_queue queue, vorentil_gpu_program program,
                                    std::span<const vorentil_gpu_buffer> args, const LaunchShape& shape) {
    // Only this device makes programs of this device (the entry point checked the device).
    const std::shared_ptr<VulkanKernel>& kernel = static_cast<VulkanProgram&>(*program).kernel;
    const KernelInterface& interface = kernel->interface();
    // A kernel that cannot take buffers has no meaningful parameter count.
    if (!interface.unusable.empty()) return fail(VORENTIL_STATUS_INVALID_PARAM, interface.unusable);
    // Has to precede check_buffers and the descriptor writes, which both use the argument's index
    // as the binding number.
    if (args.size() != interface.buffer_min_bytes.size())
        return fail(VORENTIL_STATUS_INVALID_PARAM,
                    "kernel \"" + kernel->entry_point() + "\" has " + std::to_string(interface.buffer_min_bytes.size()) +
                        " parameter(s) but " + std::to_string(args.size()) + " buffer(s) were given");
    const VkPhysicalDeviceLimits& limits = this->limits();
    VORENTIL_RETURN_IF_FAILED(check_block(limits, *kernel, shape.group_size));
    VORENTIL_RETURN_IF_FAILED(check_grid(limits, shape.groups));
    VORENTIL_RETURN_IF_FAILED(check_buffers(limits, *kernel, args));

    VkPipeline pipeline = VK_NULL_HANDLE;
    VORENTIL_RETURN_IF_FAILED(kernel->pipeline(shape.group_size, &pipeline));
    auto descriptors = std::make_shared<LaunchDescriptors>(api_, device_);
    VORENTIL_RETURN_IF_FAILED(descriptors->create(*kernel, args));

    // The descriptor pool, the buffers' memory and the kernel (its pipelines and the layouts the
    // pool's set was made with) stay alive until the launch has run, whatever the caller releases
    // meanwhile; the kernel goes last.
    Work work;
    // Room for the descriptors, the buffers and the kernel: three buffers make five entries.
    work.retained.reserve(args.size() + 2);
    work.retained.push_back(descriptors);
    for (const vorentil_gpu_buffer buffer : args) work.retained.push_back(memory_of(buffer));
    // Copies the shared pointer out of the program, so the caller may release the program handle
    // once this returns.
    work.retained.push_back(kernel);
    const VkPipelineLayout layout = kernel->pipeline_layout();
    const VkDescriptorSet set = descriptors->set;
    const std::array<uint64_t, 3> groups = shape.groups;
    // Captures handles and counts by value, because the locals and the caller's shape may be gone
    // when the commands are recorded. The handles stay valid through work.retained.
    work.record = [this, pipeline, layout, set, groups](VkCommandBuffer commands) {
        api_.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        if (set != VK_NULL_HANDLE)
            api_.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
        api_.vkCmdDispatch(commands, static_cast<uint32_t>(groups[0]), static_cast<uint32_t>(groups[1]),
                           static_cast<uint32_t>(groups[2]));
    };
    return submit_work(queue, std::move(work));
}

// Describes the device to code that generates kernels for launch_kernel. The limits reported are
// the ones the launch enforces: the size of the push block and the work-group counts along x and
// y.
Status VulkanDevice::kernel_target(vorentil_kernel_target* out) {
    *out = vorentil_kernel_target{};
    out->source_kind = VORENTIL_SOURCE_SPIRV;
    out->has_fp64 = features_.float64 ? 1 : 0;
    out->max_argument_bytes = kKernelArgumentBytes;
    out->max_groups_x = limits().maxComputeWorkGroupCount[0];
    out->max_groups_y = limits().maxComputeWorkGroupCount[1];
    out->preferred_group_size = pipelines().group_size();
    // Set for CPU implementations alone; an integrated GPU reports 0 here.
    out->host_unified_memory = properties_.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU ? 1 : 0;
    return VORENTIL_STATUS_SUCCESS;
}

// Launches a kernel that receives buffer addresses and constants in a push-constant block, so
// there are no descriptors to make and no binding sizes to check. The shape passes the same checks
// as in launch_program.
Status VulkanDevice::launch_kernel(vorentil_gpu_queue queue, vorentil_gpu_program program,
                                   std::span<const vorentil_gpu_buffer> buffers, std::span<const std::byte> constants,
                                   const LaunchShape& shape, bool /*deferred: every submission starts at once*/) {
    const std::shared_ptr<VulkanKernel>& kernel = static_cast<VulkanProgram&>(*program).kernel;
    if (!kernel->interface().takes_push_block)
        return fail(VORENTIL_STATUS_INVALID_PARAM,
                    "kernel \"" + kernel->entry_point() +
                        "\" does not take its arguments in a push-constant block alone; launch it as a program");
    // A kernel given constants alone needs no addresses and still runs on such a device.
    if (!features_.buffer_device_address && !buffers.empty())
        return fail(VORENTIL_STATUS_NOT_IMPLEMENTED,
                    "kernels reach buffers through their device addresses, which this Vulkan device lacks "
                    "(bufferDeviceAddress)");
    const VkPhysicalDeviceLimits& limits = this->limits();
    VORENTIL_RETURN_IF_FAILED(check_block(limits, *kernel, shape.group_size));
    VORENTIL_RETURN_IF_FAILED(check_grid(limits, shape.groups));
    VkPipeline pipeline = VK_NULL_HANDLE;
    VORENTIL_RETURN_IF_FAILED(kernel->pipeline(shape.group_size, &pipeline));

    // The block: each buffer's address, then the constants, as the entry point checked they fit.
    std::array<std::byte, kKernelArgumentBytes> block{};
    // Two buffers and 6 bytes of constants make 2 * 8 + 6 = 22 bytes, with the constants starting
    // at byte 16.
    const uint32_t block_bytes = static_cast<uint32_t>(buffers.size() * sizeof(uint64_t) + constants.size());
    Work work;
    work.retained.reserve(buffers.size() + 1);
    for (std::size_t index = 0; index < buffers.size(); ++index) {
        const std::shared_ptr<BufferMemory>& memory = memory_of(buffers[index]);
        // A buffer without memory is passed as address 0 and keeps its 8-byte slot, so the
        // arguments after it do not shift.
        const uint64_t address = memory ? device_address(*memory) : 0;
        std::memcpy(block.data() + index * sizeof(uint64_t), &address, sizeof address);
        // The shader holds a bare address that Vulkan does not track, so this reference is what
        // keeps the memory alive until the launch has run.
        if (memory) work.retained.push_back(memory);
    }
    if (!constants.empty())
        std::memcpy(block.data() + buffers.size() * sizeof(uint64_t), constants.data(), constants.size());
    work.retained.push_back(kernel);
    const VkPipelineLayout layout = kernel->pipeline_layout();
    const std::array<uint64_t, 3> groups = shape.groups;
    // The push size is rounded up to whole words, as vkCmdPushConstants requires.
    const uint32_t push_bytes = std::max<uint32_t>((block_bytes + 3) / 4 * 4, 4);
    // block is captured by value, so the callback owns its copy of the arguments and the caller
    // may reuse the constants' storage after this returns.
    work.record = [this, pipeline, layout, block, push_bytes, groups](VkCommandBuffer commands) {
        api_.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        api_.vkCmdPushConstants(commands, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, block.data());
        api_.vkCmdDispatch(commands, static_cast<uint32_t>(groups[0]), static_cast<uint32_t>(groups[1]),
                           static_cast<uint32_t>(groups[2]));
    };
    return submit_work(queue, std::move(work));
}

}  // namespace vorentil::runtime::vulkan
