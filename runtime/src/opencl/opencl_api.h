// The OpenCL entry points the runtime uses, resolved with dlopen/dlsym from libOpenCL.so.1 on first
// use, so that a machine without an OpenCL loader still loads the runtime and reports the backend
// unavailable.
#pragma once

#ifndef CL_USE_DEPRECATED_OPENCL_1_2_APIS
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS  // clCreateCommandQueue, for 1.2 drivers
#endif
#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 300
#endif
#include <CL/cl.h>

namespace vorentil::runtime::opencl {

// X(name) for every entry point that must exist; OPTIONAL_X(name) for those a 1.2 loader may lack.
#define VORENTIL_OPENCL_FUNCTIONS(X, OPTIONAL_X) \
    X(clGetPlatformIDs)                          \
    X(clGetPlatformInfo)                         \
    X(clGetDeviceIDs)                            \
    X(clGetDeviceInfo)                           \
    X(clCreateContext)                           \
    X(clRetainContext)                           \
    X(clReleaseContext)                          \
    X(clCreateCommandQueue)                      \
    OPTIONAL_X(clCreateCommandQueueWithProperties) \
    X(clRetainCommandQueue)                      \
    X(clReleaseCommandQueue)                     \
    X(clFinish)                                  \
    X(clFlush)                                   \
    X(clCreateBuffer)                            \
    X(clReleaseMemObject)                        \
    X(clRetainMemObject)                         \
    X(clSetMemObjectDestructorCallback)          \
    X(clEnqueueReadBuffer)                       \
    X(clEnqueueWriteBuffer)                      \
    X(clEnqueueFillBuffer)                       \
    X(clCreateProgramWithSource)                 \
    X(clCreateProgramWithBinary)                 \
    OPTIONAL_X(clCreateProgramWithIL)            \
    X(clBuildProgram)                            \
    X(clGetProgramBuildInfo)                     \
    X(clReleaseProgram)                          \
    X(clRetainProgram)                           \
    X(clCreateKernel)                            \
    X(clGetKernelInfo)                           \
    X(clGetKernelArgInfo)                        \
    X(clGetKernelWorkGroupInfo)                  \
    X(clSetKernelArg)                            \
    X(clReleaseKernel)                           \
    X(clRetainKernel)                            \
    X(clEnqueueNDRangeKernel)                    \
    X(clEnqueueMarkerWithWaitList)               \
    X(clEnqueueBarrierWithWaitList)              \
    X(clWaitForEvents)                           \
    X(clGetEventInfo)                            \
    X(clReleaseEvent)                            \
    X(clRetainEvent)

struct OpenClApi {
#define VORENTIL_OPENCL_MEMBER(name) decltype(&::name) name = nullptr;
    VORENTIL_OPENCL_FUNCTIONS(VORENTIL_OPENCL_MEMBER, VORENTIL_OPENCL_MEMBER)
#undef VORENTIL_OPENCL_MEMBER
};

// The process-wide table, loaded on first call; null when libOpenCL.so.1 or a required entry point
// is missing. Thread-safe.
const OpenClApi* opencl_api();

// Why opencl_api() is null (the loader's dlopen/dlsym message); empty while it is not.
const char* opencl_unavailable_reason();

// "CL_OUT_OF_RESOURCES" and friends, for error details.
const char* opencl_error_name(cl_int code);

}  // namespace vorentil::runtime::opencl
