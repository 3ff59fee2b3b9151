// Placeholder until the built-in operations land.
#include "opencl/operation_device.h"

namespace vorentil::runtime::opencl {

Status run_operation(OperationDevice&, vorentil_gpu_queue, const OperationCall&) {
    return VORENTIL_STATUS_NOT_IMPLEMENTED;
}

}  // namespace vorentil::runtime::opencl
