// The description of an operation binding as data: its Python parameters, its checks in order,
// the runtime function it calls with the order of that call's arguments, and its documentation.
// One frame (frame.cpp) runs every description; registration (operations.cpp) derives the Python
// signature, the docstring and the capability entry from the same description.
#pragma once

#include "module/runtime_api.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorentil_gpu::python::ops {

inline constexpr std::size_t kMaxParams = 8;
inline constexpr std::size_t kMaxTensors = 6;
inline constexpr std::size_t kMaxCallValues = 5;
inline constexpr std::size_t kMaxRules = 8;
inline constexpr std::size_t kMaxDtypes = 3;

inline constexpr uint64_t kUint32Max = std::numeric_limits<uint32_t>::max();
inline constexpr uint64_t kUint64Max = std::numeric_limits<uint64_t>::max();

// A list of at most N items that can be written in a constant expression.
template <typename T, std::size_t N>
struct FixedList {
    std::array<T, N> items{};
    std::size_t size = 0;

    constexpr FixedList() = default;
    constexpr FixedList(std::initializer_list<T> values) {
        for (const T& value : values) push(value);
    }
    constexpr void push(const T& value) {
        if (size == N) throw "FixedList capacity exceeded";
        items[size++] = value;
    }
    constexpr bool empty() const { return size == 0; }
    constexpr const T* begin() const { return items.data(); }
    constexpr const T* end() const { return items.data() + size; }
    constexpr T* begin() { return items.data(); }
    constexpr T* end() { return items.data() + size; }
    constexpr const T& operator[](std::size_t index) const { return items[index]; }
};

// ---- parameters ------------------------------------------------------------------------------

// What a Python parameter is converted to before the binding's code runs.
enum class ArgKind : uint8_t {
    tensor,  // Tensor
    real,    // float: double, narrowed to single precision for the runtime
    count,   // int: unsigned 64-bit
    int32,   // int: signed 64-bit, range-checked to int32 and passed as int32
};

struct Param {
    const char* name = nullptr;
    ArgKind kind = ArgKind::tensor;
    bool has_default = false;
    double default_value = 0.0;  // real and int32 parameters only
};

constexpr Param tensor(const char* name) { return {name, ArgKind::tensor}; }
constexpr Param real(const char* name) { return {name, ArgKind::real}; }
constexpr Param real(const char* name, double fallback) { return {name, ArgKind::real, true, fallback}; }
constexpr Param count(const char* name) { return {name, ArgKind::count}; }
constexpr Param int32(const char* name) { return {name, ArgKind::int32}; }
constexpr Param int32(const char* name, int32_t fallback) { return {name, ArgKind::int32, true, double(fallback)}; }

// A parameter named in a rule; the name is resolved to the parameter's position by `define`.
struct Ref {
    static constexpr uint8_t kUnresolved = 0xFF;
    std::string_view name;
    uint8_t position = kUnresolved;

    constexpr Ref() = default;
    constexpr Ref(const char* parameter) : name(parameter) {}
};

// ---- quantities ------------------------------------------------------------------------------

// An unsigned 64-bit quantity computed from the arguments: a scalar argument, a tensor's length,
// extent or element count, or a constant, optionally turned into a bitmap word count or plus one.
struct Quantity {
    enum class Source : uint8_t { argument, length, extent, element_count, constant };
    enum class Step : uint8_t { none, words, plus_one };

    Source source = Source::constant;
    Ref of;
    uint8_t dim = 0;
    uint64_t constant = 0;
    Step step = Step::none;
};

constexpr Quantity value_of(const char* parameter) { return {Quantity::Source::argument, parameter}; }
constexpr Quantity length_of(const char* tensor) { return {Quantity::Source::length, tensor}; }
constexpr Quantity extent_of(const char* tensor, uint8_t dim) { return {Quantity::Source::extent, tensor, dim}; }
constexpr Quantity element_count_of(const char* tensor) { return {Quantity::Source::element_count, tensor}; }
constexpr Quantity constant(uint64_t value) { return {Quantity::Source::constant, {}, 0, value}; }
// ceil(q / 32): the word count of a validity bitmap for q rows.
constexpr Quantity words(Quantity q) {
    q.step = Quantity::Step::words;
    return q;
}
constexpr Quantity plus_one(Quantity q) {
    q.step = Quantity::Step::plus_one;
    return q;
}

// ---- rules -----------------------------------------------------------------------------------
// Every message is the text that follows the bare binding name and a space.

struct TensorDtype {
    Ref tensor;
    std::string_view dtype;
};
// Each named tensor has exactly the given canonical dtype name.
struct DtypeRule {
    FixedList<TensorDtype, kMaxTensors> required;
    const char* message = nullptr;
    Status status = Status::invalid_param;
};

struct TensorRank {
    Ref tensor;
    uint8_t rank = 0;
};
// Each named tensor has exactly the given rank.
struct RankRule {
    FixedList<TensorRank, kMaxTensors> required;
    const char* message = nullptr;
    Status status = Status::invalid_param;
};

// The two tensors have equal shapes (rank and every extent).
struct SameShapeRule {
    Ref first;
    Ref second;
    const char* message = nullptr;
    Status status = Status::invalid_param;
};

struct Equality {
    Quantity left;
    Quantity right;
};
// Every pair of quantities is equal.
struct EqualRule {
    FixedList<Equality, kMaxTensors> pairs;
    const char* message = nullptr;
    Status status = Status::invalid_param;
};

// Every quantity lies in [minimum, maximum].
struct RangeRule {
    FixedList<Quantity, 2> values;
    uint64_t minimum = 0;
    uint64_t maximum = kUint64Max;
    const char* message = nullptr;
    Status status = Status::overflow_error;
};

// A signed value fits in int32.
struct Int32Rule {
    Ref value;
    const char* message = nullptr;
    Status status = Status::overflow_error;
};

// For count > 0, the last value of the sequence start, start + 1, ... fits in int32.
struct SequenceEndRule {
    Ref start;
    Ref count;
    const char* message = nullptr;
    Status status = Status::overflow_error;
};

using Rule = std::variant<DtypeRule, RankRule, SameShapeRule, EqualRule, RangeRule, Int32Rule, SequenceEndRule>;

// ---- the runtime call ------------------------------------------------------------------------

// A converted scalar argument, or a value computed for the runtime call.
using Scalar = std::variant<std::monostate, double, uint64_t, int64_t>;

struct RuntimeCall {
    std::array<vorentil_gpu_buffer, kMaxTensors> buffers{};
    std::array<Scalar, kMaxCallValues> values{};
    vorentil_gpu_queue queue = nullptr;
};

// Parameter types of the runtime's operation functions.
enum class CType : uint8_t { buffer, u64, i32, f32, queue };

template <typename>
inline constexpr bool kUnsupportedParameter = false;

template <typename P>
constexpr CType ctype_of() {
    if constexpr (std::is_same_v<P, vorentil_gpu_buffer>) return CType::buffer;
    else if constexpr (std::is_same_v<P, vorentil_gpu_queue>) return CType::queue;
    else if constexpr (std::is_same_v<P, uint64_t>) return CType::u64;
    else if constexpr (std::is_same_v<P, int32_t>) return CType::i32;
    else if constexpr (std::is_same_v<P, float>) return CType::f32;
    else static_assert(kUnsupportedParameter<P>, "runtime parameter type without a conversion");
}

// Calls Fn with its buffer parameters taken in order from RuntimeCall::buffers, its value
// parameters in order from RuntimeCall::values and its queue parameter from RuntimeCall::queue.
template <auto Fn>
struct RuntimeInvoker;

template <typename... P, int32_t (*Fn)(P...)>
struct RuntimeInvoker<Fn> {
    static constexpr std::array<CType, sizeof...(P)> kParams{ctype_of<P>()...};

    // Position of parameter J among the buffers or among the values.
    static constexpr std::size_t slot(std::size_t j) {
        const bool is_buffer = kParams[j] == CType::buffer;
        std::size_t slot = 0;
        for (std::size_t i = 0; i < j; ++i)
            if ((kParams[i] == CType::buffer) == is_buffer && kParams[i] != CType::queue) ++slot;
        return slot;
    }

    template <typename T, std::size_t J>
    static T pass(const RuntimeCall& call) {
        constexpr std::size_t index = slot(J);
        if constexpr (std::is_same_v<T, vorentil_gpu_buffer>) return call.buffers[index];
        else if constexpr (std::is_same_v<T, vorentil_gpu_queue>) return call.queue;
        else if constexpr (std::is_same_v<T, uint64_t>) return std::get<uint64_t>(call.values[index]);
        // Range-checked to int32 before the call.
        else if constexpr (std::is_same_v<T, int32_t>) return static_cast<int32_t>(std::get<int64_t>(call.values[index]));
        // Rounds to nearest.
        else return static_cast<float>(std::get<double>(call.values[index]));
    }

    static int32_t invoke(const RuntimeCall& call) {
        return [&]<std::size_t... J>(std::index_sequence<J...>) {
            return Fn(pass<P, J>(call)...);
        }(std::index_sequence_for<P...>{});
    }
};

struct RuntimeFunction {
    const char* name = nullptr;  // reported as the message when the call fails
    int32_t (*invoke)(const RuntimeCall&) = nullptr;
    FixedList<CType, kMaxTensors + kMaxCallValues + 1> params;

    // Whether a runtime function was given. Read from the parameter list, which every runtime
    // function has (it ends with the queue): comparing the function pointer with null is not a
    // constant expression when the compiler instruments pointer checks.
    constexpr bool bound() const { return !params.empty(); }
};

template <auto Fn>
constexpr RuntimeFunction runtime_function(const char* name) {
    RuntimeFunction function{name, &RuntimeInvoker<Fn>::invoke, {}};
    for (CType param : RuntimeInvoker<Fn>::kParams) function.params.push(param);
    return function;
}

// The runtime function together with its exported name.
#define VORENTIL_RUNTIME_FUNCTION(fn) ::vorentil_gpu::python::ops::runtime_function<&fn>(#fn)

// ---- the operation ---------------------------------------------------------------------------

enum class Synchronization : uint8_t { returns_after_enqueue, never_inserted };

struct Operation;

// A dtype-dispatch group routes on the dtype of its first tensor to a concrete binding.
struct DispatchVariant {
    const char* dtype = nullptr;
    const Operation* target = nullptr;
};

struct Operation {
    // "submodule.name"; the label of error reports, the key of the capability table.
    const char* qualified_name = nullptr;
    // Tensors first, then scalars; the common tail (backend, queue, sync) is not listed.
    FixedList<Param, kMaxParams> params;
    // The tensor that the binding returns and that the requested backend is compared with.
    Ref output;
    // The other tensors the runtime call writes (validity bitmaps written beside the output).
    FixedList<Ref, 1> also_written;
    // Checks after the closed check and before the same-backend check, in order.
    FixedList<Rule, kMaxRules> rules;
    RuntimeFunction function;
    // The runtime call's arguments after the buffers (which follow the tensor order), in order.
    FixedList<Quantity, kMaxCallValues> call_values;
    const char* summary = nullptr;
    const char* detail = nullptr;
    // The element types of the capability table and of the docstring's backend lines.
    FixedList<const char*, kMaxDtypes> dtypes;
    Synchronization synchronization = Synchronization::never_inserted;
    FixedList<DispatchVariant, 2> variants;  // non-empty only for a dispatch group
    // How many of the parameters are tensors; written by `define`, read on every call.
    std::size_t tensors = 0;

    constexpr std::string_view qualified() const { return qualified_name; }
    constexpr std::string_view submodule() const { return qualified().substr(0, qualified().find('.')); }
    // The bare binding name, which begins every message of its checks.
    constexpr const char* name() const { return qualified_name + submodule().size() + 1; }
    constexpr std::size_t tensor_count() const { return tensors; }
    constexpr std::size_t count_tensor_params() const {
        std::size_t n = 0;
        for (const Param& param : params) n += param.kind == ArgKind::tensor;
        return n;
    }
};

// ---- resolution and validation at compile time -------------------------------------------------

namespace detail {

// Stops constant evaluation, and so the build, with `reason` in the diagnostic.
constexpr void require(bool holds, const char* reason) {
    if (!holds) throw reason;
}

constexpr bool is_one_of(std::string_view value, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names)
        if (value == name) return true;
    return false;
}

constexpr void resolve(const Operation& op, Ref& ref, bool want_tensor) {
    for (std::size_t i = 0; i < op.params.size; ++i) {
        if (ref.name != op.params[i].name) continue;
        require((op.params[i].kind == ArgKind::tensor) == want_tensor,
                want_tensor ? "a tensor is expected here" : "a scalar is expected here");
        ref.position = static_cast<uint8_t>(i);
        return;
    }
    require(false, "unknown parameter name");
}

constexpr void expect_scalar_kind(const Operation& op, const Ref& ref, ArgKind kind) {
    require(op.params[ref.position].kind == kind, "parameter of the wrong kind");
}

// The rank that a rule before `before_rule` fixes for `tensor` (-1 if none), so that its extents
// are known to exist when they are read.
constexpr int fixed_rank(const Operation& op, std::size_t before_rule, const Ref& tensor) {
    for (std::size_t r = 0; r < before_rule; ++r)
        if (const auto* rank_rule = std::get_if<RankRule>(&op.rules.items[r]))
            for (const TensorRank& required : rank_rule->required)
                if (required.tensor.name == tensor.name) return required.rank;
    return -1;
}

constexpr void resolve(const Operation& op, Quantity& q, std::size_t before_rule) {
    switch (q.source) {
    case Quantity::Source::constant:
        return;
    case Quantity::Source::argument:
        resolve(op, q.of, false);
        // Only counts enter arithmetic; real and int32 values are passed through unchanged.
        if (q.step != Quantity::Step::none) expect_scalar_kind(op, q.of, ArgKind::count);
        return;
    case Quantity::Source::element_count:
        resolve(op, q.of, true);
        return;
    case Quantity::Source::length:
        resolve(op, q.of, true);
        require(fixed_rank(op, before_rule, q.of) == 1, "length of a tensor whose rank is not fixed to 1");
        return;
    case Quantity::Source::extent:
        resolve(op, q.of, true);
        require(fixed_rank(op, before_rule, q.of) > q.dim, "extent beyond the tensor's fixed rank");
        return;
    }
}

constexpr CType call_type(const Operation& op, const Quantity& q) {
    if (q.source != Quantity::Source::argument) return CType::u64;
    switch (op.params[q.of.position].kind) {
    case ArgKind::real:
        return CType::f32;
    case ArgKind::int32:
        return CType::i32;
    default:
        return CType::u64;
    }
}

constexpr void resolve_rule(Operation& op, Rule& rule_variant, std::size_t index) {
    std::visit(
        [&](auto& rule) {
            using R = std::decay_t<decltype(rule)>;
            if constexpr (std::is_same_v<R, DtypeRule>) {
                for (TensorDtype& required : rule.required) resolve(op, required.tensor, true);
            } else if constexpr (std::is_same_v<R, RankRule>) {
                for (TensorRank& required : rule.required) resolve(op, required.tensor, true);
            } else if constexpr (std::is_same_v<R, SameShapeRule>) {
                resolve(op, rule.first, true);
                resolve(op, rule.second, true);
            } else if constexpr (std::is_same_v<R, EqualRule>) {
                for (Equality& pair : rule.pairs) {
                    resolve(op, pair.left, index);
                    resolve(op, pair.right, index);
                }
            } else if constexpr (std::is_same_v<R, RangeRule>) {
                for (Quantity& value : rule.values) {
                    resolve(op, value, index);
                    if (value.source == Quantity::Source::argument) expect_scalar_kind(op, value.of, ArgKind::count);
                }
            } else if constexpr (std::is_same_v<R, Int32Rule>) {
                resolve(op, rule.value, false);
                expect_scalar_kind(op, rule.value, ArgKind::int32);
            } else if constexpr (std::is_same_v<R, SequenceEndRule>) {
                resolve(op, rule.start, false);
                expect_scalar_kind(op, rule.start, ArgKind::int32);
                resolve(op, rule.count, false);
                expect_scalar_kind(op, rule.count, ArgKind::count);
            }
            require(rule.message != nullptr, "rule without a message");
        },
        rule_variant);
}

constexpr bool int32_checked(const Operation& op, std::size_t position) {
    for (const Rule& rule : op.rules)
        if (const auto* int32_rule = std::get_if<Int32Rule>(&rule))
            if (int32_rule->value.position == position) return true;
    return false;
}

constexpr bool passed_to_runtime(const Operation& op, std::size_t position) {
    for (const Quantity& value : op.call_values)
        if (value.source == Quantity::Source::argument && value.of.position == position) return true;
    return false;
}

}  // namespace detail

// Resolves every parameter name in the description and checks that the description is coherent;
// an incoherent description fails to compile.
consteval Operation define(Operation op) {
    using namespace detail;
    require(is_one_of(op.submodule(), {"linalg", "dataframe", "ml", "sparse", "graph"}), "unknown submodule");

    const std::size_t tensors = op.count_tensor_params();
    require(tensors > 0 && tensors <= kMaxTensors, "a binding takes 1 to 6 tensors");
    op.tensors = tensors;
    for (std::size_t i = 0; i < op.params.size; ++i)
        require((op.params[i].kind == ArgKind::tensor) == (i < tensors), "tensors must come first");
    resolve(op, op.output, true);
    for (Ref& written : op.also_written) {
        resolve(op, written, true);
        require(written.position != op.output.position, "the output is listed as also written");
    }
    require(!op.dtypes.empty(), "no element types listed");
    require(op.summary != nullptr && op.detail != nullptr, "docstring missing");

    if (!op.variants.empty()) {
        for (const DispatchVariant& variant : op.variants) {
            const Operation& target = *variant.target;
            require(target.params.size == op.params.size, "variant with other parameters");
            for (std::size_t i = 0; i < op.params.size; ++i)
                require(std::string_view(target.params[i].name) == op.params[i].name &&
                            target.params[i].kind == op.params[i].kind,
                        "variant with other parameters");
        }
        require(op.rules.empty() && !op.function.bound(), "a dispatch group only routes");
        return op;
    }

    for (std::size_t r = 0; r < op.rules.size; ++r) resolve_rule(op, op.rules.items[r], r);

    // The runtime call: one buffer per tensor in order, then the call values, then the queue.
    const auto& params = op.function.params;
    require(op.function.bound(), "no runtime function");
    require(params.size == tensors + op.call_values.size + 1, "runtime call arity differs");
    for (std::size_t i = 0; i < tensors; ++i) require(params[i] == CType::buffer, "runtime call must start with the buffers");
    for (std::size_t i = 0; i < op.call_values.size; ++i) {
        resolve(op, op.call_values.items[i], op.rules.size);
        require(params[tensors + i] == call_type(op, op.call_values[i]), "runtime value of the wrong type");
    }
    require(params[params.size - 1] == CType::queue, "runtime call must end with the queue");
    for (std::size_t i = tensors; i < op.params.size; ++i) {
        require(passed_to_runtime(op, i), "a scalar argument is not passed to the runtime");
        require(op.params[i].kind != ArgKind::int32 || int32_checked(op, i), "an int32 value is not range-checked");
    }
    return op;
}

}  // namespace vorentil_gpu::python::ops
