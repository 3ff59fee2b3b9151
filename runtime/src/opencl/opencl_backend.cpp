/*
 * Lists the OpenCL devices of the machine once and hands out one shared device object per ordinal,
 * made on first request. Each public query first goes through enumerate(), which stores either the
 * device list or a failure that later calls report again. The simulated backends keep no list of
 * their own: they ask the OpenCL backend for its first CPU device and create a separate device
 * object on it under their own backend code.
 */
#include "opencl/opencl_backend.h"

#include "entry.h"
#include "never_destroyed.h"

#include <CL/cl_ext.h>

namespace vorentil::runtime::opencl {
namespace {

// A function-local static is built on the first call, and that construction is thread-safe.
OpenClBackend& opencl_backend() {
    static NeverDestroyed<OpenClBackend> backend;
    return *backend;
}

// The lambda defers building the backend until it is called; registering by itself needs no OpenCL
// loader.
const BackendRegistration registration{VORENTIL_BACKEND_OPENCL, []() -> Backend& { return opencl_backend(); }};

}  // namespace

// The returned pointers refer to members of this backend, so callers do not own them. A code other
// than these two, OpenCL's own included, gives null.
Backend* OpenClBackend::simulator(uint32_t code) {
    switch (code) {
        case VORENTIL_BACKEND_CUDA:
            return &simulated_cuda_;
        case VORENTIL_BACKEND_HIP:
            return &simulated_hip_;
        default:
            return nullptr;
    }
}

// Follows the host's flag, so it can turn true through a call on the OpenCL backend or the other
// simulated one. It does not promise that a CPU device was found.
bool SimulatedBackend::initialized() const { return host_.initialized(); }

// Appends devices platform by platform, and that order defines the ordinals: platforms with 2 and
// 1 devices give ordinals 0, 1 and 2. Runs only inside enumerate()'s call_once, so it writes the
// members without a lock.
void OpenClBackend::list_devices(const OpenClApi& api) {
    cl_uint platform_count = 0;
    cl_int error = api.clGetPlatformIDs(0, nullptr, &platform_count);
    // Having no platform can show up either as this extension error or as success with a count of
    // zero; both get the same message.
    if (error == CL_PLATFORM_NOT_FOUND_KHR || (error == CL_SUCCESS && platform_count == 0)) {
        enumeration_status_ = VORENTIL_STATUS_NOT_FOUND;
        enumeration_detail_ = "the OpenCL loader reports no platform";
        return;
    }
    if (error != CL_SUCCESS) {
        enumeration_status_ = VORENTIL_STATUS_NOT_FOUND;
        enumeration_detail_ = std::string("clGetPlatformIDs failed: ") + opencl_error_name(error);
        return;
    }
    std::vector<cl_platform_id> platforms(platform_count);
    if (error = api.clGetPlatformIDs(platform_count, platforms.data(), nullptr); error != CL_SUCCESS) {
        enumeration_status_ = VORENTIL_STATUS_NOT_FOUND;
        enumeration_detail_ = std::string("clGetPlatformIDs failed: ") + opencl_error_name(error);
        return;
    }
    for (cl_platform_id platform : platforms) {
        cl_uint count = 0;
        if (api.clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &count) != CL_SUCCESS || count == 0) {
            continue;  // CL_DEVICE_NOT_FOUND: a platform without devices
        }
        std::vector<cl_device_id> ids(count);
        // A platform whose query fails is skipped, so that it does not hide the devices of the
        // others.
        if (api.clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, count, ids.data(), nullptr) != CL_SUCCESS) continue;
        for (cl_device_id id : ids) {
            // Stays 0 if the query below fails; the device is then still listed, but not as a CPU.
            cl_device_type type = 0;
            api.clGetDeviceInfo(id, CL_DEVICE_TYPE, sizeof(type), &type, nullptr);
            // The type is a bit field, so it is masked and not compared: a CPU that is also the
            // default device reports 2 | 1 = 3, and 3 & 2 is still nonzero.
            devices_.push_back(DriverDevice{platform, id, (type & CL_DEVICE_TYPE_CPU) != 0});
        }
    }
    if (devices_.empty()) {
        enumeration_status_ = VORENTIL_STATUS_NOT_FOUND;
        enumeration_detail_ = "no OpenCL device found on any platform";
    }
}

Status OpenClBackend::enumerate() {
    std::call_once(enumerated_, [this] {
        const OpenClApi* api = opencl_api();
        if (api == nullptr) {
            enumeration_status_ = VORENTIL_STATUS_NOT_FOUND;
            enumeration_detail_ = opencl_unavailable_reason();
            return;
        }
        list_devices(*api);
        // One empty slot per device, sized once, so an ordinal checked against devices_ is also
        // valid for states_.
        states_.resize(devices_.size());
        // The release store pairs with the acquire load in initialized(). It runs even when no
        // device was found, but not when the loader is unavailable.
        initialized_.store(true, std::memory_order_release);
    });
    // Read without a lock, because call_once makes the first run's writes visible to each caller
    // that returns from it.
    if (enumeration_status_ != VORENTIL_STATUS_SUCCESS) return fail(enumeration_status_, enumeration_detail_);
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClBackend::device_count(uint32_t* out) {
    VORENTIL_RETURN_IF_FAILED(enumerate());
    *out = static_cast<uint32_t>(devices_.size());
    return VORENTIL_STATUS_SUCCESS;
}

Status OpenClBackend::device(int32_t ordinal, std::shared_ptr<Device>* out) {
    VORENTIL_RETURN_IF_FAILED(enumerate());
    if (ordinal < 0 || static_cast<std::size_t>(ordinal) >= devices_.size()) {
        return fail(VORENTIL_STATUS_NOT_FOUND, "no OpenCL device with ordinal " + std::to_string(ordinal) + " (" +
                                                   std::to_string(devices_.size()) + " found)");
    }
    // Held across the creation, so two threads asking for the same ordinal share one device
    // object; a request for another ordinal waits meanwhile.
    std::lock_guard lock(states_mutex_);
    std::shared_ptr<OpenClDevice>& state = states_[static_cast<std::size_t>(ordinal)];
    if (!state) {
        const DriverDevice& driver = devices_[static_cast<std::size_t>(ordinal)];
        DeviceSelection selection;
        selection.backend = VORENTIL_BACKEND_OPENCL;
        selection.ordinal = ordinal;
        selection.device_count = static_cast<uint32_t>(devices_.size());
        selection.platform = driver.platform;
        selection.device = driver.device;
        VORENTIL_RETURN_IF_FAILED(OpenClDevice::create(selection, &state));
    }
    *out = state;
    return VORENTIL_STATUS_SUCCESS;
}

// Fills in only the platform and device; the caller sets the remaining fields. It reads just the
// fixed device list, so it does not need states_mutex_.
Status OpenClBackend::host_device(DeviceSelection* out) {
    VORENTIL_RETURN_IF_FAILED(enumerate());
    for (const DriverDevice& driver : devices_) {
        if (driver.is_cpu) {
            out->platform = driver.platform;
            out->device = driver.device;
            return VORENTIL_STATUS_SUCCESS;
        }
    }
    return fail(VORENTIL_STATUS_NOT_FOUND, "no host (CPU) OpenCL device to simulate a backend on");
}

// Without a CPU device this returns the NOT_FOUND failure, not success with a count of 0.
Status SimulatedBackend::device_count(uint32_t* out) {
    DeviceSelection selection;
    VORENTIL_RETURN_IF_FAILED(host_.host_device(&selection));
    *out = 1;
    return VORENTIL_STATUS_SUCCESS;
}

// The host lookup comes before the ordinal check, so on a machine without a CPU device the missing
// host is reported whatever the ordinal.
Status SimulatedBackend::device(int32_t ordinal, std::shared_ptr<Device>* out) {
    DeviceSelection selection;
    VORENTIL_RETURN_IF_FAILED(host_.host_device(&selection));
    if (ordinal != 0) {
        return fail(VORENTIL_STATUS_NOT_FOUND,
                    "no simulated device with ordinal " + std::to_string(ordinal) + " (1 found)");
    }
    std::lock_guard lock(state_mutex_);
    if (!state_) {
        // The device carries the simulated backend's code, not OpenCL's, and its ordinal and count
        // describe that backend: the CPU may be ordinal 2 of 3 in the OpenCL list, yet is 0 of 1
        // here.
        selection.backend = code_;
        selection.ordinal = 0;
        selection.device_count = 1;
        selection.simulated = true;
        VORENTIL_RETURN_IF_FAILED(OpenClDevice::create(selection, &state_));
    }
    *out = state_;
    return VORENTIL_STATUS_SUCCESS;
}

}  // namespace vorentil::runtime::opencl
