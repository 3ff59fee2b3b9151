// Kernels generated at run time from expressions: their text in the device's language, framed
// as the build-time generator frames the catalog's kernels, and their launch.
#pragma once

#include "call.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorentil::engine {

// One buffer parameter: access ("in", "out", "inout"), dialect element type, name.
struct GeneratedBuffer {
    std::string access;
    std::string type;
    std::string name;
};

// A kernel over the rows of its columns, written in the kernel dialect by the package's
// expression compiler. Its constants are u64 words: `rows`, `words_per_group`, then `constants`.
struct GeneratedKernel {
    std::string helpers;  // functions before the kernel
    std::string body;     // the kernel's body
    std::vector<GeneratedBuffer> buffers;
    std::vector<std::string> constants;
};

// The whole program text for the device: OpenCL C or GLSL 4.60, with the prelude.
std::string generated_text(const EngineDevice& device, const GeneratedKernel& kernel);

// The tensor kind of each output buffer of a generated kernel.
struct GeneratedOutput {
    std::string dtype;
    uint64_t element_bytes;
    uint64_t elements;
};

struct GeneratedRun {
    std::vector<Tensor> outputs;
    // One word per error slot: the first row that raised that error, or U32_MAX.
    std::vector<uint32_t> error_rows;
};

// Runs `kernel` (whose text `key` names, so that it is built once per device) once over `rows` rows: its buffers are `inputs`, then new tensors for `outputs`,
// then (when `error_slots` is not 0) one scratch word per error slot. Work-items take whole
// bitmap words; the run of each group is `words_per_group` words.
GeneratedRun run_generated(Call& call, const std::string& key, const GeneratedKernel& kernel,
                           std::span<const Tensor* const> inputs,
                           std::span<const GeneratedOutput> outputs, uint64_t rows,
                           std::span<const uint64_t> constants, uint32_t error_slots);

}  // namespace vorentil::engine
