"""Nullable columns: a pandas pipeline that runs on the device.

A Column holds its values and its validity bitmap in device memory. Its methods follow
pyarrow.compute and run on the device; reductions bring back one scalar, and rows come back to the
host only through to_pandas, to_arrow or to_numpy.
"""

import numpy as np
import pandas as pd  # type: ignore[import-untyped]

import vorentil_gpu as vg


def summary() -> None:
    # A nullable pandas column (Int32); a None becomes a null row.
    amounts = vg.Column.from_pandas(pd.Series([12, None, 7, 30, None, 5, 18], dtype="Int32"))
    print(f"{amounts}: {amounts.null_count} nulls, sum {amounts.sum()}, "
          f"min {amounts.min()}, max {amounts.max()}, {amounts.count()} valid")
    assert (amounts.sum(), amounts.min(), amounts.max(), amounts.null_count) == (72, 5, 30, 2)
    # A reduction over no valid row returns None, as in pyarrow.
    assert amounts.filter(amounts.is_null()).sum() is None


def pipeline() -> None:
    amounts = vg.Column.from_pandas(pd.Series([12, None, 7, 30, None, 5, 18], dtype="Int32"))
    filled = amounts.fill_null(0)
    small = filled.filter(np.array([True, True, True, False, True, True, True]))  # drops the 30
    picked = small.take([5, 2, None, 0])  # a null index gives a null row
    assert picked.to_pandas().tolist() == [18, 7, pd.NA, 12]

    # Running sums: by default every row from the first null on is null; skip_nulls leaves nulls
    # out of the sum. Columns of any length are scanned.
    assert picked.cumulative_sum().to_pandas().tolist() == [18, 25, pd.NA, pd.NA]
    running = picked.cumulative_sum(skip_nulls=True).to_pandas()
    print(f"running totals with nulls skipped: {running.tolist()}")
    assert running.tolist() == [18, 25, pd.NA, 37]



def coalesced() -> None:
    measured = vg.Column.from_pandas(pd.Series([1.5, None, None, 4.0], dtype="Float32"))
    # A plain pandas float Series is float64, which columns do not hold: cast it first. Its NaN
    # becomes a null, as pyarrow converts it.
    estimated = vg.Column.from_pandas(pd.Series([1.0, 2.0, np.nan, 4.5]).astype("float32"))
    # coalesce takes the first non-null value of each row, from columns of one type and length.
    merged = vg.coalesce(measured, estimated).to_arrow()
    print(f"coalesced: {merged.to_pylist()}")
    assert merged.to_pylist() == [1.5, 2.0, None, 4.0]


def on_a_queue() -> None:
    # With a queue the methods are ordered on it; a scalar result is read in order on the queue.
    host = np.arange(100_000, dtype=np.int64)
    with vg.Queue() as queue:
        values = vg.Column.from_numpy(host, queue=queue)
        evens = values.filter(host % 2 == 0, queue=queue)
        total = evens.sum(queue=queue)
    print(f"sum of the even numbers below 100000: {total}")
    assert total == 2_499_950_000


if __name__ == "__main__":
    summary()
    pipeline()
    coalesced()
    on_a_queue()
