"""Aggregate figures of bench/engine.py (group "aggregates"): Column.mean, variance and stddev of
1.6e7 float64 rows with 10% nulls against polars and pyarrow.compute on the same data."""

from __future__ import annotations

from functools import partial
from typing import Any

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc

import vorentil_gpu as vg

LARGE_ROWS = 16_000_000
NULL_FRACTION = 0.1


def same_float(ours: Any, expected: Any) -> bool:
    """Within the precision the docs give: 1e-9 relative (of the sum of magnitudes for means)."""
    value = expected.as_py()
    return isinstance(ours, float) and bool(np.isclose(ours, value, rtol=1e-9, atol=1e-12))


def moment_figures(setting: Any) -> list[Any]:
    from engine import Figure, Goal, agree  # the runner's own classes, once it has loaded

    rng = setting.rng
    array = pa.array(rng.standard_normal(LARGE_ROWS) * 10 + 3, mask=rng.random(LARGE_ROWS) < NULL_FRACTION)
    column = vg.Column.from_arrow(array, device=setting.device)
    series = pl.Series("a", array)
    cases = {
        "mean": (column.mean, series.mean, lambda: pc.mean(array)),
        "variance": (column.variance, lambda: series.var(ddof=0), lambda: pc.variance(array)),
        "stddev": (column.stddev, lambda: series.std(ddof=0), lambda: pc.stddev(array)),
    }
    figures = []
    for name, (ours, polars_call, pyarrow_call) in cases.items():
        figures.append(Figure(
            f"{name} float64, {LARGE_ROWS:.2g} rows", ours, {"polars": polars_call, "pyarrow": pyarrow_call},
            [Goal("polars", 1.0)], check=partial(agree, ours, pyarrow_call, same_float)))
    return figures
