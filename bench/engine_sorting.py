"""The sort figures of bench/engine.py (group `sort`): Table.sort_by of 1.6e7 rows beside polars,
pyarrow and DuckDB (2 threads with --cpus 2), each printed with its goal.

- by an int64 key of random values over the whole int64 range, with a float64 payload column;
- by (a string column of 1e3 distinct values, a float64 column), with an int64 payload column. Ours
  takes the strings dictionary-encoded, the anchors as plain strings: pyarrow refuses to sort a
  dictionary column, and polars sorts plain strings several times faster than the Categorical it
  reads a dictionary column as (4.3 s against 25 s here, 2 threads).

The builders import bench/engine.py's figure types when they run: engine.py imports this module
while it defines its groups, so a top-level import of it would be circular.
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import pyarrow as pa

import vorentil_gpu as vg

SORT_ROWS = 16_000_000
DISTINCT_STRINGS = 1000


def _duckdb_anchor(table: pa.Table, query: str) -> Any:
    """A DuckDB call running `query` over `table` (named t), with as many threads as --cpus gave
    the others; None when DuckDB is not installed."""
    try:
        import duckdb  # type: ignore[import-untyped]
    except ImportError:
        print("DuckDB is not installed (bash bench/setup.sh): its sort anchors are left out")
        return None
    connection = duckdb.connect()
    threads = os.environ.get("POLARS_MAX_THREADS")
    if threads:
        connection.execute(f"SET threads = {int(threads)}")
    connection.register("t", table)
    return lambda: connection.sql(query).to_arrow_table()


def _decoded(table: pa.Table) -> pa.Table:
    """The table with its dictionary columns as plain strings."""
    for position, field in enumerate(table.schema):
        if pa.types.is_dictionary(field.type):
            table = table.set_column(position, field.name, table.column(position).cast(field.type.value_type))
    return table


def _figure(engine: Any, name: str, table: pa.Table, keys: list[tuple[str, str]], device: Any) -> Any:
    import polars as pl

    ours_table = vg.Table.from_arrow(table, device=device)
    plain = _decoded(table)
    frame = pl.from_arrow(plain)
    names = [key for key, _ in keys]
    descending = [order == "descending" for _, order in keys]
    order_by = ", ".join(f"{key} {'DESC' if order == 'descending' else 'ASC'} NULLS LAST" for key, order in keys)
    anchors = {"polars": lambda: frame.sort(names, descending=descending, nulls_last=True, maintain_order=True),
               "pyarrow": lambda: plain.sort_by(keys)}
    goals = [engine.Goal("polars", 1.0), engine.Goal("pyarrow", 2.0)]
    duckdb_call = _duckdb_anchor(plain, f"SELECT * FROM t ORDER BY {order_by}")
    if duckdb_call is not None:
        anchors["duckdb"] = duckdb_call

    def check() -> bool:
        return _decoded(ours_table.sort_by(keys).to_arrow()).equals(plain.sort_by(keys))

    return engine.Figure(name, lambda: ours_table.sort_by(keys), anchors, goals, check=check)


def sort_figures(setting: Any) -> list[Any]:
    import engine

    rng, rows = setting.rng, SORT_ROWS
    figures = []
    by_int = pa.table({"k": rng.integers(-(2**63), 2**63 - 1, rows, dtype=np.int64),
                       "v": rng.standard_normal(rows)})
    figures.append(_figure(engine, f"sort_by int64 (random), {rows:.2g} rows", by_int, [("k", "ascending")],
                           setting.device))
    words = pa.array([f"word{i:04d}" for i in range(DISTINCT_STRINGS)])
    strings = pa.DictionaryArray.from_arrays(
        pa.array(rng.integers(0, DISTINCT_STRINGS, rows, dtype=np.int32)), words)
    by_pair = pa.table({"s": strings, "f": rng.standard_normal(rows),
                        "v": rng.integers(0, 1 << 40, rows, dtype=np.int64)})
    try:
        figures.append(_figure(engine, f"sort_by (string 1e3 values, float64), {rows:.2g} rows", by_pair,
                               [("s", "ascending"), ("f", "ascending")], setting.device))
    except TypeError as error:
        print(f"sort_by of a string key is left out: {error}")
    return figures
