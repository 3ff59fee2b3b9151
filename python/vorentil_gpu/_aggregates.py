"""Whole-column aggregates and cumulative functions of ``vorentil_gpu.compute``, and the Column's
methods behind them.

Aggregates return Python scalars typed as pyarrow.compute types its results (``as_py()`` of its
scalar); ``skip_nulls`` and ``min_count`` act as in pyarrow: with ``skip_nulls`` False a null row
makes the result null, and fewer than ``min_count`` valid rows make it null.
"""

from __future__ import annotations

import builtins
import math
from typing import Any, Optional

import numpy

from . import _engine
from ._exceptions import UnsupportedBackendError

__all__: list[str] = [
    "all", "any", "count", "cumulative_max", "cumulative_mean", "cumulative_min", "cumulative_prod", "cumulative_sum",
    "first", "index", "last", "max", "mean", "min", "min_max", "product", "stddev", "sum", "variance"]

# Kinds of pyarrow type strings, by prefix.
_TEMPORAL = ("timestamp", "date32", "duration")
_STRINGS = ("string", "large_string", "dictionary")
# Engine value types whose sums the engine adds exactly in 64-bit integers (no row count of a
# column can overflow them): their means divide the exact sum on devices without 64-bit floats.
_EXACT_SUM_TYPES = ("bool", "int8", "int16", "int32", "uint8", "uint16", "uint32")


def _refuse(column: Any, function: str, kinds: tuple[str, ...]) -> None:
    """pyarrow's refusal of a function without a kernel for the column's type."""
    from ._column import _not_implemented

    if column._arrow_type.startswith(kinds):
        raise _not_implemented(f"Function '{function}' has no kernel matching input types ({column._arrow_type})")


def _numeric_only(column: Any, function: str) -> None:
    _refuse(column, function, _TEMPORAL + _STRINGS)


def _has_result(column: Any, valid: int, skip_nulls: bool, min_count: int) -> bool:
    """Whether an aggregate of `valid` valid rows is a value: every row valid unless nulls are
    skipped, and at least `min_count` of them."""
    if not skip_nulls and valid < column._length:
        return False
    return valid >= min_count


def _check_options(skip_nulls: Any, min_count: Any) -> None:
    """min_count must be an integer (skip_nulls is read for its truth, as pyarrow reads it)."""
    if isinstance(min_count, bool) or not isinstance(min_count, (int, numpy.integer)):
        raise TypeError(f"min_count must be an integer, not {type(min_count).__name__}")


def _value_of_bits(column: Any, bits: int) -> Any:
    """The Python value of a row of the column from the bits the engine read (zero-extended from
    the width of its value type), as pyarrow's scalars' ``as_py()`` gives it."""
    from ._column import _VALUE_TYPES, _PLAIN_TYPES, _arrow_type_object, _pyarrow

    tensor_dtype, numpy_dtype = _VALUE_TYPES[column._type]
    raw = numpy.array([bits], dtype=numpy.uint64).astype(f"u{numpy.dtype(tensor_dtype).itemsize}")
    value = raw.view(numpy.dtype(tensor_dtype))[0]
    dictionary = column._dictionary
    if dictionary is not None:
        return dictionary[int(value)].as_py()
    if column._arrow_type in _PLAIN_TYPES:
        return bool(value) if column._type == "bool" else value.item()
    pa = _pyarrow()
    storage = pa.from_numpy_dtype(numpy_dtype)
    return pa.array([value], storage).view(_arrow_type_object(pa, column._arrow_type))[0].as_py()


def _bits_of_scalar(column: Any, scalar: Any) -> int:
    """The bits of a pyarrow scalar of the column's type, as fill values travel to the engine."""
    from ._column import _VALUE_TYPES, _PLAIN_TYPES, _pyarrow

    pa = _pyarrow()
    if column._arrow_type not in _PLAIN_TYPES:
        scalar = scalar.cast(pa.int32() if column._arrow_type == "date32[day]" else pa.int64())
    value = numpy.array([scalar.as_py()], dtype=_VALUE_TYPES[column._type][1])
    if value.dtype.kind == "f":
        return int(value.view(f"u{value.dtype.itemsize}")[0])
    return int(value[0]) & (2**64 - 1)


class AggregateMethods:
    """The Column's aggregate and cumulative methods (``sum``, ``min``, ``max``, ``count`` and
    ``cumulative_sum`` are the Column's own)."""

    __slots__ = ()

    # ---- aggregates ---------------------------------------------------------------------------------

    def mean(self: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> Optional[float]:
        """The mean of the valid rows as a float (bools count as 0 and 1), as ``pyarrow.compute.mean``:
        None under ``skip_nulls``/``min_count`` (see the module), NaN for no valid row with
        ``min_count=0``. The sum of the valid rows in double divided by their count (the kernel of
        ``variance``, without its shift); on devices without 64-bit floats, float32 columns divide
        their float-pair sum and integers of up to 32 bits their exact sum (64-bit integers are
        refused there)."""
        _check_options(skip_nulls, min_count)
        _numeric_only(self, "mean")
        valid, average = self._mean(queue)
        if not _has_result(self, valid, skip_nulls, min_count):
            return None
        return math.nan if valid == 0 else average

    def _mean(self: Any, queue: Any) -> tuple[int, float]:
        """The valid rows and their mean (NaN for none)."""
        if self._null_count == self._length:
            return 0, math.nan
        if self._type != "bool":
            try:
                folded, _, _, total = _engine.moments(self._values, self._validity, self._length, self._type,
                                                      False, queue)
            except UnsupportedBackendError:
                pass  # no double on the device: a sum it can add
            else:
                valid = int(folded)
                self._null_count = self._length - valid
                return valid, (total / valid if valid else math.nan)
        total, valid = self._fold("sum" if self._type in _EXACT_SUM_TYPES + ("float32",) else "double_sum", queue)
        return valid, (total / valid if valid else math.nan)

    def variance(self: Any, *, ddof: int = 0, skip_nulls: bool = True, min_count: int = 0,
                 queue: Any = None) -> Optional[float]:
        """The variance of the valid rows with ``ddof`` delta degrees of freedom (the sum of squared
        deviations divided by count - ddof), as a float; None as for ``mean``, and when there are no
        more valid rows than ``ddof``. Computed in double from per-chunk means merged pairwise, so
        that a large mean beside a small spread keeps its precision; devices without 64-bit floats
        refuse it (``UnsupportedBackendError``)."""
        _check_options(skip_nulls, min_count)
        return self._variance("variance", ddof, skip_nulls, min_count, queue)

    def stddev(self: Any, *, ddof: int = 0, skip_nulls: bool = True, min_count: int = 0,
               queue: Any = None) -> Optional[float]:
        """The square root of ``variance`` with the same arguments."""
        _check_options(skip_nulls, min_count)
        variance = self._variance("stddev", ddof, skip_nulls, min_count, queue)
        return None if variance is None else math.sqrt(variance)

    def _variance(self: Any, function: str, ddof: Any, skip_nulls: bool, min_count: int, queue: Any) -> Optional[float]:
        if isinstance(ddof, bool) or not isinstance(ddof, (int, numpy.integer)):
            raise TypeError(f"ddof must be an integer, not {type(ddof).__name__}")
        _numeric_only(self, function)
        _refuse(self, function, ("bool",))
        if self._null_count == self._length:
            count, m2 = 0, 0.0
        else:
            folded, _, m2, _ = _engine.moments(self._values, self._validity, self._length, self._type, True, queue)
            count = int(folded)
            self._null_count = self._length - count
        if not _has_result(self, count, skip_nulls, min_count) or count <= ddof:
            return None
        # Rounding may leave the squares of nearly equal values a hair below 0; NaN stays NaN.
        return (0.0 if m2 < 0.0 else m2) / (count - int(ddof))

    def product(self: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> Any:
        """The product of the valid rows, typed as pyarrow types it: int (signed integers, in int64
        wrapping as Arrow's unchecked products do; unsigned ones and bools in uint64) or float (in
        double); 1 for no valid row with ``min_count=0``."""
        _check_options(skip_nulls, min_count)
        _numeric_only(self, "product")
        value, valid = self._fold("product", queue)
        if not _has_result(self, valid, skip_nulls, min_count):
            return None
        if valid == 0:
            return 1.0 if self._type in ("float32", "float64") else 1
        return value

    def min_max(self: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> dict[str, Any]:
        """``{"min": ..., "max": ...}`` as ``min`` and ``max`` give them (both None together)."""
        return {"min": self.min(queue, skip_nulls=skip_nulls, min_count=min_count),
                "max": self.max(queue, skip_nulls=skip_nulls, min_count=min_count)}

    def any(self: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> Optional[bool]:
        """Whether some valid row of a bool column is true. With ``skip_nulls`` False the answer is
        Kleene's: true when some row is true, else null when some row is null. Null for fewer than
        ``min_count`` valid rows."""
        return self._logical("any", "max", skip_nulls, min_count, queue)

    def all(self: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> Optional[bool]:
        """Whether every valid row of a bool column is true; Kleene's answer as for ``any`` (false
        when some row is false, else null when some row is null)."""
        return self._logical("all", "min", skip_nulls, min_count, queue)

    def _logical(self: Any, function: str, reduction: str, skip_nulls: bool, min_count: int,
                 queue: Any) -> Optional[bool]:
        _check_options(skip_nulls, min_count)
        if self._arrow_type != "bool":
            from ._column import _not_implemented

            raise _not_implemented(f"Function '{function}' has no kernel matching input types ({self._arrow_type})")
        value, valid = self._fold(reduction, queue)
        if valid < min_count:
            return None
        # any's deciding value is a true row, all's a false one; the empty fold is the other.
        deciding = function == "any"
        if valid and value == deciding:
            return deciding
        if not skip_nulls and valid < self._length:
            return None
        return not deciding

    def first(self: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> Any:
        """The value of the first valid row (with ``skip_nulls`` False: of the first row, None when
        it is null), or None under ``min_count``; typed as ``min`` types its result (strings as
        str). Durations and dictionary columns are refused, as pyarrow refuses them."""
        return self._bound(0, skip_nulls, min_count, queue)

    def last(self: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> Any:
        """The value of the last valid row, as ``first`` gives the first."""
        return self._bound(1, skip_nulls, min_count, queue)

    def _bound(self: Any, which: int, skip_nulls: bool, min_count: int, queue: Any) -> Any:
        _check_options(skip_nulls, min_count)
        _refuse(self, "first_last", ("duration", "dictionary"))
        if self._null_count == self._length:
            return None
        first_row, last_row, first_bits, last_bits = _engine.valid_bounds(self._values, self._validity, self._length,
                                                                          self._type, queue)
        valid = self.count(queue=queue)
        if first_row is None or valid < min_count:
            return None
        row, bits = (first_row, first_bits) if which == 0 else (last_row, last_bits)
        if not skip_nulls and row != (0 if which == 0 else self._length - 1):
            return None  # the first (or last) row is null
        return _value_of_bits(self, bits)

    def index(self: Any, value: Any, start: Optional[int] = None, end: Optional[int] = None, *,
              queue: Any = None) -> int:
        """The first row in [start, end) whose value equals ``value`` (converted to the column's
        type as ``pyarrow.scalar`` converts it; a pyarrow scalar of another type is cast), or -1.
        Nulls match nothing, not even a null value; NaN matches nothing; -0.0 matches 0.0. String
        columns find a string; dictionary columns are refused, as pyarrow refuses them."""
        from ._column import _arrow_type_object, _pyarrow, _pyarrow_compute

        pa = _pyarrow()
        first, last = _index_range(start, end, self._length)
        target = _arrow_type_object(pa, self._arrow_type)
        # Converted before the type is refused, in pyarrow's order.
        scalar = value.cast(target) if isinstance(value, pa.Scalar) else pa.scalar(value, type=target)
        _refuse(self, "index", ("duration", "dictionary"))
        if not scalar.is_valid or first >= last:
            return -1
        column = self if (first, last) == (0, self._length) else self._rows(first, last, queue)
        if self._dictionary is None:
            wanted = [_bits_of_scalar(self, scalar)]
        else:
            # A string is found by its codes (a dictionary may hold a string more than once).
            matches = _pyarrow_compute().equal(self._dictionary, scalar.cast(self._dictionary.type))
            wanted = [int(code) for code in numpy.flatnonzero(matches.to_numpy(zero_copy_only=False))]
        rows = [_engine.index_of(column._values, column._validity, column._length, column._type, bits, queue)
                for bits in wanted]
        found = [row for row in rows if row is not None]
        return first + builtins.min(found) if found else -1

    def _rows(self: Any, first: int, last: int, queue: Any) -> Any:
        """Rows [first, last) as a column of their own."""
        indices = numpy.arange(first, last, dtype=numpy.int32 if last < 2**31 else numpy.int64)
        return self.take(indices, queue)

    def _fold(self: Any, reduction: str, queue: Any) -> tuple[Any, int]:
        """The engine's fold of the valid rows and how many there are (none folded when every row is
        known to be null)."""
        if self._null_count == self._length:
            return None, 0
        value, valid = _engine.reduce(self._values, self._validity, self._length, self._type, reduction, queue)
        self._null_count = self._length - valid
        return value, valid

    # ---- cumulative functions -----------------------------------------------------------------------

    def cumulative_min(self: Any, *, start: Any = None, skip_nulls: bool = False, queue: Any = None) -> Any:
        """Running minima of the same type from ``start`` (by default the type's largest value, +inf
        for floats), as ``pyarrow.compute.cumulative_min``: NaN never lowers a minimum. With
        ``skip_nulls`` False every row from the first null on is null; with True nulls stay null and
        change nothing."""
        return self._cumulative("cumulative_min", "min", start, skip_nulls, queue)

    def cumulative_max(self: Any, *, start: Any = None, skip_nulls: bool = False, queue: Any = None) -> Any:
        """Running maxima, as ``cumulative_min`` gives minima (by default from the type's smallest
        value, -inf for floats)."""
        return self._cumulative("cumulative_max", "max", start, skip_nulls, queue)

    def cumulative_prod(self: Any, *, start: Any = None, skip_nulls: bool = False, queue: Any = None) -> Any:
        """Running products of the same type from ``start`` (by default 1); integers wrap in their
        type as Arrow's unchecked products do, floats multiply in double and are rounded once per
        row; nulls as for ``cumulative_min``."""
        return self._cumulative("cumulative_prod", "product", start, skip_nulls, queue)

    def cumulative_mean(self: Any, *, start: Any = None, skip_nulls: bool = False, queue: Any = None) -> Any:
        """Running means of the valid rows so far as a double column, as
        ``pyarrow.compute.cumulative_mean`` (which ignores ``start``, and so does this); nulls as for
        ``cumulative_min``. Devices without 64-bit floats refuse it (``UnsupportedBackendError``)."""
        from ._column import Column

        _refuse(self, "cumulative_mean", _TEMPORAL + _STRINGS + ("bool",))
        values, validity = _engine.cumulative_mean(self._values, self._validity, self._length, self._type,
                                                   builtins.bool(skip_nulls), queue)
        if skip_nulls:
            validity, nulls = self._validity, self._null_count
        else:
            nulls = None
        return Column(values, validity, self._length, "float64", self._device, nulls, name=self._name,
                      index=self._index)

    def _cumulative(self: Any, function: str, scan: str, start: Any, skip_nulls: bool, queue: Any) -> Any:
        _refuse(self, function, _TEMPORAL + _STRINGS + ("bool",))
        start_bits = self._start_bits(scan, start)
        values, validity = _engine.cumulative(self._values, self._validity, self._length, self._type, scan, start_bits,
                                              builtins.bool(skip_nulls), queue)
        if skip_nulls:
            return self._like(values, self._validity, self._length, self._null_count)
        return self._like(values, validity, self._length)

    def _start_bits(self: Any, scan: str, start: Any) -> int:
        """The bits of a cumulative function's start: ``start`` cast to the column's type as
        pyarrow casts it (its errors are pyarrow's), or the scan's identity."""
        from ._column import _VALUE_TYPES, _is_null_scalar, _pyarrow

        numpy_dtype = _VALUE_TYPES[self._type][1]
        if start is None or _is_null_scalar(start):
            floating = numpy_dtype.kind == "f"
            if scan == "sum":
                start = 0
            elif scan == "product":
                start = 1
            elif floating:
                start = math.inf if scan == "min" else -math.inf
            else:
                limits = numpy.iinfo(numpy_dtype)
                start = int(limits.max if scan == "min" else limits.min)
            value = numpy.array([start], dtype=numpy_dtype)
        else:
            from ._column import _arrow_type_object

            pa = _pyarrow()
            scalar = start if isinstance(start, pa.Scalar) else pa.scalar(start)
            cast = scalar.cast(_arrow_type_object(pa, self._arrow_type))
            value = numpy.array([cast.as_py()], dtype=numpy_dtype)
        if value.dtype.kind == "f":
            return int(value.view(f"u{value.dtype.itemsize}")[0])
        return int(value[0]) & (2**64 - 1)


def _index_range(start: Optional[int], end: Optional[int], length: int) -> tuple[int, int]:
    """[first, last) of index's start and end, as pyarrow slices them."""
    first = 0 if start is None else int(start)
    if first < 0:
        raise IndexError("Offset must be non-negative")
    last = length if end is None else builtins.min(length, int(end))
    return builtins.min(first, length), builtins.max(last, 0)


# ---- vorentil_gpu.compute ---------------------------------------------------------------------------


def _column(values: Any, function: str) -> Any:
    from ._column import Column

    if not isinstance(values, Column):
        raise TypeError(f"{function} takes a Column, not {type(values).__name__}")
    return values


def sum(values: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> Any:  # noqa: A001
    """The sum of a Column's valid rows (``Column.sum``)."""
    return _column(values, "sum").sum(queue, skip_nulls=skip_nulls, min_count=min_count)


def min(values: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> Any:  # noqa: A001
    """The smallest valid value of a Column (``Column.min``)."""
    return _column(values, "min").min(queue, skip_nulls=skip_nulls, min_count=min_count)


def max(values: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> Any:  # noqa: A001
    """The largest valid value of a Column (``Column.max``)."""
    return _column(values, "max").max(queue, skip_nulls=skip_nulls, min_count=min_count)


def min_max(values: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> dict[str, Any]:
    """``{"min": ..., "max": ...}`` of a Column (``Column.min_max``)."""
    return _column(values, "min_max").min_max(skip_nulls=skip_nulls, min_count=min_count, queue=queue)


def count(values: Any, mode: str = "only_valid", *, queue: Any = None) -> int:
    """Valid, null or all rows of a Column (``Column.count``)."""
    return _column(values, "count").count(mode, queue)


def mean(values: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> Optional[float]:
    """The mean of a Column's valid rows (``Column.mean``)."""
    return _column(values, "mean").mean(skip_nulls=skip_nulls, min_count=min_count, queue=queue)


def variance(values: Any, *, ddof: int = 0, skip_nulls: bool = True, min_count: int = 0,
             queue: Any = None) -> Optional[float]:
    """The variance of a Column's valid rows (``Column.variance``)."""
    return _column(values, "variance").variance(ddof=ddof, skip_nulls=skip_nulls, min_count=min_count, queue=queue)


def stddev(values: Any, *, ddof: int = 0, skip_nulls: bool = True, min_count: int = 0,
           queue: Any = None) -> Optional[float]:
    """The standard deviation of a Column's valid rows (``Column.stddev``)."""
    return _column(values, "stddev").stddev(ddof=ddof, skip_nulls=skip_nulls, min_count=min_count, queue=queue)


def product(values: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> Any:
    """The product of a Column's valid rows (``Column.product``)."""
    return _column(values, "product").product(skip_nulls=skip_nulls, min_count=min_count, queue=queue)


def any(values: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> Optional[bool]:  # noqa: A001
    """Whether some row of a bool Column is true (``Column.any``)."""
    return _column(values, "any").any(skip_nulls=skip_nulls, min_count=min_count, queue=queue)


def all(values: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> Optional[bool]:  # noqa: A001
    """Whether every row of a bool Column is true (``Column.all``)."""
    return _column(values, "all").all(skip_nulls=skip_nulls, min_count=min_count, queue=queue)


def first(values: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> Any:
    """The first valid value of a Column (``Column.first``)."""
    return _column(values, "first").first(skip_nulls=skip_nulls, min_count=min_count, queue=queue)


def last(values: Any, *, skip_nulls: bool = True, min_count: int = 1, queue: Any = None) -> Any:
    """The last valid value of a Column (``Column.last``)."""
    return _column(values, "last").last(skip_nulls=skip_nulls, min_count=min_count, queue=queue)


def index(data: Any, value: Any, start: Optional[int] = None, end: Optional[int] = None, *, queue: Any = None) -> int:
    """The first row of a Column holding ``value``, or -1 (``Column.index``)."""
    return _column(data, "index").index(value, start, end, queue=queue)


def cumulative_sum(values: Any, start: Any = None, *, skip_nulls: bool = False, queue: Any = None) -> Any:
    """Running sums of a Column from ``start`` (``Column.cumulative_sum``)."""
    return _column(values, "cumulative_sum").cumulative_sum(skip_nulls, queue, start=start)


def cumulative_min(values: Any, start: Any = None, *, skip_nulls: bool = False, queue: Any = None) -> Any:
    """Running minima of a Column from ``start`` (``Column.cumulative_min``)."""
    return _column(values, "cumulative_min").cumulative_min(start=start, skip_nulls=skip_nulls, queue=queue)


def cumulative_max(values: Any, start: Any = None, *, skip_nulls: bool = False, queue: Any = None) -> Any:
    """Running maxima of a Column from ``start`` (``Column.cumulative_max``)."""
    return _column(values, "cumulative_max").cumulative_max(start=start, skip_nulls=skip_nulls, queue=queue)


def cumulative_prod(values: Any, start: Any = None, *, skip_nulls: bool = False, queue: Any = None) -> Any:
    """Running products of a Column from ``start`` (``Column.cumulative_prod``)."""
    return _column(values, "cumulative_prod").cumulative_prod(start=start, skip_nulls=skip_nulls, queue=queue)


def cumulative_mean(values: Any, start: Any = None, *, skip_nulls: bool = False, queue: Any = None) -> Any:
    """Running means of a Column (``Column.cumulative_mean``)."""
    return _column(values, "cumulative_mean").cumulative_mean(start=start, skip_nulls=skip_nulls, queue=queue)
