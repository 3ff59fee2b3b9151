// Linear algebra bindings: axpy, its dtype-dispatch group, gemm and nrm2.
#pragma once

#include "ops/operation.h"

// Members left out of a description keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorentil_gpu::python::ops::linalg {

// Constant descriptions of vector and matrix operations, held as data rather than as code that
// runs them. `define` turns each parameter name into a position at compile time and stops the
// build when a description is incoherent. At call time `run_frame` checks the rules in the order
// listed, then passes the runtime function one buffer per tensor in parameter order, the
// `call_values` in their order, and the queue. A dispatch group has no rules or function and only
// leads to another description.
inline constexpr Operation axpy = define({
    .qualified_name = "linalg.axpy",
    .params = {tensor("x"), tensor("y"), real("alpha", 1.0)},
    .output = "y",
    .rules =
        {
            DtypeRule{{{"x", "float32"}, {"y", "float32"}}, "requires float32 tensors"},
            SameShapeRule{"x", "y", "requires x and y to have identical shape"},
        },
    .function = VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_axpy_f32),
    .call_values = {element_count_of("x"), value_of("alpha")},
    .summary = "Compute y = alpha * x + y on the selected GPU backend.",
    .detail = "The Python binding accepts DLPack-compatible tensors and returns the updated y tensor.",
    .dtypes = {"float32"},
    .synchronization = Synchronization::returns_after_enqueue,
});

// `run_operation` compares the dtype of `x` with the variants and hands the same argument
// positions to `axpy`, so `define` insists that names and kinds match; it does not compare default
// values. The dtype of `y` is left to `axpy`'s own rule, and failures after routing carry `axpy`'s
// label.
inline constexpr Operation axpy_dispatch = define({
    .qualified_name = "linalg.axpy_dispatch",
    .params = {tensor("x"), tensor("y"), real("alpha", 1.0)},
    .output = "y",
    .summary = "Compute y = alpha * x + y through a dtype-dispatched binding group.",
    .detail = "The Python binding validates dispatch-group dtype routing before invoking the concrete AXPY "
              "implementation.",
    .dtypes = {"float32"},
    .synchronization = Synchronization::returns_after_enqueue,
    .variants = {{"float32", &axpy}},
});

// The rank rule has to precede the shape rule: `define` accepts an extent only when an earlier
// rule fixes the rank. The sizes go to the runtime as m, n, k, so a 2x3 `a` and a 3x4 `b` need a
// 2x4 `c` and pass 2, 4, 3. All three are u64, so a changed order would still compile.
inline constexpr Operation gemm = define({
    .qualified_name = "linalg.gemm",
    .params = {tensor("a"), tensor("b"), tensor("c"), real("alpha", 1.0), real("beta", 0.0)},
    .output = "c",
    .rules =
        {
            DtypeRule{{{"a", "float32"}, {"b", "float32"}, {"c", "float32"}}, "requires float32 tensors"},
            RankRule{{{"a", 2}, {"b", 2}, {"c", 2}}, "requires rank-2 tensors"},
            // m, k from a; n from b.
            EqualRule{{{extent_of("b", 0), extent_of("a", 1)},
                       {extent_of("c", 0), extent_of("a", 0)},
                       {extent_of("c", 1), extent_of("b", 1)}},
                      "shape mismatch: A[m,k] * B[k,n] -> C[m,n]"},
        },
    .function = VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_gemm_f32),
    .call_values = {extent_of("a", 0), extent_of("b", 1), extent_of("a", 1), value_of("alpha"), value_of("beta")},
    .summary = "Compute C = alpha * A @ B + beta * C on the selected GPU backend.",
    .detail = "The Python binding validates rank-2 tensors and backend dtype support before dispatch.",
    .dtypes = {"float32"},
});

// `x` may have any rank because only its element count is passed: a 2x3 tensor gives 6. `result`
// must have rank 0, so shape {1} is refused.
inline constexpr Operation nrm2 = define({
    .qualified_name = "linalg.nrm2",
    .params = {tensor("x"), tensor("result")},
    .output = "result",
    .rules =
        {
            DtypeRule{{{"x", "float32"}, {"result", "float32"}}, "requires float32 tensors"},
            RankRule{{{"result", 0}}, "result must be a scalar tensor"},
        },
    .function = VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_nrm2_f32),
    .call_values = {element_count_of("x")},
    .summary = "Compute result[0] = ||x||_2 on the selected GPU backend.",
    .detail = "The result argument is an explicit scalar float32 Tensor, keeping output allocation visible to the "
              "caller.",
    .dtypes = {"float32"},
});

}  // namespace vorentil_gpu::python::ops::linalg

#pragma GCC diagnostic pop
