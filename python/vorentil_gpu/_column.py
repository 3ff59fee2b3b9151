"""Nullable device columns with the pyarrow.compute API: ``Column`` and ``coalesce``.

A column is immutable: a rank-1 values tensor, a uint32 validity bitmap (row r is bit r % 32 of
word r // 32, least significant first; bits past the last row are zero) and its length. Results of
methods are new columns, which may share tensors with their inputs (a shared tensor is never
written again). The device work of every method runs in the column engine (``_engine``); what the
column knows (its length, type and null count) is answered here. Only scalars come back to the
host: results of reductions, the row count of a filter, the error row of a take.

String columns hold int32 codes on the device and their dictionary (a pyarrow string Array) on the
host; row methods move codes and keep the dictionary, and columns of different dictionaries are
recoded into one (on the device, through a take of a small code map) before they are combined.
"""

from __future__ import annotations

import operator
import re
from typing import Any, Optional

import numpy

from vorentil_gpu_ext import Tensor

from . import _engine
from ._aggregates import AggregateMethods
from ._elementwise import ElementwiseMethods
from ._grouping import GroupingMethods
from ._objects import as_device
from ._sorting import SortingMethods
from ._tensors import from_numpy as _to_device
from ._validity import pack_validity, unpack_validity

# Engine value type -> (tensor dtype, NumPy dtype of the values). bool columns keep one byte (0 or
# 1) per row; temporal columns are held as their integers (int64; date32 as int32).
_VALUE_TYPES: dict[str, tuple[str, numpy.dtype[Any]]] = {
    **{name: (name, numpy.dtype(name)) for name in (
        "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float32", "float64")},
    "bool": ("uint8", numpy.dtype(numpy.bool_)),
}
# pyarrow's names of the value types that are not temporal, and the engine type of each.
_PLAIN_TYPES: dict[str, str] = {
    "bool": "bool", "int8": "int8", "int16": "int16", "int32": "int32", "int64": "int64", "uint8": "uint8",
    "uint16": "uint16", "uint32": "uint32", "uint64": "uint64", "float": "float32", "double": "float64"}
_UNITS = ("s", "ms", "us", "ns")
_TEMPORAL = re.compile(r"^(?:timestamp\[(s|ms|us|ns)(?:, tz=(.+))?\]|duration\[(s|ms|us|ns)\]|date32\[day\])$")
_SUPPORTED = ("bool, int8, int16, int32, int64, uint8, uint16, uint32, uint64, float (float32), double (float64), "
              "timestamp[s|ms|us|ns] with or without a time zone, date32, duration[s|ms|us|ns], string, "
              "large_string and dictionaries of strings")
# String columns: their pyarrow type strings. Their rows are held as int32 dictionary codes.
_STRING_TYPES = ("string", "large_string")
_DICTIONARY = re.compile(r"^dictionary<values=(string|large_string), indices=u?int(?:8|16|32|64), ordered=([01])>$")
# Rows a column may have: the engine counts rows in uint32.
_MAX_ROWS = 2**32 - 1
# take() accepts columns of at most this many rows, so that every row is an int32 index.
_MAX_TAKE_ROWS = 2**31 - 1


def _unsupported(what: str) -> TypeError:
    return TypeError(f"Column supports {_SUPPORTED} values, not {what}")


def _is_string_type(arrow_name: str) -> bool:
    return arrow_name in _STRING_TYPES or arrow_name.startswith("dictionary<")


def _storage_of(arrow_name: str) -> str:
    """The engine value type holding a column of pyarrow type `arrow_name`."""
    if arrow_name in _PLAIN_TYPES:
        return _PLAIN_TYPES[arrow_name]
    if arrow_name == "date32[day]" or _is_string_type(arrow_name):
        return "int32"
    return "int64"


def _pyarrow() -> Any:
    try:
        import pyarrow  # type: ignore[import-untyped]
    except ImportError:
        raise ImportError("Arrow and pandas exchange needs pyarrow: pip install 'vorentil_gpu[arrow]'") from None
    return pyarrow


class Column(ElementwiseMethods, AggregateMethods, SortingMethods, GroupingMethods):
    """A nullable column on a device. Build one with ``from_arrow``, ``from_pandas`` or
    ``from_numpy``; its methods follow ``pyarrow.compute`` and take an optional ``queue``. Without a
    queue a method's device work is complete when it returns; with one it is ordered on that queue
    (scalar results are read in order on it)."""

    __slots__ = ("_values", "_validity", "_length", "_type", "_arrow_type", "_device", "_null_count", "_name",
                 "_index", "_dictionary", "_pandas_dtype")

    def __init__(self, values: Tensor, validity: Tensor, length: int, type_name: str, device: Any = None,
                 null_count: Optional[int] = None, *, arrow_type: Optional[str] = None, name: Any = None,
                 index: Any = None, dictionary: Any = None) -> None:
        """Wraps device tensors as they are (no check, no copy): `values` of `length` rows of the
        tensor dtype of the engine value type `type_name` ("int8" ... "float64"; uint8 for "bool"),
        `validity` of ceil(length / 32) uint32 words with zero bits past the last row, both on
        `device`. `arrow_type` is the pyarrow type string the rows have (by default that of
        `type_name`: temporal columns hold int64 or int32 values), `name` and `index` those of the
        pandas Series the column came from. A string column ("string", "large_string" or a
        "dictionary<values=string, indices=int32, ordered=0|1>" `arrow_type`) holds int32 codes into
        `dictionary`, a pyarrow string Array without nulls. Prefer the ``from_*`` constructors."""
        self._values = values
        self._validity = validity
        self._length = length
        self._type = type_name
        self._arrow_type = arrow_type or _ARROW_NAMES[type_name]
        self._device = device
        self._null_count = null_count
        self._name = name
        self._index = index
        self._dictionary = dictionary
        # The pandas dtype of a string Series the column came from, given back by to_pandas.
        self._pandas_dtype: Any = None

    def _like(self, values: Tensor, validity: Tensor, length: int, null_count: Optional[int] = None,
              same_rows: bool = True) -> "Column":
        """A result of this column's type; one of the same rows keeps its name and pandas index."""
        column = Column(values, validity, length, self._type, self._device, null_count, arrow_type=self._arrow_type,
                        name=self._name, index=self._index if same_rows else None, dictionary=self._dictionary)
        column._pandas_dtype = self._pandas_dtype
        return column

    # ---- construction -------------------------------------------------------------------------------

    @classmethod
    def from_numpy(cls, values: Any, mask: Any = None, device: Any = None, queue: Any = None) -> "Column":
        """A column of a one-dimensional array-like; ``mask`` True marks a null row, and so does a
        None in a sequence (as in ``pyarrow.array``). A ``numpy.ma.MaskedArray`` brings its own mask,
        combined with ``mask``. datetime64 values become timestamps (datetime64[D]: date32) and
        timedelta64 values durations, NaT a null, as ``pyarrow.array`` converts them."""
        nulls = None
        if isinstance(values, numpy.ma.MaskedArray):
            nulls = numpy.ma.getmaskarray(values)
            values = values.data
        array = numpy.asarray(values)
        if array.ndim != 1:
            raise ValueError(f"Column values must be one-dimensional, not {array.ndim}-dimensional")
        if array.dtype == object:
            array, none_rows = _without_none(array)
            nulls = none_rows if nulls is None else (nulls | none_rows)
        if array.dtype.kind in "mM":
            not_a_time = numpy.isnat(array)
            if not_a_time.any():
                nulls = not_a_time if nulls is None else (nulls | not_a_time)
        if array.dtype.kind == "U":
            # Strings convert as pyarrow.array converts them, then are held as dictionary codes.
            return cls.from_arrow(_pyarrow().array(array, mask=_combined_nulls(nulls, mask, array.shape)),
                                  device, queue)
        array, arrow_type = _numpy_values(array)
        if mask is not None:
            given = numpy.asarray(mask)
            if given.dtype != numpy.bool_ or given.shape != array.shape:
                raise ValueError(f"Column mask must be a bool array of shape {array.shape}")
            nulls = given if nulls is None else (nulls | given)
        if nulls is None or not nulls.any():
            return cls._upload(array, None, 0, arrow_type, device, queue)
        return cls._upload(array, pack_validity(~nulls), int(numpy.count_nonzero(nulls)), arrow_type, device, queue)

    @classmethod
    def from_tensors(cls, values: Tensor, validity: Optional[Tensor] = None, type: str = "", *,
                     dictionary: Any = None, queue: Any = None) -> "Column":
        """A column of tensors already on a device, without a copy: `values` a rank-1 tensor as
        ``Column.values`` holds them (int64 for timestamps and durations, int32 for date32 and for
        the codes of strings, uint8 of 0 or 1 for bools), `validity` None (every row valid) or a
        rank-1 uint32 tensor of exactly ceil(rows / 32) words on the same device, with zero bits
        past the last row, as ``pack_validity`` makes them. `type` is the pyarrow type string of
        the rows; a string column also takes its `dictionary`, a pyarrow string Array without
        nulls of that type's strings, which every valid code must index. Tensors of another
        dtype, rank, size or device raise ``TypeError`` or ``ValueError`` naming what is wrong."""
        if not isinstance(values, Tensor):
            raise TypeError(f"Column.from_tensors values must be a Tensor, not {_type_name(values)}")
        if not isinstance(type, str) or not type:
            raise TypeError("Column.from_tensors needs the pyarrow type string of the rows, for example type='int64'")
        arrow_type = _type_string(type)
        type_name = _storage_of(arrow_type)
        tensor_dtype = _VALUE_TYPES[type_name][0]
        if values.ndim != 1:
            raise ValueError(f"Column.from_tensors values must be one-dimensional, not {values.ndim}-dimensional")
        if values.dtype != tensor_dtype:
            raise TypeError(f"Column.from_tensors values of a {arrow_type} column must be {tensor_dtype}, "
                            f"not {values.dtype}")
        length = values.shape[0]
        if length > _MAX_ROWS:
            raise ValueError(f"Column length {length} exceeds {_MAX_ROWS} rows")
        device = _device_of_tensor(values)
        if type_name == "float64":
            _engine.require_value_type(values, type_name)
        if validity is None:
            validity = _engine.all_valid(values, length, queue)
            null_count: Optional[int] = 0
        else:
            _check_validity_tensor(validity, values, length, queue)
            null_count = length - _engine.count_valid(validity, length, queue) if length else 0
        column = cls(values, validity, length, type_name, device, null_count, arrow_type=arrow_type)
        if _is_string_type(arrow_type):
            column._dictionary = _checked_dictionary(column, dictionary, queue)
        elif dictionary is not None:
            raise TypeError(f"Column.from_tensors takes a dictionary for string columns only, not for {arrow_type}")
        return column

    @classmethod
    def from_arrow(cls, array: Any, device: Any = None, queue: Any = None) -> "Column":
        """A column of a pyarrow ``Array`` or ``ChunkedArray`` (any offset, with or without a
        validity buffer) of one of the supported types, which the column keeps."""
        pa = _pyarrow()
        if isinstance(array, pa.ChunkedArray):
            array = array.combine_chunks()
        if not isinstance(array, pa.Array):
            raise TypeError(f"Column.from_arrow expects a pyarrow Array or ChunkedArray, not {type(array).__name__}")
        arrow_type = _arrow_name(array.type)
        if _is_string_type(arrow_type):
            return cls._from_strings(array, arrow_type, device, queue)
        type_name = _storage_of(arrow_type)
        validity_buffer, data_buffer = array.buffers()[:2]
        length, offset = len(array), array.offset
        dtype = _VALUE_TYPES[type_name][1]
        if length == 0 or data_buffer is None:
            # An empty array may come without a data buffer at all.
            values = numpy.zeros(length, dtype=dtype)
        elif type_name == "bool":
            values = _bits(data_buffer, offset, length)
        else:
            values = numpy.frombuffer(data_buffer, dtype=dtype, count=length, offset=offset * dtype.itemsize)
        nulls = array.null_count
        words = _validity_words(validity_buffer, offset, length) if nulls else None
        return cls._upload(values, words, nulls, arrow_type, device, queue)

    @classmethod
    def _from_strings(cls, array: Any, arrow_type: str, device: Any, queue: Any) -> "Column":
        """A string column of a pyarrow string, large_string or dictionary Array: its codes go to
        the device, its dictionary stays on the host."""
        return cls._from_encoded(_encoded_strings(array), arrow_type, device, queue)

    @classmethod
    def _from_encoded(cls, encoded: tuple[Any, Any], arrow_type: str, device: Any, queue: Any) -> "Column":
        """The string column of `encoded`, the dictionary and int32 indices ``_encoded_strings`` gives."""
        dictionary, indices = encoded
        codes = cls.from_arrow(indices, device, queue)
        codes._arrow_type = arrow_type
        codes._dictionary = dictionary
        return codes

    @classmethod
    def from_pandas(cls, series: Any, device: Any = None, queue: Any = None) -> "Column":
        """A column of a pandas Series (plain or nullable dtypes), converted as
        ``pyarrow.Array.from_pandas`` converts it (so NaN in a float Series and NaT are nulls). The
        column keeps the Series' name and, when it is not the default range, its index; both come
        back from ``to_pandas``."""
        import pandas  # type: ignore[import-untyped]

        if isinstance(series, pandas.DataFrame):
            raise TypeError("Column.from_pandas takes a pandas Series, not a DataFrame: make one column per "
                            "Series, for example Column.from_pandas(frame['name'])")
        if not isinstance(series, pandas.Series):
            raise TypeError(f"Column.from_pandas takes a pandas Series, not {type(series).__name__}")
        column = cls._from_pandas_values(series, None, device, queue)
        column._name = series.name
        if column._dictionary is not None and not isinstance(series.dtype, pandas.CategoricalDtype):
            column._pandas_dtype = series.dtype
        index = series.index
        if not (isinstance(index, pandas.RangeIndex) and index.start == 0 and index.step == 1 and index.name is None):
            column._index = index
        return column

    @classmethod
    def _from_pandas_values(cls, series: Any, arrow_type: Any, device: Any, queue: Any) -> "Column":
        """The column of a Series' values, as ``pyarrow.Array.from_pandas`` converts them (to
        `arrow_type` when given). NumPy-backed numbers, bools and times go to the device as they
        are, their NaN and NaT rows found there; the others convert through pyarrow."""
        marked = _marked_values(series, arrow_type)
        if marked is not None:
            return cls._upload_marked(*marked, device, queue)
        return cls._from_host_conversion(_host_conversion(series, arrow_type), device, queue)

    @classmethod
    def _from_host_conversion(cls, converted: Any, device: Any, queue: Any) -> "Column":
        """The column of what ``_host_conversion`` gave."""
        if isinstance(converted, tuple):
            dictionary, indices, arrow_type = converted
            return cls._from_encoded((dictionary, indices), arrow_type, device, queue)
        return cls.from_arrow(converted, device, queue)

    @classmethod
    def _upload_marked(cls, values: numpy.ndarray, arrow_type: str, device: Any, queue: Any) -> "Column":
        """A column of NumPy values whose missing rows, if any, are marked in the values: NaN in
        floats, NaT in times. The bitmap is made on the device."""
        return cls._upload(values, None, 0, arrow_type, device, queue, marker=_MARKED_TYPES[arrow_type])

    @classmethod
    def _upload(cls, values: numpy.ndarray, words: Optional[numpy.ndarray], null_count: int, arrow_type: str,
                device: Any, queue: Any, marker: Optional[int] = None) -> "Column":
        """A column of host values and, when some row is null, its validity words; or, with a
        `marker` (see ``_MARKED_TYPES``), a bitmap made on the device of the rows the values mark
        missing (their count is then counted when asked)."""
        length = values.shape[0]
        if length > _MAX_ROWS:
            raise ValueError(f"Column length {length} exceeds {_MAX_ROWS} rows")
        device = as_device(device)
        type_name = _storage_of(arrow_type)
        tensor_dtype, numpy_dtype = _VALUE_TYPES[type_name]
        host = numpy.ascontiguousarray(values, dtype=numpy_dtype).view(tensor_dtype)
        values_tensor = _to_device(host, device, queue)
        if type_name == "float64":
            # Never computed in another type: a device without 64-bit floats refuses the column.
            _engine.require_value_type(values_tensor, type_name)
        if words is not None and null_count:
            return cls(values_tensor, _to_device(words, device, queue), length, type_name, device, null_count,
                       arrow_type=arrow_type)
        if marker is not None:
            validity = _engine.validity_of_marks(values_tensor, length, type_name, marker, queue)
            return cls(values_tensor, validity, length, type_name, device, None, arrow_type=arrow_type)
        # Without nulls the bitmap is filled on the device rather than uploaded.
        return cls(values_tensor, _engine.all_valid(values_tensor, length, queue), length, type_name, device, 0,
                   arrow_type=arrow_type)

    # ---- export -------------------------------------------------------------------------------------

    def to_numpy(self, queue: Any = None) -> numpy.ma.MaskedArray:
        """The rows as a masked array (masked where null); timestamps as datetime64 (of UTC times
        when the column has a time zone), date32 as datetime64[D], durations as timedelta64, strings
        as Python str objects."""
        if self._dictionary is not None:
            strings = self.to_arrow(queue)
            if isinstance(strings, _pyarrow().DictionaryArray):
                strings = strings.dictionary_decode()
            valid = unpack_validity(self._validity.to_numpy(queue), self._length)
            return numpy.ma.MaskedArray(strings.to_numpy(zero_copy_only=False), mask=~valid)
        values = self._values.to_numpy(queue).view(_VALUE_TYPES[self._type][1])
        match = _TEMPORAL.match(self._arrow_type)
        if match:
            timestamp_unit, _, duration_unit = match.groups()
            if timestamp_unit:
                values = values.view(f"datetime64[{timestamp_unit}]")
            elif duration_unit:
                values = values.view(f"timedelta64[{duration_unit}]")
            else:
                values = values.astype("datetime64[D]")
        valid = unpack_validity(self._validity.to_numpy(queue), self._length)
        return numpy.ma.MaskedArray(values, mask=~valid)

    def to_arrow(self, queue: Any = None) -> Any:
        """The rows as a pyarrow Array of the column's type. The validity words go to Arrow as they
        are: their bytes are an Arrow bitmap."""
        return self._arrow_of(_downloaded(self._values, queue), queue)

    def _arrow_of(self, values: numpy.ndarray, queue: Any) -> Any:
        """The Arrow array of the column's downloaded `values` (used as they are, but for bools,
        whose bytes are packed into bits); of a string column, its strings."""
        pa = _pyarrow()
        words = self._validity.to_numpy(queue)
        nulls = self._null_count
        if nulls is None:
            nulls = self._length - _popcount(words)
            self._null_count = nulls
        if self._type == "bool":
            data = pa.py_buffer(numpy.packbits(values.view(bool), bitorder="little"))
        else:
            data = pa.py_buffer(values)
        validity = pa.py_buffer(words.astype("<u4", copy=False).view(numpy.uint8)) if nulls else None
        if self._dictionary is not None:
            codes = pa.Array.from_buffers(pa.int32(), self._length, [validity, data], null_count=nulls)
            return self._decoded_strings(codes)
        return pa.Array.from_buffers(_arrow_type_object(pa, self._arrow_type), self._length, [validity, data],
                                     null_count=nulls)

    def _decoded_strings(self, codes: Any) -> Any:
        """The rows of a string column of `codes` as an Array of its type: its strings (a take of
        the dictionary) or, for a dictionary type, the dictionary and the codes."""
        pa = _pyarrow()
        if self._arrow_type in _STRING_TYPES:
            return self._dictionary.take(codes)
        return pa.DictionaryArray.from_arrays(codes, self._dictionary, ordered=self._arrow_type.endswith("ordered=1>"))

    def to_pandas(self, queue: Any = None) -> Any:
        """The rows as a pandas Series, with the name and index the column came with. Numbers and
        bools take the matching nullable dtype (Int8 ... UInt64, Float32, Float64, boolean), so nulls
        stay nulls and integers stay integers; temporal columns convert as pyarrow converts them
        (datetime64 and timedelta64 with NaT, date32 as datetime.date objects). Strings come back in
        the dtype of the Series they came from (object, string or category, with the same categories
        and order); made from Arrow, as pyarrow converts them."""
        import pandas  # type: ignore[import-untyped]

        if self._arrow_type in _NULLABLE_DTYPES:
            series = pandas.Series(self._masked_pandas_array(queue), copy=False)
            if self._index is not None:
                series.index = self._index
            series.name = self._name
            return series
        arrow = self.to_arrow(queue)
        if self._pandas_dtype is not None and self._pandas_dtype == numpy.dtype(object):
            series = pandas.Series(arrow.to_numpy(zero_copy_only=False), dtype=object)
        elif self._pandas_dtype is not None:
            series = arrow.to_pandas().astype(self._pandas_dtype)
        else:
            series = arrow.to_pandas(types_mapper=_nullable_pandas_dtype)
        if self._index is not None:
            series.index = self._index
        series.name = self._name
        return series

    def _masked_pandas_array(self, queue: Any, values: Optional[numpy.ndarray] = None) -> Any:
        """The rows as a pandas masked array (IntegerArray, FloatingArray or BooleanArray) over the
        downloaded values themselves: no further copy. `values` are the downloaded values when the
        caller has them."""
        import pandas  # type: ignore[import-untyped]

        if values is None:
            values = _downloaded(self._values, queue)
        mask = self._null_mask(queue)
        if self._type == "bool":
            return pandas.arrays.BooleanArray(values.view(bool), mask, copy=False)
        if self._type.startswith("float"):
            return pandas.arrays.FloatingArray(values, mask, copy=False)
        return pandas.arrays.IntegerArray(values, mask, copy=False)

    def _null_mask(self, queue: Any) -> numpy.ndarray:
        """True where a row is null, unpacked from the downloaded bitmap in one pass (the words'
        little-endian bytes are Arrow's bitmap); all False, with no download, when the column is
        known to have no nulls."""
        if self._null_count == 0:
            return numpy.zeros(self._length, dtype=bool)
        words = _downloaded(self._validity, queue)
        if self._null_count is None:
            self._null_count = self._length - _popcount(words)
        inverted = numpy.invert(words.astype("<u4", copy=False)).view(numpy.uint8)
        return numpy.unpackbits(inverted, count=self._length, bitorder="little").view(bool)

    def _nat_values(self, queue: Any) -> numpy.ndarray:
        """The int64 values of a timestamp or duration column with the int64 minimum, which pandas
        reads as NaT, at its null rows."""
        if self._null_count == 0:
            return _downloaded(self._values, queue)
        # The device writes NaT in one branch-free pass; on the host, writing it into rows picked by
        # a mask costs more than the download when nulls are scattered.
        filled, _ = _engine.fill_null(self._values, self._validity, self._length, self._type, _NAT_BITS, queue)
        return _downloaded(filled, queue)

    # ---- properties ---------------------------------------------------------------------------------

    def __len__(self) -> int:
        return self._length

    @property
    def type(self) -> str:
        """The pyarrow type string of the rows, as ``str(to_arrow().type)`` prints it: "int32",
        "float" (float32), "double" (float64), "bool", "timestamp[us, tz=UTC]", "date32[day]",
        "duration[ns]" and so on."""
        return self._arrow_type

    @property
    def name(self) -> Any:
        """The name of the pandas Series the column came from (None otherwise)."""
        return self._name

    @property
    def values(self) -> Tensor:
        """The values tensor (bool columns: uint8, 0 or 1; string columns: int32 codes into
        ``dictionary``); rows that are null hold unspecified values."""
        return self._values

    @property
    def dictionary(self) -> Any:
        """The strings that the codes of a string column index, a pyarrow Array of type string or
        large_string without nulls, in no particular order and possibly with unused values; None
        for every other column."""
        return self._dictionary

    @property
    def validity(self) -> Tensor:
        """The uint32 validity bitmap, as the ``dataframe`` operations take it."""
        return self._validity

    @property
    def device(self) -> Any:
        return self._device

    @property
    def null_count(self) -> int:
        """Null rows (known on the host for columns made from host data, counted on the device
        once for the others)."""
        if self._null_count is None:
            self._null_count = self._length - _engine.count_valid(self._validity, self._length, None)
        return self._null_count

    def __repr__(self) -> str:
        """As pyarrow prints an Array: the type, length, null count and device, then the first
        and last ten rows (only those are read from the device)."""
        header = (f"<vorentil_gpu.Column type={self._arrow_type} length={self._length} "
                  f"null_count={self.null_count} device={_device_name(self)}>")
        return f"{header}\n{self._preview(_REPR_ROWS, one_line=False)}"

    def _preview(self, window: int, one_line: bool) -> str:
        """The first and last `window` rows as pyarrow prints them, with "..." between when there
        are more; read from the device as two slices."""
        try:
            pa = _pyarrow()
        except ImportError:
            return f"[{self._length} rows]"
        if self._length > 2 * window + 1:
            head = self.slice(0, window).to_arrow()
            tail = self.slice(self._length - window).to_arrow()
            # pyarrow elides the rows between the first and last `window` of more than 2 * window + 1:
            # two filler rows between them are what it leaves out.
            filler = pa.nulls(2, head.type)
            shown = pa.concat_arrays([_decoded(head), _decoded(filler), _decoded(tail)])
        else:
            shown = _decoded(self.to_arrow())
        return shown.to_string(window=window, skip_new_lines=one_line)

    def __array__(self, dtype: Any = None, copy: Any = None) -> Any:
        raise TypeError("Column is device memory and is not converted implicitly; call to_numpy() or to_pandas() "
                        "to copy it to the host")

    def __iter__(self) -> Any:
        # Refused rather than a read from the device per row; it also stops pandas and NumPy from
        # wrapping the column as one object.
        raise TypeError("Column is device memory and is not iterated row by row; call to_numpy(), to_pandas() or "
                        "to_arrow() to copy it to the host")

    # ---- reductions ---------------------------------------------------------------------------------

    def count(self, mode: str = "only_valid", queue: Any = None) -> int:
        """Valid rows ("only_valid"), null rows ("only_null") or all rows ("all")."""
        if mode == "all":
            return self._length
        if mode not in ("only_valid", "only_null"):
            raise ValueError(f"count mode must be 'only_valid', 'only_null' or 'all', not {mode!r}")
        if self._null_count is None:
            self._null_count = self._length - _engine.count_valid(self._validity, self._length, queue)
        return self._length - self._null_count if mode == "only_valid" else self._null_count

    def sum(self, queue: Any = None, *, skip_nulls: bool = True, min_count: int = 1) -> Any:
        """The sum of the valid rows, or None when there is none, typed as pyarrow types it: sums of
        signed integers are int64 and of unsigned ones uint64 (wrapping as Arrow's unchecked sums
        do), bool sums count the true rows, float sums add in double (float32 columns on devices
        without double: in pairs of floats of about the same precision) and come back as a Python
        float. As in pyarrow, with ``skip_nulls`` False a null row makes the sum None, and so do
        fewer than ``min_count`` valid rows (with 0, a sum of no row is 0). Temporal and string
        columns are refused, as pyarrow refuses them."""
        self._refuse_temporal("sum", ("timestamp", "date32", "duration", "string", "large_string", "dictionary"))
        return self._reduce("sum", queue, skip_nulls, min_count)

    def min(self, queue: Any = None, *, skip_nulls: bool = True, min_count: int = 1) -> Any:
        """The smallest valid value of the column's type, or None when there is none (NaN is skipped
        unless every valid value is NaN); timestamps and dates come back as pyarrow's scalars'
        ``as_py()`` gives them; strings are compared by their UTF-8 bytes, as pyarrow compares
        them. ``skip_nulls`` and ``min_count`` as for ``sum`` (no row: None). Durations and
        dictionary columns are refused, as pyarrow refuses them."""
        self._refuse_temporal("min_max", ("duration", "dictionary"))
        return self._reduce("min", queue, skip_nulls, min_count)

    def max(self, queue: Any = None, *, skip_nulls: bool = True, min_count: int = 1) -> Any:
        """The largest valid value, as ``min`` gives the smallest."""
        self._refuse_temporal("min_max", ("duration", "dictionary"))
        return self._reduce("max", queue, skip_nulls, min_count)

    def _refuse_temporal(self, function: str, kinds: tuple[str, ...]) -> None:
        if self._arrow_type.startswith(kinds):
            raise _not_implemented(f"Function '{function}' has no kernel matching input types ({self._arrow_type})")

    def _reduce(self, reduction: str, queue: Any, skip_nulls: bool = True, min_count: int = 1) -> Any:
        from ._aggregates import _check_options, _has_result

        _check_options(skip_nulls, min_count)
        if self._dictionary is not None:
            value, folded = self._string_extreme(reduction, queue)
        else:
            value, folded = self._fold(reduction, queue)
        if not _has_result(self, folded, skip_nulls, min_count):
            return None
        if folded == 0:
            # min_count 0: the sum of no row is 0; there is no extreme of no row.
            return (0.0 if self._type in ("float32", "float64") else 0) if reduction == "sum" else None
        if self._dictionary is not None or self._arrow_type in _PLAIN_TYPES:
            return value
        # A temporal extreme: its integer as the column's type.
        pa = _pyarrow()
        storage = pa.from_numpy_dtype(_VALUE_TYPES[self._type][1])
        return pa.array([value], storage).view(_arrow_type_object(pa, self._arrow_type))[0].as_py()

    def _string_extreme(self, reduction: str, queue: Any) -> tuple[Any, int]:
        """The smallest or largest string and the valid rows: the codes are mapped on the device to
        the ranks of their strings in the sorted dictionary, whose extreme names the string."""
        pc = _pyarrow_compute()
        order = pc.sort_indices(self._dictionary).to_numpy()
        ranks = numpy.empty(order.size, dtype=numpy.int32)
        ranks[order] = numpy.arange(order.size, dtype=numpy.int32)
        ranked = self._recoded(ranks, queue)
        rank, folded = _engine.reduce(ranked._values, ranked._validity, ranked._length, "int32", reduction, queue)
        self._null_count = self._length - folded
        return (None if rank is None else self._dictionary[int(order[rank])].as_py()), folded

    def _recoded(self, mapping: numpy.ndarray, queue: Any) -> "Column":
        """The int32 column of mapping[code] for each row's code (null rows stay null)."""
        lookup = Column.from_numpy(mapping.astype(numpy.int32, copy=False), device=self._device, queue=queue)
        codes = Column(self._values, self._validity, self._length, "int32", self._device, self._null_count)
        return lookup.take(codes, queue)

    def _with_dictionary(self, dictionary: Any, queue: Any) -> "Column":
        """This string column with codes into `dictionary`, which holds every string of its own."""
        if dictionary is self._dictionary:
            return self
        pc = _pyarrow_compute()
        mapping = pc.index_in(self._dictionary, value_set=dictionary).to_numpy(zero_copy_only=False)
        recoded = self._recoded(numpy.asarray(mapping, dtype=numpy.int32), queue)
        column = self._like(recoded._values, recoded._validity, self._length, self._null_count)
        column._dictionary = dictionary
        return column

    # ---- element-wise -------------------------------------------------------------------------------

    def is_valid(self, queue: Any = None) -> "Column":
        """A bool column, true where the row holds a value (never null)."""
        return self._validity_mask(False, queue)

    def is_null(self, queue: Any = None) -> "Column":
        """A bool column, true where the row is null (never null)."""
        return self._validity_mask(True, queue)

    def _validity_mask(self, nulls: bool, queue: Any) -> "Column":
        values, validity = _engine.validity_bytes(self._validity, self._length, nulls, queue)
        return Column(values, validity, self._length, "bool", self._device, 0, name=self._name, index=self._index)

    def fill_null(self, value: Any, queue: Any = None) -> "Column":
        """The column with every null replaced by ``value`` (converted to the column's type; a value
        that does not fit raises ``ValueError``, one of another kind ``TypeError``; temporal columns
        take what ``pyarrow.scalar`` converts to their type; string columns take a str, added to the
        dictionary when it is not there)."""
        if value is None or _is_null_scalar(value):
            return self  # as pyarrow, a null fill value leaves the nulls
        if self._dictionary is not None:
            return self._fill_string(value, queue)
        if self._arrow_type not in _PLAIN_TYPES:
            value = _temporal_integer(value, self._arrow_type)
        fill = _convert_scalar(value, self._type)
        if fill.dtype.kind == "f":
            fill_bits = int(fill.view(f"u{fill.dtype.itemsize}")[0])
        else:
            # Integers travel as their two's complement in 64 bits; the kernels take the low bits.
            fill_bits = int(fill[0]) & (2**64 - 1)
        values, validity = _engine.fill_null(self._values, self._validity, self._length, self._type, fill_bits, queue)
        return self._like(values, validity, self._length, 0)

    def _fill_string(self, value: Any, queue: Any) -> "Column":
        pa = _pyarrow()
        if isinstance(value, pa.Scalar):
            value = value.as_py()
        if isinstance(value, bytes):
            try:
                value = value.decode("utf-8")
            except UnicodeDecodeError:
                raise ValueError("fill value for a string column must be valid UTF-8") from None
        if not isinstance(value, str):
            raise TypeError(f"fill value for a string column must be a str, not {type(value).__name__}")
        dictionary = self._dictionary
        found = _pyarrow_compute().index(dictionary, value).as_py()
        if found < 0:
            found = len(dictionary)
            dictionary = pa.concat_arrays([dictionary, pa.array([value], dictionary.type)])
        if self._null_count == 0:
            return self
        values, validity = _engine.fill_null(self._values, self._validity, self._length, "int32", found, queue)
        column = self._like(values, validity, self._length, 0)
        column._dictionary = dictionary
        return column

    # ---- row movement -------------------------------------------------------------------------------

    def slice(self, offset: int = 0, length: Optional[int] = None, queue: Any = None) -> "Column":
        """Rows [offset, offset + length) (to the end without `length`; a range past the end is cut
        at the end), as ``pyarrow.Array.slice`` gives them."""
        offset = operator.index(offset)
        if offset < 0:
            raise IndexError("Offset must be non-negative")
        start = min(offset, self._length)
        count = self._length - start
        if length is not None:
            length = operator.index(length)
            if length < 0:
                raise ValueError("Length must be non-negative")
            count = min(length, count)
        if start == 0 and count == self._length:
            return self
        values, validity = _engine.slice_rows(self._values, self._validity, self._length, self._type, start, count,
                                              queue)
        return self._like(values, validity, count, same_rows=False)

    @classmethod
    def _concat(cls, columns: list["Column"], queue: Any = None) -> "Column":
        """The rows of `columns` (Columns of one type on one device), one after the other."""
        first = columns[0]
        if len(columns) == 1:
            return first
        columns = _with_one_dictionary(columns, queue)
        first = columns[0]
        total = sum(len(column) for column in columns)
        if total > _MAX_ROWS:
            raise ValueError(f"Column length {total} exceeds {_MAX_ROWS} rows")
        values, validity = _engine.concat_rows([column._values for column in columns],
                                               [column._validity for column in columns],
                                               [len(column) for column in columns], first._type, queue)
        return first._like(values, validity, total, same_rows=False)

    def _renamed(self, name: Any) -> "Column":
        """This column named `name` (sharing its tensors)."""
        if name == self._name:
            return self
        column = self._like(self._values, self._validity, self._length, self._null_count)
        column._name = name
        return column

    def take(self, indices: Any, queue: Any = None) -> "Column":
        """The rows at ``indices`` (an integer Column, array-like, pyarrow array or pandas Series);
        a null index gives a null row, an index outside [0, len) raises ``IndexError``."""
        n = self._length
        if n > _MAX_TAKE_ROWS:
            raise ValueError(f"take supports columns of at most {_MAX_TAKE_ROWS} rows")
        index_column = self._operand(indices, queue, "take indices")
        if index_column._arrow_type not in ("int32", "int64"):
            raise TypeError(f"take indices must be int32 or int64, not {index_column._arrow_type}")
        values, validity, bad_row = _engine.take(
            self._values, self._validity, n, self._type, index_column._values, index_column._validity,
            index_column._length, index_column._type, queue)
        if bad_row is not None:
            offending = index_column.take(numpy.array([bad_row], dtype=numpy.int32), queue)
            index = offending._values.to_numpy(queue).view(_VALUE_TYPES[offending._type][1])[0]
            raise IndexError(f"Index {index} out of bounds")
        return self._like(values, validity, index_column._length, same_rows=False)

    def filter(self, mask: Any, queue: Any = None) -> "Column":
        """The rows where ``mask`` (a bool Column, NumPy bool array or pyarrow BooleanArray of the
        same length) is true; a null in the mask drops its row."""
        n = self._length
        mask_column = self._operand(mask, queue, "filter mask")
        if mask_column._arrow_type != "bool":
            raise TypeError(f"filter mask must be bool, not {mask_column._arrow_type}")
        if len(mask_column) != n:
            raise ValueError(f"filter mask has {len(mask_column)} rows, the column {n}")
        values, validity, kept = _engine.filter(self._values, self._validity, n, self._type, mask_column._values,
                                                mask_column._validity, queue)
        return self._like(values, validity, kept, same_rows=False)

    # ---- scans --------------------------------------------------------------------------------------

    def cumulative_sum(self, skip_nulls: bool = False, queue: Any = None, *, start: Any = None) -> "Column":
        """Running sums of the same type from ``start`` (by default 0; converted as
        ``pyarrow.compute.cumulative_sum`` casts it, with pyarrow's errors), as pyarrow types them
        (integers wrap in their type, as Arrow's unchecked sums do; float sums run in double,
        float32 ones on devices without double in scaled float pairs, and are rounded once per row,
        so no partial sum overflows). With ``skip_nulls`` False every row from the first null on is
        null; with True nulls stay null and add nothing. Temporal and string columns are refused,
        as pyarrow refuses them."""
        if self._type == "bool":
            raise TypeError("cumulative_sum supports integer and float columns, not bool")
        self._refuse_temporal("cumulative_sum", ("timestamp", "date32", "duration", "string", "large_string",
                                                 "dictionary"))
        return self._cumulative("cumulative_sum", "sum", start, skip_nulls, queue)

    # ---- operands -----------------------------------------------------------------------------------

    def _operand(self, value: Any, queue: Any, what: str) -> "Column":
        """`value` as a Column on this column's device (host data is uploaded there)."""
        column = _as_column(value, self._device, queue, what)
        _require_same_device(column, self, what)
        return column


def coalesce(*columns: Column, queue: Any = None) -> Column:
    """Row by row, the first non-null value among ``columns`` (Columns of one type and length)."""
    if not columns:
        raise TypeError("coalesce needs at least one Column")
    for column in columns:
        if not isinstance(column, Column):
            raise TypeError(f"coalesce takes Columns, not {type(column).__name__}")
    first = columns[0]
    for column in columns[1:]:
        if column._arrow_type != first._arrow_type:
            raise TypeError(f"coalesce needs Columns of one type, not {first._arrow_type} and {column._arrow_type}")
        if len(column) != len(first):
            raise ValueError(f"coalesce needs Columns of one length, not {len(first)} and {len(column)}")
        _require_same_device(column, first, "coalesce Columns")
    n = len(first)
    columns = tuple(_with_one_dictionary(list(columns), queue))
    first = columns[0]
    result = first
    for column in columns[1:]:
        values, validity = _engine.coalesce(result._values, result._validity, column._values, column._validity, n,
                                            first._type, queue)
        result = first._like(values, validity, n)
    return result


# ---- helpers ----------------------------------------------------------------------------------------

def _with_one_dictionary(columns: list[Column], queue: Any) -> list[Column]:
    """String columns recoded into one dictionary: the first's, followed by the strings only the
    others have (other columns are returned as they are)."""
    first = columns[0]
    if first._dictionary is None or all(column._dictionary is first._dictionary for column in columns):
        return columns
    pa = _pyarrow()
    pc = _pyarrow_compute()
    dictionary = first._dictionary
    for column in columns[1:]:
        if column._dictionary is dictionary:
            continue
        missing = pc.filter(column._dictionary, pc.invert(pc.is_in(column._dictionary, value_set=dictionary)))
        if len(missing):
            dictionary = pa.concat_arrays([dictionary, missing.cast(dictionary.type)])
    return [column._with_dictionary(dictionary, queue) for column in columns]


# The pyarrow type string of each engine value type, and the nullable pandas dtype (its name in the
# pandas module) of each type that has one.
_ARROW_NAMES = {storage: arrow for arrow, storage in _PLAIN_TYPES.items()}
_NULLABLE_DTYPES = {
    "bool": "BooleanDtype", "int8": "Int8Dtype", "int16": "Int16Dtype", "int32": "Int32Dtype", "int64": "Int64Dtype",
    "uint8": "UInt8Dtype", "uint16": "UInt16Dtype", "uint32": "UInt32Dtype", "uint64": "UInt64Dtype",
    "float": "Float32Dtype", "double": "Float64Dtype"}


def _encoded_strings(array: Any) -> tuple[Any, Any]:
    """The dictionary (strings, no nulls) and int32 indices of a string, large_string or dictionary
    Array: host work only, which may run beside uploads."""
    pa = _pyarrow()
    pc = _pyarrow_compute()
    encoded = array if isinstance(array, pa.DictionaryArray) else array.dictionary_encode()
    dictionary = encoded.dictionary
    indices = encoded.indices
    if dictionary.null_count:
        # A code of a null dictionary entry is a null row; the dictionary keeps only strings.
        null_codes = pc.indices_nonzero(dictionary.is_null())
        indices = pc.if_else(pc.is_in(indices, null_codes), pa.scalar(None, indices.type), indices)
        # No row uses those entries any more: any string may stand in them.
        dictionary = pc.fill_null(dictionary, "")
    if indices.type != pa.int32():
        indices = indices.cast(pa.int32())
    return dictionary, indices


def _marked_values(series: Any, arrow_type: Any) -> Optional[tuple[numpy.ndarray, str]]:
    """The NumPy values of a Series and their column type when the column can be made of them as
    they are (numbers, bools, times, NaN and NaT marking missing rows), else None."""
    array = series.to_numpy(copy=False) if isinstance(series.dtype, numpy.dtype) else None
    if array is None or array.dtype.kind not in "iufbmM":
        return None
    try:
        values, name = _numpy_values(array)
    except (TypeError, ValueError):
        # pyarrow decides (and words the refusal) for what a column does not hold as it is.
        return None
    if name not in _MARKED_TYPES or (arrow_type is not None and str(arrow_type) != name):
        return None
    return values, name


def _host_conversion(series: Any, arrow_type: Any) -> Any:
    """What a Series' column needs from the host before its upload: the pyarrow Array of the
    Series (converted as ``pyarrow.Array.from_pandas`` converts it), or for strings their
    dictionary, int32 indices and column type."""
    array = _pyarrow().Array.from_pandas(series, type=arrow_type)
    name = _arrow_name(array.type)
    if _is_string_type(name):
        return (*_encoded_strings(array), name)
    return array


def _pyarrow_compute() -> Any:
    _pyarrow()
    import pyarrow.compute  # type: ignore[import-untyped]

    return pyarrow.compute


def _combined_nulls(nulls: Optional[numpy.ndarray], mask: Any, shape: tuple[int, ...]) -> Optional[numpy.ndarray]:
    """The null rows of `nulls` (or None) and a caller's `mask` (True for null; or None)."""
    if mask is None:
        return nulls
    given = numpy.asarray(mask)
    if given.dtype != numpy.bool_ or given.shape != shape:
        raise ValueError(f"Column mask must be a bool array of shape {shape}")
    return given if nulls is None else (nulls | given)


_REPR_ROWS = 10
# The types whose NumPy values mark their missing rows, as pandas marks them: the marker the engine
# looks for (None: no value is missing; 0 for floats, which mark missing rows with NaN; the int64
# of NaT for times).
_NAT = -(2**63)
_MARKED_TYPES: dict[str, Optional[int]] = {
    **{name: None for name in ("bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64")},
    "float": 0, "double": 0,
    **{f"{kind}[{unit}]": _NAT for kind in ("timestamp", "duration") for unit in _UNITS},
}


def _decoded(array: Any) -> Any:
    return array.dictionary_decode() if hasattr(array, "dictionary_decode") else array


def _type_name(value: Any) -> str:
    return type(value).__name__


def _type_string(type_string: str) -> str:
    """The column type string of a pyarrow type string given by a caller."""
    if type_string in _PLAIN_TYPES or type_string in _STRING_TYPES or _TEMPORAL.match(type_string):
        return type_string
    if type_string == "date32":
        return "date32[day]"
    match = _DICTIONARY.match(type_string)
    if match and "indices=int32," in type_string:
        return type_string
    if match:
        raise TypeError(f"dictionary columns hold int32 codes, not those of {type_string}")
    raise _unsupported(type_string)


def _device_of_tensor(tensor: Tensor) -> Any:
    from ._objects import Device

    _, ordinal = tensor.__dlpack_device__()
    return Device(tensor.device, ordinal)


def _check_validity_tensor(validity: Any, values: Tensor, length: int, queue: Any) -> None:
    if not isinstance(validity, Tensor):
        raise TypeError(f"Column.from_tensors validity must be a uint32 Tensor or None, not {_type_name(validity)}")
    if validity.dtype != "uint32":
        raise TypeError(f"Column.from_tensors validity must be uint32 words, not {validity.dtype}")
    words = -(-length // 32)
    if validity.ndim != 1 or validity.shape[0] != words:
        raise ValueError(f"Column.from_tensors validity of {length} rows must be {words} words, not a tensor of "
                         f"shape {list(validity.shape)}")
    if (validity.device, validity.__dlpack_device__()) != (values.device, values.__dlpack_device__()):
        raise ValueError(f"Column.from_tensors validity is on {validity.device}:{validity.__dlpack_device__()[1]}, "
                         f"the values on {values.device}:{values.__dlpack_device__()[1]}")
    if length % 32 and _engine.validity_tail(validity, length, queue):
        raise ValueError(f"Column.from_tensors validity has bits set past row {length - 1}; they must be zero, as "
                         "pack_validity makes them")


def _checked_dictionary(column: Column, dictionary: Any, queue: Any) -> Any:
    """The dictionary of a string column made from tensors, checked against its type and codes."""
    pa = _pyarrow()
    value_type = "large_string" if "large_string" in column._arrow_type else "string"
    if not isinstance(dictionary, pa.Array) or str(dictionary.type) != value_type:
        shown = dictionary.type if isinstance(dictionary, pa.Array) else _type_name(dictionary)
        raise TypeError(f"a {column._arrow_type} column needs a dictionary: a pyarrow {value_type} Array, not {shown}")
    if dictionary.null_count:
        raise ValueError("a string column's dictionary must not hold nulls")
    if column.null_count < column._length:
        # Every valid code must name a string of the dictionary.
        low, _ = _engine.reduce(column._values, column._validity, column._length, "int32", "min", queue)
        high, _ = _engine.reduce(column._values, column._validity, column._length, "int32", "max", queue)
        if low < 0 or high >= len(dictionary):
            raise ValueError(f"string codes {low} to {high} do not all index the dictionary of {len(dictionary)} strings")
    return dictionary


def _nullable_pandas_dtype(arrow_type: Any) -> Any:
    """The nullable pandas dtype of a pyarrow numeric or bool type, None for the others (a
    ``types_mapper`` of ``pyarrow.Table.to_pandas``)."""
    import pandas  # type: ignore[import-untyped]

    nullable = _NULLABLE_DTYPES.get(str(arrow_type))
    return getattr(pandas, nullable)() if nullable else None


def _arrow_type_object(pa: Any, arrow_name: str) -> Any:
    """The pyarrow DataType of a supported type string."""
    if arrow_name in _PLAIN_TYPES or arrow_name in _STRING_TYPES:
        return pa.type_for_alias(arrow_name)
    dictionary = _DICTIONARY.match(arrow_name)
    if dictionary:
        return pa.dictionary(pa.int32(), pa.type_for_alias(dictionary.group(1)), ordered=dictionary.group(2) == "1")
    match = _TEMPORAL.match(arrow_name)
    assert match, arrow_name
    timestamp_unit, zone, duration_unit = match.groups()
    if timestamp_unit:
        return pa.timestamp(timestamp_unit, zone)
    if duration_unit:
        return pa.duration(duration_unit)
    return pa.date32()


def _arrow_name(arrow_type: Any) -> str:
    """The type string of a supported pyarrow DataType; other types raise TypeError."""
    name = str(arrow_type)
    if name in _PLAIN_TYPES or name in _STRING_TYPES or _TEMPORAL.match(name):
        return name
    match = _DICTIONARY.match(name)
    if match:
        # The device holds int32 codes whatever the width of the indices that came in.
        return f"dictionary<values={match.group(1)}, indices=int32, ordered={match.group(2)}>"
    raise _unsupported(name)


def _numpy_values(array: numpy.ndarray) -> tuple[numpy.ndarray, str]:
    """The values of a NumPy array as a column holds them, and their pyarrow type string."""
    dtype = array.dtype
    if dtype.kind in "mM":
        unit, count = numpy.datetime_data(dtype)
        if count == 1 and unit in _UNITS:
            return array.view(numpy.int64), f"{'timestamp' if dtype.kind == 'M' else 'duration'}[{unit}]"
        if dtype.kind == "M" and count == 1 and unit == "D":
            # As pyarrow converts them: days since the epoch, in int32.
            days = array.view(numpy.int64)
            valid_days = days[~numpy.isnat(array)]
            if valid_days.size and (valid_days.min() < -(2**31) or valid_days.max() >= 2**31):
                raise ValueError("datetime64[D] values outside the date32 range")
            return numpy.where(numpy.isnat(array), 0, days).astype(numpy.int32), "date32[day]"
        raise _unsupported(str(dtype))
    for storage, (_, numpy_dtype) in _VALUE_TYPES.items():
        if dtype == numpy_dtype:
            return array, _ARROW_NAMES[storage]
    raise _unsupported(str(dtype))


def _temporal_integer(value: Any, arrow_name: str) -> int:
    """A fill value for a temporal column as its integer, converted as ``pyarrow.scalar`` converts
    it to the column's type (a pyarrow scalar is cast to it)."""
    pa = _pyarrow()
    target = _arrow_type_object(pa, arrow_name)
    try:
        scalar = value.cast(target) if isinstance(value, pa.Scalar) else pa.scalar(value, type=target)
    except (pa.ArrowInvalid, pa.ArrowTypeError, TypeError, ValueError) as error:
        raise TypeError(f"fill value for a {arrow_name} column must convert to it: {error}") from None
    if not scalar.is_valid:
        raise TypeError(f"fill value for a {arrow_name} column must not be null")
    return int(scalar.cast(pa.int32() if arrow_name == "date32[day]" else pa.int64()).as_py())


def _not_implemented(message: str) -> Exception:
    """pyarrow's exception for a function without a kernel for a type (NotImplementedError
    without pyarrow)."""
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return NotImplementedError(message)
    return pyarrow.lib.ArrowNotImplementedError(message)


# NaT, the int64 minimum, as the fill bits of the engine's fill_null.
_NAT_BITS = 1 << 63


def _downloaded(tensor: Tensor, queue: Any) -> numpy.ndarray:
    """A new writable NumPy array of a one-dimensional tensor's elements, copied straight into it by the
    engine, which lets other threads run during the copy."""
    dtype = numpy.dtype(tensor.dtype)
    try:
        import pyarrow  # type: ignore[import-untyped]
    except ImportError:
        values = numpy.empty(tensor.shape[0], dtype=dtype)
    else:
        # Arrow's memory pool keeps the pages of freed buffers, which a fresh allocation of NumPy's
        # takes again from the system (a page fault each) on every conversion.
        values = numpy.frombuffer(pyarrow.allocate_buffer(tensor.shape[0] * dtype.itemsize), dtype=dtype)
    _engine.download_into(tensor, values, queue)
    return values


def _popcount(words: numpy.ndarray) -> int:
    if hasattr(numpy, "bitwise_count"):
        return int(numpy.bitwise_count(words).sum(dtype=numpy.int64))
    return int(numpy.unpackbits(words.astype("<u4", copy=False).view(numpy.uint8)).sum(dtype=numpy.int64))


def _validity_words(buffer: Any, offset: int, length: int) -> numpy.ndarray:
    """The validity words of rows [offset, offset + length) of an Arrow bitmap, whose bytes they
    are when the offset is a whole byte: the device's words are Arrow's bytes read as little-endian
    uint32. Another offset shifts the bytes; bits past the last row are cleared."""
    byte_count = -(-length // 8)
    start, shift = divmod(offset, 8)
    raw = numpy.frombuffer(buffer, dtype=numpy.uint8)
    words = numpy.zeros(-(-length // 32), dtype=numpy.uint32)
    target = words.view(numpy.uint8)
    if shift == 0:
        target[:byte_count] = raw[start:start + byte_count]
    else:
        # Each byte takes the high bits of its own byte and the low bits of the next one.
        source = numpy.zeros(byte_count + 1, dtype=numpy.uint8)
        available = raw[start:start + byte_count + 1]
        source[:available.size] = available
        target[:byte_count] = (source[:-1] >> shift) | (source[1:] << (8 - shift))
    if length % 8:
        target[byte_count - 1] &= (1 << (length % 8)) - 1
    return words


def _is_null_scalar(value: Any) -> bool:
    """Whether `value` is a pyarrow scalar holding null."""
    return type(value).__module__.startswith("pyarrow") and getattr(value, "is_valid", True) is False


def _device_name(column: Column) -> str:
    ordinal = getattr(column._device, "ordinal", None)
    return f"{column._values.device}:{ordinal or 0}"


def _require_same_device(column: Column, reference: Column, what: str) -> None:
    if column._values.device != reference._values.device or (
            getattr(column._device, "ordinal", None) or 0) != (getattr(reference._device, "ordinal", None) or 0):
        raise ValueError(f"{what} are on {_device_name(column)}, the column on {_device_name(reference)}")


def _bits(buffer: Any, offset: int, length: int) -> numpy.ndarray:
    """Rows [offset, offset + length) of an Arrow bitmap (least significant bit first) as bools."""
    packed = numpy.frombuffer(buffer, dtype=numpy.uint8)
    return numpy.unpackbits(packed, bitorder="little", count=offset + length)[offset:].astype(bool)


def _as_column(value: Any, device: Any, queue: Any, what: str) -> Column:
    if isinstance(value, Column):
        return value
    module = type(value).__module__
    if module.startswith("pyarrow"):
        return Column.from_arrow(value, device, queue)
    if module.startswith("pandas"):
        return Column.from_pandas(value, device, queue)
    try:
        return Column.from_numpy(value, device=device, queue=queue)
    except TypeError as error:
        raise TypeError(f"{what}: {error}") from None


def _without_none(array: numpy.ndarray) -> tuple[numpy.ndarray, numpy.ndarray]:
    """An object array's values with None replaced by a zero of the other values' kind, and where
    the Nones were."""
    nulls = numpy.array([value is None for value in array], dtype=bool)
    present = array[~nulls]
    zero = type(present[0])(0) if present.size else 0
    return numpy.asarray([zero if none else value for value, none in zip(array, nulls)]), nulls


def _convert_scalar(value: Any, type_name: str) -> numpy.ndarray:
    """`value` as a one-element array of the column's type, refusing what does not fit.

    A pyarrow scalar stands for its Python value (a null one is refused: there is nothing to fill
    with). Kinds: a bool column takes bools only; an integer column takes integers but not bools
    (as pyarrow) nor floats (which pyarrow truncates); a float32 column takes numbers. Range: an
    integer outside the column's type, a finite number that float32 would make infinite, and an
    integer beyond the ±2**24 that float32 holds exactly (as pyarrow) raise ``ValueError``."""
    import sys

    article = "an" if type_name.startswith("int") else "a"  # "an int32", "a uint16", "a float32"
    pyarrow = sys.modules.get("pyarrow")  # a pyarrow scalar can only exist once pyarrow is loaded
    if pyarrow is not None and isinstance(value, pyarrow.Scalar):
        if not value.is_valid:
            raise ValueError(f"fill value for {article} {type_name} column is a null {value.type} scalar; "
                             "pass None to keep the nulls")
        value = value.as_py()
    numpy_dtype = _VALUE_TYPES[type_name][1]
    is_bool = isinstance(value, (bool, numpy.bool_))
    if type_name == "bool":
        if not is_bool:
            raise TypeError(f"fill value for a bool column must be a bool, not {type(value).__name__}")
        return numpy.array([value], dtype=numpy_dtype)
    if type_name in ("float32", "float64"):
        # The largest magnitude below which the type holds every integer (pyarrow refuses beyond).
        exact = 2**24 if type_name == "float32" else 2**53
        if not isinstance(value, (int, float, numpy.number)) or isinstance(value, numpy.complexfloating):
            raise TypeError(f"fill value for a {type_name} column must be a number, not {type(value).__name__}")
        if isinstance(value, (int, numpy.integer)) and not is_bool:
            if not -exact <= int(value) <= exact:
                raise ValueError(f"fill value {int(value)} is beyond the integers {type_name} holds exactly "
                                 f"(-{exact} to {exact})")
            return numpy.array([int(value)], dtype=numpy_dtype)
        with numpy.errstate(over="ignore"):
            narrowed = numpy.array([value], dtype=numpy_dtype)
        if numpy.isinf(narrowed[0]) and not numpy.isinf(value):
            raise ValueError(f"fill value {value!r} does not fit {type_name}")
        return narrowed
    if is_bool:
        raise TypeError(f"fill value for {article} {type_name} column must be an integer, not {type(value).__name__}")
    try:
        integer = operator.index(value)
    except TypeError:
        raise TypeError(f"fill value for {article} {type_name} column must be an integer, not {type(value).__name__}") from None
    info = numpy.iinfo(numpy_dtype)
    if not info.min <= integer <= info.max:
        raise ValueError(f"fill value {integer} does not fit {type_name}")
    return numpy.array([integer], dtype=numpy_dtype)
