// Status codes, StatusError and the translation of failures into Python exceptions.
#pragma once

#include "module/runtime_api.h"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorentil_gpu::python {

namespace nb = nanobind;

// The one exception inside the module that carries a runtime status code.
class StatusError : public std::runtime_error {
public:
    StatusError(Status status, const std::string& message)
        : std::runtime_error(message), status(status), text(message) {}

    // The failure of the runtime call `function`, with the runtime's detail on it taken now: the
    // owners released while this error unwinds make runtime calls of their own, and a successful
    // one clears the thread's detail.
    static StatusError from_runtime(int32_t code, const char* function) {
        StatusError error(static_cast<Status>(code), function);
        const char* detail = vorentil_gpu_last_error_detail();
        error.runtime_detail = detail ? detail : "";
        return error;
    }

    Status status;

    // The whole message. what() ends at the first NUL, and a name the caller passed may contain one.
    const std::string& message() const noexcept { return text; }

    // The runtime's detail on a failed runtime call; empty for a failed check of the module.
    const std::string& detail() const noexcept { return runtime_detail; }

private:
    std::string text;
    std::string runtime_detail;
};

// "success", "invalid_handle", ... ; "unknown_error" for codes without a name.
const char* status_name(int32_t status);

// Throws the failure of the runtime call `function` for a status other than success.
inline void check_status(int32_t status, const char* function) {
    if (status != VORENTIL_STATUS_SUCCESS) throw StatusError::from_runtime(status, function);
}

// Raises the class that vorentil_gpu._exceptions defines for `status`, with `message` as its text
// and `detail`, when not empty, as the runtime's detail on the failure.
[[noreturn]] void raise_status(Status status, const std::string& message, const std::string& detail = {});
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);

// The boundary of a labelled Python-callable function: runs `body`, turning a StatusError into
// the status's Python class with the text label + " failed: " + message. Everything else passes.
template <typename Body>
decltype(auto) with_label(std::string_view label, Body&& body) {
    try {
        return body();
    } catch (const StatusError& error) {
        raise_status(error.status, std::string(label) + " failed: " + error.message(), error.detail());
    }
}

}  // namespace vorentil_gpu::python
