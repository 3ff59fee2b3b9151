// The capability report: what this build and the loaded runtime can do. Probing never raises.
#include "module/capabilities.h"

#include "device/context.h"
#include "memory/dlpack.h"
#include "ops/operations.h"

#include <cstring>

namespace vorentil_gpu::python {

namespace {

// The text at `offset` of the capability record, up to the first zero byte and never past the end.
nb::str record_text(const vorentil_capabilities& record, size_t offset) {
    // `offset` must not exceed the record size, or the unsigned subtraction below would wrap and
    // lift the limit on the scan.
    const char* bytes = reinterpret_cast<const char*>(&record) + offset;
    return nb::str(bytes, strnlen(bytes, sizeof(record) - offset));
}

// A runtime text that may be null; decoded as strict UTF-8.
nb::object optional_text(const char* text) {
    if (!text) return nb::none();
    return nb::str(text);
}

}  // namespace

// A failed probe does not throw: its status is reported as probe_error_code, while `available` and
// `selected` become false and the device name empty.
nb::dict backend_report(uint32_t backend) {
    vorentil_capabilities record;
    // Zeroed first, so a field the runtime leaves unwritten reads as zero bytes, and text there as
    // empty.
    std::memset(&record, 0, sizeof(record));
    const int32_t probe = vorentil_get_backend_capabilities(backend, 0, &record);
    const bool compiled = vorentil_is_backend_compiled(backend) != 0;
    const bool available = probe == VORENTIL_STATUS_SUCCESS;
    const bool initialized = vorentil_is_backend_initialized(backend) != 0;
    // The short circuit asks for the current backend only after a successful probe.
    const bool selected = available && vorentil_get_current_backend() == backend;

    nb::dict report;
    report["compiled"] = compiled;
    report["available"] = available;
    report["initialized"] = initialized;
    report["selected"] = selected;
    report["device_name"] = available ? record_text(record, VORENTIL_DEVICE_NAME_OFFSET) : nb::str("");
    report["probe_error_code"] = status_name(probe);

    // The memory query runs even when the probe failed and carries its own status. The zeros set
    // here are what gets reported if the call writes nothing, so free_bytes 0 means something only
    // when memory["supported"] is true.
    uint64_t free_bytes = 0;
    uint64_t total_bytes = 0;
    uint8_t supported = 0;
    const int32_t memory_status = vorentil_get_backend_memory_info(backend, 0, &free_bytes, &total_bytes, &supported);
    nb::dict memory;
    // Success alone is not enough: a successful call that leaves the flag at 0 still reports
    // false.
    memory["supported"] = memory_status == VORENTIL_STATUS_SUCCESS && supported != 0;
    memory["free_bytes"] = free_bytes;
    memory["total_bytes"] = total_bytes;
    memory["error_code"] = status_name(memory_status);
    report["memory"] = memory;
    return report;
}

nb::dict build_capabilities() {
    nb::dict backends;
    // Every entry of kBackends gets a report, including backends that are not compiled in. The
    // temporary string gives the key a terminating zero and lives until the assignment is
    // complete.
    for (const BackendInfo& info : kBackends) backends[std::string(info.name).c_str()] = backend_report(info.code);

    nb::dict capabilities;
    capabilities["extension_loaded"] = true;
    capabilities["runtime_mode"] = optional_text(vorentil_get_runtime_mode());
    capabilities["release_version"] = optional_text(vorentil_get_release_version());
    capabilities["ffi_abi_version"] = kAbiVersion;
    capabilities["backends"] = backends;
    // A snapshot: export deleters may run on other threads without the interpreter lock, so the
    // count can change right after this load.
    capabilities["live_dlpack_exports"] = live_dlpack_exports.load();
    return capabilities;
}

// Builds on the dictionary from build_capabilities, adding the operation support as one more key.
nb::dict get_capabilities() {
    nb::dict capabilities = build_capabilities();
    capabilities["linked_operation_support"] = linked_operation_support();
    return capabilities;
}

}  // namespace vorentil_gpu::python
