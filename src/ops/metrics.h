// Regression metric bindings of `ml`: y_true and y_pred of `count` float32 values in, one float32
// value out into a scalar `result`; the two scores also take precomputed means as scalar tensors.
#pragma once

#include "ops/operation.h"

// Members left out of a description keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorentil_gpu::python::ops::metrics {

// Builds the descriptions of metrics that reduce two equally long float32 vectors to one scalar
// tensor. `metric` assembles the parameters, rules and call value they share, and `define` then
// resolves the names and validates the result at compile time. The buffers reach the runtime in
// parameter order, followed by this quantity as the single call value and then the queue. The same
// quantity bounds the count and is compared with both vector lengths.
inline constexpr Quantity samples = value_of("count");

// Parameters y_true, y_pred, the scalar inputs, result, count.
constexpr Operation metric(const char* qualified_name, FixedList<const char*, 2> scalar_inputs,
                           const char* rank_message, RuntimeFunction function, const char* summary, const char* detail) {
    // `result` and `count` are named here before they are parameters; that works because names are
    // looked up only in `define`, after the list is complete.
    Operation op{
        .qualified_name = qualified_name,
        .params = {tensor("y_true"), tensor("y_pred")},
        .output = "result",
        .function = function,
        .call_values = {samples},
        .summary = summary,
        .detail = detail,
        .dtypes = {"float32"},
    };
    // These two lists grow along with the parameters below and are copied into `op.rules` at the
    // end, so every push must come before that assignment.
    DtypeRule dtypes{{{"y_true", "float32"}, {"y_pred", "float32"}}, "requires float32 tensors"};
    RankRule ranks{{{"y_true", 1}, {"y_pred", 1}}, rank_message};
    // Scalar inputs go between `y_pred` and `result`, which fixes their buffer position. With two
    // of them the tensors take positions 0 to 4 and `count` takes 5.
    for (const char* scalar : scalar_inputs) {
        op.params.push(tensor(scalar));
        dtypes.required.push({scalar, "float32"});
        // Rank 0 means an empty shape, so a one-element tensor of shape {1} is refused.
        ranks.required.push({scalar, 0});
    }
    op.params.push(tensor("result"));
    // Pushed last because `define` requires all tensors to come before the scalars.
    op.params.push(count("count"));
    dtypes.required.push({"result", "float32"});
    ranks.required.push({"result", 0});
    // The rank rule must stay ahead of the length comparison, which reads `shape[0]` and compiles
    // only if rank 1 is already fixed. The range check also comes first, so a count of 0 with
    // empty vectors reports the range message, while a count of 5 with vectors of length 4 reports
    // the shape mismatch.
    op.rules = {
        dtypes,
        ranks,
        // 0 is refused too, and both limits are bad arguments rather than overflows.
        RangeRule{{samples}, 1, kUint32Max, "requires a non-empty uint32-sized count", Status::invalid_param},
        EqualRule{{{length_of("y_true"), samples}, {length_of("y_pred"), samples}}, "shape mismatch for count"},
    };
    return op;
}

inline constexpr const char* kMetricDetail =
    "y_true and y_pred are rank-1 float32 tensors with length count. result is an explicit scalar float32 tensor.";
inline constexpr const char* kSimpleRankMessage = "expects rank-1 inputs and scalar output";

// Without scalar inputs the runtime function takes three buffers, the count and the queue, and
// `count` sits at position 3.
inline constexpr Operation mean_squared_error =
    define(metric("ml.mean_squared_error", {}, kSimpleRankMessage, VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_ml_mse_f32),
                  "Compute float32 mean squared error.", kMetricDetail));

// `define` compares only the runtime function's parameter types, so pairing this name with another
// metric's function of the same signature would still compile.
inline constexpr Operation root_mean_squared_error =
    define(metric("ml.root_mean_squared_error", {}, kSimpleRankMessage,
                  VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_ml_rmse_f32), "Compute float32 root mean squared error.",
                  kMetricDetail));

inline constexpr Operation mean_absolute_error =
    define(metric("ml.mean_absolute_error", {}, kSimpleRankMessage, VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_ml_mae_f32),
                  "Compute float32 mean absolute error.", kMetricDetail));

// The rules look at dtype, shape and count, not at element values, so a zero in `y_true` does not
// stop the call.
inline constexpr Operation mean_absolute_percentage_error = define(metric(
    "ml.mean_absolute_percentage_error", {}, kSimpleRankMessage, VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_ml_mape_f32),
    "Compute float32 mean absolute percentage error.",
    "y_true and y_pred are rank-1 float32 tensors with length count. result is an explicit scalar float32 tensor. "
    "y_true == 0 follows IEEE-754 division semantics."));

inline constexpr Operation r2_score = define(metric(
    "ml.r2_score", {"y_mean"}, "expects rank-1 inputs plus scalar y_mean/result tensors",
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_ml_r2_score_f32), "Compute float32 R2 score.",
    "y_true and y_pred are rank-1 float32 tensors with length count. y_mean is an explicit scalar float32 tensor "
    "containing the precomputed mean of y_true; result is an explicit scalar float32 tensor. Constant y_true inputs "
    "follow IEEE-754 division semantics."));

// The order of the two means is their buffer order. Both are rank-0 float32 tensors, so swapping
// them here would pass `define` and the argument checks alike.
inline constexpr Operation explained_variance_score = define(metric(
    "ml.explained_variance_score", {"mean_residuals", "mean_true"},
    "expects rank-1 inputs plus scalar mean/result tensors",
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_ml_explained_variance_score_f32), "Compute float32 explained variance score.",
    "y_true and y_pred are rank-1 float32 tensors with length count. mean_residuals and mean_true are explicit scalar "
    "float32 tensors; result is an explicit scalar float32 tensor. Constant y_true inputs follow IEEE-754 division "
    "semantics."));

}  // namespace vorentil_gpu::python::ops::metrics

#pragma GCC diagnostic pop
