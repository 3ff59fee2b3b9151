// Compressed sparse structures: the CSR matrix-vector product of `sparse` and the degree counts of
// `graph`. The caller states the structure's sizes; the tensors must agree with them.
#pragma once

#include "ops/operation.h"

// Members left out of a description keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorentil_gpu::python::ops::sparse_graph {

// A count whose offsets array (count + 1 entries) has a representable length.
inline constexpr uint64_t kMaxOffsetsCount = kUint64Max - 1;

// A matrix with 3 rows, 4 columns and 5 stored entries needs 4 row_offsets, 5 col_indices, 5
// values, 4 elements in x and 3 in y. Only rows has a range rule, because only rows is
// incremented: at the largest uint64 value, rows + 1 would wrap to 0 and match an empty
// row_offsets. cols and nnz are compared as they are. A matrix with zero rows still needs one
// offset.
inline constexpr Operation csr_spmv = define({
    .qualified_name = "sparse.csr_spmv",
    .params = {tensor("row_offsets"), tensor("col_indices"), tensor("values"), tensor("x"), tensor("y"), count("rows"),
               count("cols"), count("nnz")},
    .output = "y",
    .rules =
        {
            DtypeRule{{{"row_offsets", "uint32"}, {"col_indices", "uint32"}},
                      "requires uint32 row_offsets and col_indices"},
            DtypeRule{{{"values", "float32"}, {"x", "float32"}, {"y", "float32"}}, "requires float32 values, x, and y"},
            RankRule{{{"row_offsets", 1}, {"col_indices", 1}, {"values", 1}, {"x", 1}, {"y", 1}},
                     "requires rank-1 CSR buffers and vectors"},
            RangeRule{{value_of("rows")}, 0, kMaxOffsetsCount, "rows overflow row_offsets length"},
            EqualRule{{{length_of("row_offsets"), plus_one(value_of("rows"))},
                       {length_of("col_indices"), value_of("nnz")},
                       {length_of("values"), value_of("nnz")},
                       {length_of("x"), value_of("cols")},
                       {length_of("y"), value_of("rows")}},
                      "shape mismatch for rows/cols/nnz"},
        },
    .function = VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_csr_spmv_f32),
    .call_values = {value_of("rows"), value_of("cols"), value_of("nnz")},
    .summary = "Compute y = A * x for a float32 CSR sparse matrix.",
    .detail = "The CSR descriptor uses uint32 row_offsets/col_indices and float32 values. rows, cols, and nnz make the "
              "descriptor contract explicit at the Python boundary.",
    .dtypes = {"float32", "uint32"},
});

// offsets (vertex_count + 1 entries) -> degrees (vertex_count entries).
constexpr Operation degree(const char* qualified_name, const char* offsets, const char* overflow_message,
                           RuntimeFunction function, const char* summary, const char* detail) {
    // The range rule, both lengths and the call value share this quantity, so the count that is
    // checked is the one handed to the runtime function.
    const Quantity vertices = value_of("vertex_count");
    // The offsets name is a parameter because it is also the Python keyword, and the rules find
    // the tensor by it. A vertex's degree is the difference of neighbouring offsets: [0, 2, 2, 5]
    // with vertex_count 3 gives degrees 2, 0 and 3. With vertex_count 0, offsets holds one entry
    // and degrees is empty.
    return {
        .qualified_name = qualified_name,
        .params = {tensor(offsets), tensor("degrees"), count("vertex_count")},
        .output = "degrees",
        .rules =
            {
                DtypeRule{{{offsets, "uint32"}, {"degrees", "uint32"}}, "requires uint32 tensors"},
                RankRule{{{offsets, 1}, {"degrees", 1}}, "requires rank-1 tensors"},
                RangeRule{{vertices}, 0, kMaxOffsetsCount, overflow_message},
                EqualRule{{{length_of(offsets), plus_one(vertices)}, {length_of("degrees"), vertices}},
                          "shape mismatch for vertex_count"},
            },
        .function = function,
        .call_values = {vertices},
        .summary = summary,
        .detail = detail,
        .dtypes = {"uint32"},
    };
}

// The offsets alone determine the degrees, so no column indices are taken. The overflow message
// repeats the parameter name and must follow it if it is renamed.
inline constexpr Operation out_degree = define(degree(
    "graph.out_degree", "row_offsets", "vertex_count overflows row_offsets length",
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_graph_out_degree_u32), "Compute per-vertex out-degree from CSR row offsets.",
    "The graph descriptor uses uint32 row_offsets with length vertex_count + 1. The output degrees tensor has length "
    "vertex_count."));

// The rules are those of out_degree under another tensor name, so they can't tell the two layouts
// apart: CSR row offsets passed as col_offsets meet the same checks and yield out-degrees.
inline constexpr Operation in_degree = define(degree(
    "graph.in_degree", "col_offsets", "vertex_count overflows col_offsets length",
    VORENTIL_RUNTIME_FUNCTION(vorentil_gpu_graph_in_degree_u32), "Compute per-vertex in-degree from CSC column offsets.",
    "The graph descriptor uses uint32 CSC/transposed-CSR col_offsets with length vertex_count + 1. The output degrees "
    "tensor has length vertex_count."));

}  // namespace vorentil_gpu::python::ops::sparse_graph

#pragma GCC diagnostic pop
