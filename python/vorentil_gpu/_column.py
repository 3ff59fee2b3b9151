"""Nullable device columns with the pyarrow.compute API: ``Column`` and ``coalesce``.

A column is immutable: a rank-1 values tensor, a uint32 validity bitmap (row r is bit r % 32 of
word r // 32, least significant first; bits past the last row are zero) and its length. Results of
methods are new columns, which may share tensors with their inputs (a shared tensor is never
written again). The device work of every method runs in the column engine (``_engine``); what the
column knows (its length, type and null count) is answered here. Only scalars come back to the
host: results of reductions, the row count of a filter, the error row of a take.
"""

from __future__ import annotations

import operator
from typing import Any, Callable, Optional

import numpy

from vorentil_gpu_ext import Tensor

from . import _engine
from ._objects import as_device
from ._tensors import from_numpy as _to_device
from ._validity import pack_validity, unpack_validity

# Value type name -> (tensor dtype, NumPy dtype). bool columns keep one byte (0 or 1) per row.
_VALUE_TYPES: dict[str, tuple[str, numpy.dtype[Any]]] = {
    "int32": ("int32", numpy.dtype(numpy.int32)),
    "int64": ("int64", numpy.dtype(numpy.int64)),
    "float32": ("float32", numpy.dtype(numpy.float32)),
    "bool": ("uint8", numpy.dtype(numpy.bool_)),
}
_SUPPORTED = "int32, int64, float32 and bool"
# Rows a column may have: the engine counts rows in uint32.
_MAX_ROWS = 2**32 - 1
# take() accepts columns of at most this many rows, so that every row is an int32 index.
_MAX_TAKE_ROWS = 2**31 - 1


def _unsupported(what: str) -> TypeError:
    return TypeError(
        f"Column supports {_SUPPORTED} values, not {what}; cast first, for example "
        "pyarrow.compute.cast(array, 'float32') or numpy.asarray(values, dtype='float32')")


def _pyarrow() -> Any:
    try:
        import pyarrow  # type: ignore[import-untyped]
    except ImportError:
        raise ImportError("Arrow and pandas exchange needs pyarrow: pip install 'vorentil_gpu[arrow]'") from None
    return pyarrow


class Column:
    """A nullable column on a device. Build one with ``from_arrow``, ``from_pandas`` or
    ``from_numpy``; its methods follow ``pyarrow.compute`` and take an optional ``queue``. Without a
    queue a method's device work is complete when it returns; with one it is ordered on that queue
    (scalar results are read in order on it)."""

    __slots__ = ("_values", "_validity", "_length", "_type", "_device", "_null_count")

    def __init__(self, values: Tensor, validity: Tensor, length: int, type_name: str, device: Any = None,
                 null_count: Optional[int] = None) -> None:
        """Wraps device tensors as they are (no check, no copy): `values` of `length` rows of the
        tensor dtype of `type_name` (uint8 for "bool"), `validity` of ceil(length / 32) uint32 words
        with zero bits past the last row, both on `device`. Prefer the ``from_*`` constructors."""
        self._values = values
        self._validity = validity
        self._length = length
        self._type = type_name
        self._device = device
        self._null_count = null_count

    # ---- construction -------------------------------------------------------------------------------

    @classmethod
    def from_numpy(cls, values: Any, mask: Any = None, device: Any = None, queue: Any = None) -> "Column":
        """A column of a one-dimensional array-like; ``mask`` True marks a null row, and so does a
        None in a sequence (as in ``pyarrow.array``). A ``numpy.ma.MaskedArray`` brings its own mask,
        combined with ``mask``."""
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
        type_name = _type_of_numpy(array.dtype)
        if mask is not None:
            given = numpy.asarray(mask)
            if given.dtype != numpy.bool_ or given.shape != array.shape:
                raise ValueError(f"Column mask must be a bool array of shape {array.shape}")
            nulls = given if nulls is None else (nulls | given)
        valid = None if nulls is None or not nulls.any() else ~nulls
        return cls._upload(array, valid, type_name, device, queue)

    @classmethod
    def from_arrow(cls, array: Any, device: Any = None, queue: Any = None) -> "Column":
        """A column of a pyarrow ``Array`` or ``ChunkedArray`` (any offset, with or without a
        validity buffer)."""
        pa = _pyarrow()
        if isinstance(array, pa.ChunkedArray):
            array = array.combine_chunks()
        if not isinstance(array, pa.Array):
            raise TypeError(f"Column.from_arrow expects a pyarrow Array or ChunkedArray, not {type(array).__name__}")
        type_name = _type_of_arrow(array.type)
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
        valid = _bits(validity_buffer, offset, length) if array.null_count else None
        return cls._upload(values, valid, type_name, device, queue)

    @classmethod
    def from_pandas(cls, series: Any, device: Any = None, queue: Any = None) -> "Column":
        """A column of a pandas Series (plain or nullable dtypes), converted as
        ``pyarrow.Array.from_pandas`` converts it (so NaN in a float Series is a null)."""
        return cls.from_arrow(_pyarrow().Array.from_pandas(series), device, queue)

    @classmethod
    def _upload(cls, values: numpy.ndarray, valid: Optional[numpy.ndarray], type_name: str, device: Any,
                queue: Any) -> "Column":
        length = values.shape[0]
        if length > _MAX_ROWS:
            raise ValueError(f"Column length {length} exceeds {_MAX_ROWS} rows")
        device = as_device(device)
        tensor_dtype, numpy_dtype = _VALUE_TYPES[type_name]
        host = numpy.ascontiguousarray(values, dtype=numpy_dtype).view(tensor_dtype)
        values_tensor = _to_device(host, device, queue)
        if valid is not None:
            null_count = int(length - numpy.count_nonzero(valid))
            return cls(values_tensor, _to_device(pack_validity(valid), device, queue), length, type_name, device,
                       null_count)
        # Without nulls the bitmap is filled on the device rather than uploaded.
        return cls(values_tensor, _engine.all_valid(values_tensor, length, queue), length, type_name, device, 0)

    # ---- export -------------------------------------------------------------------------------------

    def to_numpy(self, queue: Any = None) -> numpy.ma.MaskedArray:
        """The rows as a masked array (masked where null)."""
        values = self._values.to_numpy(queue).view(_VALUE_TYPES[self._type][1])
        valid = unpack_validity(self._validity.to_numpy(queue), self._length)
        return numpy.ma.MaskedArray(values, mask=~valid)

    def to_arrow(self, queue: Any = None) -> Any:
        """The rows as a pyarrow Array of the column's type."""
        pa = _pyarrow()
        values = self._values.to_numpy(queue)
        words = self._validity.to_numpy(queue)
        nulls = self._null_count
        if nulls is None:
            nulls = self._length - int(numpy.count_nonzero(unpack_validity(words, self._length)))
            self._null_count = nulls
        arrow_type = _ARROW_TYPE_NAMES[self._type](pa)
        if self._type == "bool":
            data = pa.py_buffer(numpy.packbits(values.view(bool), bitorder="little"))
        else:
            data = pa.py_buffer(values)
        validity = pa.py_buffer(words.astype("<u4").view(numpy.uint8)) if nulls else None
        return pa.Array.from_buffers(arrow_type, self._length, [validity, data], null_count=nulls)

    def to_pandas(self, queue: Any = None) -> Any:
        """The rows as a pandas Series of the matching nullable dtype (Int32, Int64, Float32,
        boolean), so nulls stay nulls and integers stay integers."""
        import pandas  # type: ignore[import-untyped]

        nullable = {"int32": pandas.Int32Dtype(), "int64": pandas.Int64Dtype(),
                    "float32": pandas.Float32Dtype(), "bool": pandas.BooleanDtype()}
        return self.to_arrow(queue).to_pandas(types_mapper=lambda arrow_type: nullable[self._type])

    # ---- properties ---------------------------------------------------------------------------------

    def __len__(self) -> int:
        return self._length

    @property
    def type(self) -> str:
        """The value type: "int32", "int64", "float32" or "bool"."""
        return self._type

    @property
    def values(self) -> Tensor:
        """The values tensor (bool columns: uint8, 0 or 1); rows that are null hold unspecified values."""
        return self._values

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
        return f"Column(type={self._type}, length={self._length}, device={self._values.device})"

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

    def sum(self, queue: Any = None) -> Any:
        """The sum of the valid rows, or None when there is none. int32 and int64 sums are int64
        (wrapping as Arrow's do), bool sums count the true rows, float32 sums add in double (or, on
        devices without double, in pairs of floats of about the same precision) and come back as a
        Python float, as Arrow's double sums do."""
        return self._reduce("sum", queue)

    def min(self, queue: Any = None) -> Any:
        """The smallest valid value, or None when there is none (NaN is skipped unless every valid
        value is NaN)."""
        return self._reduce("min", queue)

    def max(self, queue: Any = None) -> Any:
        """The largest valid value, or None when there is none."""
        return self._reduce("max", queue)

    def _reduce(self, reduction: str, queue: Any) -> Any:
        if self._null_count == self._length:
            return None
        value, folded = _engine.reduce(self._values, self._validity, self._length, self._type, reduction, queue)
        self._null_count = self._length - folded
        return value

    # ---- element-wise -------------------------------------------------------------------------------

    def is_valid(self, queue: Any = None) -> "Column":
        """A bool column, true where the row holds a value (never null)."""
        return self._validity_mask(False, queue)

    def is_null(self, queue: Any = None) -> "Column":
        """A bool column, true where the row is null (never null)."""
        return self._validity_mask(True, queue)

    def _validity_mask(self, nulls: bool, queue: Any) -> "Column":
        values, validity = _engine.validity_bytes(self._validity, self._length, nulls, queue)
        return Column(values, validity, self._length, "bool", self._device, 0)

    def fill_null(self, value: Any, queue: Any = None) -> "Column":
        """The column with every null replaced by ``value`` (converted to the column's type; a value
        that does not fit raises ``ValueError``, one of another kind ``TypeError``)."""
        if value is None or _is_null_scalar(value):
            return self  # as pyarrow, a null fill value leaves the nulls
        fill = _convert_scalar(value, self._type)
        tensor_dtype = numpy.dtype(_VALUE_TYPES[self._type][0])
        fill_bits = int(fill.view(tensor_dtype).view(f"u{tensor_dtype.itemsize}")[0])
        values, validity = _engine.fill_null(self._values, self._validity, self._length, self._type, fill_bits, queue)
        return Column(values, validity, self._length, self._type, self._device, 0)

    # ---- row movement -------------------------------------------------------------------------------

    def take(self, indices: Any, queue: Any = None) -> "Column":
        """The rows at ``indices`` (an integer Column, array-like, pyarrow array or pandas Series);
        a null index gives a null row, an index outside [0, len) raises ``IndexError``."""
        n = self._length
        if n > _MAX_TAKE_ROWS:
            raise ValueError(f"take supports columns of at most {_MAX_TAKE_ROWS} rows")
        index_column = self._operand(indices, queue, "take indices")
        if index_column._type not in ("int32", "int64"):
            raise TypeError(f"take indices must be int32 or int64, not {index_column._type}")
        values, validity, bad_row = _engine.take(
            self._values, self._validity, n, self._type, index_column._values, index_column._validity,
            index_column._length, index_column._type, queue)
        if bad_row is not None:
            offending = index_column.take(numpy.array([bad_row], dtype=numpy.int32), queue)
            index = offending._values.to_numpy(queue).view(_VALUE_TYPES[offending._type][1])[0]
            raise IndexError(f"Index {index} out of bounds")
        return Column(values, validity, index_column._length, self._type, self._device)

    def filter(self, mask: Any, queue: Any = None) -> "Column":
        """The rows where ``mask`` (a bool Column, NumPy bool array or pyarrow BooleanArray of the
        same length) is true; a null in the mask drops its row."""
        n = self._length
        mask_column = self._operand(mask, queue, "filter mask")
        if mask_column._type != "bool":
            raise TypeError(f"filter mask must be bool, not {mask_column._type}")
        if len(mask_column) != n:
            raise ValueError(f"filter mask has {len(mask_column)} rows, the column {n}")
        values, validity, kept = _engine.filter(self._values, self._validity, n, self._type, mask_column._values,
                                                mask_column._validity, queue)
        return Column(values, validity, kept, self._type, self._device)

    # ---- scans --------------------------------------------------------------------------------------

    def cumulative_sum(self, skip_nulls: bool = False, queue: Any = None) -> "Column":
        """Running sums of the same type (integers wrap, as Arrow's unchecked sums do; float32 sums
        run in double, or in scaled float pairs on devices without double, and are rounded once per
        row, so no partial sum overflows). With ``skip_nulls`` False every row from the first null on
        is null; with True nulls stay null and add nothing."""
        if self._type == "bool":
            raise TypeError("cumulative_sum supports int32, int64 and float32 columns, not bool")
        values, validity = _engine.cumulative_sum(self._values, self._validity, self._length, self._type,
                                                  bool(skip_nulls), queue)
        if skip_nulls:
            return Column(values, self._validity, self._length, self._type, self._device, self._null_count)
        return Column(values, validity, self._length, self._type, self._device)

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
        if column._type != first._type:
            raise TypeError(f"coalesce needs Columns of one type, not {first._type} and {column._type}")
        if len(column) != len(first):
            raise ValueError(f"coalesce needs Columns of one length, not {len(first)} and {len(column)}")
        _require_same_device(column, first, "coalesce Columns")
    n = len(first)
    result = first
    for column in columns[1:]:
        values, validity = _engine.coalesce(result._values, result._validity, column._values, column._validity, n,
                                            first._type, queue)
        result = Column(values, validity, n, first._type, first._device)
    return result


# ---- helpers ----------------------------------------------------------------------------------------

_ARROW_TYPE_NAMES: dict[str, Callable[[Any], Any]] = {
    "int32": lambda pa: pa.int32(), "int64": lambda pa: pa.int64(),
    "float32": lambda pa: pa.float32(), "bool": lambda pa: pa.bool_()}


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


def _type_of_numpy(dtype: numpy.dtype) -> str:
    for name, (_, numpy_dtype) in _VALUE_TYPES.items():
        if dtype == numpy_dtype:
            return name
    raise _unsupported(str(dtype))


def _type_of_arrow(arrow_type: Any) -> str:
    for name, make in _ARROW_TYPE_NAMES.items():
        if arrow_type == make(_pyarrow()):
            return name
    raise _unsupported(str(arrow_type))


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

    article = "an" if type_name[0] in "aeiou" else "a"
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
    if type_name == "float32":
        float32_exact = 2**24  # the largest magnitude below which float32 holds every integer
        if not isinstance(value, (int, float, numpy.number)) or isinstance(value, numpy.complexfloating):
            raise TypeError(f"fill value for a float32 column must be a number, not {type(value).__name__}")
        if isinstance(value, (int, numpy.integer)) and not is_bool:
            if not -float32_exact <= int(value) <= float32_exact:
                raise ValueError(f"fill value {int(value)} is beyond the integers float32 holds exactly "
                                 f"(-{float32_exact} to {float32_exact})")
            return numpy.array([int(value)], dtype=numpy_dtype)
        with numpy.errstate(over="ignore"):
            narrowed = numpy.array([value], dtype=numpy_dtype)
        if numpy.isinf(narrowed[0]) and not numpy.isinf(value):
            raise ValueError(f"fill value {value!r} does not fit float32")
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
