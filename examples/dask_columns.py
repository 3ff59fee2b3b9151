"""Column reductions and regression metrics over a dask.dataframe, each partition on the device.

- vorentil_gpu.dask.sum, min, max and count give what pandas gives for nullable data, as lazy Dask
  scalars; fill_null gives a lazy Series.
- The metrics take two aligned Series (or Dask arrays) and combine per-partition sums exactly,
  r2_score in two passes (the global mean of y_true first).
- This runs on Dask's threaded scheduler; on a distributed cluster the same calls run each partition
  on its worker's device (see "Scaling out with Dask" in the README).
"""

# dask.dataframe's functions are not annotated.
# mypy: disable-error-code="no-untyped-call"

import dask.dataframe as dd
import numpy as np
import pandas as pd  # type: ignore[import-untyped]
from dask.base import compute

import vorentil_gpu.dask as vd


def column_reductions() -> None:
    sales = pd.Series([12, None, 7, 30, None, 5, 18, None], dtype="Int32")
    lazy = dd.from_pandas(sales, npartitions=3)
    total, smallest, largest, valid = compute(vd.sum(lazy), vd.min(lazy), vd.max(lazy), vd.count(lazy),
                                                   scheduler="threads")
    assert (total, smallest, largest, valid) == (sales.sum(), sales.min(), sales.max(), sales.count())
    filled = vd.fill_null(lazy, 0).compute(scheduler="threads")
    assert filled.tolist() == [12, 0, 7, 30, 0, 5, 18, 0] and filled.dtype == sales.dtype
    print(f"sum {total}, min {smallest}, max {largest}, valid rows {valid}, filled {filled.tolist()}")


def metrics() -> None:
    y_true = pd.Series(np.linspace(0.0, 10.0, 1000, dtype=np.float32))
    y_pred = y_true + np.float32(0.5)
    lazy_true, lazy_pred = dd.from_pandas(y_true, npartitions=4), dd.from_pandas(y_pred, npartitions=4)
    mse, r2 = compute(vd.mean_squared_error(lazy_true, lazy_pred), vd.r2_score(lazy_true, lazy_pred),
                           scheduler="threads")
    assert abs(mse - 0.25) < 1e-5 and abs(r2 - 0.970059) < 1e-5
    print(f"mean squared error {mse:.4f}, r2 {r2:.4f}")


if __name__ == "__main__":
    column_reductions()
    metrics()
