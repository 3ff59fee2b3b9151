// Status codes, StatusError and the translation of failures into Python exceptions.
#pragma once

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
    StatusError(int32_t status, const std::string& message)
        : std::runtime_error(message), status(status), text(message) {}
    int32_t status;

    // The whole message. what() ends at the first NUL, and a name the caller passed may contain one.
    const std::string& message() const noexcept { return text; }

private:
    std::string text;
};

// "success", "invalid_handle", ... ; "unknown_error" for codes without a name.
const char* status_name(int32_t status);

// Throws StatusError(status, message) for a non-zero status.
inline void check_status(int32_t status, const char* message) {
    if (status != 0) throw StatusError(status, message);
}

// Raises the class that vorentil_gpu._exceptions defines for `status`, with `message` as its text.
[[noreturn]] void raise_status(int32_t status, const std::string& message);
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
        raise_status(error.status, std::string(label) + " failed: " + error.message());
    }
}

}  // namespace vorentil_gpu::python
