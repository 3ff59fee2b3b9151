// What user programs need of the shader libraries: GLSL to SPIR-V (shaderc), validation of
// modules before the driver sees them (SPIRV-Tools), both linked in statically, and reflection of a
// compute entry point (SPIRV-Cross, opened with dlopen on first use).
#include "vulkan/shader_tools.h"

#include "never_destroyed.h"
#include "vulkan/device.h"
#include "vulkan/vulkan_api.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#if VORENTIL_HAVE_GLSL_COMPILER
#include <shaderc/shaderc.h>
#endif
#if VORENTIL_HAVE_SPIRV_TOOLS
#include <spirv-tools/libspirv.h>
#include <spirv_cross/spirv_cross_c.h>
#endif

namespace vorentil::runtime::vulkan {
namespace {

// RAII for the objects of the C interfaces.
template <typename Handle, typename Release>
auto owned(Handle handle, Release release) {
    // unique_ptr skips the release function for a null handle, so a failed creation needs no
    // special case: callers test the result with ! and return. The handle types are pointers to
    // opaque structs, which is why the pointer is stripped from Handle here.
    return std::unique_ptr<std::remove_pointer_t<Handle>, Release>(handle, release);
}

// The status of a build that needs a library this runtime was built without.
[[maybe_unused]] Status not_built(std::string_view programs, std::string_view libraries) {
    // The returned text joins the two pieces, for example "this runtime was built without the GLSL
    // compiler (shaderc), so the vulkan backend builds no GLSL programs".
    return fail(VORENTIL_STATUS_NOT_IMPLEMENTED, "this runtime was built without " + std::string(libraries) +
                                                     ", so the vulkan backend builds no " + std::string(programs));
}

}  // namespace

#if VORENTIL_HAVE_GLSL_COMPILER

namespace {

// One compiler and one set of options for the process, never released: compiling may run on any
// number of threads at once with them, and glslang drops its built-in symbol tables (rebuilt at a
// cost of about 100 ms) whenever its last compiler is released.
struct GlslCompiler {
    // Either call may return null. The object is kept even then, so compile_glsl tests both
    // pointers on each compilation before it uses them.
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t options = shaderc_compile_options_initialize();
    // Member initialisers run before the constructor body, so options already holds its final
    // value here and only null has to be ruled out.
    GlslCompiler() {
        // Not 1.3: SPIR-V 1.6 sets specialised work-group sizes with LocalSizeId, which needs maintenance4.
        if (options != nullptr)
            shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_2);
    }
};

// The first caller builds the compiler inside the initialisation of a function-local static, which
// C++ makes thread-safe: threads that arrive meanwhile wait, and later calls return the same
// object.
const GlslCompiler& glsl_compiler() {
    static NeverDestroyed<GlslCompiler> compiler;
    return *compiler;
}

}  // namespace

namespace {

// The earliest GLSL versions with compute shaders, as glslang counts them.
constexpr unsigned kFirstComputeVersion = 420;
// The two limits are not interchangeable: 310 is enough only together with the es profile, so
// check_glsl_version has to read the word after the number before it can choose between them.
constexpr unsigned kFirstComputeEsVersion = 310;

// Compares against a fixed set of characters. std::isspace would depend on the locale and is
// undefined for the negative values a plain char can hold, such as bytes of UTF-8 text.
bool glsl_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// glslang prints its whole built-in symbol table to standard output when it cannot build the
// built-ins of the version it compiles for: the desktop versions before 150, and a source without
// #version, compiled as 110. None of those versions has compute shaders, so such a source is refused
// (as glslang would refuse it) before the compiler sees it. Only the directive's place and number
// are read here; glslang checks the rest of it.
Status check_glsl_version(std::string_view text) {
    // Index of the next unread character. The text is a view with no terminating NUL to rely on,
    // so every read of text[at] below is preceded by a bounds check.
    std::size_t at = 0;
    while (at < text.size()) {  // white space and comments may come first
        if (glsl_space(text[at])) {
            ++at;
        } else if (text.substr(at, 2) == "//") {
            // Stops on the newline, not after it; the white-space branch consumes it in the next
            // round. In a comment on the last line find returns npos, which min turns into the end
            // of the text.
            at = std::min(text.find('\n', at), text.size());
        } else if (text.substr(at, 2) == "/*") {
            const std::size_t end = text.find("*/", at + 2);
            at = end == std::string_view::npos ? text.size() : end + 2;
        } else {
            break;
        }
    }
    // Skips only spaces and tabs, since a preprocessor directive ends with its line. Skipping
    // newlines as well would let a number on the next line pass for the version.
    const auto skip_blanks = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    };
    // After leading space and comments the next character decides. Anything but '#', or the end of
    // the text, means that there is no directive in first place.
    bool has_version = at < text.size() && text[at] == '#';
    if (has_version) {
        ++at;
        skip_blanks();
        // Blanks between '#' and the word are accepted, so "#  version 450" passes. at is at most
        // text.size() here, which substr allows, and a shorter remainder simply compares unequal.
        has_version = text.substr(at, 7) == "version";
        // Advances even when the word did not match, which can leave at beyond the end of the
        // text; the return below comes before at is used again.
        at += 7;
    }
    if (!has_version)
        return fail(VORENTIL_STATUS_RUNTIME_ERROR,
                    "kernel.comp: error: a GLSL kernel must begin with a #version directive: compute shaders need "
                    "version 310 es, or 420 or above (for example #version 450)");
    skip_blanks();
    // The limit in the loop condition keeps the number from overflowing: the last step starts from
    // at most 99999, so version ends at 999999 or less however many digits follow.
    unsigned version = 0;
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && version < 100000) version = version * 10 + (text[at++] - '0');
    // An empty number is let through deliberately as a success: the text does have a directive,
    // and the message from glslang is more precise than one made here.
    if (at == digits) return VORENTIL_STATUS_SUCCESS;  // not a number: glslang says what is wrong
    skip_blanks();
    // The profile is the run of characters up to the next white space. It is empty for "#version
    // 450", "core" for "#version 450 core" and "es" for "#version 310 es".
    std::size_t profile_end = at;
    while (profile_end < text.size() && !glsl_space(text[profile_end])) ++profile_end;
    const bool es = text.substr(at, profile_end - at) == "es";
    // For example "#version 310 es" passes (310 against 310), "#version 310" is refused (310
    // against 420), and "#version 300 es" is refused (300 against 310). A profile other than es is
    // held to the desktop limit and left to glslang to judge.
    if (version >= (es ? kFirstComputeEsVersion : kFirstComputeVersion)) return VORENTIL_STATUS_SUCCESS;
    return fail(VORENTIL_STATUS_RUNTIME_ERROR,
                "kernel.comp: error: #version: compute shaders require es profile with version 310 or above, or "
                "non-es profile with version 420 or above");
}

}  // namespace

Status compile_glsl(std::span<const std::byte> text, std::vector<uint32_t>* words) {
    // Must come before the compiler is touched: the check keeps glslang from printing to the
    // standard output of the process. It also spares a refused source the cost of starting the
    // compiler.
    VORENTIL_RETURN_IF_FAILED(check_glsl_version({reinterpret_cast<const char*>(text.data()), text.size()}));
    // Held by reference and shared between threads; nothing below changes it. Each compilation has
    // its own result object, released at the end of this call.
    const GlslCompiler& glsl = glsl_compiler();
    if (glsl.compiler == nullptr || glsl.options == nullptr)
        return fail(VORENTIL_STATUS_OUT_OF_MEMORY, "the GLSL compiler could not start");
    auto result = owned(shaderc_compile_into_spv(glsl.compiler, reinterpret_cast<const char*>(text.data()), text.size(),
                                                 shaderc_compute_shader, "kernel.comp", "main", glsl.options),
                        shaderc_result_release);
    // A null result differs from a failed compilation: there is no status or log to read from it,
    // so this test has to precede the calls below.
    if (!result) return fail(VORENTIL_STATUS_OUT_OF_MEMORY, "the GLSL compiler returned no result");
    const shaderc_compilation_status status = shaderc_result_get_compilation_status(result.get());
    if (status != shaderc_compilation_status_success) {
        // Copied into a string because the message belongs to the result object, and because the
        // trailing newlines and spaces are cut off before it becomes the status text.
        std::string log = shaderc_result_get_error_message(result.get());
        while (!log.empty() && (log.back() == '\n' || log.back() == ' ')) log.pop_back();
        // Keeps the error from being empty when the compiler fails without a log; the numeric
        // status is then the only clue.
        if (log.empty()) log = "the GLSL compiler failed with status " + std::to_string(status);
        return fail(VORENTIL_STATUS_RUNTIME_ERROR, log);
    }
    // The length is in bytes while words counts 32-bit units: a result of 1,200 bytes becomes 300
    // words.
    const size_t length = shaderc_result_get_length(result.get());
    words->resize(length / sizeof(uint32_t));
    // The copy has to be made before result goes out of scope, since the bytes are owned by it.
    std::memcpy(words->data(), shaderc_result_get_bytes(result.get()), words->size() * sizeof(uint32_t));
    return VORENTIL_STATUS_SUCCESS;
}

#else

// Same signature as the real compiler, so callers need no conditional code: in a build without
// shaderc they get a NOT_IMPLEMENTED status and words stays untouched.
Status compile_glsl(std::span<const std::byte>, std::vector<uint32_t>*) {
    return not_built("GLSL programs", "the GLSL compiler (shaderc)");
}

#endif

namespace {

// The instructions that declare shared memory and the types and constants that size it.
enum SpirvOpcode : uint32_t {
    // These are the numeric opcodes of the SPIR-V standard. They are spelled out here because
    // workgroup_memory_bytes is compiled even when the SPIR-V headers are not included.
    kOpTypeBool = 20,
    kOpTypeInt = 21,
    kOpTypeFloat = 22,
    kOpTypeVector = 23,
    kOpTypeMatrix = 24,
    kOpTypeArray = 28,
    kOpTypeStruct = 30,
    kOpTypePointer = 32,
    kOpConstant = 43,
    kOpSpecConstant = 50,
    kOpVariable = 59,
};
constexpr uint32_t kStorageClassWorkgroup = 4;
constexpr uint32_t kBoolBytes = 4;  // no layout fixes a bool's size; counted as a 32-bit word
// The instruction stream begins after the header (magic number, version, generator, id bound,
// schema), so the walk starts at word 5.
constexpr std::size_t kModuleHeaderWords = 5;

// Clamps to the largest 64-bit value on overflow. A wrapped product could make huge shared arrays
// look small: 2^40 elements of 2^24 bytes would wrap to 0, while the clamped total stays above any
// real limit.
uint64_t saturating_multiply(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? ~uint64_t{0} : product;
}

// Clamps like the product, so a total that has once reached the maximum stays there whatever is
// added afterwards.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? ~uint64_t{0} : sum;
}

}  // namespace

// Types are declared before use in a valid module, so one pass sizes every shared variable.
uint64_t workgroup_memory_bytes(std::span<const uint32_t> words) {
    // Worked example for "shared float data[256]": the float type records 32 / 8 = 4 bytes, the
    // constant records 256, the array type records 4 * 256 = 1024, the Workgroup pointer type
    // records the array as its pointee, and the variable adds 1024 to the total.
    std::unordered_map<uint32_t, uint64_t> type_bytes;  // by result id
    std::unordered_map<uint32_t, uint64_t> constants;   // integer constants (array lengths), by result id
    std::unordered_map<uint32_t, uint32_t> shared_pointee;  // Workgroup pointer type -> pointee type
    const auto bytes_of = [&](uint32_t id) {
        auto found = type_bytes.find(id);
        // An id with no recorded size counts as 0 bytes, for instance an opaque type or one
        // declared by an instruction the switch does not handle. The lookup does not insert, so
        // the map holds only declared types.
        return found == type_bytes.end() ? uint64_t{0} : found->second;
    };
    uint64_t total = 0;
    // The loop header has no step: at is moved on inside, by the word count of each instruction,
    // because instructions differ in length.
    for (std::size_t at = kModuleHeaderWords; at < words.size();) {
        // The first word of an instruction packs its length into the high half and its opcode into
        // the low half: 0x0004001C is a 4-word instruction with opcode 28, an array type.
        const uint32_t count = words[at] >> 16, opcode = words[at] & 0xFFFFu;
        // A count of 0 would never advance the loop, and would make count - 1 below wrap around.
        // An instruction that runs past the end would be read out of bounds. In both cases the
        // walk stops and the total so far is returned.
        if (count == 0 || at + count > words.size()) break;
        // The operands exclude the leading word, so operand[0] is the second word of the
        // instruction. Each case checks the operand count before it indexes.
        const std::span<const uint32_t> operand = words.subspan(at + 1, count - 1);
        // Moved on before the switch, so that a break in any case, even an early one, goes on with
        // the next instruction.
        at += count;
        switch (opcode) {
            case kOpTypeBool:
                if (operand.size() >= 1) type_bytes[operand[0]] = kBoolBytes;
                break;
            case kOpTypeInt:
            case kOpTypeFloat:
                // The second operand is the width in bits: 32 gives 4 bytes and 64 gives 8.
                if (operand.size() >= 2) type_bytes[operand[0]] = operand[1] / 8;
                break;
            case kOpTypeVector:
            case kOpTypeMatrix:
                // Component type times component count, or column type times column count: a vec4
                // of floats is 4 * 4 = 16 bytes, and a mat4 made of four such columns is 4 * 16 =
                // 64.
                if (operand.size() >= 3) type_bytes[operand[0]] = saturating_multiply(bytes_of(operand[1]), operand[2]);
                break;
            case kOpTypeArray: {
                if (operand.size() < 3) break;
                // The length operand is the id of a constant, not the number itself, so it has to
                // be looked up among the constants seen so far.
                auto length = constants.find(operand[2]);
                type_bytes[operand[0]] =
                    saturating_multiply(bytes_of(operand[1]), length == constants.end() ? 0 : length->second);
                break;
            }
            case kOpTypeStruct: {
                if (operand.empty()) break;
                uint64_t size = 0;
                // A plain sum of the members without alignment padding: a struct of a vec3 and a
                // float counts 12 + 4 = 16 bytes. The result id is operand[0], hence the members
                // start at 1.
                for (const uint32_t member : operand.subspan(1)) size = saturating_add(size, bytes_of(member));
                type_bytes[operand[0]] = size;
                break;
            }
            case kOpTypePointer:
                // Pointers of other storage classes are left out, so that variables such as
                // buffers or function locals cannot contribute to the total.
                if (operand.size() >= 3 && operand[1] == kStorageClassWorkgroup) shared_pointee[operand[0]] = operand[2];
                break;
            case kOpConstant:
            case kOpSpecConstant:  // its default value (lengths computed from constants count as 0)
                // The operands are the type, the result id, then the literal with its low word
                // first. A 64-bit constant therefore has a fourth operand, which supplies the
                // upper 32 bits. Constants of every type are recorded, but only array types look
                // them up.
                if (operand.size() >= 3)
                    constants[operand[1]] = operand.size() >= 4 ? (uint64_t{operand[3]} << 32) | operand[2] : operand[2];
                break;
            case kOpVariable:
                // The operands of a variable are its pointer type, its result id and its storage
                // class. The size comes from the pointee, since the variable's own type is a
                // pointer.
                if (operand.size() >= 3 && operand[2] == kStorageClassWorkgroup) {
                    auto pointee = shared_pointee.find(operand[0]);
                    if (pointee != shared_pointee.end()) total = saturating_add(total, bytes_of(pointee->second));
                }
                break;
            default:
                break;
        }
    }
    return total;
}

#if VORENTIL_HAVE_SPIRV_TOOLS
namespace {

// One list drives both the members of ReflectionTable and the lookups in load_reflection, so the
// two cannot drift apart. A function the Reflector calls through the table must be named here, or
// the table has no member for it.
#define VORENTIL_REFLECTION_FUNCTIONS(X)                          \
    X(spvc_context_create)                                        \
    X(spvc_context_destroy)                                       \
    X(spvc_context_parse_spirv)                                   \
    X(spvc_context_create_compiler)                               \
    X(spvc_context_get_last_error_string)                         \
    X(spvc_compiler_get_entry_points)                             \
    X(spvc_compiler_set_entry_point)                              \
    X(spvc_compiler_get_execution_mode_argument_by_index)         \
    X(spvc_compiler_get_work_group_size_specialization_constants) \
    X(spvc_compiler_create_shader_resources)                      \
    X(spvc_resources_get_resource_list_for_type)                  \
    X(spvc_compiler_get_decoration)                               \
    X(spvc_compiler_get_type_handle)                              \
    X(spvc_type_get_num_array_dimensions)                         \
    X(spvc_compiler_get_declared_struct_size)                     \
    X(spvc_compiler_get_execution_modes)                          \
    X(spvc_compiler_get_declared_capabilities)

struct ReflectionTable {
// decltype takes the exact pointer type from the SPIRV-Cross header without calling or referencing
// the function, so the program does not need to be linked with that library.
#define VORENTIL_POINTER(name) decltype(&::name) name = nullptr;
    VORENTIL_REFLECTION_FUNCTIONS(VORENTIL_POINTER)
#undef VORENTIL_POINTER
};

struct ReflectionLibrary {
    ReflectionTable table{};
    std::string failure;  // why the library is unusable; empty when it is usable
};

// Opens the first of `names` that loads; its handle is never closed (the table points into it).
void* open_first(std::initializer_list<const char*> names, std::string* failure) {
    for (const char* name : names) {
        if (void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return handle;
        const char* reason = ::dlerror();
        *failure += (failure->empty() ? "" : "; ") + std::string(reason != nullptr ? reason : name);
    }
    return nullptr;
}

ReflectionLibrary load_reflection() {
    // Starts every message about this library, whether it fails to open or lacks a function, so
    // that the user can see which library file is meant.
    constexpr std::string_view what = "the SPIR-V reflection library libspirv-cross-c-shared.so.0";
    ReflectionLibrary library;
    std::string& failure = library.failure;
    void* handle = open_first({"libspirv-cross-c-shared.so.0", "libspirv-cross-c-shared.so"}, &failure);
    if (handle == nullptr) {
        failure = std::string(what) + " could not be opened: " + failure;
        return library;
    }
    ReflectionTable& table = library.table;
// Looks up each function under its own name in the opened library and casts it to the type of its
// table member. A message already in failure is kept, so only the first missing function is
// reported.
#define VORENTIL_RESOLVE(name)                                                                   \
    table.name = reinterpret_cast<decltype(table.name)>(::dlsym(handle, #name));                 \
    if (table.name == nullptr && failure.empty()) failure = std::string(what) + " lacks " #name;
    VORENTIL_REFLECTION_FUNCTIONS(VORENTIL_RESOLVE)
#undef VORENTIL_RESOLVE
    return library;
}

const ReflectionLibrary& reflection() {
    static NeverDestroyed<ReflectionLibrary> library;
    static std::once_flag once;
    // Runs the load once per process, and threads that arrive meanwhile wait for it. The outcome
    // is kept, including a failure: a library installed later is not noticed until the process
    // restarts.
    std::call_once(once, [] { *library = load_reflection(); });
    return *library;
}

Status missing_library(std::string_view kind, const std::string& failure) {
    return fail(VORENTIL_STATUS_NOT_IMPLEMENTED, std::string(kind) + " cannot be built on this machine: " + failure);
}

}  // namespace

namespace {

constexpr uint32_t kSpirvMagic = 0x07230203;
constexpr std::size_t kSpirvHeaderWords = 5;
constexpr std::size_t kSpirvSchemaWord = 4;  // reserved, 0 in every module

// Chooses the rule set by the highest listed version that is not above the given one, hence the
// descending order of the tests: 1.3 and later give the 1.3 rules, 1.2 the 1.2 rules and anything
// lower the 1.1 rules. The patch number plays no part in it, as the limits have patch 0.
spv_target_env validation_target(uint32_t vulkan_version) {
    if (vulkan_version >= VK_MAKE_API_VERSION(0, 1, 3, 0)) return SPV_ENV_VULKAN_1_3;
    if (vulkan_version >= VK_MAKE_API_VERSION(0, 1, 2, 0)) return SPV_ENV_VULKAN_1_2;
    return SPV_ENV_VULKAN_1_1;
}

}  // namespace

Status validate_spirv(std::span<const std::byte> bytes, uint32_t vulkan_version, std::vector<uint32_t>* words) {
    uint32_t magic = 0;
    // Copies at most the bytes there are. In a source shorter than 4 bytes the rest of magic stays
    // 0, which cannot match, so it is refused as not being SPIR-V. memcpy also avoids assuming
    // that the bytes are aligned.
    std::memcpy(&magic, bytes.data(), std::min(bytes.size(), sizeof magic));
    if (magic != kSpirvMagic)
        return fail(VORENTIL_STATUS_RUNTIME_ERROR,
                    magic == __builtin_bswap32(kSpirvMagic)
                        ? "the SPIR-V module is in the other byte order; Vulkan takes it in the host's"
                        : "the source is not a SPIR-V module (it does not begin with the SPIR-V magic number)");
    // For example 22 bytes leave a remainder of 2 and are refused; the division that sizes words
    // below would otherwise drop the tail.
    if (bytes.size() % sizeof(uint32_t) != 0)
        return fail(VORENTIL_STATUS_RUNTIME_ERROR, "a SPIR-V module is a whole number of 4-byte words; this one has " +
                                                       std::to_string(bytes.size()) + " bytes");
    // Guards the read of the schema word below, which is the fifth word: the smallest module that
    // gets past here has 20 bytes.
    if (bytes.size() < kSpirvHeaderWords * sizeof(uint32_t))
        return fail(VORENTIL_STATUS_RUNTIME_ERROR, "the SPIR-V module is shorter than its 5-word header");
    // The caller's vector is filled before validation, so it holds the module even when this
    // function fails; only the returned status tells whether it is valid. The copy also gives the
    // validator properly aligned words.
    words->resize(bytes.size() / sizeof(uint32_t));
    std::memcpy(words->data(), bytes.data(), bytes.size());
    // The validator does not read the schema word; drivers fail on it with no reason given.
    if (const uint32_t schema = (*words)[kSpirvSchemaWord]; schema != 0)
        return fail(VORENTIL_STATUS_RUNTIME_ERROR,
                    "the SPIR-V module is not valid for this Vulkan device: Invalid SPIR-V header: its schema word is " +
                        std::to_string(schema) + ", where it must be 0");

    // The context fixes the Vulkan version whose rules apply, so the same module can be valid for
    // one device and refused for another.
    auto context = owned(spvContextCreate(validation_target(vulkan_version)), spvContextDestroy);
    if (!context) return fail(VORENTIL_STATUS_OUT_OF_MEMORY, "the SPIR-V validator could not start");
    spv_diagnostic diagnostic = nullptr;
    const spv_result_t result = spvValidateBinary(context.get(), words->data(), words->size(), &diagnostic);
    // Takes ownership only after the call, because the validator writes the pointer during it. A
    // null diagnostic is fine here and is not released.
    auto diagnostic_owner = owned(diagnostic, spvDiagnosticDestroy);
    if (result == SPV_SUCCESS) return VORENTIL_STATUS_SUCCESS;
    std::string message = "the SPIR-V module is not valid for this Vulkan device";
    if (diagnostic != nullptr && diagnostic->error != nullptr) message += std::string(": ") + diagnostic->error;
    return fail(VORENTIL_STATUS_RUNTIME_ERROR, message);
}

namespace {

// Every SPIR-V capability a compute module may declare on this runtime's devices, and what makes
// it usable: nothing (core Vulkan 1.2), a feature the device was made with, or subgroup operations
// the device reports for compute shaders. A capability not usable on the device, or not listed at
// all, is refused before the driver sees the module: declaring it there is invalid
// (VUID-VkShaderModuleCreateInfo-pCode-08740 and -01091) and drivers are free to misbehave on it.
enum class Grant {
    // The grant of a rule decides which of its other fields is read: feature for Grant::feature,
    // subgroup for Grant::subgroup and neither for the rest. capabilities_listed_once enforces
    // this pairing.
    core,          // usable on every Vulkan 1.2 device
    feature,       // usable where `feature` was enabled at device creation
    subgroup,      // usable where the device offers `subgroup` operations to compute shaders
    never_enabled  // the feature exists, but the runtime does not enable it
};

struct CapabilityRule {
    SpvCapability capability;
    std::string_view name;  // the capability, with the device feature it needs
    Grant grant;
    // A pointer to member, not a value: the constant table names which flag matters, and
    // capability_usable applies it to the features of the device at hand.
    bool DeviceFeatures::*feature = nullptr;
    uint32_t subgroup = 0;  // VkSubgroupFeatureFlags
};

// To allow another capability, first have its feature enabled at device creation, then give its
// rule here the matching grant and flag. Changing the grant alone would let modules through that
// the device was not made for.
constexpr CapabilityRule kCapabilityRules[] = {
    {SpvCapabilityMatrix, "Matrix", Grant::core},
    {SpvCapabilityShader, "Shader", Grant::core},
    {SpvCapabilitySampled1D, "Sampled1D", Grant::core},
    {SpvCapabilityImage1D, "Image1D", Grant::core},
    {SpvCapabilitySampledBuffer, "SampledBuffer", Grant::core},
    {SpvCapabilityImageBuffer, "ImageBuffer", Grant::core},
    {SpvCapabilityImageQuery, "ImageQuery", Grant::core},
    {SpvCapabilityDerivativeControl, "DerivativeControl", Grant::core},
    {SpvCapabilityInputAttachment, "InputAttachment", Grant::core},
    {SpvCapabilityDeviceGroup, "DeviceGroup", Grant::core},
    {SpvCapabilityShaderNonUniform, "ShaderNonUniform", Grant::core},
    {SpvCapabilityInt64, "Int64 (shaderInt64)", Grant::feature, &DeviceFeatures::int64},
    {SpvCapabilityFloat64, "Float64 (shaderFloat64)", Grant::feature, &DeviceFeatures::float64},
    {SpvCapabilityStorageBuffer8BitAccess, "StorageBuffer8BitAccess (storageBuffer8BitAccess)", Grant::feature,
     &DeviceFeatures::storage_8bit},
    {SpvCapabilityPhysicalStorageBufferAddresses, "PhysicalStorageBufferAddresses (bufferDeviceAddress)",
     Grant::feature, &DeviceFeatures::buffer_device_address},
    {SpvCapabilityGroupNonUniform, "GroupNonUniform", Grant::subgroup, nullptr, VK_SUBGROUP_FEATURE_BASIC_BIT},
    {SpvCapabilityGroupNonUniformVote, "GroupNonUniformVote", Grant::subgroup, nullptr, VK_SUBGROUP_FEATURE_VOTE_BIT},
    {SpvCapabilityGroupNonUniformArithmetic, "GroupNonUniformArithmetic", Grant::subgroup, nullptr,
     VK_SUBGROUP_FEATURE_ARITHMETIC_BIT},
    {SpvCapabilityGroupNonUniformBallot, "GroupNonUniformBallot", Grant::subgroup, nullptr,
     VK_SUBGROUP_FEATURE_BALLOT_BIT},
    {SpvCapabilityGroupNonUniformShuffle, "GroupNonUniformShuffle", Grant::subgroup, nullptr,
     VK_SUBGROUP_FEATURE_SHUFFLE_BIT},
    {SpvCapabilityGroupNonUniformShuffleRelative, "GroupNonUniformShuffleRelative", Grant::subgroup, nullptr,
     VK_SUBGROUP_FEATURE_SHUFFLE_RELATIVE_BIT},
    {SpvCapabilityGroupNonUniformClustered, "GroupNonUniformClustered", Grant::subgroup, nullptr,
     VK_SUBGROUP_FEATURE_CLUSTERED_BIT},
    {SpvCapabilityGroupNonUniformQuad, "GroupNonUniformQuad", Grant::subgroup, nullptr, VK_SUBGROUP_FEATURE_QUAD_BIT},
    // Named here so that a refusal can say what is missing.
    {SpvCapabilityGeometry, "Geometry (geometryShader)", Grant::never_enabled},
    {SpvCapabilityTessellation, "Tessellation (tessellationShader)", Grant::never_enabled},
    {SpvCapabilityClipDistance, "ClipDistance (shaderClipDistance)", Grant::never_enabled},
    {SpvCapabilityCullDistance, "CullDistance (shaderCullDistance)", Grant::never_enabled},
    {SpvCapabilityInt8, "Int8 (shaderInt8)", Grant::never_enabled},
    {SpvCapabilityInt16, "Int16 (shaderInt16)", Grant::never_enabled},
    {SpvCapabilityFloat16, "Float16 (shaderFloat16)", Grant::never_enabled},
    {SpvCapabilityUniformAndStorageBuffer8BitAccess, "UniformAndStorageBuffer8BitAccess", Grant::never_enabled},
    {SpvCapabilityStorageBuffer16BitAccess, "StorageBuffer16BitAccess", Grant::never_enabled},
    {SpvCapabilityUniformAndStorageBuffer16BitAccess, "UniformAndStorageBuffer16BitAccess", Grant::never_enabled},
    {SpvCapabilityInt64Atomics, "Int64Atomics (shaderBufferInt64Atomics)", Grant::never_enabled},
    {SpvCapabilityAtomicFloat32AddEXT, "AtomicFloat32AddEXT (shaderBufferFloat32AtomicAdd)", Grant::never_enabled},
    {SpvCapabilityAtomicFloat64AddEXT, "AtomicFloat64AddEXT (shaderBufferFloat64AtomicAdd)", Grant::never_enabled},
    {SpvCapabilityStorageImageExtendedFormats, "StorageImageExtendedFormats (shaderStorageImageExtendedFormats)",
     Grant::never_enabled},
    {SpvCapabilityVariablePointersStorageBuffer, "VariablePointersStorageBuffer", Grant::never_enabled},
    {SpvCapabilityVariablePointers, "VariablePointers", Grant::never_enabled},
    {SpvCapabilityVulkanMemoryModel, "VulkanMemoryModel", Grant::never_enabled},
};

// Runs only at compile time, so a mistake in the table stops the build. Comparing the two
// conditions with != catches both directions: a feature rule without a flag, which would be
// dereferenced as null, and a flag on a rule that would ignore it.
consteval bool capabilities_listed_once() {
    for (std::size_t i = 0; i < std::size(kCapabilityRules); ++i) {
        const CapabilityRule& rule = kCapabilityRules[i];
        if ((rule.grant == Grant::feature) != (rule.feature != nullptr)) return false;
        if ((rule.grant == Grant::subgroup) != (rule.subgroup != 0)) return false;
        // Compares each rule with the earlier ones only, which covers every pair once. A duplicate
        // would matter because the lookup takes the first match and would silently ignore the
        // second.
        for (std::size_t j = 0; j < i; ++j)
            if (kCapabilityRules[j].capability == rule.capability) return false;
    }
    return true;
}
static_assert(capabilities_listed_once(), "each capability has one rule, and a feature or subgroup bit exactly where it needs one");

// Whether `capability` is usable on a device with `features`; `name` receives what to call it.
bool capability_usable(SpvCapability capability, const DeviceFeatures& features, std::string* name) {
    const CapabilityRule* rule = std::find_if(std::begin(kCapabilityRules), std::end(kCapabilityRules),
                                              [&](const CapabilityRule& r) { return r.capability == capability; });
    // An unlisted capability has no name in the table, so its number is reported instead, and it
    // counts as unusable: new capabilities stay refused until a rule is added.
    if (rule == std::end(kCapabilityRules)) {
        *name = std::to_string(static_cast<uint32_t>(capability));
        return false;
    }
    *name = rule->name;
    switch (rule->grant) {
        case Grant::core: return true;
        case Grant::feature: return features.*rule->feature;
        // All bits of the rule must be present in the mask the device reports, not merely some of
        // them.
        case Grant::subgroup: return (features.subgroup_operations & rule->subgroup) == rule->subgroup;
        case Grant::never_enabled: return false;
    }
    // Reached only if grant held a value outside the enumeration; it refuses, like the case for
    // unknown capabilities.
    return false;
}

// The descriptor kinds a kernel may not use, with what to call them in a refusal.
constexpr std::pair<spvc_resource_type, std::string_view> kRefusedResources[] = {
    {SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, "a uniform buffer"},
    {SPVC_RESOURCE_TYPE_STORAGE_IMAGE, "a storage image"},
    {SPVC_RESOURCE_TYPE_SAMPLED_IMAGE, "a sampled image"},
    {SPVC_RESOURCE_TYPE_SEPARATE_IMAGE, "an image"},
    {SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS, "a sampler"},
    {SPVC_RESOURCE_TYPE_ATOMIC_COUNTER, "an atomic counter"},
    {SPVC_RESOURCE_TYPE_PUSH_CONSTANT, "push constants"},
    {SPVC_RESOURCE_TYPE_SUBPASS_INPUT, "a subpass input"},
    {SPVC_RESOURCE_TYPE_ACCELERATION_STRUCTURE, "an acceleration structure"},
    {SPVC_RESOURCE_TYPE_SHADER_RECORD_BUFFER, "a shader record buffer"},
};

// Returns the name in quotes with a leading space, so that it can be appended directly to a kind:
// "a uniform buffer" becomes a uniform buffer "params", and an unnamed resource adds nothing.
std::string resource_name(const spvc_reflected_resource& resource) {
    return resource.name != nullptr && resource.name[0] != '\0' ? std::string(" \"") + resource.name + "\"" : "";
}

// Reflection state of one call; the context owns everything made from it.
class Reflector {
public:
    // Keeps a reference to the table, which must outlive this object. The methods build on each
    // other: parse first, then select_entry_point, and after that the queries, which read the
    // selected entry point.
    explicit Reflector(const ReflectionTable& api) : api_(api) {}
    ~Reflector() {
        // The context is null when parse was not called or could not create it. Destroying it also
        // releases the compiler and the lists handed out by the queries, so nothing else is freed
        // here.
        if (context_ != nullptr) api_.spvc_context_destroy(context_);
    }
    // A copy would destroy the same context a second time.
    Reflector(const Reflector&) = delete;
    Reflector& operator=(const Reflector&) = delete;

    Status parse(std::span<const uint32_t> words) {
        if (api_.spvc_context_create(&context_) != SPVC_SUCCESS)
            return fail(VORENTIL_STATUS_OUT_OF_MEMORY, "the SPIR-V reflection library could not start");
        spvc_parsed_ir ir = nullptr;
        // The parsed form is handed over to the compiler object, so it is not kept here. No output
        // language is needed, only reflection, hence the backend NONE.
        if (api_.spvc_context_parse_spirv(context_, words.data(), words.size(), &ir) != SPVC_SUCCESS ||
            api_.spvc_context_create_compiler(context_, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP,
                                              &compiler_) != SPVC_SUCCESS)
            return failure("the SPIR-V module could not be read");
        return VORENTIL_STATUS_SUCCESS;
    }

    Status select_entry_point(const std::string& name) {
        const spvc_entry_point* entries = nullptr;
        size_t count = 0;
        if (api_.spvc_compiler_get_entry_points(compiler_, &entries, &count) != SPVC_SUCCESS)
            return failure("the entry points of the SPIR-V module could not be read");
        // Collected while searching, so that the refusal can list what the caller could have asked
        // for, for example "main", "blur".
        std::string compute_names;
        bool other_stage = false;
        for (size_t i = 0; i < count; ++i) {
            const bool compute = entries[i].execution_model == SpvExecutionModelGLCompute;
            if (compute) compute_names += (compute_names.empty() ? "\"" : ", \"") + std::string(entries[i].name) + "\"";
            // The search goes on after a name match in another stage, because SPIR-V allows entry
            // points of different stages to share a name and a compute one may still follow.
            if (name != entries[i].name) continue;
            if (compute) {
                if (api_.spvc_compiler_set_entry_point(compiler_, name.c_str(), SpvExecutionModelGLCompute) !=
                    SPVC_SUCCESS)
                    return failure("the entry point could not be selected");
                return VORENTIL_STATUS_SUCCESS;
            }
            other_stage = true;
        }
        std::string detail = "the module has no compute entry point named \"" + name + "\"";
        if (other_stage) detail += " (an entry point of that name is of another shader stage)";
        // If the module has compute entry points the message lists them all: the loop has run to
        // its end whenever this line is reached.
        detail += compute_names.empty() ? "; it has no compute entry point" : "; its compute entry points: " + compute_names;
        return fail(VORENTIL_STATUS_NOT_FOUND, detail);
    }

    // A module that needs a device feature the device was not made with is refused before the
    // driver sees it (using such a capability is invalid there).
    Status check_features(const DeviceFeatures& features) const {
        const SpvCapability* capabilities = nullptr;
        size_t capability_count = 0;
        const SpvExecutionMode* modes = nullptr;
        size_t mode_count = 0;
        if (api_.spvc_compiler_get_declared_capabilities(compiler_, &capabilities, &capability_count) != SPVC_SUCCESS ||
            api_.spvc_compiler_get_execution_modes(compiler_, &modes, &mode_count) != SPVC_SUCCESS)
            return failure("the capabilities of the SPIR-V module could not be read");
        // Looked for separately because it is an execution mode of the selected entry point, not a
        // capability, so the capability table cannot catch it.
        if (std::find(modes, modes + mode_count, SpvExecutionModeLocalSizeId) != modes + mode_count)
            return fail(VORENTIL_STATUS_NOT_IMPLEMENTED,
                        "the module sets its work-group size with LocalSizeId, which needs the maintenance4 feature; "
                        "compile it for Vulkan 1.2 (SPIR-V 1.5) instead");
        for (const SpvCapability capability : std::span(capabilities, capability_count)) {
            std::string name;
            // name is filled in either case but used only for a refusal. The first unusable
            // capability ends the check, so a module that lacks several reports one at a time.
            if (capability_usable(capability, features, &name)) continue;
            return fail(VORENTIL_STATUS_NOT_IMPLEMENTED, "the module needs the SPIR-V capability " + name +
                                                             ", which is not enabled on this Vulkan device");
        }
        return VORENTIL_STATUS_SUCCESS;
    }

    void work_group_size(KernelInterface* out) const {
        // Zero-initialised, so an axis without a specialisation constant keeps id 0, which is no
        // valid SPIR-V id and serves as the mark for "none" below.
        spvc_specialization_constant constants[3]{};
        api_.spvc_compiler_get_work_group_size_specialization_constants(compiler_, &constants[0], &constants[1],
                                                                        &constants[2]);
        for (unsigned axis = 0; axis < 3; ++axis) {
            // The size written in the module is recorded for each axis, also for a specialised
            // one. With local_size_x = 64 and local_size_y_id = 1, fixed_size[0] becomes 64 and
            // size_constant[1] becomes 1, while size_constant[0] keeps what it held.
            out->fixed_size[axis] =
                api_.spvc_compiler_get_execution_mode_argument_by_index(compiler_, SpvExecutionModeLocalSize, axis);
            // Tests the SPIR-V id but stores the constant_id, the number a pipeline uses to set
            // the value. That number may itself be 0, so it could not serve as the test.
            if (constants[axis].id != 0) out->size_constant[axis] = constants[axis].constant_id;
        }
    }

    // Whether the entry point's only resource is its push-constant block: a kernel of the kernel
    // interface, which reaches its buffers through the addresses in that block.
    bool takes_only_push_constants(spvc_resources resources) const {
        // A kernel without any resources is not of this kind either: the push-constant block has
        // to be there.
        if (resource_list(resources, SPVC_RESOURCE_TYPE_PUSH_CONSTANT).empty()) return false;
        if (!resource_list(resources, SPVC_RESOURCE_TYPE_STORAGE_BUFFER).empty()) return false;
        for (const auto& [type, kind] : kRefusedResources) {
            // The table also lists push constants, which are skipped here because they are the one
            // kind such a kernel must have.
            if (type != SPVC_RESOURCE_TYPE_PUSH_CONSTANT && !resource_list(resources, type).empty()) return false;
        }
        return true;
    }

    // The storage buffers as arguments, or the reason the kernel cannot take buffers.
    Status arguments(KernelInterface* out) {
        spvc_resources resources = nullptr;
        if (api_.spvc_compiler_create_shader_resources(compiler_, &resources) != SPVC_SUCCESS)
            return failure("the resources of the SPIR-V module could not be read");
        // Set before the refusals below, since push constants are among them: a kernel with only a
        // push-constant block leaves here with takes_push_block true and also with a text in
        // unusable. Readers of the interface have to consider both fields.
        out->takes_push_block = takes_only_push_constants(resources);
        for (const auto& [type, kind] : kRefusedResources) {
            std::span<const spvc_reflected_resource> list = resource_list(resources, type);
            if (list.empty()) continue;
            // The reason goes into the interface and the call still succeeds: the module is well
            // formed and only its use with buffer arguments is ruled out. Callers therefore have
            // to look at unusable as well as the status.
            out->unusable = "the kernel uses " + std::string(kind) + resource_name(list.front()) +
                            "; only storage buffers at set 0 can be passed";
            return VORENTIL_STATUS_SUCCESS;
        }
        std::span<const spvc_reflected_resource> buffers = resource_list(resources, SPVC_RESOURCE_TYPE_STORAGE_BUFFER);
        // Marks a binding no buffer has claimed yet. 0 would not do, as it could be a real
        // declared size.
        constexpr uint64_t kUnset = ~uint64_t{0};
        out->buffer_min_bytes.assign(buffers.size(), kUnset);
        for (const spvc_reflected_resource& buffer : buffers) {
            const unsigned set = api_.spvc_compiler_get_decoration(compiler_, buffer.id, SpvDecorationDescriptorSet);
            const unsigned binding = api_.spvc_compiler_get_decoration(compiler_, buffer.id, SpvDecorationBinding);
            const std::string what = "storage buffer" + resource_name(buffer);
            if (set != 0) {
                out->unusable = "the kernel's " + what + " is in descriptor set " + std::to_string(set) +
                                "; arguments are the storage buffers at set 0";
                return VORENTIL_STATUS_SUCCESS;
            }
            // With n buffers, each below n and none repeated, the bindings are exactly 0 to n - 1.
            // Two buffers at 0 and 2 fail because 2 >= 2, and two at 0 and 0 fail because the slot
            // is already filled. The range test comes first, as it guards the index.
            if (binding >= buffers.size() || out->buffer_min_bytes[binding] != kUnset) {
                out->unusable = "the kernel's storage buffers must have the bindings 0 to " +
                                std::to_string(buffers.size() - 1) + ", one each (argument i is binding i); " +
                                what + " has binding " + std::to_string(binding);
                return VORENTIL_STATUS_SUCCESS;
            }
            // type_id still carries the array dimensions of the variable, which base_type_id, used
            // for the size below, has lost. The test for an array of buffers must therefore use
            // this one.
            spvc_type type = api_.spvc_compiler_get_type_handle(compiler_, buffer.type_id);
            if (api_.spvc_type_get_num_array_dimensions(type) != 0) {
                out->unusable = "the kernel's " + what + " is an array of buffers; each argument is one buffer";
                return VORENTIL_STATUS_SUCCESS;
            }
            size_t size = 0;
            spvc_type block = api_.spvc_compiler_get_type_handle(compiler_, buffer.base_type_id);
            if (api_.spvc_compiler_get_declared_struct_size(compiler_, block, &size) != SPVC_SUCCESS)
                return failure("the layout of the kernel's " + what + " could not be read");
            // Stored by binding, not in the order of the reflected list, so that entry i belongs
            // to argument i.
            out->buffer_min_bytes[binding] = size;
        }
        return VORENTIL_STATUS_SUCCESS;
    }

private:
    // The span points into memory owned by the context, so it is valid only as long as this
    // Reflector.
    std::span<const spvc_reflected_resource> resource_list(spvc_resources resources, spvc_resource_type type) const {
        const spvc_reflected_resource* list = nullptr;
        size_t count = 0;
        if (api_.spvc_resources_get_resource_list_for_type(resources, type, &list, &count) != SPVC_SUCCESS) return {};
        return {list, count};
    }

    // Appends the library's own last error when it has one. It has to be called right after the
    // failing call, before another call replaces that text.
    Status failure(const std::string& what) const {
        const char* reason = context_ != nullptr ? api_.spvc_context_get_last_error_string(context_) : nullptr;
        return fail(VORENTIL_STATUS_RUNTIME_ERROR,
                    reason != nullptr && reason[0] != '\0' ? what + ": " + reason : what);
    }

    const ReflectionTable& api_;
    spvc_context context_ = nullptr;
    // Made by parse and owned by the context, so the destructor does not release it.
    spvc_compiler compiler_ = nullptr;
};

}  // namespace

Status reflect_kernel(std::span<const uint32_t> words, const std::string& entry_point, const DeviceFeatures& features,
                      KernelInterface* out) {
    const ReflectionLibrary& library = reflection();
    // Must precede any use of the table, whose pointers may be null when the library failed to
    // load.
    if (!library.failure.empty()) return missing_library("Vulkan programs", library.failure);
    Reflector reflector(library.table);
    VORENTIL_RETURN_IF_FAILED(reflector.parse(words));
    VORENTIL_RETURN_IF_FAILED(reflector.select_entry_point(entry_point));
    // Follows the selection because it reads the execution modes of the selected entry point, and
    // precedes the size query, which reads LocalSize and relies on LocalSizeId having been
    // refused.
    VORENTIL_RETURN_IF_FAILED(reflector.check_features(features));
    reflector.work_group_size(out);
    // The status covers reading the module. A kernel that cannot take buffer arguments still gives
    // a success here, with the reason in out->unusable.
    return reflector.arguments(out);
}

#else

// In a build without the SPIR-V libraries modules are refused at this first step, so none reaches
// the driver unvalidated.
Status validate_spirv(std::span<const std::byte>, uint32_t, std::vector<uint32_t>*) {
    return not_built("user programs", "SPIRV-Tools and SPIRV-Cross");
}

Status reflect_kernel(std::span<const uint32_t>, const std::string&, const DeviceFeatures&, KernelInterface*) {
    return not_built("user programs", "SPIRV-Tools and SPIRV-Cross");
}

#endif

}  // namespace vorentil::runtime::vulkan
