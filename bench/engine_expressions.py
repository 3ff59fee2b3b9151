"""The expression figures of bench/engine.py (group "expressions"): a fused filter and select over
int64 and float64 columns against polars' lazy API and pyarrow, `add` of two float64 columns, and
the cost of a repeated filter with a new scalar on a small table (no compile)."""

from __future__ import annotations

import importlib
import itertools
import sys
from typing import Any

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc

import vorentil_gpu as vg

ROWS = 16_000_000
SMALL_ROWS = 32
NULL_FRACTION = 0.1


def _bench() -> Any:
    """bench/engine.py's figure types (the running script, or the module when imported)."""
    main = sys.modules.get("__main__")
    return main if hasattr(main, "Figure") else importlib.import_module("engine")


def _table(rng: np.random.Generator, rows: int) -> pa.Table:
    return pa.table({
        "a": pa.array(rng.integers(-1000, 1000, rows, dtype=np.int64), mask=rng.random(rows) < NULL_FRACTION),
        "b": pa.array(rng.standard_normal(rows), mask=rng.random(rows) < NULL_FRACTION),
    })


def _close(ours: pa.Table, theirs: pa.Table) -> bool:
    if ours.schema != theirs.schema or ours.num_rows != theirs.num_rows:
        return False
    for name in theirs.column_names:
        got, expected = ours.column(name).combine_chunks(), theirs.column(name).combine_chunks()
        if not got.is_null().equals(expected.is_null()):
            return False
        if not np.allclose(got.to_numpy(zero_copy_only=False), expected.to_numpy(zero_copy_only=False),
                           rtol=1e-14, equal_nan=True):
            return False
    return True


def fused_query_figures(setting: Any) -> list[Any]:
    bench = _bench()
    arrow = _table(setting.rng, ROWS)
    table = vg.Table.from_arrow(arrow, device=setting.device)
    frame = pl.from_arrow(arrow)

    def ours() -> Any:
        kept = table.filter((vg.field("a") > 0) & vg.field("b").is_valid())
        return kept.select({"c": vg.field("a") * 2 + vg.field("b"), "d": vg.field("a") / vg.field("b")})

    def polars_lazy() -> Any:
        return (frame.lazy().filter((pl.col("a") > 0) & pl.col("b").is_not_null())
                .select(c=pl.col("a") * 2 + pl.col("b"), d=pl.col("a") / pl.col("b")).collect())

    def pyarrow_steps() -> Any:
        kept = arrow.filter((pc.field("a") > 0) & pc.field("b").is_valid())
        a, b = kept.column("a"), kept.column("b")
        return pa.table({"c": pc.add(pc.multiply(a, 2), b), "d": pc.divide(a, b)})

    return [bench.Figure(
        f"fused filter+select int64/float64, {ROWS:.2g} rows", ours,
        {"polars": polars_lazy, "pyarrow": pyarrow_steps},
        [bench.Goal("polars", 1.0), bench.Goal("pyarrow", 2.0)],
        check=lambda: _close(ours().to_arrow(), pyarrow_steps()))]


def add_figures(setting: Any) -> list[Any]:
    bench = _bench()
    rng = setting.rng
    left = pa.array(rng.standard_normal(ROWS), mask=rng.random(ROWS) < NULL_FRACTION)
    right = pa.array(rng.standard_normal(ROWS), mask=rng.random(ROWS) < NULL_FRACTION)
    x = vg.Column.from_arrow(left, device=setting.device)
    y = vg.Column.from_arrow(right, device=setting.device)
    series_x, series_y = pl.Series(left), pl.Series(right)
    return [bench.Figure(
        f"add float64, {ROWS:.2g} rows", lambda: vg.compute.add(x, y),
        {"polars": lambda: series_x + series_y, "pyarrow": lambda: pc.add(left, right)},
        [bench.Goal("polars", 1.0), bench.Goal("pyarrow", 1.5)],
        check=lambda: vg.compute.add(x, y).to_arrow().equals(pc.add(left, right)))]


def repeated_filter_figures(setting: Any) -> list[Any]:
    """A filter whose shape repeats with a new scalar each call: the kernel is built once."""
    bench = _bench()
    arrow = _table(setting.rng, SMALL_ROWS)
    table = vg.Table.from_arrow(arrow, device=setting.device)
    frame = pl.from_arrow(arrow)
    thresholds = itertools.cycle(range(-900, 900, 7))

    def ours() -> Any:
        return table.filter(vg.field("a") > next(thresholds))

    return [bench.Figure(
        f"filter with a new scalar, {SMALL_ROWS} rows", ours,
        {"polars": lambda: frame.lazy().filter(pl.col("a") > next(thresholds)).collect(),
         "pyarrow": lambda: arrow.filter(pc.field("a") > next(thresholds))},
        [bench.Goal(bench.PER_CALL, 40)],
        check=lambda: table.filter(vg.field("a") > 5).to_arrow().equals(arrow.filter(pc.field("a") > 5)))]


FIGURE_BUILDERS = [fused_query_figures, add_figures, repeated_filter_figures]
