// The OpenCL backend (every device of every platform the loader reports) and the simulated
// backends that stand in for cuda and hip on the host OpenCL device.
#pragma once

#include "backend.h"
#include "opencl/device.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorentil::runtime::opencl {

class OpenClBackend;

class SimulatedBackend final : public Backend {
public:
    SimulatedBackend(uint32_t code, OpenClBackend& host) : code_(code), host_(host) {}

    uint32_t code() const override { return code_; }
    bool initialized() const override;
    Status device_count(uint32_t* out) override;
    Status device(int32_t ordinal, std::shared_ptr<Device>* out) override;

private:
    uint32_t code_;
    OpenClBackend& host_;
    std::mutex state_mutex_;
    std::shared_ptr<OpenClDevice> state_;
};

class OpenClBackend final : public Backend {
public:
    uint32_t code() const override { return VORENTIL_BACKEND_OPENCL; }
    bool initialized() const override { return initialized_.load(std::memory_order_acquire); }
    Status device_count(uint32_t* out) override;
    Status device(int32_t ordinal, std::shared_ptr<Device>* out) override;
    // cuda and hip, on the host device.
    Backend* simulator(uint32_t code) override;

    // The first CPU device over all platforms, which the simulated backends run on.
    Status host_device(DeviceSelection* out);

private:
    struct DriverDevice {
        cl_platform_id platform = nullptr;
        cl_device_id device = nullptr;
        bool is_cpu = false;
    };

    // Loads the driver and lists its devices, once; afterwards reports the outcome again.
    Status enumerate();
    void list_devices(const OpenClApi& api);

    std::once_flag enumerated_;
    std::atomic<bool> initialized_{false};
    Status enumeration_status_ = VORENTIL_STATUS_SUCCESS;
    std::string enumeration_detail_;
    std::vector<DriverDevice> devices_;

    std::mutex states_mutex_;
    std::vector<std::shared_ptr<OpenClDevice>> states_;  // by ordinal, made on first request

    SimulatedBackend simulated_cuda_{VORENTIL_BACKEND_CUDA, *this};
    SimulatedBackend simulated_hip_{VORENTIL_BACKEND_HIP, *this};
};

}  // namespace vorentil::runtime::opencl
