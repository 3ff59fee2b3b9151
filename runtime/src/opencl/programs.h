// User programs on the OpenCL backend: building from the supported source kinds, the per-device
// program cache, and launching.
#pragma once

#include "lru_cache.h"
#include "opencl/operation_device.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace vorentil::runtime::opencl {

class CompiledKernel;

// The built programs of one device, keyed by source kind, build options, entry point and the exact
// source bytes.
using ProgramCache = LruCache<CompiledKernel>;

// Creates a program handle for `entry_point` of `source` on `device` (whose runtime::Device is
// `owner`), building it or taking it from `cache`. The entry point has checked the out-parameter,
// and that the source and the entry point are non-empty; this checks the source kind.
Status create_program(OperationDevice& device, const std::shared_ptr<Device>& owner, ProgramCache& cache,
                      uint32_t source_kind, std::span<const std::byte> source, const std::string& entry_point,
                      vorentil_gpu_program* out);

// The compiler's log of the last build of `program` for `device`, without trailing blank space;
// empty when the driver has none.
std::string program_build_log(const OpenClApi& api, cl_program program, cl_device_id device);

// Enqueues one launch of `program` on `queue` (a queue of `device`, or null for the synchronous
// default queue, see OperationDevice::submit), binding `args` in order as the kernel's buffer
// parameters. The caller has checked that the program is non-null, that it, the queue and the
// buffers are of this device and that every dimension is non-zero.
Status launch_program(OperationDevice& device, vorentil_gpu_queue queue, vorentil_gpu_program program,
                      std::span<const vorentil_gpu_buffer> args, const LaunchShape& shape);

// The same for a kernel of the kernel interface: `buffers` as its first parameters and, when
// `constants` is not empty, the block's bytes as its last parameter, passed by value.
Status launch_kernel(OperationDevice& device, vorentil_gpu_queue queue, vorentil_gpu_program program,
                     std::span<const vorentil_gpu_buffer> buffers, std::span<const std::byte> constants,
                     const LaunchShape& shape, bool deferred);

}  // namespace vorentil::runtime::opencl
