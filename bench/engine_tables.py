"""Table conversion figures of bench/engine.py: Table.from_pandas and to_pandas of a 1.6e7-row,
6-column frame beside pyarrow's conversions of the same frame.

The frame holds int64, float64 (10% NaN), float32, bool, timestamp[us] (10% NaT) and a string
column of 1e3 distinct words in pandas' default string dtype. A Table holds strings as dictionary
codes, so the pyarrow anchor of from_pandas dictionary-encodes the string column too
(``dictionary_encode``), and the anchor of to_pandas converts the table pyarrow made, whose string
column is plain. Our to_pandas gives nullable dtypes (Int64, Float64, ...), pyarrow's NumPy ones.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd
import pyarrow as pa

import vorentil_gpu as vg

CONVERT_ROWS = 16_000_000
DISTINCT_WORDS = 1_000
MISSING_FRACTION = 0.1


def conversion_frame(rng: np.random.Generator, rows: int) -> pd.DataFrame:
    floats = rng.standard_normal(rows)
    floats[rng.random(rows) < MISSING_FRACTION] = np.nan
    stamps = rng.integers(0, 2 * 10**15, rows).astype("datetime64[us]")
    stamps[rng.random(rows) < MISSING_FRACTION] = np.datetime64("NaT")
    words = np.array([f"word{i:04d}" for i in range(DISTINCT_WORDS)])
    return pd.DataFrame({
        "id": rng.integers(-10**12, 10**12, rows),
        "price": floats,
        "ratio": rng.standard_normal(rows).astype(np.float32),
        "flag": rng.random(rows) < 0.5,
        "when": stamps,
        "name": pd.Series(words[rng.integers(0, DISTINCT_WORDS, rows)], dtype="str"),
    })


def arrow_with_dictionary(frame: pd.DataFrame) -> pa.Table:
    """pyarrow's conversion of the frame with the string column dictionary-encoded, as ours holds it."""
    table = pa.Table.from_pandas(frame)
    position = table.schema.get_field_index("name")
    return table.set_column(position, "name", table.column("name").dictionary_encode())


def nullable(arrow_type: Any) -> Any:
    from vorentil_gpu._column import _nullable_pandas_dtype

    return _nullable_pandas_dtype(arrow_type)


def conversion_figures(setting: Any) -> list[Any]:
    from engine import Figure, Goal  # bench/engine.py, which lists this builder

    frame = conversion_frame(setting.rng, CONVERT_ROWS)
    device = setting.device
    arrow = pa.Table.from_pandas(frame)
    table = vg.Table.from_pandas(frame, device=device)
    label = f"6 columns, {CONVERT_ROWS:.2g} rows"
    return [
        Figure(f"Table.from_pandas {label}", lambda: vg.Table.from_pandas(frame, device=device),
               {"pyarrow": lambda: arrow_with_dictionary(frame)}, [Goal("pyarrow", 1.0)],
               check=lambda: vg.Table.from_pandas(frame, device=device).to_arrow().equals(arrow)),
        Figure(f"Table.to_pandas {label}", table.to_pandas, {"pyarrow": arrow.to_pandas}, [Goal("pyarrow", 1.0)],
               check=lambda: table.to_pandas().equals(arrow.to_pandas(types_mapper=nullable))),
    ]
