// Owning wrappers for OpenCL objects (one reference each) and the mapping of OpenCL error codes to
// runtime statuses.
#pragma once

#include "backend.h"
#include "opencl/opencl_api.h"

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

namespace vorentil::runtime::opencl {

template <typename T>
struct ClTraits;

#define VORENTIL_CL_TRAITS(type, retain_fn, release_fn)                                          \
    template <>                                                                                \
    struct ClTraits<type> {                                                                    \
        static void retain(type object) { opencl_api()->retain_fn(object); }                   \
        static void release(type object) { opencl_api()->release_fn(object); }                 \
    };
VORENTIL_CL_TRAITS(cl_context, clRetainContext, clReleaseContext)
VORENTIL_CL_TRAITS(cl_command_queue, clRetainCommandQueue, clReleaseCommandQueue)
VORENTIL_CL_TRAITS(cl_program, clRetainProgram, clReleaseProgram)
VORENTIL_CL_TRAITS(cl_kernel, clRetainKernel, clReleaseKernel)
VORENTIL_CL_TRAITS(cl_event, clRetainEvent, clReleaseEvent)
#undef VORENTIL_CL_TRAITS

// Counts the releases of memory objects in this process. A driver may hand out a released object's
// address again for a new one, so a kernel argument remembered as "this cl_mem" (kernel_pool.h)
// stays meaningful only while the count has not moved.
std::atomic<uint64_t>& memory_release_count();

template <>
struct ClTraits<cl_mem> {
    static void retain(cl_mem object) { opencl_api()->clRetainMemObject(object); }
    // Counted before the release, so the address cannot be reused before the count has moved.
    static void release(cl_mem object) {
        memory_release_count().fetch_add(1, std::memory_order_acq_rel);
        opencl_api()->clReleaseMemObject(object);
    }
};

// Holds one reference to an OpenCL object and releases it on destruction. Copying retains.
// Only ever holds objects made through opencl_api(), so the table is loaded whenever one exists.
template <typename T>
class ClHandle {
public:
    ClHandle() noexcept = default;
    // Takes over a reference the caller owns (the result of a clCreate... call).
    explicit ClHandle(T object) noexcept : object_(object) {}
    // Adds a reference of its own to an object owned elsewhere.
    static ClHandle retained(T object) {
        if (object != nullptr) ClTraits<T>::retain(object);
        return ClHandle(object);
    }

    ClHandle(const ClHandle& other) : object_(other.object_) {
        if (object_ != nullptr) ClTraits<T>::retain(object_);
    }
    ClHandle(ClHandle&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ClHandle& operator=(ClHandle other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ClHandle() { reset(); }

    T get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void reset() noexcept {
        if (object_ != nullptr) ClTraits<T>::release(std::exchange(object_, nullptr));
    }

private:
    T object_ = nullptr;
};

using ClContext = ClHandle<cl_context>;
using ClQueue = ClHandle<cl_command_queue>;
using ClMem = ClHandle<cl_mem>;
using ClProgram = ClHandle<cl_program>;
using ClKernel = ClHandle<cl_kernel>;
using ClEvent = ClHandle<cl_event>;

// The status for an OpenCL error code: allocation failures are out-of-memory, everything else a
// device error.
inline Status status_of_cl_error(cl_int code) {
    switch (code) {
        case CL_OUT_OF_HOST_MEMORY:
        case CL_OUT_OF_RESOURCES:
        case CL_MEM_OBJECT_ALLOCATION_FAILURE:
            return VORENTIL_STATUS_OUT_OF_MEMORY;
        default:
            return VORENTIL_STATUS_GPU_ERROR;
    }
}

// Sets the error detail to "<call> failed: <error name>" and returns the status of `code`.
Status cl_failure(std::string_view call, cl_int code);

}  // namespace vorentil::runtime::opencl
