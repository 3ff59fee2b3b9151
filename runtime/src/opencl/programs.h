// User programs on the OpenCL backend: building from the supported source kinds, the per-device
// program cache, and launching.
#pragma once

#include "opencl/operation_device.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace vorentil::runtime::opencl {

// Bounded (LRU) cache of built programs of one device, keyed by source kind, the exact source
// bytes, entry point and build options. Thread-safe.
class ProgramCache {
public:
    explicit ProgramCache(std::size_t capacity = 64);
    ~ProgramCache();
    ProgramCache(const ProgramCache&) = delete;
    ProgramCache& operator=(const ProgramCache&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Creates a program handle for `entry_point` of `source` on `device` (whose runtime::Device is
// `owner`), building it or taking it from `cache`.
Status create_program(OperationDevice& device, const std::shared_ptr<Device>& owner, ProgramCache& cache,
                      uint32_t source_kind, std::span<const std::byte> source, const std::string& entry_point,
                      vorentil_gpu_program* out);

}  // namespace vorentil::runtime::opencl
