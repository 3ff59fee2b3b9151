// The frame of every C entry point: fault injection, the thread's error detail, and the mapping of
// C++ exceptions to status codes (no exception ever crosses the C interface).
#pragma once

#include "backend.h"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorentil::runtime {

// The calling thread's last error detail (vorentil_gpu_last_error_detail).
void set_error_detail(std::string_view text);
void clear_error_detail();
// The calling thread's detail text; valid until the thread's next runtime call.
const char* error_detail() noexcept;

// If a failure is injected for `function` (its exported name), consumes one and returns its status.
std::optional<Status> take_injected_status(const char* function);

// Runs the body of the exported function `function`. The body returns a status and sets the error
// detail itself when it fails; a success clears the detail.
template <typename Body>
Status run_entry(const char* function, Body&& body) noexcept {
    try {
        if (std::optional<Status> injected = take_injected_status(function)) {
            set_error_detail(std::string("injected failure of ") + function);
            return *injected;
        }
        const Status status = body();
        if (status == VORENTIL_STATUS_SUCCESS) clear_error_detail();
        return status;
    } catch (const std::bad_alloc&) {
        set_error_detail("out of host memory");
        return VORENTIL_STATUS_OUT_OF_MEMORY;
    } catch (const std::exception& error) {
        set_error_detail(error.what());
        return VORENTIL_STATUS_INTERNAL_ERROR;
    } catch (...) {
        set_error_detail("unknown internal failure");
        return VORENTIL_STATUS_INTERNAL_ERROR;
    }
}

// The frame of an exported function that returns a plain value instead of a status (a flag, a
// backend code, an address, a text). An injected failure, or an exception, yields `failure_value`
// with the error detail set; otherwise the body's value is returned and the detail cleared.
template <typename Value, typename Body>
Value run_value_entry(const char* function, Value failure_value, Body&& body) noexcept {
    try {
        if (take_injected_status(function)) {
            set_error_detail(std::string("injected failure of ") + function);
            return failure_value;
        }
        Value value = body();
        clear_error_detail();
        return value;
    } catch (const std::exception& error) {
        set_error_detail(error.what());
        return failure_value;
    } catch (...) {
        set_error_detail("unknown internal failure");
        return failure_value;
    }
}

// The frame of a destroy call. Owners release handles while unwinding from an earlier failure, so a
// release that succeeds keeps the thread's error detail of that failure for the caller to report.
template <typename Body>
Status run_release_entry(const char* function, Body&& body) noexcept {
    std::optional<std::string> earlier;
    try {
        earlier.emplace(error_detail());
    } catch (...) {
    }
    const Status status = run_entry(function, std::forward<Body>(body));
    if (status == VORENTIL_STATUS_SUCCESS && earlier) {
        try {
            set_error_detail(*earlier);
        } catch (...) {
        }
    }
    return status;
}

// True when `function` is the exported name of a runtime function that fault injection covers.
bool is_runtime_function(std::string_view function);

// Arms `times` injected failures of `function` with `status` (0 times disarms it). INVALID_PARAM for a
// name that is not a runtime function, or for a status of 0.
Status inject_status(std::string_view function, Status status, uint32_t times);

// Clears every pending injected failure (vorentil_testing_reset).
void clear_injected_statuses();

// Sets the error detail and returns `status`, for one-line failure returns.
inline Status fail(Status status, std::string_view detail) {
    set_error_detail(detail);
    return status;
}

}  // namespace vorentil::runtime

// Returns the status of `expression` from the enclosing function unless it is a success; the one
// way runtime code passes a failure on (the callee has set the error detail).
#define VORENTIL_RETURN_IF_FAILED(expression)                                                          \
    do {                                                                                             \
        if (const ::vorentil::runtime::Status status_ = (expression); status_ != VORENTIL_STATUS_SUCCESS) \
            return status_;                                                                          \
    } while (false)
