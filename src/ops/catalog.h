// Every operation binding, in registration order: linalg, dataframe, ml, sparse, graph. The same
// order keys the linked-operation table of the capability report.
#pragma once

#include "ops/columns.h"
#include "ops/linalg.h"
#include "ops/metrics.h"
#include "ops/rows.h"
#include "ops/sparse_graph.h"

#include <array>

namespace vorentil_gpu::python::ops {

// Holds the addresses of the operation descriptions as compile-time data and proves their order
// while the program is being built. Each entry points to a constant defined in one of the included
// headers, so the table copies nothing. The check below reads the table together with kSubmodules,
// and the static_assert turns a duplicate name or a misplaced entry into a build error. The size
// is written out, so adding or removing an operation means changing it too; a missing entry would
// leave a null pointer that the check cannot dereference at compile time.
inline constexpr std::array<const Operation*, 37> kOperations{
    &linalg::axpy,
    &linalg::axpy_dispatch,
    &linalg::gemm,
    &linalg::nrm2,
    &columns::reduce_sum,
    &columns::reduce_sum_i32_to_i64,
    &columns::reduce_min_i32,
    &columns::reduce_max_i32,
    &columns::fill_null,
    &columns::fill_null_i32,
    &rows::gather,
    &rows::gather_i32,
    &rows::scatter,
    &rows::scatter_i32,
    &rows::compact_by_mask,
    &rows::compact_by_mask_i32,
    &rows::coalesce,
    &rows::copy_if_valid,
    &rows::inclusive_scan_sum_valid_prefix,
    &rows::inclusive_scan_sum_i32_to_i64_skip_nulls,
    &columns::count_valid,
    &columns::is_valid,
    &columns::is_null,
    &columns::fill_constant,
    &columns::fill_constant_i32,
    &columns::fill_range,
    &columns::fill_validity_all_valid,
    &columns::fill_validity_all_null,
    &metrics::mean_squared_error,
    &metrics::root_mean_squared_error,
    &metrics::mean_absolute_error,
    &metrics::mean_absolute_percentage_error,
    &metrics::r2_score,
    &metrics::explained_variance_score,
    &sparse_graph::csr_spmv,
    &sparse_graph::out_degree,
    &sparse_graph::in_degree,
};

// The submodules, created in this order before any binding is registered.
inline constexpr std::array<const char*, 5> kSubmodules{"linalg", "dataframe", "ml", "sparse", "graph"};

namespace detail {

// Makes one pass with a submodule index that only moves forward. Going from a linalg entry to a
// dataframe entry moves it from 0 to 1; a linalg entry after that would push it to 5, the end of
// kSubmodules, and fail. A submodule without operations is simply stepped over.
consteval bool names_are_unique_and_grouped() {
    std::size_t submodule = 0;
    for (std::size_t i = 0; i < kOperations.size(); ++i) {
        // Comparing with earlier entries alone covers each pair once.
        for (std::size_t j = 0; j < i; ++j)
            if (kOperations[i]->qualified() == kOperations[j]->qualified()) return false;
        while (submodule < kSubmodules.size() && kOperations[i]->submodule() != kSubmodules[submodule]) ++submodule;
        if (submodule == kSubmodules.size()) return false;
    }
    return true;
}

}  // namespace detail

static_assert(detail::names_are_unique_and_grouped(), "operations must be unique and grouped by submodule in order");

}  // namespace vorentil_gpu::python::ops
