"""Sort indices, sorting of columns and tables, and select-k of ``vorentil_gpu.compute``.

Every function follows ``pyarrow.compute``: a stable order (select-k returns the stable order's
first rows, which is one of the orders pyarrow's unstable selection may give), nulls and NaN placed
at the start or the end whatever the order (NaN between the numbers and the nulls), -0.0 equal to
0.0. The order is computed on the device; string columns sort by their strings: the host ranks the
column's dictionary and the device sorts the ranks of the codes.
"""

from __future__ import annotations

import operator
from typing import Any, Optional, Sequence

import numpy

from . import _engine

__all__ = ["sort_indices", "select_k_unstable", "top_k_unstable", "bottom_k_unstable"]

_ORDERS = ("ascending", "descending")
_PLACEMENTS = ("at_start", "at_end")


class _Key:
    """One sort key: the column and how it orders."""

    __slots__ = ("column", "descending", "nulls_first")

    def __init__(self, column: Any, order: str, null_placement: str) -> None:
        if order not in _ORDERS:
            raise ValueError(f'"{order}" is not a valid sort order')
        if null_placement not in _PLACEMENTS:
            raise ValueError(f'"{null_placement}" is not a valid null placement')
        self.column = column
        self.descending = order == "descending"
        self.nulls_first = null_placement == "at_start"


def _column_class() -> Any:
    from ._column import Column

    return Column


def _is_table(value: Any) -> bool:
    return hasattr(value, "column_names") and hasattr(value, "column") and not isinstance(value, _column_class())


def _key_parts(key: Any) -> tuple[Any, str, Optional[str]]:
    """(name, order, null placement or None) of a sort key given as pyarrow takes it."""
    if isinstance(key, (tuple, list)) and len(key) in (2, 3):
        return key[0], key[1], key[2] if len(key) == 3 else None
    raise ValueError(f"a sort key is (name, order) or (name, order, null_placement), not {key!r}")


def _placement(given: Optional[str], overriding: Optional[str]) -> str:
    if overriding is not None:
        return overriding
    return "at_end" if given is None else given


def _keys_of(data: Any, sort_keys: Any, null_placement: Optional[str], function: str) -> tuple[list[_Key], int]:
    """The keys of `data` (a Column or a Table) and its rows."""
    if null_placement is not None and null_placement not in _PLACEMENTS:
        raise ValueError(f'"{null_placement}" is not a valid null placement')
    if isinstance(sort_keys, str):
        raise ValueError(f"{function} takes sort keys as a list of (name, order) pairs, not the string {sort_keys!r}")
    keys = [_key_parts(key) for key in sort_keys]
    if isinstance(data, _column_class()):
        # As pyarrow, an array sorts by itself in the first key's order; the names are not looked at.
        _, order, placement = keys[0] if keys else (None, "ascending", None)
        return [_Key(data, order, _placement(placement, null_placement))], len(data)
    if _is_table(data):
        if not keys:
            raise ValueError("Must specify one or more sort keys")
        columns = [data.column(name) for name, _, _ in keys]
        return ([_Key(column, order, _placement(placement, null_placement))
                 for column, (_, order, placement) in zip(columns, keys)], data.num_rows)
    raise TypeError(f"{function} takes a Column or a Table, not {type(data).__name__}")


def _string_ranks(dictionary: Any, descending: bool) -> tuple[numpy.ndarray, int]:
    """The rank of every dictionary entry among the distinct strings (equal strings share one), in
    the key's order, and the number of distinct strings."""
    import pyarrow.compute as pc  # type: ignore[import-untyped]

    entries = len(dictionary)
    if entries == 0:
        return numpy.zeros(1, dtype=numpy.uint32), 0
    order = pc.sort_indices(dictionary).to_numpy()
    in_order = dictionary.take(order)
    changes = pc.fill_null(pc.not_equal(in_order[1:], in_order[:-1]), True).to_numpy(zero_copy_only=False)
    ranks_in_order = numpy.concatenate(([0], numpy.cumsum(changes, dtype=numpy.int64)))
    distinct = int(ranks_in_order[-1]) + 1
    if descending:
        ranks_in_order = distinct - 1 - ranks_in_order
    ranks = numpy.empty(entries, dtype=numpy.uint32)
    ranks[order] = ranks_in_order
    return ranks, distinct


def _engine_key(key: _Key, queue: Any) -> tuple:
    from ._tensors import from_numpy as to_device

    column = key.column
    dictionary = getattr(column, "dictionary", None)
    if dictionary is None:
        return (column._values, column._validity, column._type, key.descending, key.nulls_first, column.null_count,
                None, 0)
    ranks, distinct = _string_ranks(dictionary, key.descending)
    return (column._values, column._validity, column._type, False, key.nulls_first, column.null_count,
            to_device(ranks, column.device, queue), distinct)


def _order(keys: list[_Key], rows: int, limit: int, dtype: str, queue: Any) -> Any:
    """The first `limit` rows of the stable order as a Column of `dtype` ("uint64" or "int64")."""
    first = keys[0].column
    for key in keys[1:]:
        if len(key.column) != rows:
            raise ValueError(f"sort keys have {len(key.column)} and {rows} rows")
    Column = _column_class()
    tensor = _engine.sort_indices([_engine_key(key, queue) for key in keys], rows, limit, dtype, queue)
    length = min(limit, rows)
    return Column(tensor, _engine.all_valid(tensor, length, queue), length, dtype, first.device, 0)


def sort_indices(column_or_table: Any, sort_keys: Sequence[Any] = (), *, null_placement: Optional[str] = None,
                 queue: Any = None) -> Any:
    """The indices (a uint64 Column) that sort a Column or a Table stably, as
    ``pyarrow.compute.sort_indices``: ``sort_keys`` lists (name, order) or (name, order,
    null_placement) tuples, order "ascending" or "descending", the first key most significant (a
    Column sorts by itself, in the first key's order, ascending without one). Nulls go at the end
    (or where ``null_placement`` or the key says, "at_start" or "at_end") whatever the order, NaN
    between the numbers and the nulls. String columns sort by their strings."""
    keys, rows = _keys_of(column_or_table, sort_keys, null_placement, "sort_indices")
    return _order(keys, rows, rows, "uint64", queue)


def _limit(k: Any) -> int:
    try:
        count = operator.index(k)
    except TypeError:
        raise TypeError(f"select_k_unstable takes an integer `k`, not {type(k).__name__}") from None
    if count < 0:
        raise ValueError(f"select_k_unstable requires a nonnegative `k`, got {count}")
    return count


def select_k_unstable(input: Any, k: int, sort_keys: Sequence[Any], *, queue: Any = None) -> Any:
    """The indices (a uint64 Column) of the first ``k`` rows in the order of ``sort_keys`` (as
    ``sort_indices`` takes them), in that order: as ``pyarrow.compute.select_k_unstable``, with
    fewer rows when the input has fewer. Of rows that tie, those that come first in the input are
    selected (pyarrow may select any of them)."""
    count = _limit(k)
    if isinstance(sort_keys, str) or not sort_keys:
        raise ValueError("select_k_unstable requires a non-empty `sort_keys`")
    keys, rows = _keys_of(input, sort_keys, None, "select_k_unstable")
    return _order(keys, rows, count, "uint64", queue)


def _extreme_k(values: Any, k: int, sort_keys: Optional[Sequence[Any]], null_placements: Optional[Sequence[str]],
               order: str, queue: Any) -> Any:
    if isinstance(sort_keys, (str, bytes)) or isinstance(null_placements, (str, bytes)):
        raise TypeError("sort_keys and null_placements must be list-like, not str or bytes")
    if isinstance(values, _column_class()):
        if sort_keys is not None:
            raise ValueError("sort_keys is only supported for table-like input")
        placements = list(null_placements) if null_placements is not None else ["at_end"]
        keys = [("", order, placements[0])]
    else:
        if sort_keys is None or not sort_keys:
            raise ValueError("select_k_unstable requires a non-empty `sort_keys`")
        placements = list(null_placements) if null_placements is not None else ["at_end"] * len(sort_keys)
        if len(placements) != len(sort_keys):
            raise ValueError(f"null_placements has {len(placements)} entries for {len(sort_keys)} sort keys")
        keys = [(name, order, placement) for name, placement in zip(sort_keys, placements)]
    return select_k_unstable(values, k, keys, queue=queue)


def top_k_unstable(values: Any, k: int, sort_keys: Optional[Sequence[Any]] = None,
                   null_placements: Optional[Sequence[str]] = None, *, queue: Any = None) -> Any:
    """The indices of the ``k`` largest rows, largest first: ``select_k_unstable`` with every key
    descending, as ``pyarrow.compute.top_k_unstable`` (``sort_keys`` names a Table's columns and is
    refused for a Column; nulls and NaN last unless ``null_placements`` says otherwise)."""
    return _extreme_k(values, k, sort_keys, null_placements, "descending", queue)


def bottom_k_unstable(values: Any, k: int, sort_keys: Optional[Sequence[Any]] = None,
                      null_placements: Optional[Sequence[str]] = None, *, queue: Any = None) -> Any:
    """The indices of the ``k`` smallest rows, smallest first, as ``top_k_unstable`` the largest."""
    return _extreme_k(values, k, sort_keys, null_placements, "ascending", queue)


class SortingMethods:
    """The Column's sorting methods."""

    __slots__ = ()

    def sort(self, order: str = "ascending", null_placement: str = "at_end", queue: Any = None) -> Any:
        """The column's rows in sorted order, as ``pyarrow.Array.sort``: stable, nulls (and NaN,
        before them) at ``null_placement`` whatever the order."""
        key = _Key(self, order, null_placement)
        indices = _order([key], len(self), len(self), "int64", queue)  # type: ignore[arg-type]
        return self.take(indices, queue)  # type: ignore[attr-defined]


class TableSorting:
    """The Table's sorting methods."""

    __slots__ = ()

    def sort_by(self, sorting: Any, *, null_placement: Optional[str] = None, queue: Any = None) -> Any:
        """The table's rows sorted stably by ``sorting``, as ``pyarrow.Table.sort_by``: one column
        name (ascending), or a list of (name, order) or (name, order, null_placement) tuples, the
        first most significant."""
        keys = [(sorting, "ascending")] if isinstance(sorting, str) else sorting
        sort_keys, rows = _keys_of(self, keys, null_placement, "sort_by")
        return self.take(_order(sort_keys, rows, rows, "int64", queue), queue)  # type: ignore[attr-defined]
