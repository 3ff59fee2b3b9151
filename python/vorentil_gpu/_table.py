"""Tables of named device columns with pyarrow.Table's API: ``Table`` and ``concat_tables``.

A table is immutable: an ordered list of names and of Columns of one length on one device, and the
schema metadata it came with (pandas' description of the frame's index and column labels, which
``to_pandas`` reads back as pyarrow does). Its methods return new tables that share the columns they
keep; row work (take, filter, slice, concatenation) runs column by column in the column engine.
"""

from __future__ import annotations

import operator
import re
from concurrent.futures import ThreadPoolExecutor, wait
from typing import Any, Iterable, Iterator, Mapping, Optional, Sequence

from . import _engine
from ._column import (_NULLABLE_DTYPES, Column, _arrow_type_object, _as_column, _device_name, _downloaded,
                      _nullable_pandas_dtype, _pyarrow)
from ._grouping import TableGrouping
from ._sorting import TableSorting

# Rows shown at each end of a column when a table is printed.
_REPR_ROWS = 5
# Conversions of fewer rows do their host work in turn: a worker thread costs more than it saves.
_THREADED_ROWS = 1 << 16
# Threads of a large conversion: the benchmark machines may have two CPUs.
_CONVERSION_THREADS = 2
# Types whose pandas values are int64 with NaT at the minimum.
_NAT_TYPES = re.compile(r"^(?:timestamp|duration)\[")
# Those of them that pandas holds without a time zone: the kind and the unit.
_NAIVE_NAT_TYPES = re.compile(r"^(timestamp|duration)\[(s|ms|us|ns)\]$")


def _arrow_error(kind: str, message: str) -> Exception:
    """pyarrow's exception class `kind` ("ArrowInvalid", "ArrowIndexError", "ArrowTypeError") with
    `message`, or its built-in base class where pyarrow is not installed."""
    try:
        import pyarrow  # type: ignore[import-untyped]
    except ImportError:
        return {"ArrowInvalid": ValueError, "ArrowIndexError": IndexError, "ArrowTypeError": TypeError}[kind](message)
    return getattr(pyarrow.lib, kind)(message)


class Table(TableSorting, TableGrouping):
    """Named device columns of one length on one device, following ``pyarrow.Table``. Build one
    with ``from_pandas``, ``from_arrow`` or ``from_pydict``; ``column`` and ``[]`` give its
    ``Column`` objects."""

    __slots__ = ("_names", "_columns", "_num_rows", "_metadata")

    _names: list[str]
    _columns: list[Column]
    _num_rows: int
    _metadata: Optional[dict[bytes, bytes]]

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        raise TypeError("Do not call Table's constructor directly, use one of the `Table.from_*` functions instead.")

    @classmethod
    def _from_columns(cls, names: Sequence[str], columns: Sequence[Column], metadata: Optional[dict[bytes, bytes]] = None,
                      num_rows: Optional[int] = None) -> "Table":
        """A table of `columns` (Columns of one length on one device) named `names`, as they are: no
        check, no copy. `num_rows` is needed only for a table without columns."""
        table = object.__new__(cls)
        table._names = list(names)
        table._columns = list(columns)
        table._num_rows = len(columns[0]) if columns else (num_rows or 0)
        table._metadata = metadata
        return table

    @classmethod
    def _checked(cls, names: Sequence[str], columns: Sequence[Column], metadata: Optional[dict[bytes, bytes]] = None,
                 num_rows: Optional[int] = None) -> "Table":
        """A table of `columns` after checking that they share one length and one device."""
        for name, column in zip(names[1:], columns[1:]):
            if len(column) != len(columns[0]):
                raise _arrow_error("ArrowInvalid", f"column {name!r} has {len(column)} rows, column {names[0]!r} "
                                                   f"{len(columns[0])}: the columns of a table have one length")
            if _device_name(column) != _device_name(columns[0]):
                raise ValueError(f"column {name!r} is on {_device_name(column)}, column {names[0]!r} on "
                                 f"{_device_name(columns[0])}: the columns of a table share one device")
        return cls._from_columns(names, columns, metadata, num_rows)

    # ---- construction -------------------------------------------------------------------------------

    @classmethod
    def from_arrow(cls, table: Any, device: Any = None, queue: Any = None) -> "Table":
        """A table of a ``pyarrow.Table`` or ``pyarrow.RecordBatch`` (chunked and sliced columns
        included), with its column names, types and schema metadata."""
        pa = _pyarrow()
        if not isinstance(table, (pa.Table, pa.RecordBatch)):
            raise TypeError(f"Table.from_arrow expects a pyarrow Table or RecordBatch, not {type(table).__name__}")
        columns = [Column.from_arrow(table.column(i), device, queue) for i in range(table.num_columns)]
        metadata = dict(table.schema.metadata) if table.schema.metadata else None
        return cls._from_columns(table.schema.names, columns, metadata, table.num_rows)

    @classmethod
    def from_pandas(cls, df: Any, preserve_index: Optional[bool] = None, device: Any = None,
                    queue: Any = None) -> "Table":
        """A table of a pandas DataFrame, converted as ``pyarrow.Table.from_pandas`` converts it:
        NaN in float columns and NaT are nulls, and the index is kept as pyarrow keeps it (a range
        index in the metadata, another index as ``__index_level_N__`` columns; ``preserve_index``
        True stores every index as columns, False drops it)."""
        import pandas  # type: ignore[import-untyped]

        if not isinstance(df, pandas.DataFrame):
            raise TypeError(f"Table.from_pandas takes a pandas DataFrame, not {type(df).__name__}")
        pa = _pyarrow()
        if any(dtype == object for dtype in df.dtypes):
            # pyarrow types object columns by converting them, so it converts the frame once.
            return cls.from_arrow(pa.Table.from_pandas(df, preserve_index=preserve_index), device, queue)
        # pyarrow names the columns, types them and describes the index (without converting the
        # data); the columns then come from the frame's own arrays.
        schema = pa.Schema.from_pandas(df, preserve_index=preserve_index)
        sources = [df.iloc[:, i] for i in range(df.shape[1])]
        stored_levels = len(schema) - len(sources)
        if stored_levels:
            if stored_levels != df.index.nlevels:
                return cls.from_arrow(pa.Table.from_pandas(df, preserve_index=preserve_index), device, queue)
            sources += [pandas.Series(df.index.get_level_values(level)) for level in range(stored_levels)]
        columns = _columns_of_series(sources, list(schema), device, queue)
        metadata = dict(schema.metadata) if schema.metadata else None
        return cls._from_columns(schema.names, columns, metadata, len(df))

    @classmethod
    def from_pydict(cls, mapping: Mapping[str, Any], device: Any = None, queue: Any = None) -> "Table":
        """A table of a mapping of names to Columns or to what ``pyarrow.array`` converts (lists,
        NumPy arrays, pandas Series, pyarrow arrays); host data is uploaded to `device`, or to the
        device of the first Column given."""
        if not isinstance(mapping, Mapping):
            raise TypeError(f"Table.from_pydict takes a mapping of names to columns, not {type(mapping).__name__}")
        if device is None:
            device = next((value.device for value in mapping.values() if isinstance(value, Column)), None)
        names = [str(name) for name in mapping]
        columns = [_column_of(value, device, queue, name) for name, value in mapping.items()]
        return cls._checked(names, columns)

    # ---- export -------------------------------------------------------------------------------------

    def to_arrow(self, queue: Any = None) -> Any:
        """The table as a ``pyarrow.Table`` of the column types and the metadata it came with."""
        pa = _pyarrow()
        return self._arrow_table(pa, [column.to_arrow(queue) for column in self._columns])

    def _arrow_table(self, pa: Any, arrays: list[Any]) -> Any:
        schema = pa.schema([pa.field(name, array.type) for name, array in zip(self._names, arrays)],
                           metadata=self._metadata)
        if not arrays:
            # pyarrow makes a table without columns but with rows only by dropping its last column
            # (replacing the metadata after that would lose the rows).
            return pa.table({"rows": pa.nulls(self._num_rows)}, metadata=self._metadata).drop_columns(["rows"])
        return pa.Table.from_arrays(arrays, schema=schema)

    def to_pandas(self, queue: Any = None) -> Any:
        """The table as a pandas DataFrame: numbers and bools in the nullable dtypes (Int8 ...
        UInt64, Float32, Float64, boolean) as ``Column.to_pandas`` gives them, the other types and
        the index as ``pyarrow.Table.to_pandas`` converts them."""
        import pandas  # type: ignore[import-untyped]

        pa = _pyarrow()
        # Numbers and bools become pandas masked arrays over the downloaded values; pyarrow, which
        # restores the index and column labels from the metadata, is handed them through the types
        # mapper rather than copying the values again.
        prepared: dict[tuple[int, int, str], Any] = {}
        arrays: list[Any] = [None] * len(self._columns)
        converted = self._host_columns(queue)
        for i, (array, masked) in enumerate(converted):
            arrays[i] = array
            if masked is not None:
                prepared[_buffer_key(array)] = masked
        table = self._arrow_table(pa, arrays)
        frame = table.to_pandas(types_mapper=lambda arrow_type: _Prepared(prepared, arrow_type)
                                if _is_prepared_type(str(arrow_type)) else None)
        frame.index = _plain_index(pandas, frame.index)
        return frame

    def _host_columns(self, queue: Any) -> list[tuple[Any, Any]]:
        """Each column downloaded as an Arrow array, with the pandas array over the same values
        where ``_host_column`` makes one (else None). Large tables are converted on two threads, the
        costliest columns first: the engine's downloads and pyarrow's decoding of strings let the
        other thread run. Every column's work has ended before this returns or raises, and the
        first failure in column order is the one raised."""
        columns = self._columns
        if self._num_rows < _THREADED_ROWS or len(columns) < 2:
            return [_host_column(column, queue) for column in columns]
        order = sorted(range(len(columns)), key=lambda i: _conversion_cost(columns[i]), reverse=True)
        with ThreadPoolExecutor(max_workers=_CONVERSION_THREADS) as pool:
            pending = {i: pool.submit(_host_column, columns[i], queue) for i in order}
            wait(pending.values())
        return [pending[i].result() for i in range(len(columns))]

    def to_pydict(self, queue: Any = None) -> dict[str, list[Any]]:
        """The columns as lists of Python values, as ``pyarrow.Table.to_pydict`` gives them."""
        return self.to_arrow(queue).to_pydict()

    # ---- properties ---------------------------------------------------------------------------------

    @property
    def num_rows(self) -> int:
        return self._num_rows

    @property
    def num_columns(self) -> int:
        return len(self._columns)

    @property
    def shape(self) -> tuple[int, int]:
        return (self._num_rows, len(self._columns))

    @property
    def column_names(self) -> list[str]:
        return list(self._names)

    @property
    def columns(self) -> list[Column]:
        """The columns, in order."""
        return [self._named(i) for i in range(len(self._columns))]

    @property
    def schema(self) -> Any:
        """The ``pyarrow.Schema``: names, types and metadata."""
        pa = _pyarrow()
        from ._column import _arrow_type_object

        return pa.schema([pa.field(name, _arrow_type_object(pa, column.type))
                          for name, column in zip(self._names, self._columns)], metadata=self._metadata)

    @property
    def device(self) -> Any:
        """The device of the columns (None for a table without columns)."""
        return self._columns[0].device if self._columns else None

    def __len__(self) -> int:
        return self._num_rows

    def __iter__(self) -> Iterator[Column]:
        raise TypeError("Table is not iterable: use itercolumns(), columns or column_names")

    def itercolumns(self) -> Iterator[Column]:
        return iter(self.columns)

    def __getitem__(self, key: Any) -> Any:
        """A column by name or position; a slice of rows (step 1) gives a table."""
        if isinstance(key, slice):
            start, stop, step = key.indices(self._num_rows)
            if step != 1:
                raise ValueError(f"Table slices take a step of 1, not {key.step}")
            return self.slice(start, max(stop - start, 0))
        return self.column(key)

    def column(self, i: Any) -> Column:
        """The column named `i` or at position `i` (negative positions count from the end)."""
        return self._named(self._position(i))

    def field(self, i: Any) -> Any:
        """The ``pyarrow.Field`` of the column named `i` or at position `i`."""
        return self.schema.field(self._position(i))

    def _position(self, key: Any) -> int:
        if isinstance(key, str):
            hits = [i for i, name in enumerate(self._names) if name == key]
            if not hits:
                raise KeyError(f'Field "{key}" does not exist in schema')
            if len(hits) > 1:
                raise KeyError(f'Field "{key}" exists {len(hits)} times in schema')
            return hits[0]
        if isinstance(key, bool):
            raise TypeError("Index must either be string or integer")
        try:
            position = operator.index(key)
        except TypeError:
            raise TypeError("Index must either be string or integer") from None
        if position < 0:
            position += len(self._columns)
        if not 0 <= position < len(self._columns):
            raise IndexError("index out of bounds")
        return position

    def _named(self, position: int) -> Column:
        """The column at `position`, named as the table names it."""
        return self._columns[position]._renamed(self._names[position])

    def __repr__(self) -> str:
        """As pyarrow prints a Table: the schema, then each column's first and last five rows (only
        those are read from the device)."""
        device = f" device={_device_name(self._columns[0])}" if self._columns else ""
        fields = "".join(f"\n{name}: {column.type}" for name, column in zip(self._names, self._columns))
        rows = "".join(f"\n{name}: {column._preview(_REPR_ROWS, one_line=True)}"
                       for name, column in zip(self._names, self._columns))
        return f"vorentil_gpu.Table num_rows={self._num_rows}{device}{fields}\n----{rows}"

    def __array__(self, dtype: Any = None, copy: Any = None) -> Any:
        raise TypeError("Table is device memory and is not converted implicitly; call to_pandas() or to_arrow() to "
                        "copy it to the host")

    # ---- columns ------------------------------------------------------------------------------------

    def select(self, columns: Any) -> "Table":
        """The table of the columns named or at the positions in `columns`, in that order. A mapping
        of names to expressions computes new columns (see ``vorentil_gpu.compute``)."""
        if isinstance(columns, Mapping):
            from . import _expressions  # type: ignore[attr-defined]

            return _expressions.project_table(self, columns)
        if isinstance(columns, (str, bytes)) or not isinstance(columns, Iterable):
            raise TypeError(f"Table.select takes a list of column names or positions, not {type(columns).__name__}")
        positions = [self._position(key) for key in columns]
        return self._from_columns([self._names[i] for i in positions], [self._columns[i] for i in positions],
                                  self._metadata, self._num_rows)

    def drop_columns(self, columns: Any) -> "Table":
        """The table without the columns named in `columns` (a name or a list of names)."""
        names = [columns] if isinstance(columns, str) else list(columns)
        missing = [name for name in names if name not in self._names]
        if missing:
            raise KeyError(f"Column {missing[0]!r} not found")
        kept = [i for i, name in enumerate(self._names) if name not in names]
        return self._from_columns([self._names[i] for i in kept], [self._columns[i] for i in kept],
                                  self._metadata, self._num_rows)

    def rename_columns(self, names: Any) -> "Table":
        """The table with new names: a list of one name per column, or a mapping of old names to new
        ones. As pyarrow, the result has no schema metadata."""
        if isinstance(names, Mapping):
            missing = [name for name in names if name not in self._names]
            if missing:
                raise KeyError(f"Column {missing[0]!r} not found")
            new_names = [names.get(name, name) for name in self._names]
        else:
            new_names = list(names)
            if len(new_names) != len(self._names):
                raise _arrow_error("ArrowInvalid", f"tried to rename a table of {len(self._names)} columns but only "
                                                   f"{len(new_names)} names were provided")
        return self._from_columns([str(name) for name in new_names], self._columns, None, self._num_rows)

    def append_column(self, field_: Any, column: Any, queue: Any = None) -> "Table":
        """The table with `column` (a Column or what ``pyarrow.array`` converts) added last as
        `field_` (a name or a ``pyarrow.Field``)."""
        return self.add_column(len(self._columns), field_, column, queue)

    def add_column(self, i: int, field_: Any, column: Any, queue: Any = None) -> "Table":
        """The table with `column` inserted at position `i` (0 to num_columns) as `field_`."""
        position = operator.index(i)
        if not 0 <= position <= len(self._columns):
            raise _arrow_error("ArrowInvalid", "Invalid column index to add field.")
        name, added = self._new_column(field_, column, queue)
        return self._with(self._names[:position] + [name] + self._names[position:],
                          self._columns[:position] + [added] + self._columns[position:])

    def set_column(self, i: int, field_: Any, column: Any, queue: Any = None) -> "Table":
        """The table with the column at position `i` replaced by `column` named `field_`."""
        position = operator.index(i)
        if not 0 <= position < len(self._columns):
            raise _arrow_error("ArrowInvalid", "Invalid column index to set field.")
        name, replacement = self._new_column(field_, column, queue)
        names, columns = list(self._names), list(self._columns)
        names[position], columns[position] = name, replacement
        return self._with(names, columns)

    def remove_column(self, i: int) -> "Table":
        """The table without the column at position `i`."""
        position = operator.index(i)
        if not 0 <= position < len(self._columns):
            raise _arrow_error("ArrowInvalid", "Invalid column index to remove field.")
        return self._from_columns(self._names[:position] + self._names[position + 1:],
                                  self._columns[:position] + self._columns[position + 1:], self._metadata,
                                  self._num_rows)

    def _new_column(self, field_: Any, column: Any, queue: Any) -> tuple[str, Column]:
        """The name and Column of a column to add, checked against the table's length and device."""
        name = field_ if isinstance(field_, str) else getattr(field_, "name", None)
        if not isinstance(name, str):
            raise TypeError(f"a column's name must be a str or a pyarrow Field, not {type(field_).__name__}")
        added = _column_of(column, self.device, queue, name)
        if self._columns and len(added) != self._num_rows:
            raise _arrow_error("ArrowInvalid", f"Added column's length must match table's length. Expected length "
                                               f"{self._num_rows} but got length {len(added)}")
        if self._columns and _device_name(added) != _device_name(self._columns[0]):
            raise ValueError(f"column {name!r} is on {_device_name(added)}, the table on "
                             f"{_device_name(self._columns[0])}: the columns of a table share one device")
        return name, added

    def _with(self, names: list[str], columns: list[Column]) -> "Table":
        return self._from_columns(names, columns, self._metadata, self._num_rows)

    # ---- rows ---------------------------------------------------------------------------------------

    def slice(self, offset: int = 0, length: Optional[int] = None, queue: Any = None) -> "Table":
        """Rows [offset, offset + length) (to the end without `length`; a range past the end is cut
        at the end)."""
        offset = operator.index(offset)
        if offset < 0:
            raise IndexError("Offset must be non-negative")
        start = min(offset, self._num_rows)
        if length is None:
            count = self._num_rows - start
        else:
            length = operator.index(length)
            if length < 0:
                raise ValueError("Length must be non-negative")
            count = min(length, self._num_rows - start)
        columns = [column.slice(start, count, queue) for column in self._columns]
        return self._from_columns(self._names, columns, self._metadata, count)

    def take(self, indices: Any, queue: Any = None) -> "Table":
        """The rows at `indices` (an integer Column, array-like, pyarrow array or pandas Series); a
        null index gives a row of nulls, an index outside [0, num_rows) raises ``IndexError``."""
        if not self._columns:
            raise ValueError("take needs a table with at least one column")
        first = self._columns[0]
        index_column = first._operand(indices, queue, "take indices")
        columns = [column.take(index_column, queue) for column in self._columns]
        return self._from_columns(self._names, columns, self._metadata)

    def filter(self, mask: Any, null_selection_behavior: str = "drop", queue: Any = None) -> "Table":
        """The rows where `mask` (a bool Column, NumPy bool array or pyarrow BooleanArray of
        num_rows rows, or an expression) is true; a null in the mask drops its row."""
        if _is_expression(mask):
            from . import _expressions  # type: ignore[attr-defined]

            return _expressions.filter_table(self, mask, queue)
        if null_selection_behavior != "drop":
            raise ValueError(f"Table.filter supports null_selection_behavior='drop', not {null_selection_behavior!r}")
        if not self._columns:
            raise ValueError("filter needs a table with at least one column")
        first = self._columns[0]
        mask_column = first._operand(mask, queue, "filter mask")
        if mask_column._arrow_type != "bool":
            raise TypeError(f"filter mask must be bool, not {mask_column._arrow_type}")
        if len(mask_column) != self._num_rows:
            raise _arrow_error("ArrowInvalid", "Filter inputs must all be the same length")
        return self._from_columns(self._names, _filter_columns(self._columns, mask_column, queue), self._metadata)

    def equals(self, other: Any, queue: Any = None) -> bool:
        """Whether `other` is a Table of the same names, types and rows (nulls equal nulls)."""
        if not isinstance(other, Table):
            return False
        return self.to_arrow(queue).equals(other.to_arrow(queue))


def concat_tables(tables: Sequence[Table], queue: Any = None) -> Table:
    """The rows of `tables` (Tables of the same column names and types), one after the other."""
    tables = list(tables)
    if not tables:
        raise _arrow_error("ArrowInvalid", "Must pass at least one table")
    for table in tables:
        if not isinstance(table, Table):
            raise TypeError(f"concat_tables takes Tables, not {type(table).__name__}")
    first = tables[0]
    signature = [(name, column.type) for name, column in zip(first._names, first._columns)]
    for position, table in enumerate(tables[1:], start=1):
        other = [(name, column.type) for name, column in zip(table._names, table._columns)]
        if other != signature:
            raise _arrow_error("ArrowInvalid", f"Schema at index {position} was different: \n{_schema_text(signature)}"
                                               f"\nvs\n{_schema_text(other)}")
    columns = [Column._concat([table._columns[i] for table in tables], queue) for i in range(len(first._columns))]
    return Table._from_columns(first._names, columns, first._metadata, sum(table._num_rows for table in tables))


# ---- helpers ----------------------------------------------------------------------------------------

def _filter_columns(columns: Sequence[Column], mask: Column, queue: Any) -> list[Column]:
    """The rows of `columns` (of the bool `mask`'s length, on its device) where `mask` is true, in
    one engine call: the mask is counted and the number kept read back once for all columns."""
    pairs, kept = _engine.filter_columns([column._values for column in columns],
                                         [column._validity for column in columns],
                                         [column._type for column in columns], len(mask), mask._values,
                                         mask._validity, queue)
    return [column._like(values, validity, kept, same_rows=False) for column, (values, validity) in zip(columns, pairs)]


class _Prepared:
    """A types mapper's answer for one Arrow type: ``__from_arrow__`` gives the pandas array made
    beforehand for the Arrow array with the same values buffer, else converts as the nullable dtype
    (or, for timestamps and durations, pyarrow) does."""

    def __init__(self, prepared: dict[tuple[int, int, str], Any], arrow_type: Any) -> None:
        self._prepared = prepared
        self._arrow_type = arrow_type

    def __from_arrow__(self, array: Any) -> Any:
        chunks = getattr(array, "chunks", [array])
        if len(chunks) == 1:
            found = self._prepared.get(_buffer_key(chunks[0]))
            if found is not None:
                return found
        if str(self._arrow_type) in _NULLABLE_DTYPES:
            return _nullable_pandas_dtype(self._arrow_type).__from_arrow__(array)
        import pandas  # type: ignore[import-untyped]

        return pandas.array(array.to_numpy(zero_copy_only=False), copy=True)


def _is_prepared_type(arrow_type: str) -> bool:
    """Whether ``Table.to_pandas`` makes the pandas arrays of `arrow_type` itself."""
    return arrow_type in _NULLABLE_DTYPES or _NAIVE_NAT_TYPES.match(arrow_type) is not None


def _host_column(column: Column, queue: Any) -> tuple[Any, Any]:
    """One column of ``Table.to_pandas``: its Arrow array and, for numbers, bools, naive timestamps
    and durations, the pandas array made over the same downloaded values (else None). Timestamps
    and durations go to Arrow without a bitmap, NaT written into their null rows: pyarrow converts
    them (with a time zone) to the same values without filling a copy."""
    if column.type in _NULLABLE_DTYPES:
        values = _downloaded(column._values, queue)
        return column._arrow_of(values, queue), column._masked_pandas_array(queue, values)
    if _NAT_TYPES.match(column.type):
        pa = _pyarrow()
        values = column._nat_values(queue)
        array = pa.Array.from_buffers(_arrow_type_object(pa, column.type), len(column), [None, pa.py_buffer(values)],
                                      null_count=0)
        return array, _naive_temporal_array(values, column.type)
    return column.to_arrow(queue), None


def _naive_temporal_array(values: Any, arrow_type: str) -> Any:
    """The DatetimeArray or TimedeltaArray over int64 `values` of a timestamp without a time zone
    or a duration (None for one with a time zone), as pyarrow converts them."""
    import pandas  # type: ignore[import-untyped]

    match = _NAIVE_NAT_TYPES.match(arrow_type)
    if match is None:
        return None
    kind, unit = match.groups()
    return pandas.array(values.view(f"{'datetime64' if kind == 'timestamp' else 'timedelta64'}[{unit}]"), copy=False)


def _conversion_cost(column: Column) -> tuple[bool, int]:
    """What orders the columns of a conversion: strings first (decoding writes every row's
    characters), then by the bytes downloaded."""
    return column.dictionary is not None, column._values.nbytes


def _columns_of_series(sources: list[Any], fields: list[Any], device: Any, queue: Any) -> list[Column]:
    """The columns of Series converted to the types of `fields`. Columns that need host work
    first (strings are dictionary-encoded, other types converted by pyarrow) have it done on a
    worker thread while the NumPy-backed columns are uploaded: pyarrow releases the interpreter
    while it works."""
    from ._column import _host_conversion, _marked_values

    marked = [_marked_values(series, field.type) for series, field in zip(sources, fields)]
    host_work = [i for i, found in enumerate(marked) if found is None]
    columns: list[Optional[Column]] = [None] * len(sources)
    rows = len(sources[0]) if sources else 0
    if not host_work or len(host_work) == len(sources) or rows < _THREADED_ROWS:
        pending = {}
        worker = None
    else:
        worker = ThreadPoolExecutor(max_workers=1)
        pending = {i: worker.submit(_host_conversion, sources[i], fields[i].type) for i in host_work}
    try:
        for i, found in enumerate(marked):
            if found is not None:
                columns[i] = Column._upload_marked(*found, device, queue)
        for i in host_work:
            converted = pending[i].result() if i in pending else _host_conversion(sources[i], fields[i].type)
            columns[i] = Column._from_host_conversion(converted, device, queue)
    finally:
        if worker is not None:
            worker.shutdown(wait=True, cancel_futures=True)
    return columns  # type: ignore[return-value]


def _buffer_key(array: Any) -> tuple[int, int, str]:
    """What tells an Arrow array made of downloaded values from every other array of a conversion:
    its values buffer, length and type (empty arrays may share an address)."""
    return (array.buffers()[1].address, len(array), str(array.type))


def _schema_text(signature: list[tuple[str, str]]) -> str:
    return "\n".join(f"{name}: {type_name}" for name, type_name in signature)


def _column_of(value: Any, device: Any, queue: Any, name: str) -> Column:
    """`value` as a Column: a Column as it is, anything else converted as ``pyarrow.array``
    converts it (NumPy arrays without pyarrow as ``Column.from_numpy`` does)."""
    if isinstance(value, Column):
        return value
    module = type(value).__module__
    if module.startswith(("pyarrow", "pandas")):
        return _as_column(value, device, queue, f"column {name!r}")
    try:
        import pyarrow  # type: ignore[import-untyped]
    except ImportError:
        return _as_column(value, device, queue, f"column {name!r}")
    return Column.from_arrow(pyarrow.array(value), device, queue)


def _is_expression(value: Any) -> bool:
    import sys

    expressions = sys.modules.get(f"{__package__}._expressions")
    expression_class = getattr(expressions, "Expression", None)
    return expression_class is not None and isinstance(value, expression_class)


def _plain_index(pandas: Any, index: Any) -> Any:
    """`index` with levels that the nullable mapping made extension dtypes given back their NumPy
    dtype when they hold no missing value, as ``pyarrow.Table.to_pandas`` restores an index."""
    if isinstance(index, pandas.MultiIndex):
        return index.set_levels([_plain_index(pandas, level) for level in index.levels])
    numpy_dtype = getattr(index.dtype, "numpy_dtype", None)
    if numpy_dtype is not None and not isinstance(index, pandas.RangeIndex) and not index.hasnans:
        return index.astype(numpy_dtype)
    return index
