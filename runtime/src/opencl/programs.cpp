// Placeholder until user programs land.
#include "opencl/programs.h"

namespace vorentil::runtime::opencl {

struct ProgramCache::Impl {};

ProgramCache::ProgramCache(std::size_t) : impl_(std::make_unique<Impl>()) {}
ProgramCache::~ProgramCache() = default;

Status create_program(OperationDevice&, const std::shared_ptr<Device>&, ProgramCache&, uint32_t,
                      std::span<const std::byte>, const std::string&, vorentil_gpu_program*) {
    return VORENTIL_STATUS_NOT_IMPLEMENTED;
}

}  // namespace vorentil::runtime::opencl
