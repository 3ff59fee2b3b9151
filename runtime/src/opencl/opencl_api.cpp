/*
 * Opens the OpenCL loader once per process and fills a table of function pointers from it, or
 * records why that could not be done. The first call of opencl_api() or
 * opencl_unavailable_reason() triggers the load through loaded_api(), and both then read the same
 * stored result, so they cannot disagree. Nothing writes to that result after the load, which lets
 * callers use the table without a lock. The error-name lookup at the end is independent of the
 * load and works without a loader.
 */
#include "opencl/opencl_api.h"

#include "never_destroyed.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace vorentil::runtime::opencl {
namespace {

// The outcome of the one load. `complete` starts false and is set only as the last step of load(),
// so an early return leaves the table marked unusable; `failure` then holds the reason.
struct LoadedApi {
    OpenClApi table;
    bool complete = false;
    std::string failure;
};

// Resolves every entry point; a missing required one makes the whole table unusable. The loader is
// never closed: driver threads and handles may outlive any point where closing would be safe.
void load(LoadedApi& loaded) {
    // RTLD_NOW resolves the library's own undefined symbols here, so a broken loader fails at this
    // call and not at a later OpenCL call. RTLD_LOCAL keeps its symbols out of the lookup of
    // libraries loaded afterwards.
    void* library = ::dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror() may return null, and appending a null pointer to a std::string is undefined,
        // hence the fallback text below.
        const char* reason = ::dlerror();
        loaded.failure = std::string("the OpenCL loader libOpenCL.so.1 could not be opened: ") +
                         (reason != nullptr ? reason : "unknown reason");
        return;
    }
    bool complete = true;
// Testing `complete` as well keeps the first missing name: if clFinish and clFlush are both
// absent, the message names clFinish, which comes first in the list. The remaining names are still
// looked up.
#define VORENTIL_REQUIRED(name)                                                                \
    loaded.table.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));         \
    if (loaded.table.name == nullptr && complete) {                                          \
        complete = false;                                                                    \
        loaded.failure = "the OpenCL loader lacks the entry point " #name;                    \
    }
// A missing optional function leaves a null pointer in a table that still counts as complete, so
// its users must test that pointer before calling.
#define VORENTIL_OPTIONAL(name) \
    loaded.table.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));
    VORENTIL_OPENCL_FUNCTIONS(VORENTIL_REQUIRED, VORENTIL_OPTIONAL)
#undef VORENTIL_REQUIRED
#undef VORENTIL_OPTIONAL
    loaded.complete = complete;
}

// Threads that arrive during the first load wait in call_once until it has finished. A load that
// ends with a recorded failure also uses up the flag, so a loader installed later is not noticed
// by a running process.
LoadedApi& loaded_api() {
    static NeverDestroyed<LoadedApi> loaded;
    static std::once_flag once;
    std::call_once(once, [] { load(*loaded); });
    return *loaded;
}

}  // namespace

const OpenClApi* opencl_api() {
    LoadedApi& loaded = loaded_api();
    return loaded.complete ? &loaded.table : nullptr;
}

// The returned text belongs to the static LoadedApi, so the caller must not free it.
const char* opencl_unavailable_reason() {
    LoadedApi& loaded = loaded_api();
    return loaded.complete ? "" : loaded.failure.c_str();
}

// Returns string literals, so the result needs no freeing and stays valid. Each listed name serves
// as both case label and text; listing two names with the same value would not compile.
const char* opencl_error_name(cl_int code) {
    switch (code) {
#define VORENTIL_CL_ERROR(name) \
    case name:                  \
        return #name;
        VORENTIL_CL_ERROR(CL_SUCCESS)
        VORENTIL_CL_ERROR(CL_DEVICE_NOT_FOUND)
        VORENTIL_CL_ERROR(CL_DEVICE_NOT_AVAILABLE)
        VORENTIL_CL_ERROR(CL_COMPILER_NOT_AVAILABLE)
        VORENTIL_CL_ERROR(CL_MEM_OBJECT_ALLOCATION_FAILURE)
        VORENTIL_CL_ERROR(CL_OUT_OF_RESOURCES)
        VORENTIL_CL_ERROR(CL_OUT_OF_HOST_MEMORY)
        VORENTIL_CL_ERROR(CL_PROFILING_INFO_NOT_AVAILABLE)
        VORENTIL_CL_ERROR(CL_MEM_COPY_OVERLAP)
        VORENTIL_CL_ERROR(CL_IMAGE_FORMAT_MISMATCH)
        VORENTIL_CL_ERROR(CL_IMAGE_FORMAT_NOT_SUPPORTED)
        VORENTIL_CL_ERROR(CL_BUILD_PROGRAM_FAILURE)
        VORENTIL_CL_ERROR(CL_MAP_FAILURE)
        VORENTIL_CL_ERROR(CL_MISALIGNED_SUB_BUFFER_OFFSET)
        VORENTIL_CL_ERROR(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST)
        VORENTIL_CL_ERROR(CL_COMPILE_PROGRAM_FAILURE)
        VORENTIL_CL_ERROR(CL_LINKER_NOT_AVAILABLE)
        VORENTIL_CL_ERROR(CL_LINK_PROGRAM_FAILURE)
        VORENTIL_CL_ERROR(CL_DEVICE_PARTITION_FAILED)
        VORENTIL_CL_ERROR(CL_KERNEL_ARG_INFO_NOT_AVAILABLE)
        VORENTIL_CL_ERROR(CL_INVALID_VALUE)
        VORENTIL_CL_ERROR(CL_INVALID_DEVICE_TYPE)
        VORENTIL_CL_ERROR(CL_INVALID_PLATFORM)
        VORENTIL_CL_ERROR(CL_INVALID_DEVICE)
        VORENTIL_CL_ERROR(CL_INVALID_CONTEXT)
        VORENTIL_CL_ERROR(CL_INVALID_QUEUE_PROPERTIES)
        VORENTIL_CL_ERROR(CL_INVALID_COMMAND_QUEUE)
        VORENTIL_CL_ERROR(CL_INVALID_HOST_PTR)
        VORENTIL_CL_ERROR(CL_INVALID_MEM_OBJECT)
        VORENTIL_CL_ERROR(CL_INVALID_IMAGE_FORMAT_DESCRIPTOR)
        VORENTIL_CL_ERROR(CL_INVALID_IMAGE_SIZE)
        VORENTIL_CL_ERROR(CL_INVALID_SAMPLER)
        VORENTIL_CL_ERROR(CL_INVALID_BINARY)
        VORENTIL_CL_ERROR(CL_INVALID_BUILD_OPTIONS)
        VORENTIL_CL_ERROR(CL_INVALID_PROGRAM)
        VORENTIL_CL_ERROR(CL_INVALID_PROGRAM_EXECUTABLE)
        VORENTIL_CL_ERROR(CL_INVALID_KERNEL_NAME)
        VORENTIL_CL_ERROR(CL_INVALID_KERNEL_DEFINITION)
        VORENTIL_CL_ERROR(CL_INVALID_KERNEL)
        VORENTIL_CL_ERROR(CL_INVALID_ARG_INDEX)
        VORENTIL_CL_ERROR(CL_INVALID_ARG_VALUE)
        VORENTIL_CL_ERROR(CL_INVALID_ARG_SIZE)
        VORENTIL_CL_ERROR(CL_INVALID_KERNEL_ARGS)
        VORENTIL_CL_ERROR(CL_INVALID_WORK_DIMENSION)
        VORENTIL_CL_ERROR(CL_INVALID_WORK_GROUP_SIZE)
        VORENTIL_CL_ERROR(CL_INVALID_WORK_ITEM_SIZE)
        VORENTIL_CL_ERROR(CL_INVALID_GLOBAL_OFFSET)
        VORENTIL_CL_ERROR(CL_INVALID_EVENT_WAIT_LIST)
        VORENTIL_CL_ERROR(CL_INVALID_EVENT)
        VORENTIL_CL_ERROR(CL_INVALID_OPERATION)
        VORENTIL_CL_ERROR(CL_INVALID_GL_OBJECT)
        VORENTIL_CL_ERROR(CL_INVALID_BUFFER_SIZE)
        VORENTIL_CL_ERROR(CL_INVALID_MIP_LEVEL)
        VORENTIL_CL_ERROR(CL_INVALID_GLOBAL_WORK_SIZE)
        VORENTIL_CL_ERROR(CL_INVALID_PROPERTY)
        VORENTIL_CL_ERROR(CL_INVALID_IMAGE_DESCRIPTOR)
        VORENTIL_CL_ERROR(CL_INVALID_COMPILER_OPTIONS)
        VORENTIL_CL_ERROR(CL_INVALID_LINKER_OPTIONS)
        VORENTIL_CL_ERROR(CL_INVALID_DEVICE_PARTITION_COUNT)
        VORENTIL_CL_ERROR(CL_INVALID_PIPE_SIZE)
        VORENTIL_CL_ERROR(CL_INVALID_DEVICE_QUEUE)
        VORENTIL_CL_ERROR(CL_INVALID_SPEC_ID)
        VORENTIL_CL_ERROR(CL_MAX_SIZE_RESTRICTION_EXCEEDED)
#undef VORENTIL_CL_ERROR
        case -1001:
            // Given as a number because this constant is defined in CL/cl_ext.h, while the table's
            // header includes only CL/cl.h.
            return "CL_PLATFORM_NOT_FOUND_KHR";
        default:
            return "unknown OpenCL error";
    }
}

}  // namespace vorentil::runtime::opencl
