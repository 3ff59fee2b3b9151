"""Unique values, value counts, distinct counts, group-by aggregation and joins."""

from __future__ import annotations

import re
from typing import Any, Optional, Sequence

from . import _engine

__all__: list[str] = ["count_distinct"]

_COUNT_MODES = ("only_valid", "only_null", "all")
# Aggregations as pyarrow's TableGroupBy names them, and the options class each takes.
_FOLDS = ("sum", "product", "mean", "variance", "stddev", "any", "all", "min", "max", "first", "last")
_AGGREGATIONS = _FOLDS + ("count", "count_all", "count_distinct")
_OPTIONS_CLASSES = {
    **{name: "ScalarAggregateOptions" for name in ("sum", "product", "mean", "any", "all", "min", "max", "first",
                                                   "last")},
    "variance": "VarianceOptions", "stddev": "VarianceOptions", "count": "CountOptions",
    "count_distinct": "CountOptions", "count_all": "",
}
# What each fold takes: "number" integers, floats and bools; "order" anything ordered; "bool" bools.
_FOLD_TAKES = {"sum": "number", "product": "number", "mean": "number", "variance": "arithmetic",
               "stddev": "arithmetic", "any": "bool", "all": "bool", "min": "order", "max": "order",
               "first": "order", "last": "order"}
_NUMERIC = ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float", "double")
_JOIN_TYPES = ("inner", "left outer", "right outer", "full outer", "left semi", "right semi", "left anti",
               "right anti")
_OPTION_FIELD = re.compile(r"(\w+)=(\w+)")
# CountOptions' modes as its repr names them.
_REPR_COUNT_MODES = {"non_null": "only_valid", "nulls": "only_null", "all": "all"}


def _column_class() -> Any:
    from ._column import Column

    return Column


def _table_class() -> Any:
    from ._table import Table  # type: ignore[import-not-found]

    return Table


def _dictionary(column: Any) -> Any:
    return getattr(column, "dictionary", None)


def _all_valid(like: Any, rows: int, queue: Any) -> Any:
    return _engine.all_valid(like, rows, queue)


def _int32_column(values: Any, rows: int, device: Any, queue: Any, validity: Any = None) -> Any:
    Column = _column_class()
    if validity is None:
        return Column(values, _all_valid(values, rows, queue), rows, "int32", device, 0)
    return Column(values, validity, rows, "int32", device)


def _remapped_codes(column: Any, remap: Any, queue: Any) -> Any:
    """The dictionary codes of a string column mapped through `remap` (an int32 array: new code of
    each old one), on the device; null codes stay null."""
    Column = _column_class()
    codes = Column(column._values, column._validity, len(column), "int32", column._device, column._null_count)
    table = Column.from_numpy(remap, device=column._device, queue=queue)
    return table.take(codes, queue)


def _canonical_codes(columns: Sequence[Any], queue: Any) -> tuple[list[Any], Any]:
    """The codes of string columns in one dictionary of distinct strings, and that dictionary: equal
    strings get equal codes whatever dictionaries the columns came with."""
    import numpy
    import pyarrow as pa  # type: ignore[import-untyped]
    import pyarrow.compute as pc  # type: ignore[import-untyped]

    dictionaries = [_dictionary(column) for column in columns]
    merged = pa.concat_arrays([d.cast(pa.large_string()) for d in dictionaries]).unique()
    coded = []
    for column, dictionary in zip(columns, dictionaries):
        remap = pc.index_in(dictionary.cast(pa.large_string()), value_set=merged).to_numpy(zero_copy_only=False)
        remap = numpy.asarray(remap, dtype=numpy.int32)
        coded.append(_remapped_codes(column, remap, queue))
    return coded, merged


def _key_args(column: Any) -> tuple[Any, Any, int, str]:
    return column._values, column._validity, len(column), column._type


def _key_parts(columns: Sequence[Any], queue: Any) -> list[tuple[Any, Any, int, str]]:
    """The engine's view of key columns; string keys as codes of distinct strings."""
    args = []
    for column in columns:
        if _dictionary(column) is not None:
            (column,), _ = _canonical_codes([column], queue)
        args.append(_key_args(column))
    return args


class _Groups:
    """Rows grouped by key columns: group ids, each group's first row, and on demand the rows in
    group order."""

    def __init__(self, keys: Sequence[Any], queue: Any) -> None:
        self.keys = list(keys)
        self.rows = len(keys[0])
        self.device = keys[0]._device
        self.queue = queue
        self.ids, reps, _, self.count = _engine.group_keys([_key_parts(keys, queue)], queue)
        self.reps = _int32_column(reps, self.count, self.device, queue)
        self._order: Optional[tuple[Any, Any, Any]] = None

    def order(self) -> tuple[Any, Any, Any]:
        if self._order is None:
            self._order = _engine.group_order(self.ids, self.rows, self.count, self.queue)
        return self._order

    def counts(self, validity: Any, mode: str) -> Any:
        order, starts, keys = self.order()
        values = _engine.group_counts(validity, order, starts, keys, self.rows, self.count, mode, self.queue)
        Column = _column_class()
        return Column(values, _all_valid(values, self.count, self.queue), self.count, "int64", self.device, 0)


class GroupingMethods:
    """The Column's unique and value-count methods."""

    __slots__ = ()

    def unique(self, queue: Any = None) -> Any:
        """The distinct values in the order of their first row, a null once if there is one; NaN is
        one value, -0.0 and 0.0 two, as ``pyarrow.compute.unique`` finds them."""
        groups = _Groups([self], queue)
        return self.take(groups.reps, queue)  # type: ignore[attr-defined]

    def value_counts(self, queue: Any = None) -> Any:
        """A Table of the distinct values ("values", of the column's type, in the order of their
        first row) and how many rows hold each ("counts", int64), as ``pyarrow.compute.value_counts``
        gives them (as a table rather than a struct array)."""
        groups = _Groups([self], queue)
        values = self.take(groups.reps, queue)  # type: ignore[attr-defined]
        counts = groups.counts(self._validity, "all")  # type: ignore[attr-defined]
        return _table_class()._from_columns(["values", "counts"], [values, counts])


def count_distinct(column: Any, mode: str = "only_valid", queue: Any = None) -> int:
    """The number of distinct values of ``column`` (a Column): of its valid values ("only_valid"),
    1 or 0 for whether it has a null ("only_null"), or both ("all"), as
    ``pyarrow.compute.count_distinct`` counts them; string columns count distinct strings."""
    Column = _column_class()
    if not isinstance(column, Column):
        raise TypeError(f"count_distinct takes a Column, not {type(column).__name__}")
    if mode not in _COUNT_MODES:
        raise ValueError(f"count_distinct mode must be 'only_valid', 'only_null' or 'all', not {mode!r}")
    has_null = 1 if column.null_count else 0
    if mode == "only_null":
        return has_null
    if len(column) == 0:
        return 0
    groups = _Groups([column], queue)
    return groups.count - has_null if mode == "only_valid" else groups.count


# ---- group-by ---------------------------------------------------------------------------------------------


def _parse_options(function: str, options: Any) -> dict[str, Any]:
    """The fields of a pyarrow options object for `function` (its class checked), with the defaults
    pyarrow's hash aggregations use."""
    defaults: dict[str, Any] = {"skip_nulls": True, "min_count": 0 if function in ("variance", "stddev") else 1,
                                "ddof": 0, "mode": "only_valid"}
    if options is None:
        return defaults
    expected = _OPTIONS_CLASSES[function]
    if type(options).__name__ != expected:
        wanted = f"pyarrow.compute.{expected}" if expected else "no options"
        raise TypeError(f"aggregation {function!r} takes {wanted}, not {type(options).__name__}")
    for name, value in _OPTION_FIELD.findall(repr(options)):
        if name in ("skip_nulls",):
            defaults[name] = value.lower() == "true"
        elif name in ("min_count", "ddof"):
            defaults[name] = int(value)
        elif name == "mode":
            defaults[name] = _REPR_COUNT_MODES[value.lower()]
    return defaults


def _column_of(table: Any, name: Any, what: str) -> Any:
    names = table.column_names
    if not isinstance(name, str) or name not in names:
        raise KeyError(f"{what} {name!r} is not a column of the table (its columns are {', '.join(names)})")
    return table.column(name)


def _check_fold_type(function: str, column: Any, name: str) -> None:
    kind = _FOLD_TAKES[function]
    arrow = column.type
    string = _dictionary(column) is not None
    ok = {
        "number": arrow in _NUMERIC or arrow == "bool",
        "arithmetic": arrow in _NUMERIC,
        "bool": arrow == "bool",
        "order": True,
    }[kind]
    if function == "mean" and arrow == "bool":
        ok = True
    if not ok:
        raise TypeError(f"aggregation {function!r} does not take column {name!r} of type {arrow}")


class TableGroupBy:
    """Rows of a table grouped by key columns, as ``pyarrow.TableGroupBy``: ``aggregate`` gives a
    table of one row per group, in the order of each group's first row."""

    def __init__(self, table: Any, keys: Any, use_threads: bool = True) -> None:
        names = [keys] if isinstance(keys, str) else list(keys)
        for name in names:
            _column_of(table, name, "group_by key")
        self._table = table
        self.keys = names
        self.use_threads = use_threads

    def aggregate(self, aggregations: Sequence[Any], queue: Any = None) -> Any:
        """A table of the keys (first, in the order given) and then one column per aggregation:
        each ``(column, function)`` or ``(column, function, options)`` with pyarrow's function names
        (sum, product, mean, variance, stddev, min, max, first, last, any, all, count,
        count_distinct, and ``([], "count_all")``) and options objects, named "{column}_{function}"
        ("count_all" for count_all)."""
        table = self._table
        plans = [self._plan(aggregation) for aggregation in aggregations]
        key_columns = [table.column(name) for name in self.keys]
        names = list(self.keys)
        if table.num_rows == 0:
            groups = None
        else:
            groups = _Groups(key_columns, queue)
        columns = [self._keys_out(column, groups, queue) for column in key_columns]
        for target, function, options, output_name in plans:
            names.append(output_name)
            columns.append(self._aggregate(target, function, options, groups, key_columns, queue))
        return _table_class()._from_columns(names, columns)

    def _plan(self, aggregation: Any) -> tuple[Any, str, dict[str, Any], str]:
        if not isinstance(aggregation, (tuple, list)) or len(aggregation) not in (2, 3):
            raise ValueError(f"an aggregation is (column, function) or (column, function, options), "
                             f"not {aggregation!r}")
        target, function = aggregation[0], aggregation[1]
        options = aggregation[2] if len(aggregation) == 3 else None
        if not isinstance(function, str) or function.removeprefix("hash_") not in _AGGREGATIONS:
            raise ValueError(f"unknown or unsupported aggregation {function!r}; the aggregations are "
                             f"{', '.join(_AGGREGATIONS)}")
        function = function.removeprefix("hash_")
        if function == "count_all":
            if target not in ([], ()):
                raise ValueError(f"count_all takes no column ([]), not {target!r}")
            if options is not None:
                raise TypeError(f"aggregation 'count_all' takes no options, not {type(options).__name__}")
            return None, function, {}, "count_all"
        if isinstance(target, (list, tuple)):
            if len(target) != 1:
                raise ValueError(f"aggregation {function!r} takes one column, not {list(target)!r}")
            target = target[0]
        column = _column_of(self._table, target, "aggregated column")
        if function in _FOLDS:
            _check_fold_type(function, column, target)
        parsed = _parse_options(function, options)
        return target, function, parsed, f"{target}_{function}"

    def _keys_out(self, column: Any, groups: Optional[_Groups], queue: Any) -> Any:
        if groups is None:
            return column
        return column.take(groups.reps, queue)

    def _aggregate(self, target: Any, function: str, options: dict[str, Any], groups: Optional[_Groups],
                   key_columns: list[Any], queue: Any) -> Any:
        Column = _column_class()
        if groups is None:
            return _empty_result(self._table, target, function)
        if function == "count_all":
            return groups.counts(key_columns[0]._validity, "all")
        column = self._table.column(target)
        if function == "count":
            return groups.counts(column._validity, options["mode"])
        if function == "count_distinct":
            return _count_distinct_per_group(groups, key_columns, column, options["mode"], queue)
        order, starts, keys = groups.order()
        string = _dictionary(column) is not None
        source = column
        ranks = None
        if string:
            source = Column(column._values, column._validity, len(column), "int32", column._device,
                            column._null_count)
            if function in ("min", "max"):
                # Strings compare by their text: each code's rank in the sorted dictionary is folded,
                # and the smallest or largest rank read back as a code.
                ranks = _dictionary_ranks(column)
                source = Column.from_numpy(ranks[1], device=column._device, queue=queue).take(source, queue)
        values, validity, result_type = _engine.group_fold(
            _key_args(source), order, starts, keys, groups.count, function, options["skip_nulls"], options["min_count"],
            options["ddof"], queue)
        if ranks is not None:
            picked = Column(values, validity, groups.count, "int32", column._device)
            codes = Column.from_numpy(ranks[0], device=column._device, queue=queue).take(picked, queue)
            return column._like(codes._values, codes._validity, groups.count, same_rows=False)
        if string:
            return column._like(values, validity, groups.count, same_rows=False)
        if function in ("min", "max", "first", "last"):
            return column._like(values, validity, groups.count, same_rows=False)
        return Column(values, validity, groups.count, result_type, column._device)


def _dictionary_ranks(column: Any) -> tuple[Any, Any]:
    """The codes of a string column's dictionary in the order of their strings, and each code's
    place in that order (both int32)."""
    import numpy
    import pyarrow.compute as pc  # type: ignore[import-untyped]

    by_text = numpy.asarray(pc.sort_indices(_dictionary(column)).to_numpy(), dtype=numpy.int32)
    places = numpy.empty_like(by_text)
    places[by_text] = numpy.arange(len(by_text), dtype=numpy.int32)
    return by_text, places


def _count_distinct_per_group(groups: _Groups, key_columns: list[Any], column: Any, mode: str, queue: Any) -> Any:
    """Distinct values of `column` in each group: the rows grouped by (keys, column), and the pairs
    counted per group of the keys (a pair with a null value counts in "only_null" and "all")."""
    Column = _column_class()
    pairs = _Groups(key_columns + [column], queue)
    ids = Column(groups.ids, _all_valid(groups.ids, groups.rows, queue), groups.rows, "uint32", groups.device, 0)
    parent = ids.take(pairs.reps, queue)
    value_validity = column.take(pairs.reps, queue)._validity
    order, starts, keys = _engine.group_order(parent._values, pairs.count, groups.count, queue)
    counts = _engine.group_counts(value_validity, order, starts, keys, pairs.count, groups.count, mode, queue)
    return Column(counts, _all_valid(counts, groups.count, queue), groups.count, "int64", groups.device, 0)


def _empty_result(table: Any, target: Any, function: str) -> Any:
    """The empty column an aggregation of a table without rows gives, of pyarrow's result type, on
    the table's device."""
    import numpy

    Column = _column_class()
    device = table.column(0).device
    if function in ("count", "count_all", "count_distinct"):
        dtype: Any = numpy.int64
    else:
        column = table.column(target)
        if function in ("min", "max", "first", "last"):
            return column
        if function in ("any", "all"):
            dtype = numpy.bool_
        elif function in ("mean", "variance", "stddev") or column.type in ("float", "double"):
            dtype = numpy.float64
        else:
            dtype = numpy.int64 if column.type.startswith("int") else numpy.uint64
    return Column.from_numpy(numpy.zeros(0, dtype), device=device)


# ---- joins --------------------------------------------------------------------------------------------------


def _join_key_names(keys: Any, what: str) -> list[str]:
    names = [keys] if isinstance(keys, str) else list(keys)
    if not names:
        raise ValueError(f"a join needs at least one {what}")
    return names


def _join(left: Any, right: Any, keys: Any, right_keys: Any, join_type: str, left_suffix: Optional[str],
          right_suffix: Optional[str], coalesce_keys: bool, queue: Any) -> Any:
    from ._column import coalesce

    if join_type not in _JOIN_TYPES:
        raise ValueError(f"join_type must be one of {', '.join(repr(t) for t in _JOIN_TYPES)}, not {join_type!r}")
    left_names = _join_key_names(keys, "key")
    right_names = _join_key_names(right_keys if right_keys is not None else keys, "right key")
    if len(left_names) != len(right_names):
        raise ValueError(f"a join needs as many right keys as keys, not {len(right_names)} and {len(left_names)}")
    left_keys = [_column_of(left, name, "join key") for name in left_names]
    right_key_columns = [_column_of(right, name, "right join key") for name in right_names]
    left_parts, right_parts = [], []
    # String keys: their codes in one dictionary of both tables' strings, and that dictionary.
    unified: dict[str, tuple[Any, Any, Any]] = {}
    for name, right_name, lk, rk in zip(left_names, right_names, left_keys, right_key_columns):
        if lk.type != rk.type and not (_dictionary(lk) is not None and _dictionary(rk) is not None):
            raise TypeError(f"join keys {name!r} ({lk.type}) and {right_name!r} ({rk.type}) have different types")
        if _dictionary(lk) is not None:
            (lk, rk), merged = _canonical_codes([lk, rk], queue)
            unified[name] = (lk, rk, merged)
        left_parts.append(_key_args(lk))
        right_parts.append(_key_args(rk))
    left_taken, right_taken, rows = _engine.join_rows(left_parts, right_parts, join_type, queue)
    device = left_keys[0]._device
    left_index = _int32_column(left_taken[0], rows, device, queue, left_taken[1]) if left_taken else None
    right_index = _int32_column(right_taken[0], rows, device, queue, right_taken[1]) if right_taken else None

    def taken(table: Any, index: Any) -> list[Any]:
        return [table.column(name).take(index, queue) for name in table.column_names]

    if join_type in ("left semi", "left anti"):
        return _table_class()._from_columns(list(left.column_names), taken(left, left_index))
    if join_type in ("right semi", "right anti"):
        return _table_class()._from_columns(list(right.column_names), taken(right, right_index))
    left_columns = dict(zip(left.column_names, taken(left, left_index)))
    right_columns = dict(zip(right.column_names, taken(right, right_index)))
    left_out = list(left.column_names)
    right_out = list(right.column_names)
    if coalesce_keys:
        if join_type == "right outer":
            left_out = [name for name in left_out if name not in left_names]
        else:
            right_out = [name for name in right_out if name not in right_names]
            if join_type == "full outer":
                for name, right_name in zip(left_names, right_names):
                    if name in unified:
                        left_columns[name] = _coalesced_strings(left_columns[name], unified[name], left_index,
                                                                right_index, queue)
                    else:
                        left_columns[name] = coalesce(left_columns[name], right_columns[right_name], queue=queue)
    shared = set(left_out) & set(right_out)
    names, columns = [], []
    for name in left_out:
        names.append(name + left_suffix if name in shared and left_suffix else name)
        columns.append(left_columns[name])
    for name in right_out:
        names.append(name + right_suffix if name in shared and right_suffix else name)
        columns.append(right_columns[name])
    return _table_class()._from_columns(names, columns)


def _coalesced_strings(like: Any, unified: tuple[Any, Any, Any], left_index: Any, right_index: Any,
                       queue: Any) -> Any:
    """A full outer join's string key: the left row's string, else the right row's, as a column of
    the left key's type over the dictionary of both tables' strings."""
    from ._column import coalesce

    left_codes, right_codes, merged = unified
    codes = coalesce(left_codes.take(left_index, queue), right_codes.take(right_index, queue), queue=queue)
    column = like._like(codes._values, codes._validity, len(codes), same_rows=False)
    column._dictionary = merged.cast(_dictionary(like).type)
    return column


class TableGrouping:
    """The Table's group-by and join methods."""

    __slots__ = ()

    def group_by(self, keys: Any, use_threads: bool = True) -> TableGroupBy:
        """The rows grouped by the key column(s) ``keys`` (a name or a list of names), as
        ``pyarrow.Table.group_by``; a null key is a group of its own, all NaNs are one key, -0.0 and
        0.0 two. Results are the same, bit for bit, on every run and device."""
        return TableGroupBy(self, keys, use_threads)

    def join(self, right_table: Any, keys: Any, right_keys: Any = None, join_type: str = "left outer",
             left_suffix: Optional[str] = None, right_suffix: Optional[str] = None, coalesce_keys: bool = True,
             use_threads: bool = True, queue: Any = None) -> Any:
        """The join of this table and ``right_table`` on equal keys, as ``pyarrow.Table.join``:
        join types "inner", "left outer", "right outer", "full outer", "left semi", "right semi",
        "left anti", "right anti"; null keys match nothing, NaN keys match NaN; every pair of rows
        with equal keys is a row. Output rows are the left rows in order, each with its matches in
        right row order, then the right rows without a match."""
        return _join(self, right_table, keys, right_keys, join_type, left_suffix, right_suffix, coalesce_keys, queue)
