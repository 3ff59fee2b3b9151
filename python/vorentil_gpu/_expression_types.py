"""The types of expression nodes: pyarrow's kernel signatures, promotions and literal typing for
every element-wise function, checked on the host before any device work."""

from __future__ import annotations

import math
import re
from dataclasses import dataclass
from typing import Any, Optional

INTEGERS = ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64")
FLOATS = ("float", "double")
NUMERIC = INTEGERS + FLOATS
_TEMPORAL = re.compile(r"^(timestamp|duration)\[(s|ms|us|ns)(?:, tz=(.+))?\]$")

# The dialect type each value type is stored in (bools one byte per row, temporal types as their
# integers) and the bits of its integers.
STORAGE = {
    "int8": "i8", "int16": "i16", "int32": "i32", "int64": "i64", "uint8": "u8", "uint16": "u16", "uint32": "u32",
    "uint64": "u64", "float": "f32", "double": "f64", "bool": "u8", "date32[day]": "i32"}
# The engine's value type of each dialect storage type, and its tensor dtype.
ENGINE_TYPES = {"i8": "int8", "i16": "int16", "i32": "int32", "i64": "int64", "u8": "uint8", "u16": "uint16",
                "u32": "uint32", "u64": "uint64", "f32": "float32", "f64": "float64"}
BITS = {"int8": 8, "int16": 16, "int32": 32, "int64": 64, "uint8": 8, "uint16": 16, "uint32": 32, "uint64": 64}
NULL = "null"


def is_string(type_name: str) -> bool:
    """String columns (plain or dictionary-encoded), held as int32 codes into a host dictionary."""
    return type_name in ("string", "large_string") or type_name.startswith("dictionary<values=")


def storage(type_name: str) -> str:
    """The dialect type holding values of `type_name`."""
    if type_name in STORAGE:
        return STORAGE[type_name]
    if is_string(type_name):
        return "i32"
    if _TEMPORAL.match(type_name):
        return "i64"
    raise TypeError(f"expressions support no values of type {type_name}")


def is_signed(type_name: str) -> bool:
    return type_name.startswith("int")


def is_unsigned(type_name: str) -> bool:
    return type_name.startswith("uint")


def is_integer(type_name: str) -> bool:
    return type_name in BITS


def is_float(type_name: str) -> bool:
    return type_name in FLOATS


def is_numeric(type_name: str) -> bool:
    return type_name in BITS or type_name in FLOATS


def temporal(type_name: str) -> Optional[tuple[str, str, Optional[str]]]:
    """(kind, unit, zone) of a timestamp or duration type, else None."""
    match = _TEMPORAL.match(type_name)
    return match.groups() if match else None  # type: ignore[return-value]


def integer_range(type_name: str) -> tuple[int, int]:
    bits = BITS[type_name]
    if is_signed(type_name):
        return -(2 ** (bits - 1)), 2 ** (bits - 1) - 1
    return 0, 2**bits - 1


class NoKernel(TypeError):
    """A function given types it has no kernel for (pyarrow raises ArrowNotImplementedError with
    this text; here it is a TypeError, raised before any device work)."""


def no_kernel(function: str, types: list[str]) -> NoKernel:
    # pyarrow's names of and_ and or_ are "and" and "or".
    return NoKernel(f"Function '{function.rstrip('_')}' has no kernel matching input types ({', '.join(types)})")


def common_numeric(types: list[str]) -> str:
    """pyarrow's common numeric type: the widest float when there is a float, else the integer type
    holding every input (signed with unsigned: a signed type twice as wide as the unsigned one,
    int64 at most)."""
    concrete = [t for t in types if t != NULL]
    if not concrete:
        return NULL
    if "double" in concrete:
        return "double"
    if "float" in concrete:
        return "float"
    signed = [BITS[t] for t in concrete if is_signed(t)]
    unsigned = [BITS[t] for t in concrete if is_unsigned(t)]
    if not signed:
        return f"uint{max(unsigned)}"
    width = max(signed + [2 * bits for bits in unsigned])
    return f"int{min(width, 64)}"


# ---- literals ---------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Literal:
    """A scalar in an expression: its value (None: null) and its type once typed. `narrow`: a Python
    value that takes the type of the column it meets where it fits (expressions and operators),
    rather than pyarrow.compute's int64 or double (functions given columns directly)."""
    value: Any
    type: Optional[str]
    narrow: bool


def literal_of(value: Any, narrow: bool) -> Literal:
    """A Python or pyarrow scalar as a literal; other values raise TypeError."""
    import sys

    pyarrow = sys.modules.get("pyarrow")
    if pyarrow is not None and isinstance(value, pyarrow.Scalar):
        type_name = str(value.type)
        if type_name == "null":
            return Literal(None, NULL, False)
        storage(type_name)  # refuses types expressions do not hold
        if type_name in ("string", "large_string"):
            return Literal(value.as_py(), "string", False)
        return Literal(_scalar_value(value), type_name, False)
    if value is None:
        return Literal(None, NULL, False)
    import numpy

    if isinstance(value, (bool, numpy.bool_)):
        return Literal(bool(value), "bool", False)
    if isinstance(value, numpy.generic) and value.dtype.kind in "iuf":
        name = {"float32": "float", "float64": "double"}.get(value.dtype.name, value.dtype.name)
        return Literal(value.item(), name, False)
    if isinstance(value, int):
        if not -(2**63) <= value < 2**64:
            raise OverflowError(f"int {value} is outside the int64 and uint64 ranges")
        return Literal(value, "int64" if value < 2**63 else "uint64", narrow)
    if isinstance(value, float):
        return Literal(value, "double", narrow)
    if isinstance(value, str):
        return Literal(value, "string", False)
    raise TypeError(f"an expression scalar must be a bool, int, float, str, None or pyarrow scalar, not "
                    f"{type(value).__name__}")


def _scalar_value(scalar: Any) -> Any:
    """The integer (temporal types: their count of units) or float of a valid pyarrow scalar."""
    import pyarrow

    if not scalar.is_valid:
        return None
    type_name = str(scalar.type)
    if temporal(type_name):
        return scalar.cast(pyarrow.int64()).as_py()
    if type_name == "date32[day]":
        return scalar.cast(pyarrow.int32()).as_py()
    return scalar.as_py()


def fits(value: Any, type_name: str) -> bool:
    """Whether a Python literal is exactly a value of `type_name`."""
    if isinstance(value, bool):
        return type_name == "bool"
    if is_integer(type_name):
        low, high = integer_range(type_name)
        return isinstance(value, int) and low <= value <= high
    if type_name == "float":
        if isinstance(value, int):
            return abs(value) <= 2**24
        return not math.isfinite(value) or abs(value) <= 3.4028234663852886e38
    if type_name == "double":
        return not isinstance(value, int) or abs(value) <= 2**53
    return False


def narrowed(literal: Literal, other: Optional[str]) -> str:
    """The type a Python literal takes beside another operand, as pyarrow types literals in
    ``Table.filter`` and dataset projections: an int becomes the smallest signed integer type
    holding it (then the usual common type applies: int8 column + 1 is int8, uint8 column + 200 is
    int16), a float float32 where float32 holds it exactly (2.5, NaN, infinities; not 0.1), and
    bools stay bool."""
    assert literal.type is not None
    value = literal.value
    if not literal.narrow or other is None or value is None or isinstance(value, bool):
        return literal.type
    if isinstance(value, float):
        import numpy

        with numpy.errstate(over="ignore"):
            single = float(numpy.float32(value))
        exact = single == value or (math.isnan(value) and math.isnan(single))
        return "float" if exact else literal.type
    if not isinstance(value, int):
        return literal.type
    for type_name in ("int8", "int16", "int32", "int64"):
        low, high = integer_range(type_name)
        if low <= value <= high:
            return type_name
    return literal.type
