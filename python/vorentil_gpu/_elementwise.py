"""Element-wise compute functions (arithmetic, comparison, logic, selection, casts, temporal and
string functions) and the Column operators and methods that map onto them.

Each function is a one-node expression: given Columns (and scalars) it runs that node's kernel on
the device at once; given an Expression it returns an Expression."""

from __future__ import annotations

from typing import Any, Callable

from . import _expressions as _x

__all__ = [
    "abs", "abs_checked", "add", "add_checked", "and_", "and_kleene", "cast", "ceil", "coalesce", "day",
    "day_of_week", "divide", "divide_checked", "ends_with", "equal", "exp", "fill_null", "floor", "greater",
    "greater_equal", "hour", "if_else", "invert", "is_finite", "is_in", "is_inf", "is_nan", "is_null",
    "is_valid", "less", "less_equal", "ln", "ln_checked", "log10", "log10_checked", "log2", "log2_checked",
    "match_substring", "max_element_wise", "min_element_wise", "month", "multiply", "multiply_checked",
    "negate", "negate_checked", "not_equal", "or_", "or_kleene", "power", "power_checked", "round", "sign",
    "sqrt", "sqrt_checked", "starts_with", "subtract", "subtract_checked", "trunc", "utf8_length", "xor",
    "year",
]


def _apply(op: str, args: tuple[Any, ...], options: Any = None, queue: Any = None) -> Any:
    """The node `op` over `args`: an Expression when one argument is an Expression, else its
    Column, computed now. Python scalars beside Columns are typed as pyarrow.compute types them
    (int64, double), inside expressions as the column beside them where they fit."""
    if any(isinstance(a, _x.Expression) for a in args):
        return _x._call(op, *args, options=options)
    expression = _x._call(op, *args, options=options, narrow=False)
    return _x.evaluate(expression, _no_fields, queue)


def _no_fields(name: str) -> Any:
    raise KeyError(f"a field ({name}) needs a table: use Table.filter or Table.select")


def _make(op: str, arity: int) -> Callable[..., Any]:
    function: Callable[..., Any]
    if arity == 1:
        def unary(x: Any, *, queue: Any = None) -> Any:
            return _apply(op, (x,), queue=queue)
        function = unary
    else:
        def binary(x: Any, y: Any, *, queue: Any = None) -> Any:
            return _apply(op, (x, y), queue=queue)
        function = binary
    function.__name__ = function.__qualname__ = op
    function.__doc__ = (f"``pyarrow.compute.{op}`` on the device: Columns, Python or pyarrow scalars and "
                        "Expressions as arguments; a Column (an Expression when given one).")
    return function


# Named one by one, so that type checkers see every function.
add = _make("add", 2)
add_checked = _make("add_checked", 2)
subtract = _make("subtract", 2)
subtract_checked = _make("subtract_checked", 2)
multiply = _make("multiply", 2)
multiply_checked = _make("multiply_checked", 2)
divide = _make("divide", 2)
divide_checked = _make("divide_checked", 2)
power = _make("power", 2)
power_checked = _make("power_checked", 2)
equal = _make("equal", 2)
not_equal = _make("not_equal", 2)
less = _make("less", 2)
less_equal = _make("less_equal", 2)
greater = _make("greater", 2)
greater_equal = _make("greater_equal", 2)
and_ = _make("and_", 2)
or_ = _make("or_", 2)
xor = _make("xor", 2)
and_kleene = _make("and_kleene", 2)
or_kleene = _make("or_kleene", 2)
negate = _make("negate", 1)
negate_checked = _make("negate_checked", 1)
abs = _make("abs", 1)  # noqa: A001
abs_checked = _make("abs_checked", 1)
sign = _make("sign", 1)
sqrt = _make("sqrt", 1)
sqrt_checked = _make("sqrt_checked", 1)
exp = _make("exp", 1)
ln = _make("ln", 1)
ln_checked = _make("ln_checked", 1)
log10 = _make("log10", 1)
log10_checked = _make("log10_checked", 1)
log2 = _make("log2", 1)
log2_checked = _make("log2_checked", 1)
floor = _make("floor", 1)
ceil = _make("ceil", 1)
trunc = _make("trunc", 1)
is_valid = _make("is_valid", 1)
is_nan = _make("is_nan", 1)
is_finite = _make("is_finite", 1)
is_inf = _make("is_inf", 1)
invert = _make("invert", 1)
year = _make("year", 1)
month = _make("month", 1)
day = _make("day", 1)
hour = _make("hour", 1)
day_of_week = _make("day_of_week", 1)


def round(x: Any, ndigits: int = 0, round_mode: str = "half_to_even", *, queue: Any = None) -> Any:  # noqa: A001
    """Rounds to `ndigits` decimal digits (negative: to tens, hundreds...), halves to even as
    pyarrow's default; integers keep their values for `ndigits` >= 0."""
    if round_mode != "half_to_even":
        raise ValueError(f"round supports round_mode 'half_to_even' (pyarrow's default), not {round_mode!r}")
    if isinstance(ndigits, bool) or not isinstance(ndigits, int):
        raise TypeError(f"ndigits must be an int, not {type(ndigits).__name__}")
    return _apply("round", (x,), {"ndigits": ndigits}, queue)


def min_element_wise(*args: Any, skip_nulls: bool = True, queue: Any = None) -> Any:
    """Row by row, the smallest of the arguments (NaN only when every value is NaN); a null is
    skipped, or (skip_nulls=False) makes the row null."""
    if not args:
        raise TypeError("min_element_wise needs at least one argument")
    return _apply("min_element_wise", args, {"skip_nulls": bool(skip_nulls)}, queue)


def max_element_wise(*args: Any, skip_nulls: bool = True, queue: Any = None) -> Any:
    """Row by row, the largest of the arguments, as min_element_wise."""
    if not args:
        raise TypeError("max_element_wise needs at least one argument")
    return _apply("max_element_wise", args, {"skip_nulls": bool(skip_nulls)}, queue)


def is_in(values: Any, value_set: Any = None, *, skip_nulls: bool = False, queue: Any = None) -> Any:
    """True where the value is a member of `value_set` (a pyarrow array or a sequence); a null is a
    member when the set holds null, unless skip_nulls. Never null."""
    if value_set is None:
        raise TypeError("is_in needs a value_set")
    return _apply("is_in", (values,), _x.is_in_options(value_set, skip_nulls), queue)


def is_null(values: Any, *, nan_is_null: bool = False, queue: Any = None) -> Any:
    """True where the row is null (and, with nan_is_null, where it is NaN). Never null."""
    return _apply("is_null", (values,), {"nan_is_null": bool(nan_is_null)}, queue)


def if_else(cond: Any, left: Any, right: Any, *, queue: Any = None) -> Any:
    """`left` where `cond` is true, `right` where it is false, null where it is null."""
    return _apply("if_else", (cond, left, right), queue=queue)


def coalesce(*values: Any, queue: Any = None) -> Any:
    """Row by row, the first valid value among the arguments, in their common type."""
    if not values:
        raise TypeError("coalesce needs at least one argument")
    return _apply("coalesce", values, queue=queue)


def fill_null(values: Any, fill_value: Any, *, queue: Any = None) -> Any:
    """`values` with each null replaced by `fill_value` (a scalar of the values' type, or a Column or
    Expression of rows), as pyarrow.compute.fill_null."""
    from ._column import Column

    if isinstance(values, Column) and not isinstance(fill_value, (Column, _x.Expression)):
        return values.fill_null(fill_value, queue=queue)
    return _apply("coalesce", (values, fill_value), queue=queue)


def cast(arr: Any, target_type: Any = None, safe: bool = True, *, queue: Any = None) -> Any:
    """The values as `target_type` (a pyarrow DataType or type string) among the numeric, bool and
    temporal types; a safe cast raises ValueError where a value would change (out of range, a
    fraction or NaN to an integer, an integer beyond what a float holds exactly)."""
    return _apply("cast", (arr,), _x.cast_options(target_type, safe), queue)


def utf8_length(strings: Any, *, queue: Any = None) -> Any:
    """The length in code points of each string (int32; int64 for large_string)."""
    return _apply("utf8_length", (strings,), queue=queue)


def _pattern_function(op: str) -> Callable[..., Any]:
    def function(strings: Any, pattern: str, *, ignore_case: bool = False, queue: Any = None) -> Any:
        if not isinstance(pattern, str):
            raise TypeError(f"{op} pattern must be a str, not {type(pattern).__name__}")
        return _apply(op, (strings,), {"pattern": pattern, "ignore_case": bool(ignore_case)}, queue)
    function.__name__ = function.__qualname__ = op
    function.__doc__ = (f"``pyarrow.compute.{op}`` on a string column: computed once per dictionary entry, then "
                        "looked up by each row's code on the device.")
    return function


starts_with = _pattern_function("starts_with")
ends_with = _pattern_function("ends_with")
match_substring = _pattern_function("match_substring")


_COLUMN_BOOL_MESSAGE = ("the truth value of a Column is ambiguous: use len(column) for its length, or "
                        "column.any() / column.all() for its values")


class ElementwiseMethods:
    """The Column's operators and element-wise methods. The operators are the plain functions
    (wrapping integers; float division by zero gives inf or NaN), with Python scalars typed as the
    column where they fit."""

    __slots__ = ()

    # Comparison operators build columns, so columns keep the default identity hash.
    __hash__ = object.__hash__

    def __bool__(self) -> bool:
        # `a == b` is a Column, so a truth value taken from the length would answer `if a == b:` and
        # `a in [b]` wrongly; pandas and polars refuse it likewise.
        raise ValueError(_COLUMN_BOOL_MESSAGE)

    def _operator(self, op: str, *args: Any) -> Any:
        if any(isinstance(a, _x.Expression) for a in args):
            return _x._call(op, *args)
        return _x.evaluate(_x._call(op, *args), _no_fields)

    def __add__(self, other: Any) -> Any:
        return self._operator("add", self, other)

    def __radd__(self, other: Any) -> Any:
        return self._operator("add", other, self)

    def __sub__(self, other: Any) -> Any:
        return self._operator("subtract", self, other)

    def __rsub__(self, other: Any) -> Any:
        return self._operator("subtract", other, self)

    def __mul__(self, other: Any) -> Any:
        return self._operator("multiply", self, other)

    def __rmul__(self, other: Any) -> Any:
        return self._operator("multiply", other, self)

    def __truediv__(self, other: Any) -> Any:
        return self._operator("divide", self, other)

    def __rtruediv__(self, other: Any) -> Any:
        return self._operator("divide", other, self)

    def __eq__(self, other: Any) -> Any:
        return self._operator("equal", self, other)

    def __ne__(self, other: Any) -> Any:
        return self._operator("not_equal", self, other)

    def __lt__(self, other: Any) -> Any:
        return self._operator("less", self, other)

    def __le__(self, other: Any) -> Any:
        return self._operator("less_equal", self, other)

    def __gt__(self, other: Any) -> Any:
        return self._operator("greater", self, other)

    def __ge__(self, other: Any) -> Any:
        return self._operator("greater_equal", self, other)

    def __and__(self, other: Any) -> Any:
        return self._operator("and_kleene", self, other)

    def __rand__(self, other: Any) -> Any:
        return self._operator("and_kleene", other, self)

    def __or__(self, other: Any) -> Any:
        return self._operator("or_kleene", self, other)

    def __ror__(self, other: Any) -> Any:
        return self._operator("or_kleene", other, self)

    def __xor__(self, other: Any) -> Any:
        return self._operator("xor", self, other)

    def __rxor__(self, other: Any) -> Any:
        return self._operator("xor", other, self)

    def __invert__(self) -> Any:
        return self._operator("invert", self)

    def __neg__(self) -> Any:
        return self._operator("negate", self)

    def __abs__(self) -> Any:
        return self._operator("abs", self)

    # Element-wise methods, as pyarrow.Array has them.
    def cast(self, target_type: Any = None, safe: bool = True, *, queue: Any = None) -> Any:
        """The column as `target_type` (see ``vorentil_gpu.compute.cast``)."""
        return cast(self, target_type, safe, queue=queue)

    def is_nan(self, *, queue: Any = None) -> Any:
        """True where the value is NaN (never for integers); null where null."""
        return _apply("is_nan", (self,), queue=queue)

    def is_in(self, value_set: Any, *, skip_nulls: bool = False, queue: Any = None) -> Any:
        """True where the value is a member of `value_set` (see ``vorentil_gpu.compute.is_in``)."""
        return is_in(self, value_set, skip_nulls=skip_nulls, queue=queue)
