// Loading libvulkan.so.1 and creating the process-wide instance.
#include "vulkan/vulkan_api.h"

#include "entry.h"
#include "never_destroyed.h"

#include <dlfcn.h>

#include <mutex>

namespace vorentil::runtime::vulkan {
namespace {

// Timeline semaphores are core from Vulkan 1.2; the instance asks for the newest version the
// runtime knows, and devices older than 1.2 are not offered (see VulkanBackend::enumerate).
constexpr uint32_t kRequestedApiVersion = VK_API_VERSION_1_3;

// Holds the outcome of the one load attempt. When complete is false the table may be partly
// filled, so outside code reaches it through vulkan_api(), which checks the flag first. failure
// stays empty when the load succeeds.
struct LoadedApi {
    VulkanApi table;
    bool complete = false;
    std::string failure;
};

bool load_library(LoadedApi& loaded) {
    void* library = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror clears its message once read and may return null, and building a std::string
        // from null is undefined, hence the fallback text.
        const char* reason = ::dlerror();
        loaded.failure = std::string("the Vulkan loader libvulkan.so.1 could not be opened: ") +
                         (reason != nullptr ? reason : "unknown reason");
        return false;
    }
    loaded.table.vkGetInstanceProcAddr =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(library, "vkGetInstanceProcAddr"));
    if (loaded.table.vkGetInstanceProcAddr == nullptr) {
        loaded.failure = "the Vulkan loader lacks the entry point vkGetInstanceProcAddr";
        return false;
    }
    return true;
}

void load(LoadedApi& loaded) {
    if (!load_library(loaded)) return;
    VulkanApi& api = loaded.table;
    // Kept apart from loaded.complete, which is set on the last line only, so each early return
    // below leaves the load marked as failed.
    bool complete = true;
// Resolving goes on after a missing name, but the test of complete lets only the first one set the
// failure text.
#define VORENTIL_RESOLVE(instance, name)                                                              \
    api.name = reinterpret_cast<PFN_##name>(api.vkGetInstanceProcAddr(instance, #name));             \
    if (api.name == nullptr && complete) {                                                          \
        complete = false;                                                                           \
        loaded.failure = "the Vulkan loader lacks the entry point " #name;                           \
    }
#define VORENTIL_RESOLVE_GLOBAL(name) VORENTIL_RESOLVE(VK_NULL_HANDLE, name)
    // These are looked up with a null instance because none exists yet. A Vulkan 1.0 loader
    // already fails here, as it has no vkEnumerateInstanceVersion.
    VORENTIL_VULKAN_GLOBAL_FUNCTIONS(VORENTIL_RESOLVE_GLOBAL)
    if (!complete) return;
    uint32_t loader_version = VK_API_VERSION_1_0;
    api.vkEnumerateInstanceVersion(&loader_version);
    // Packed versions keep the major and minor numbers in the higher bits, so plain integer
    // comparison orders them: 1.1.200 is below 1.2.0 and is refused.
    if (loader_version < VK_API_VERSION_1_2) {
        loaded.failure = "the Vulkan loader offers version " + std::to_string(VK_API_VERSION_MAJOR(loader_version)) +
                         "." + std::to_string(VK_API_VERSION_MINOR(loader_version)) +
                         "; timeline semaphores need 1.2";
        return;
    }
    auto application = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    application.pApplicationName = "vorentil_gpu";
    application.pEngineName = "libgpu_runtime";
    // Takes the lower of the two versions: a 1.2 loader is asked for its own version, a 1.4 loader
    // for 1.3.
    application.apiVersion = loader_version < kRequestedApiVersion ? loader_version : kRequestedApiVersion;
    auto create = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    create.pApplicationInfo = &application;
    if (VkResult result = api.vkCreateInstance(&create, nullptr, &api.instance); result != VK_SUCCESS) {
        loaded.failure = std::string("vkCreateInstance failed: ") + vulkan_result_name(result);
        return;
    }
#define VORENTIL_RESOLVE_INSTANCE(name) VORENTIL_RESOLVE(api.instance, name)
    // Needs api.instance from the call above. If a name is missing the instance stays alive, but
    // complete remains false and vulkan_api() returns null.
    VORENTIL_VULKAN_INSTANCE_FUNCTIONS(VORENTIL_RESOLVE_INSTANCE)
#undef VORENTIL_RESOLVE_INSTANCE
#undef VORENTIL_RESOLVE_GLOBAL
#undef VORENTIL_RESOLVE
    loaded.complete = complete;
}

// Concurrent first callers wait until the one load has finished. A failure is kept as well, so a
// loader installed later is noticed only by a new process.
LoadedApi& loaded_api() {
    static NeverDestroyed<LoadedApi> loaded;
    static std::once_flag once;
    std::call_once(once, [] { load(*loaded); });
    return *loaded;
}

}  // namespace

const VulkanApi* vulkan_api() {
    LoadedApi& loaded = loaded_api();
    return loaded.complete ? &loaded.table : nullptr;
}

// Triggers the load if nothing has yet. The string is not written after that, so the reference can
// be read without a lock.
const std::string& vulkan_unavailable_reason() { return loaded_api().failure; }

// Returns string literals, so the caller frees nothing. The macro builds the case and its text
// from the same token, which keeps them in step.
const char* vulkan_result_name(VkResult result) {
    switch (result) {
#define VORENTIL_RESULT(name) \
    case name:                \
        return #name;
        VORENTIL_RESULT(VK_SUCCESS)
        VORENTIL_RESULT(VK_NOT_READY)
        VORENTIL_RESULT(VK_TIMEOUT)
        VORENTIL_RESULT(VK_INCOMPLETE)
        VORENTIL_RESULT(VK_ERROR_OUT_OF_HOST_MEMORY)
        VORENTIL_RESULT(VK_ERROR_OUT_OF_DEVICE_MEMORY)
        VORENTIL_RESULT(VK_ERROR_INITIALIZATION_FAILED)
        VORENTIL_RESULT(VK_ERROR_DEVICE_LOST)
        VORENTIL_RESULT(VK_ERROR_MEMORY_MAP_FAILED)
        VORENTIL_RESULT(VK_ERROR_LAYER_NOT_PRESENT)
        VORENTIL_RESULT(VK_ERROR_EXTENSION_NOT_PRESENT)
        VORENTIL_RESULT(VK_ERROR_FEATURE_NOT_PRESENT)
        VORENTIL_RESULT(VK_ERROR_INCOMPATIBLE_DRIVER)
        VORENTIL_RESULT(VK_ERROR_TOO_MANY_OBJECTS)
        VORENTIL_RESULT(VK_ERROR_FORMAT_NOT_SUPPORTED)
        VORENTIL_RESULT(VK_ERROR_FRAGMENTED_POOL)
        VORENTIL_RESULT(VK_ERROR_UNKNOWN)
        VORENTIL_RESULT(VK_ERROR_OUT_OF_POOL_MEMORY)
        VORENTIL_RESULT(VK_ERROR_INVALID_EXTERNAL_HANDLE)
        VORENTIL_RESULT(VK_ERROR_FRAGMENTATION)
        VORENTIL_RESULT(VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS)
#undef VORENTIL_RESULT
        default:
            return "VK_ERROR (unlisted result)";
    }
}

// Call this only once a result is known to be a failure: there is no success case, so VK_SUCCESS
// would come back as a GPU error.
int32_t vulkan_failure(const char* call, VkResult result) {
    set_error_detail(std::string(call) + " failed: " + vulkan_result_name(result));
    switch (result) {
        case VK_ERROR_OUT_OF_HOST_MEMORY:
        case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        case VK_ERROR_OUT_OF_POOL_MEMORY:
        // Exhausted or fragmented pools count as out of memory, like host and device exhaustion; a
        // lost device, by contrast, falls through to the GPU error.
        case VK_ERROR_FRAGMENTED_POOL:
        case VK_ERROR_FRAGMENTATION:
            return VORENTIL_STATUS_OUT_OF_MEMORY;
        case VK_TIMEOUT:
            return VORENTIL_STATUS_TIMEOUT;
        default:
            return VORENTIL_STATUS_GPU_ERROR;
    }
}

}  // namespace vorentil::runtime::vulkan
