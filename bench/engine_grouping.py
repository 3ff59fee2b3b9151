"""The group-by and join figures of bench/engine.py (group "groupby"): ours beside pyarrow, polars
and DuckDB (as many threads as the run's CPUs) on the same tables.

- group_by of 1.6e7 rows by an int64 key with 1e3 and with 1e6 distinct values: sum, mean and count
  of a float64 column.
- join, inner and left outer, of 1.6e7 rows against 1e6 rows (every key once) on an int64 key.

Each figure first compares our result with pyarrow's (rows sorted, as pyarrow's order of join rows is
unspecified; float sums to a relative 1e-9).
"""

from __future__ import annotations

import os
import sys
from typing import Any

import numpy as np
import pyarrow as pa

import vorentil_gpu as vg

GROUP_ROWS = 16_000_000
DISTINCT_KEYS = (1_000, 1_000_000)
JOIN_ROWS = (16_000_000, 1_000_000)
GOALS = (("polars", 1.0), ("duckdb", 1.0), ("pyarrow", 2.0))
AGGREGATIONS = [("value", "sum"), ("value", "mean"), ("value", "count")]


def _bench() -> Any:
    """bench/engine.py's Figure and Goal: from the running script, or imported."""
    main = sys.modules.get("__main__")
    if hasattr(main, "Figure"):
        return main
    import engine  # type: ignore[import-not-found]

    return engine


def _duckdb() -> Any:
    try:
        import duckdb  # type: ignore[import-not-found]
    except ImportError:
        print("duckdb is not installed (bash bench/setup.sh): the DuckDB anchors are left out")
        return None
    return duckdb.connect(config={"threads": len(os.sched_getaffinity(0))})


def _sorted(table: pa.Table) -> pa.Table:
    return table.sort_by([(name, "ascending") for name in table.column_names])


def _same_groups(ours: Any, expected: pa.Table) -> bool:
    got = ours.to_arrow().sort_by([("key", "ascending")])
    want = expected.sort_by([("key", "ascending")])
    if got.column_names != want.column_names or not got["key"].equals(want["key"]):
        return False
    if not got["value_count"].equals(want["value_count"]):
        return False
    return all(np.allclose(got[name].to_numpy(), want[name].to_numpy(), rtol=1e-9, atol=1e-9)
               for name in ("value_sum", "value_mean"))


def _same_join(ours: Any, expected: pa.Table) -> bool:
    got = ours.to_arrow()
    return got.column_names == expected.column_names and _sorted(got).equals(_sorted(expected))


def groupby_figures(setting: Any) -> list[Any]:
    import polars as pl

    bench = _bench()
    rng, device = setting.rng, setting.device
    duckdb = _duckdb()
    goals = [bench.Goal(name, value) for name, value in GOALS if name != "duckdb" or duckdb is not None]
    figures = []
    for distinct in DISTINCT_KEYS:
        table = pa.table({"key": rng.integers(0, distinct, GROUP_ROWS), "value": rng.standard_normal(GROUP_ROWS)})
        ours_table = vg.Table.from_arrow(table, device=device)
        frame = pl.from_arrow(table)

        def ours(ours_table: Any = ours_table) -> Any:
            return ours_table.group_by("key").aggregate(AGGREGATIONS)

        def with_pyarrow(table: pa.Table = table) -> pa.Table:
            return table.group_by("key").aggregate(AGGREGATIONS)

        def with_polars(frame: Any = frame) -> Any:
            return frame.group_by("key").agg(pl.col("value").sum().alias("s"), pl.col("value").mean().alias("m"),
                                             pl.col("value").count().alias("c"))

        anchors = {"pyarrow": with_pyarrow, "polars": with_polars}
        if duckdb is not None:
            duckdb.register(f"groups_{distinct}", table)
            query = f"SELECT key, sum(value), avg(value), count(value) FROM groups_{distinct} GROUP BY key"
            anchors["duckdb"] = lambda query=query: duckdb.sql(query).to_arrow_table()
        figures.append(bench.Figure(
            f"group_by int64 key {distinct:.0e} values, {GROUP_ROWS:.2g} rows", ours, anchors, goals,
            check=lambda ours=ours, with_pyarrow=with_pyarrow: _same_groups(ours(), with_pyarrow())))
    left_rows, right_rows = JOIN_ROWS
    left = pa.table({"key": rng.integers(0, right_rows, left_rows), "left_value": rng.standard_normal(left_rows)})
    right = pa.table({"key": rng.permutation(right_rows), "right_value": rng.standard_normal(right_rows)})
    ours_left, ours_right = vg.Table.from_arrow(left, device=device), vg.Table.from_arrow(right, device=device)
    left_frame, right_frame = pl.from_arrow(left), pl.from_arrow(right)
    if duckdb is not None:
        duckdb.register("join_left", left)
        duckdb.register("join_right", right)
    for join_type, polars_how, sql in (("inner", "inner", "INNER"), ("left outer", "left", "LEFT OUTER")):
        def ours(join_type: str = join_type) -> Any:
            return ours_left.join(ours_right, "key", join_type=join_type)

        def with_pyarrow(join_type: str = join_type) -> pa.Table:
            return left.join(right, "key", join_type=join_type)

        anchors = {"pyarrow": with_pyarrow,
                   "polars": lambda how=polars_how: left_frame.join(right_frame, on="key", how=how)}
        if duckdb is not None:
            query = (f"SELECT join_left.key, left_value, right_value FROM join_left {sql} JOIN join_right "
                     f"ON join_left.key = join_right.key")
            anchors["duckdb"] = lambda query=query: duckdb.sql(query).to_arrow_table()
        figures.append(bench.Figure(
            f"join {join_type} int64 key, {left_rows:.2g} x {right_rows:.0e} rows", ours, anchors, goals,
            check=lambda ours=ours, with_pyarrow=with_pyarrow: _same_join(ours(), with_pyarrow())))
    return figures
