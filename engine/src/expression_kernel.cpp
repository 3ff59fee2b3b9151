// Generated kernels: framing their dialect text for OpenCL C or GLSL, building and launching them.
#include "expression_kernel.h"

#include "module/status.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace vorentil::engine {
namespace {

using vorentil_gpu::python::Status;
using vorentil_gpu::python::StatusError;

// The OpenCL C kernel function carries this name and is built under it. GLSL text defines main
// instead, so run_generated asks for that entry point there.
constexpr std::string_view kEntry = "expression";
// Past this many groups a pass no longer adds groups: each group takes more words.
constexpr uint64_t kMaxGroups = 4096;
// Bitmap words each work-item takes at least: CPU devices walk long runs with vector code.
constexpr uint64_t kCpuItemWords = 32;
constexpr uint64_t kGpuItemWords = 1;
// Every error slot holds this before the kernel runs, so a slot the kernel leaves alone reads back
// as this value.
constexpr uint32_t kNoRow = 0xffffffffu;

// How one dialect type is declared as a GLSL buffer element; align becomes the
// buffer_reference_align of its block and equals the element's size in bytes.
struct GlslType {
    std::string_view dialect;
    std::string_view glsl;
    uint32_t align;
    std::string_view extension;  // empty when none is needed
};
// The 64-bit integer rows name no extension because glsl_frame requires the int64 one in every
// shader; double is core GLSL at version 460.
constexpr std::array<GlslType, 10> kGlslTypes{{
    {"i8", "int8_t", 1, "GL_EXT_shader_8bit_storage"},
    {"u8", "uint8_t", 1, "GL_EXT_shader_8bit_storage"},
    {"i16", "int16_t", 2, "GL_EXT_shader_16bit_storage"},
    {"u16", "uint16_t", 2, "GL_EXT_shader_16bit_storage"},
    {"i32", "int", 4, ""},
    {"u32", "uint", 4, ""},
    {"f32", "float", 4, ""},
    {"i64", "int64_t", 8, ""},
    {"u64", "uint64_t", 8, ""},
    {"f64", "double", 8, ""},
}};

// An unknown type throws while the text is still being written, so nothing is built or cached
// under the kernel's key.
const GlslType& glsl_type(std::string_view dialect) {
    for (const GlslType& type : kGlslTypes)
        if (type.dialect == dialect) return type;
    throw StatusError(Status::invalid_param, "generated kernels have no buffer type " + std::string(dialect));
}

// 16-bit buffers are held as bytes in SPIR-V (the runtime takes 8-bit storage modules only), as
// the catalog's kernels hold them.
bool byte_pairs(const EngineDevice& device, std::string_view type) {
    // glsl_frame and access_macros both ask this, and must: the declared element type and the
    // indexing in the macros have to agree.
    return device.target().source_kind == VORENTIL_SOURCE_SPIRV && (type == "i16" || type == "u16");
}

// LOAD_name(i) and STORE_name(i, value) of each buffer: element i as its dialect type.
std::string access_macros(const EngineDevice& device, const GeneratedKernel& kernel) {
    // Bodies that go through these macros need not know how a buffer is held, so one body serves
    // both source kinds.
    std::string text;
    for (const GeneratedBuffer& buffer : kernel.buffers) {
        const std::string& n = buffer.name;
        if (byte_pairs(device, buffer.type)) {
            // Low byte first: element 3 is bytes 6 and 7, and bytes 0x34, 0x12 read as 0x1234. The
            // parentheses around i keep an index such as k + 1 whole when it is doubled.
            const std::string bits = "(CAST(u32, " + n + "[2u * (i)]) | (CAST(u32, " + n + "[2u * (i) + 1u]) << 8u))";
            // Shifting up and back down as signed extends the sign: 0xfffe becomes 0xfffe0000,
            // then -2. Unsigned elements need no such step.
            if (buffer.type == "i16")
                text += "#define LOAD_" + n + "(i) (CAST(i32, " + bits + " << 16u) >> 16)\n";
            else
                text += "#define LOAD_" + n + "(i) " + bits + "\n";
            // The value is evaluated once, into b_, so the value expression must not itself use a
            // variable named b_; the index is evaluated twice and must have no side effects. The
            // macro expands to a braced block, not to an expression.
            text += "#define STORE_" + n + "(i, value) { const u32 b_ = CAST(u32, value); " + n +
                    "[2u * (i)] = CAST(u8, b_ & 0xffu); " + n + "[2u * (i) + 1u] = CAST(u8, (b_ >> 8u) & 0xffu); }\n";
        } else {
            text += "#define LOAD_" + n + "(i) (" + n + "[i])\n";
            text += "#define STORE_" + n + "(i, value) " + n + "[i] = CAST(" + buffer.type + ", value)\n";
        }
    }
    return text;
}

// Both frames declare the constants in this order and run_generated fills them by position, so its
// list must start with rows and words_per_group too.
std::vector<std::string> all_constants(const GeneratedKernel& kernel) {
    std::vector<std::string> names{"rows", "words_per_group"};
    names.insert(names.end(), kernel.constants.begin(), kernel.constants.end());
    return names;
}

// Order matters here: the defines precede the prelude so that its conditionals can see them, and
// the helpers, the constants struct and the access macros precede the kernel that uses them.
std::string opencl_frame(const EngineDevice& device, const GeneratedKernel& kernel) {
    std::string text = "// generated expression kernel\n";
    if (device.target().has_fp64) text += "#define HAS_FP64 1\n";
    if (device.cpu_layout()) text += "#define CPU_LAYOUT 1\n";
    text += kernels::prelude_source();
    text += "\n" + kernel.helpers + "\n";
    std::string parameters;
    for (const GeneratedBuffer& buffer : kernel.buffers) {
        if (!parameters.empty()) parameters += ", ";
        // Only the access "in" makes a buffer const. Since restrict promises the compiler no
        // aliasing, a buffer the kernel writes must not overlap another of the same launch.
        parameters += "__global " + std::string(buffer.access == "in" ? "const " : "") + buffer.type + "* restrict " +
                      buffer.name;
    }
    const std::vector<std::string> constants = all_constants(kernel);
    text += "typedef struct {";
    for (const std::string& name : constants) text += " u64 " + name + ";";
    text += " } expression_constants;\n";
    // The constants travel by value as one struct of u64, after all buffers.
    parameters += (parameters.empty() ? "" : ", ") + std::string("const expression_constants constants_");
    text += access_macros(device, kernel);
    text += "__kernel __attribute__((reqd_work_group_size(WG, 1, 1))) void " + std::string(kEntry) + "(" + parameters +
            ") {\n";
    // Copies under the plain names let the body refer to a constant the same way in both source
    // kinds.
    for (const std::string& name : constants) text += "    const u64 " + name + " = constants_." + name + ";\n";
    text += kernel.body + "\n}\n";
    return text;
}

// Buffers are not bound to descriptors: each one is a buffer reference in the push constants,
// followed there by the constants.
std::string glsl_frame(const EngineDevice& device, const GeneratedKernel& kernel) {
    std::vector<std::string_view> element_types;
    for (const GeneratedBuffer& buffer : kernel.buffers) {
        const std::string_view type = byte_pairs(device, buffer.type) ? std::string_view("u8") : buffer.type;
        // Each element type gets one Buf_ block, since declaring it twice would not compile. An
        // i16 buffer and a u8 buffer here share Buf_u8.
        if (std::find(element_types.begin(), element_types.end(), type) == element_types.end())
            element_types.push_back(type);
    }
    std::string text = "#version 460\n// generated expression kernel\n";
    std::vector<std::string_view> extensions{"GL_EXT_buffer_reference", "GL_EXT_shader_explicit_arithmetic_types_int64"};
    for (std::string_view type : element_types) {
        const std::string_view extension = glsl_type(type).extension;
        if (!extension.empty() && std::find(extensions.begin(), extensions.end(), extension) == extensions.end())
            extensions.push_back(extension);
    }
    // GLSL wants extension directives before any other code, hence before the prelude.
    for (std::string_view extension : extensions) text += "#extension " + std::string(extension) + " : require\n";
    if (device.target().has_fp64) text += "#define HAS_FP64 1\n";
    text += kernels::prelude_source();
    text += "\n";
    for (std::string_view type : element_types) {
        const GlslType& glsl = glsl_type(type);
        text += "layout(buffer_reference, std430, buffer_reference_align = " + std::to_string(glsl.align) +
                ") buffer Buf_" + std::string(type) + " { " + std::string(glsl.glsl) + " v[]; };\n";
    }
    text += "layout(push_constant, std430) uniform Arguments {";
    // References and constants are 8 bytes each, so the block has no padding: two buffers and one
    // constant of the kernel's own take 2 * 8 + 3 * 8 = 40 bytes.
    for (const GeneratedBuffer& buffer : kernel.buffers)
        text += " Buf_" + std::string(byte_pairs(device, buffer.type) ? "u8" : buffer.type) + " a_" + buffer.name + ";";
    const std::vector<std::string> constants = all_constants(kernel);
    for (const std::string& name : constants) text += " uint64_t c_" + name + ";";
    // Must equal group_size(), which is 256 for SPIR-V devices because cpu_layout() holds only for
    // OpenCL C.
    text += " } args;\nlayout(local_size_x = 256) in;\n";
    // Helpers come before the buffers' names are defined (they may use the same names for locals).
    text += kernel.helpers + "\n";
    for (const GeneratedBuffer& buffer : kernel.buffers)
        text += "#define " + buffer.name + " args.a_" + buffer.name + ".v\n";
    text += access_macros(device, kernel);
    text += "void main() {\n";
    for (const std::string& name : constants) text += "    const u64 " + name + " = args.c_" + name + ";\n";
    text += kernel.body + "\n}\n";
    return text;
}

}  // namespace

// The language chosen must match what generated_program passes to the runtime, which builds SPIR-V
// devices' generated kernels from GLSL.
std::string generated_text(const EngineDevice& device, const GeneratedKernel& kernel) {
    switch (device.target().source_kind) {
        case VORENTIL_SOURCE_OPENCL_C: return opencl_frame(device, kernel);
        case VORENTIL_SOURCE_SPIRV: return glsl_frame(device, kernel);
        default:
            throw StatusError(Status::not_implemented, "the column engine generates no kernels in source kind " +
                                                           std::to_string(device.target().source_kind) + ", which " +
                                                           device.name() + " builds");
    }
}

// Binds inputs, then outputs, then the error slots, in the order of kernel.buffers. The key must
// determine the text: on a cache hit the text is not generated, so a second kernel under the same
// key would run the first one's program.
GeneratedRun run_generated(Call& call, const std::string& key, const GeneratedKernel& kernel,
                           std::span<const Tensor* const> inputs,
                           std::span<const GeneratedOutput> outputs, uint64_t rows,
                           std::span<const uint64_t> constants, uint32_t error_slots) {
    const std::size_t expected = inputs.size() + outputs.size() + (error_slots ? 1 : 0);
    // Buffers are matched by position alone, so a wrong count is refused before anything is
    // allocated; types are not compared.
    if (kernel.buffers.size() != expected)
        throw StatusError(Status::invalid_param, "the generated kernel takes " + std::to_string(kernel.buffers.size()) +
                                                     " buffers, not " + std::to_string(expected));
    if (constants.size() != kernel.constants.size())
        throw StatusError(Status::invalid_param, "the generated kernel takes " +
                                                     std::to_string(kernel.constants.size()) + " constants, not " +
                                                     std::to_string(constants.size()));
    GeneratedRun run;
    std::vector<vorentil_gpu_buffer> buffers;
    buffers.reserve(expected);
    for (const Tensor* input : inputs) buffers.push_back(call.use(*input));
    for (const GeneratedOutput& output : outputs) {
        run.outputs.push_back(call.output(output.elements, output.dtype, output.element_bytes));
        buffers.push_back(call.use(run.outputs.back()));
    }
    vorentil_gpu_buffer errors = nullptr;
    if (error_slots) {
        errors = call.scratch(uint64_t{error_slots} * sizeof(uint32_t));
        // One group fills every slot.
        call.launch<kernels::fill_words>("", std::array{errors},
                                         std::array{uint64_t{error_slots}, uint64_t{error_slots}, uint64_t{kNoRow}}, 1);
        buffers.push_back(errors);
    }
    const uint64_t words = words_for(rows);
    const uint64_t item_words = call.device().cpu_layout() ? kCpuItemWords : kGpuItemWords;
    // With 256 work-items of one word each, 1024 words make 4 groups of 256. For 2097152 words the
    // 8192 groups are capped to 4096, each taking 512 words, two per work-item.
    const uint64_t groups = std::min(kMaxGroups, groups_for(words, call.group_size() * item_words));
    const uint64_t words_per_group = std::max<uint64_t>(groups_for(words, groups), 1);
    // Same order as all_constants: the two shared values first, then the kernel's own.
    std::vector<uint64_t> words_of_constants{rows, words_per_group};
    words_of_constants.insert(words_of_constants.end(), constants.begin(), constants.end());
    // Without rows no program is built or launched; the outputs are still created, and the error
    // slots come back as filled.
    if (rows > 0) {
        EngineDevice& device = call.device();
        const bool glsl = device.target().source_kind == VORENTIL_SOURCE_SPIRV;
        const vorentil_gpu_program program = device.generated_program(
            key, [&] { return generated_text(device, kernel); }, glsl ? "main" : std::string(kEntry));
        call.launch_generated(program, buffers, words_of_constants, groups, kEntry);
    }
    if (error_slots) {
        // Sized first because the read writes straight into the vector's storage. Kernels without
        // error slots skip the read back.
        run.error_rows.resize(error_slots);
        call.read(errors, run.error_rows.data(), uint64_t{error_slots} * sizeof(uint32_t));
    }
    return run;
}

}  // namespace vorentil::engine
