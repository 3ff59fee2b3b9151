"""Nullable columns from pandas, regression metrics and a sparse matrix, all on the device.

- A pandas Series with nulls becomes a Column; fill_null, filter, take, cumulative_sum and sum run
  on the device, and only the result comes back to pandas.
- The metrics take NumPy arrays (or tensors) with scikit-learn's names and argument order.
- A SciPy CSR matrix is uploaded once and multiplied with vectors; its degrees count the entries of
  each row and column.
"""

import numpy as np
import pandas as pd  # type: ignore[import-untyped]
import scipy.sparse  # type: ignore[import-untyped]

import vorentil_gpu as vg


def column_pipeline() -> None:
    prices = pd.Series([12, None, 7, 30, None, 5, 18], dtype="Int32")
    column = vg.Column.from_pandas(prices)
    cheap_first = column.fill_null(0).filter(np.array([True, True, True, False, True, True, True]))
    running = cheap_first.take([5, 2, 4, 0]).cumulative_sum()
    result = running.to_pandas()
    assert result.tolist() == [18, 25, 30, 42]
    assert running.sum() == 115 and column.null_count == 2
    print(f"running totals: {result.tolist()}, sum {running.sum()}, nulls in the input {column.null_count}")


def metrics() -> None:
    y_true = np.array([3.0, -0.5, 2.0, 7.0], dtype=np.float32)
    y_pred = np.array([2.5, 0.0, 2.0, 8.0], dtype=np.float32)
    mse = vg.metrics.mean_squared_error(y_true, y_pred)
    r2 = vg.metrics.r2_score(y_true, y_pred)
    assert abs(mse - 0.375) < 1e-6 and abs(r2 - 0.9486081) < 1e-5
    print(f"mean squared error {mse:.3f}, r2 {r2:.4f}")


def sparse_matrix() -> None:
    edges = scipy.sparse.csr_matrix(np.array([[0, 1, 1], [0, 0, 1], [1, 0, 0]], dtype=np.float32))
    matrix = vg.sparse.CSRMatrix.from_scipy(edges)
    x = np.array([1.0, 2.0, 3.0], dtype=np.float32)
    assert np.array_equal(matrix @ x, edges @ x)
    print(f"A @ x = {(matrix @ x).tolist()}, out-degrees {matrix.out_degree().tolist()}, "
          f"in-degrees {matrix.in_degree().tolist()}")


if __name__ == "__main__":
    column_pipeline()
    metrics()
    sparse_matrix()
