"""Every element-wise operation once: its pyarrow signature (the operand types it converts its
arguments to and the type it returns) and its row code in the kernel dialect, from which the
expression compiler writes one kernel per output for any device language."""

from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import Any, Callable, Optional

from ._expression_types import (
    BITS, FLOATS, INTEGERS, NULL, common_numeric, integer_range, is_float, is_integer, is_numeric, is_signed,
    is_unsigned, no_kernel, storage, temporal)

# ---- dialect text of values -------------------------------------------------------------------------


def compute_type(type_name: str) -> str:
    """The dialect type a value is computed in: 8- and 16-bit integers and bools in 32 bits."""
    held = storage(type_name)
    return {"i8": "i32", "i16": "i32", "u8": "u32", "u16": "u32"}.get(held, held)


def unsigned_of(type_name: str) -> str:
    """The unsigned type wrapping arithmetic of `type_name` runs in."""
    return "u64" if storage(type_name) in ("i64", "u64") else "u32"


def wrapped(type_name: str, text: str) -> str:
    """`text` (computed in 32 bits) brought back into the range of an 8- or 16-bit type."""
    held = storage(type_name) if type_name != "bool" else "bool"
    if held == "i8":
        return f"((CAST(i32, CAST(u32, {text}) & 0xffu) ^ 0x80) - 0x80)"
    if held == "i16":
        return f"((CAST(i32, CAST(u32, {text}) & 0xffffu) ^ 0x8000) - 0x8000)"
    if held == "u8":
        return f"(({text}) & 0xffu)"
    if held == "u16":
        return f"(({text}) & 0xffffu)"
    return text


def constant(value: Any, type_name: str) -> str:
    """A literal of `type_name` in the dialect (floats by their bits, so no language rounds them)."""
    ct = compute_type(type_name)
    if ct == "f32":
        return f"U32_AS_F32({struct.unpack('<I', struct.pack('<f', value))[0]}u)"
    if ct == "f64":
        return f"U64_AS_F64({struct.unpack('<Q', struct.pack('<d', value))[0]}UL)"
    value = int(value)
    if ct == "i64":
        return f"(-9223372036854775807L - 1L)" if value == -(2**63) else f"CAST(i64, {value}L)"
    if ct == "u64":
        return f"CAST(u64, {value}UL)"
    if ct == "i32":
        return "(-2147483647 - 1)" if value == -(2**31) else f"CAST(i32, {value})"
    return f"CAST(u32, {value}u)"


def from_bits(word: str, type_name: str) -> str:
    """A value of `type_name` from the u64 word holding its bits."""
    ct = compute_type(type_name)
    if ct == "f32":
        return f"U32_AS_F32(CAST(u32, {word}))"
    if ct == "f64":
        return f"U64_AS_F64({word})"
    if ct in ("i64", "u64"):
        return f"CAST({ct}, {word})"
    return f"CAST({ct}, CAST(u32, {word}))"


def literal_bits(value: Any, type_name: str) -> int:
    """The u64 word a literal travels in."""
    held = storage(type_name)
    if held == "f32":
        return int(struct.unpack("<I", struct.pack("<f", value))[0])
    if held == "f64":
        return int(struct.unpack("<Q", struct.pack("<d", value))[0])
    return int(value) & (2**64 - 1)


# ---- error slots ------------------------------------------------------------------------------------

# Errors a row may raise, as pyarrow words them (casts add the value: see the compiler).
MESSAGES = {
    "overflow": "overflow",
    "divide_by_zero": "divide by zero",
    "negative_power": "integers to negative integer powers are not allowed",
    "log_zero": "logarithm of zero",
    "log_negative": "logarithm of negative number",
    "sqrt_negative": "square root of negative number",
    "round_overflow": "overflow occurred during rounding",
    "integer_range": None,
    "float_truncated": None,
    "round_integer_overflow": None,
    "temporal_range": None,
}


@dataclass
class Arg:
    """An emitted operand: its value text, its validity text (a u32 0 or 1; "1u" when it is never
    null, "0u" when always) and its type."""
    value: str
    valid: str
    type: str
    # The validity of the word's 32 rows at once, where it is the and of input bitmap words (None
    # where it depends on the rows' values).
    word: Optional[str] = None


class Emitter:
    """Collects one kernel's row code; the compiler owns inputs and constants."""

    def __init__(self) -> None:
        self.lines: list[str] = []
        self.helpers: list[str] = []
        self.error_slots: list[tuple[str, Any]] = []
        self._count = 0

    def name(self, prefix: str) -> str:
        self._count += 1
        return f"{prefix}{self._count}"

    def let(self, dialect_type: str, text: str, prefix: str = "v") -> str:
        variable = self.name(prefix)
        self.lines.append(f"const {dialect_type} {variable} = {text};")
        return variable

    def helper(self, text: str) -> None:
        if text not in self.helpers:
            self.helpers.append(text)

    def error(self, kind: str, condition: str, node: Any) -> None:
        """Row `row` raises `kind` where `condition` holds (the caller gates it on validity)."""
        slot = len(self.error_slots)
        self.error_slots.append((kind, node))
        self.lines.append(f"if ({condition}) ATOMIC_MIN(errors[{slot}], row);")


def all_valid(*valids: str) -> str:
    """The validity of a row that needs every operand valid."""
    terms = [v for v in valids if v != "1u"]
    if "0u" in terms:
        return "0u"
    if not terms:
        return "1u"
    return " & ".join(terms) if len(terms) == 1 else "(" + " & ".join(terms) + ")"


def gated(valid: str, condition: str) -> str:
    return condition if valid == "1u" else f"({valid} != 0u) && ({condition})"


# ---- signatures -------------------------------------------------------------------------------------

# A signature takes the argument types and options and returns (operand types, result type), or
# raises the refusal pyarrow raises.
Signature = Callable[[str, list[str], dict[str, Any]], tuple[list[str], str]]


def _numeric(function: str, types: list[str]) -> str:
    if any(t != NULL and not is_numeric(t) for t in types):
        raise no_kernel(function, types)
    common = common_numeric(types)
    return "int64" if common == NULL else common


def arithmetic(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    """add, subtract, multiply, divide and their checked forms: numbers in their common type;
    timestamps and durations of one unit where pyarrow adds or subtracts them."""
    kinds = [temporal(t) for t in types]
    if any(kinds):
        return _temporal_arithmetic(function, types, kinds)
    common = _numeric(function, types)
    return [common] * len(types), common


def _temporal_arithmetic(function: str, types: list[str], kinds: list[Any]) -> tuple[list[str], str]:
    base = function.removesuffix("_checked")
    left, right = kinds
    if left is None or right is None or base not in ("add", "subtract"):
        raise no_kernel(function, types)
    # Different units meet in the finer one, as pyarrow casts them.
    unit = max(left[1], right[1], key=_UNITS.index)
    types = [_in_unit(types[0], unit), _in_unit(types[1], unit)]
    if left[0] == "timestamp" and right[0] == "timestamp" and base == "subtract":
        if (left[2] is None) != (right[2] is None):
            raise no_kernel(function, types)
        return types, f"duration[{unit}]"
    if left[0] == "timestamp" and right[0] == "duration":
        return types, types[0]
    if left[0] == "duration" and right[0] == "timestamp" and base == "add":
        return types, types[1]
    if left[0] == "duration" and right[0] == "duration":
        return types, types[0]
    raise no_kernel(function, types)


_UNITS = ("s", "ms", "us", "ns")


def _in_unit(type_name: str, unit: str) -> str:
    """A timestamp or duration type in another unit (its zone kept)."""
    kind = temporal(type_name)
    assert kind is not None
    zone = f", tz={kind[2]}" if kind[2] else ""
    return f"{kind[0]}[{unit}{zone}]"


def numeric_same(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    common = _numeric(function, types)
    return [common] * len(types), common


def signed_same(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    """negate_checked and abs_checked refuse unsigned integers, which have no negation to check."""
    (only,) = types
    if function == "negate_checked" and is_unsigned(only):
        raise no_kernel(function, types)
    return numeric_same(function, types, options)


def to_float(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    """sqrt, exp, logarithms, floor, ceil, trunc: integers become double, floats keep their type."""
    (only,) = types
    if only != NULL and not is_numeric(only):
        raise no_kernel(function, types)
    result = only if is_float(only) else "double"
    return [result], result


def sign_type(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    (only,) = types
    if only != NULL and not is_numeric(only):
        raise no_kernel(function, types)
    if is_float(only):
        return [only], only
    return [only if only != NULL else "int64"], "int8"


def comparison(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    """Numbers compare in their common type; bools with bools; temporal values with their own type."""
    concrete = [t for t in types if t != NULL]
    if all(is_numeric(t) for t in concrete):
        common = common_numeric(types)
        common = "int64" if common == NULL else common
        # Integers compare exactly: a signed with an unsigned 64-bit value in 64 bits each.
        if common == "int64" and "uint64" in concrete:
            return ["uint64" if is_unsigned(t) else "int64" for t in types], "bool"
        return [common] * len(types), "bool"
    if len(set(concrete)) == 1 and (concrete[0] == "bool" or concrete[0] == "date32[day]" or temporal(concrete[0])):
        return [concrete[0]] * len(types), "bool"
    kinds = [temporal(t) for t in concrete]
    if len(kinds) == 2 and all(kinds) and kinds[0][0] == kinds[1][0] and kinds[0][2] == kinds[1][2]:  # type: ignore[index]
        unit = max(kinds[0][1], kinds[1][1], key=_UNITS.index)  # type: ignore[index]
        return [_in_unit(t, unit) for t in types], "bool"
    raise no_kernel(function, types)


def logic(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    if any(t not in ("bool", NULL) for t in types):
        raise no_kernel(function, types)
    return ["bool"] * len(types), "bool"


def validity_test(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    return types, "bool"


def float_test(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    (only,) = types
    if only != NULL and not is_numeric(only):
        raise no_kernel(function, types)
    return types, "bool"


def same_kind(function: str, types: list[str]) -> str:
    """The common type of values chosen between (if_else, coalesce, min/max_element_wise)."""
    concrete = [t for t in types if t != NULL]
    if not concrete:
        return NULL
    if all(is_numeric(t) for t in concrete):
        return common_numeric(concrete)
    if len(set(concrete)) == 1:
        return concrete[0]
    raise no_kernel(function, types)


def choice(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    common = same_kind(function, types)
    return [common] * len(types), common


def if_else_type(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    if types[0] not in ("bool", NULL):
        raise no_kernel(function, types)
    common = same_kind(function, types[1:])
    return ["bool", common, common], common


def element_wise_extreme(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    common = same_kind(function, types)
    if common == "bool":
        raise no_kernel(function, types)
    return [common] * len(types), common


def power_type(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    return numeric_same(function, types, options)


def round_type(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    (only,) = types
    if only != NULL and not is_numeric(only):
        raise no_kernel(function, types)
    if is_integer(only) and options["ndigits"] < 0:
        if 10 ** -options["ndigits"] > integer_range(only)[1]:
            raise ValueError(f"Rounding to {options['ndigits']} digits is out of range for type {only}")
    result = "double" if only == NULL else only
    return [result], result


def cast_type(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    (source,) = types
    target = options["target_type"]
    if source == target or source == NULL:
        return types, target
    plain = ("bool",) + INTEGERS + FLOATS
    if source in plain and target in plain:
        return types, target
    if (temporal(source) or source == "date32[day]") and target in ("int64", "int32"):
        if storage(source) == storage(target):
            return types, target
    if (temporal(target) or target == "date32[day]") and source in ("int64", "int32"):
        if storage(source) == storage(target):
            return types, target
    raise TypeError(f"Unsupported cast from {source} to {target} using function cast_{_cast_name(target)}")


def _cast_name(target: str) -> str:
    return {"float": "float", "double": "double", "bool": "boolean"}.get(target, target.split("[")[0])


def temporal_field(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    (only,) = types
    kind = temporal(only)
    date = only == "date32[day]"
    if not ((kind and kind[0] == "timestamp") or (date and function != "hour")):
        raise no_kernel(function, types)
    return types, "int64"


# Zones whose local time is UTC: their fields need no offsets.
UTC_ZONES = (None, "UTC", "+00:00", "Etc/UTC")


def is_in_type(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    (only,) = types
    value_type = options["value_set_type"]
    if value_type != only and not (is_numeric(value_type) and is_numeric(only)) and value_type != NULL:
        raise TypeError(f"Array type doesn't match type of values set: {only} vs {value_type}")
    return types, "bool"


def strings_only(function: str, types: list[str], options: dict[str, Any]) -> tuple[list[str], str]:
    """String functions reach here only for other types (string columns are looked up)."""
    raise no_kernel(function, types)


# ---- row code ---------------------------------------------------------------------------------------

# An emitter takes the Emitter, the node (its type, options) and its converted operands and returns
# the node's value and validity texts.
Emit = Callable[[Emitter, Any, list[Arg]], tuple[str, str]]


def _int_binary(out: Emitter, node: Any, a: Arg, b: Arg, symbol: str) -> str:
    t = node.type
    u = unsigned_of(t)
    return wrapped(t, f"CAST({compute_type(t)}, CAST({u}, {a.value}) {symbol} CAST({u}, {b.value}))")


def _checked_range(out: Emitter, node: Any, a: Arg, b: Arg, symbol: str, valid: str) -> None:
    """Overflow of a checked add, subtract or multiply."""
    t = node.type
    if BITS[t] < 64:
        wide = "i64" if is_signed(t) else "u64"
        low, high = integer_range(t)
        exact = out.let(wide, f"CAST({wide}, {a.value}) {symbol} CAST({wide}, {b.value})")
        if is_signed(t):
            condition = f"{exact} < {constant(low, 'int64')} || {exact} > {constant(high, 'int64')}"
        elif symbol == "-":
            condition = f"{a.value} < {b.value}"
        else:
            condition = f"{exact} > {constant(high, 'uint64')}"
        out.error("overflow", gated(valid, condition), node)
        return
    result = _int_binary(out, node, a, b, symbol)
    r = out.let(compute_type(t), result)
    if is_signed(t):
        if symbol == "+":
            condition = f"(({a.value} ^ {r}) & ({b.value} ^ {r})) < 0L"
        elif symbol == "-":
            condition = f"(({a.value} ^ {b.value}) & ({a.value} ^ {r})) < 0L"
        else:
            minimum = constant(-(2**63), "int64")
            safe = f"({a.value} == CAST(i64, 0L) || {a.value} == CAST(i64, -1L) ? CAST(i64, 1L) : {a.value})"
            condition = (f"({a.value} == CAST(i64, -1L) && {b.value} == {minimum}) || "
                         f"({a.value} != CAST(i64, 0L) && {a.value} != CAST(i64, -1L) && {r} / {safe} != {b.value})")
    elif symbol == "+":
        condition = f"{r} < {a.value}"
    elif symbol == "-":
        condition = f"{a.value} < {b.value}"
    else:
        safe = f"({a.value} == CAST(u64, 0UL) ? CAST(u64, 1UL) : {a.value})"
        condition = f"{a.value} != CAST(u64, 0UL) && {r} / {safe} != {b.value}"
    out.error("overflow", gated(valid, condition), node)


def _binary(symbol: str, checked: bool) -> Emit:
    def emit(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
        a, b = args
        valid = all_valid(a.valid, b.valid)
        t = node.type
        if is_float(t):
            return f"({a.value} {symbol} {b.value})", valid
        if checked and is_integer(t):
            _checked_range(out, node, a, b, symbol, valid)
        return _int_binary(out, node, a, b, symbol), valid
    return emit


def _divide(checked: bool) -> Emit:
    def emit(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
        a, b = args
        valid = all_valid(a.valid, b.valid)
        t, ct = node.type, compute_type(node.type)
        if is_float(t):
            if checked:
                out.error("divide_by_zero", gated(valid, f"{b.value} == {constant(0.0, t)}"), node)
            return f"({a.value} / {b.value})", valid
        zero, one = constant(0, t), constant(1, t)
        out.error("divide_by_zero", gated(valid, f"{b.value} == {zero}"), node)
        if is_unsigned(t):
            return f"({b.value} == {zero} ? {zero} : {a.value} / {b.value})", valid
        # Neither a zero divisor nor the quotient of the minimum by -1 (which traps on some
        # processors) is ever computed: pyarrow gives 0 for the latter in the plain function.
        low = constant(integer_range(t)[0], t)
        minus_one = constant(-1, t)
        if checked:
            out.error("overflow", gated(valid, f"{a.value} == {low} && {b.value} == {minus_one}"), node)
        divisor = out.let(ct, f"({b.value} == {zero} || {b.value} == {minus_one}) ? {one} : {b.value}")
        negated = _wrapping_negation(t, a.value)
        return (f"({b.value} == {zero} ? {zero} : ({b.value} == {minus_one} ? ({a.value} == {low} ? {zero} : "
                f"{negated}) : {a.value} / {divisor}))"), valid
    return emit


def _wrapping_negation(t: str, value: str) -> str:
    """-value of a signed integer type, wrapping (the minimum stays itself) without signed overflow."""
    u = unsigned_of(t)
    return wrapped(t, f"CAST({compute_type(t)}, CAST({u}, 0) - CAST({u}, {value}))")


def _refuse_minimum(out: Emitter, node: Any, a: Arg) -> None:
    """The checked functions' overflow error where a valid row holds the type's minimum."""
    out.error("overflow", gated(a.valid, f"{a.value} == {constant(integer_range(node.type)[0], node.type)}"), node)


def _negate(checked: bool) -> Emit:
    def emit(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
        (a,) = args
        t = node.type
        if is_float(t):
            return f"(-{a.value})", a.valid
        if checked:
            _refuse_minimum(out, node, a)
        return _wrapping_negation(t, a.value), a.valid
    return emit


def _abs(checked: bool) -> Emit:
    def emit(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
        (a,) = args
        t = node.type
        if is_float(t):
            return f"X_FABS({a.value})", a.valid
        if is_unsigned(t):
            return a.value, a.valid
        if checked:
            _refuse_minimum(out, node, a)
        return f"({a.value} < {constant(0, t)} ? {_wrapping_negation(t, a.value)} : {a.value})", a.valid
    return emit


def emit_sign(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
    (a,) = args
    t = args[0].type
    if is_float(t):
        zero, one = constant(0.0, t), constant(1.0, t)
        # NaN stays NaN, both zeros become +0 (as pyarrow).
        return (f"({a.value} > {zero} ? {one} : ({a.value} < {zero} ? -{one} : "
                f"({a.value} == {zero} ? {zero} : {a.value})))"), a.valid
    zero = constant(0, t)
    return f"(CAST(i32, {a.value} > {zero}) - CAST(i32, {a.value} < {zero}))", a.valid


def _math(function: str, checks: tuple[tuple[str, str], ...] = ()) -> Emit:
    """A float function of the dialect helpers (X_<NAME>32 for float32, X_<NAME> for float64);
    `checks` are (error, condition on x) pairs of its checked form."""
    def emit(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
        (a,) = args
        t = node.type
        out.helper(MATH_HELPERS)
        for kind, condition in checks:
            out.error(kind, gated(a.valid, condition.format(x=a.value, zero=constant(0.0, t))), node)
        suffix = "32" if t == "float" else ""
        return f"{function}{suffix}({a.value})", a.valid
    return emit


def _power(checked: bool) -> Emit:
    def emit(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
        a, b = args
        valid = all_valid(a.valid, b.valid)
        t, ct = node.type, compute_type(node.type)
        out.helper(MATH_HELPERS)
        if is_float(t):
            return f"X_POW{'32' if t == 'float' else ''}({a.value}, {b.value})", valid
        if is_signed(t):
            out.error("negative_power", gated(valid, f"{b.value} < {constant(0, t)}"), node)
        # Squaring over every bit of the exponent (a fixed count, so no loop depends on the data),
        # wrapping in the type; the checked form notes a product leaving the type.
        result = out.name("p")
        overflow = out.name("o")
        base, exponent, bit = out.name("b"), out.name("e"), out.name("i")
        u = unsigned_of(t)
        low, high = integer_range(t)
        wide = "i64" if is_signed(t) else "u64"
        bits = BITS[t]
        zero, one = constant(0, t), constant(1, t)
        out.lines += [
            f"{ct} {result} = {one};", f"{ct} {base} = {a.value};",
            f"const {ct} {exponent} = {b.value} < {zero} ? {zero} : {b.value};",
            f"u32 {overflow} = 0u;",
        ]
        step = [
            f"    const bool take = (({exponent} >> {bit}) & {one}) != {zero};",
            f"    const bool more = {bit} + 1u < {bits}u && ({exponent} >> ({bit} + 1u)) != {zero};",
        ]
        if checked:
            step.append(_overflow_of_product(t, result, base, overflow, wide, low, high, "take"))
        step.append(f"    {result} = take ? {wrapped(t, f'CAST({ct}, CAST({u}, {result}) * CAST({u}, {base}))')} : {result};")
        if checked:
            step.append(_overflow_of_product(t, base, base, overflow, wide, low, high, "more"))
        step.append(f"    {base} = more ? {wrapped(t, f'CAST({ct}, CAST({u}, {base}) * CAST({u}, {base}))')} : {base};")
        out.lines += [f"for (u32 {bit} = 0u; {bit} < {bits}u; ++{bit}) {{", *step, "}"]
        if checked:
            out.error("overflow", gated(valid, f"{overflow} != 0u"), node)
        return result, valid
    return emit


def _overflow_of_product(t: str, left: str, right: str, flag: str, wide: str, low: int, high: int,
                         when: str) -> str:
    """The line that sets `flag` where `when` holds and left * right leaves the type."""
    if BITS[t] < 64:
        product = f"CAST({wide}, {left}) * CAST({wide}, {right})"
        if is_signed(t):
            outside = f"{product} < {constant(low, 'int64')} || {product} > {constant(high, 'int64')}"
        else:
            outside = f"{product} > {constant(high, 'uint64')}"
        return f"    if ({when} && ({outside})) {flag} = 1u;"
    zero = constant(0, t)
    if is_signed(t):
        # The product beyond the range, tested by a division that cannot overflow or divide by 0.
        divisor = f"({left} == {zero} || {left} == CAST(i64, -1L) ? CAST(i64, 1L) : {left})"
        outside = (f"({left} == CAST(i64, -1L) && {right} == {constant(low, t)}) || "
                   f"({right} == CAST(i64, -1L) && {left} == {constant(low, t)}) || "
                   f"({left} != {zero} && {left} != CAST(i64, -1L) && "
                   f"CAST(i64, CAST(u64, {left}) * CAST(u64, {right})) / {divisor} != {right})")
        return f"    if ({when} && ({outside})) {flag} = 1u;"
    divisor = f"({left} == {zero} ? CAST(u64, 1UL) : {left})"
    return f"    if ({when} && {left} != {zero} && ({left} * {right}) / {divisor} != {right}) {flag} = 1u;"


def emit_round(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
    (a,) = args
    t = node.type
    digits = node.options["ndigits"]
    if is_integer(t):
        if digits >= 0:
            return a.value, a.valid
        return _round_integer(out, node, a, 10 ** -digits)
    out.helper(MATH_HELPERS)
    if digits == 0:
        return f"X_RINT({a.value})", a.valid
    scale = constant(10.0 ** abs(digits), t)
    if digits > 0:
        result = out.let(compute_type(t), f"X_RINT({a.value} * {scale}) / {scale}")
    else:
        result = out.let(compute_type(t), f"X_RINT({a.value} / {scale}) * {scale}")
    out.error("round_overflow", gated(a.valid, f"X_ISFINITE({a.value}) && !X_ISFINITE({result})"), node)
    return f"(X_ISFINITE({a.value}) ? {result} : {a.value})", a.valid


def _round_integer(out: Emitter, node: Any, a: Arg, multiple: int) -> tuple[str, str]:
    """An integer to a multiple of 10^k, halves to even; a result beyond the type raises."""
    t, ct = node.type, compute_type(node.type)
    low, high = integer_range(t)
    p, zero, one = constant(multiple, t), constant(0, t), constant(1, t)
    quotient = out.let(ct, f"{a.value} / {p}")
    remainder = out.let(ct, f"{a.value} - {quotient} * {p}")
    twice = out.let(ct, f"({remainder} < {zero} ? {zero} - {remainder} : {remainder}) * CAST({ct}, 2)")
    odd = f"(({quotient} & {one}) != {zero})"
    up = out.let("bool", f"{twice} > {p} || ({twice} == {p} && {odd})")
    step = f"({a.value} < {zero} ? {constant(-1, t) if is_signed(t) else zero} : {one})"
    rounded = out.let(ct, f"{up} ? {quotient} + {step} : {quotient}")
    beyond = f"{rounded} > {constant(high // multiple, t)}"
    if is_signed(t):
        beyond += f" || {rounded} < {constant(-(-low // multiple), t)}"
    out.error("round_integer_overflow", gated(a.valid, beyond), node)
    return f"({rounded} * {p})", a.valid


def _comparison(symbol: str) -> Emit:
    def emit(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
        a, b = args
        valid = all_valid(a.valid, b.valid)
        if a.type != b.type:
            # int64 against uint64: exact, as if in a type holding both.
            signed, unsigned = (a, b) if a.type == "int64" else (b, a)
            negative = f"({signed.value} < CAST(i64, 0L))"
            as_unsigned = f"CAST(u64, {signed.value})"
            left = as_unsigned if a is signed else a.value
            right = as_unsigned if b is signed else b.value
            ordered = f"({left} {symbol} {right})"
            signed_smaller = symbol in ("<", "<=", "!=")
            if a is signed:
                return f"CAST(u32, {negative} ? {str(signed_smaller).lower()} : {ordered})", valid
            return f"CAST(u32, {negative} ? {str(symbol in ('>', '>=', '!=')).lower()} : {ordered})", valid
        return f"CAST(u32, {a.value} {symbol} {b.value})", valid
    return emit


def _plain_logic(symbol: str) -> Emit:
    def emit(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
        a, b = args
        return f"({a.value} {symbol} {b.value})", all_valid(a.valid, b.valid)
    return emit


def emit_invert(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
    (a,) = args
    return f"({a.value} ^ 1u)", a.valid


def emit_and_kleene(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
    # True when both are valid and true; known (valid) when both are valid or either is a valid false.
    a, b = args
    known_a = out.let("u32", f"{a.valid} & {a.value}")
    known_b = out.let("u32", f"{b.valid} & {b.value}")
    false_a = out.let("u32", f"{a.valid} & ({a.value} ^ 1u)")
    false_b = out.let("u32", f"{b.valid} & ({b.value} ^ 1u)")
    return f"({known_a} & {known_b})", f"(({a.valid} & {b.valid}) | {false_a} | {false_b})"


def emit_or_kleene(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
    a, b = args
    true_a = out.let("u32", f"{a.valid} & {a.value}")
    true_b = out.let("u32", f"{b.valid} & {b.value}")
    return f"({true_a} | {true_b})", f"(({a.valid} & {b.valid}) | {true_a} | {true_b})"


def emit_is_null(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
    (a,) = args
    null = f"({a.valid} ^ 1u)"
    if node.options.get("nan_is_null") and is_float(a.type):
        return f"({null} | CAST(u32, IS_NAN({a.value})))", "1u"
    return null, "1u"


def emit_is_valid(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
    (a,) = args
    return a.valid, "1u"


def _float_test(test: str, integers: str) -> Emit:
    def emit(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
        (a,) = args
        if not is_float(a.type):
            return integers, a.valid
        out.helper(MATH_HELPERS)
        return f"CAST(u32, {test}({a.value}))", a.valid
    return emit


def emit_if_else(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
    c, left, right = args
    valid = all_valid(c.valid, f"({c.value} != 0u ? {left.valid} : {right.valid})")
    return f"({c.value} != 0u ? {left.value} : {right.value})", valid


def emit_coalesce(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
    value, valid = args[-1].value, args[-1].valid
    for arg in reversed(args[:-1]):
        value = f"({arg.valid} != 0u ? {arg.value} : {value})"
        valid = f"({arg.valid} | {valid})"
    return value, valid


def _extreme(symbol: str) -> Emit:
    def emit(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
        t, ct = node.type, compute_type(node.type)
        skip = node.options["skip_nulls"]
        value, has = out.name("x"), out.name("h")
        out.lines += [f"{ct} {value} = {args[0].value};", f"u32 {has} = {args[0].valid};"]
        for arg in args[1:]:
            if is_float(t):
                # NaN loses against any number, as in pyarrow.
                better = (f"(IS_NAN({value}) || (!IS_NAN({arg.value}) && {arg.value} {symbol} {value}))")
            else:
                better = f"({arg.value} {symbol} {value})"
            out.lines.append(f"if ({arg.valid} != 0u && ({has} == 0u || {better})) {value} = {arg.value};")
            out.lines.append(f"{has} = {has} | {arg.valid};")
        if skip:
            return value, has
        return value, all_valid(*(arg.valid for arg in args))
    return emit


def _convert_unit(out: Emitter, node: Any, a: Arg) -> tuple[str, str]:
    """A timestamp or duration in a finer unit: multiplied, a value beyond int64 raising."""
    factor = _UNITS_PER_SECOND[temporal(node.type)[1]] // _UNITS_PER_SECOND[temporal(a.type)[1]]  # type: ignore[index]
    limit = (2**63 - 1) // factor
    out.error("temporal_range", gated(a.valid, f"{a.value} > {constant(limit, 'int64')} || "
                                                f"{a.value} < {constant(-limit, 'int64')}"), node)
    return f"CAST(i64, CAST(u64, {a.value}) * CAST(u64, {factor}UL))", a.valid


def emit_cast(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
    (a,) = args
    source, target = a.type, node.type
    if temporal(source) and temporal(target) and temporal(source)[1] != temporal(target)[1]:  # type: ignore[index]
        return _convert_unit(out, node, a)
    if source == target or storage(source) == storage(target) and not (source == "bool") != (target == "bool"):
        return a.value, a.valid
    safe = node.options["safe"]
    ct = compute_type(target)
    if target == "bool":
        return f"CAST(u32, {a.value} != {constant(0, source)})", a.valid
    if source == "bool":
        return f"CAST({ct}, {a.value})", a.valid
    if is_float(target):
        if safe and is_integer(source):
            limit = 2**24 if target == "float" else 2**53
            low, high = integer_range(source)
            conditions = []
            if high > limit:
                conditions.append(f"{a.value} > {constant(limit, source)}")
            if low < -limit:
                conditions.append(f"{a.value} < {constant(-limit, source)}")
            if conditions:
                out.error("integer_range", gated(a.valid, " || ".join(conditions)), node)
        return f"CAST({ct}, {a.value})", a.valid
    low, high = integer_range(target)
    if is_float(source):
        if safe:
            out.helper(MATH_HELPERS)
            # Bounds as floats: the range ends at powers of two, which floats hold exactly.
            upper = constant(float(high + 1), source)
            lower = constant(float(low), source) if low < 0 else constant(-1.0, source)
            bad = (f"!X_ISFINITE({a.value}) || X_TRUNC({a.value}) != {a.value} || {a.value} >= {upper} || "
                   f"{a.value} {'<' if low < 0 else '<='} {lower}")
            out.error("float_truncated", gated(a.valid, bad), node)
            # A value outside the target is never converted (undefined in C): 0 in its place.
            inside = f"(X_ISFINITE({a.value}) && {a.value} < {upper} && {a.value} {'>=' if low < 0 else '>'} {lower})"
            return f"({inside} ? CAST({ct}, {a.value}) : {constant(0, target)})", a.valid
        inside = f"(X_ISFINITE({a.value}) && {a.value} < {constant(float(high + 1), source)} && {a.value} >= {constant(float(low), source)})"
        out.helper(MATH_HELPERS)
        return f"({inside} ? CAST({ct}, {a.value}) : {constant(0, target)})", a.valid
    source_low, source_high = integer_range(source)
    if safe:
        conditions = []
        if source_high > high:
            conditions.append(f"{a.value} > {constant(high, source)}")
        if source_low < low:
            conditions.append(f"{a.value} < {constant(low, source)}")
        if conditions:
            out.error("integer_range", gated(a.valid, " || ".join(conditions)), node)
    u = "u64" if BITS[target] == 64 or BITS[source] == 64 else "u32"
    return wrapped(target, f"CAST({ct}, CAST({u}, {a.value}))"), a.valid


def emit_promote(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
    """pyarrow's implicit conversion to an operand type: a safe cast (an integer beyond what a float
    holds exactly, or a uint64 beyond int64, raises)."""
    (a,) = args
    node.options = {"target_type": node.type, "safe": True}
    return emit_cast(out, node, args)


# Units per day and per hour of each time unit.
_UNITS_PER_SECOND = {"s": 1, "ms": 1000, "us": 10**6, "ns": 10**9}


def _temporal_field(field: str) -> Emit:
    def emit(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
        (a,) = args
        out.helper(CALENDAR_HELPERS)
        if args[0].type == "date32[day]":
            days = f"CAST(i64, {a.value})"
            within = "CAST(i64, 0L)"
            per_hour = 1
        else:
            per_second = _UNITS_PER_SECOND[temporal(args[0].type)[1]]  # type: ignore[index]
            per_day = constant(per_second * 86400, "int64")
            instant = a.value
            if node.set_buffer:
                instant = _local_time(out, node, a.value)
            days = out.let("i64", f"floor_div({instant}, {per_day})")
            within = f"({instant} - {days} * {per_day})"
            per_hour = per_second * 3600
        if field == "hour":
            return f"({within} / {constant(per_hour, 'int64')})", a.valid
        if field == "day_of_week":
            return f"floor_mod({days} + CAST(i64, 3L), CAST(i64, 7L))", a.valid
        date = out.let("i64", f"civil_{field}({days})")
        return date, a.valid
    return emit


def _local_time(out: Emitter, node: Any, instant: str) -> str:
    """The local time of a UTC instant in a named zone: the zone's table (`set{id}`) holds the
    `count` instants at which its offset changes, then the offset before the first of them and
    the offset from each on (all in the column's unit); a binary search finds the row's."""
    buffer, count = node.set_buffer, node.set_count
    low, high = out.name("lo"), out.name("hi")
    out.lines += [
        f"u32 {low} = 0u;", f"u32 {high} = CAST(u32, {count});",
        f"while ({low} < {high}) {{",
        "    const u32 mid = ({low} + {high}) >> 1u;".format(low=low, high=high),
        f"    if (CAST(i64, LOAD_{buffer}(mid)) <= {instant}) {low} = mid + 1u; else {high} = mid;",
        "}",
    ]
    return out.let("i64", f"{instant} + CAST(i64, LOAD_{buffer}(CAST(u32, {count}) + {low}))")


def emit_is_in(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
    """A binary search of the sorted value set (input `set{id}`, `count` values); NaN and null
    members are flags of the node's constants."""
    (a,) = args
    buffer, count, flags = node.set_buffer, node.set_count, node.set_flags
    # Floats are members by their bits (pyarrow's hashing tells -0.0 from 0.0); the set holds bits.
    key = {"float": f"F32_AS_U32({a.value})", "double": f"F64_AS_U64({a.value})"}.get(a.type, a.value)
    member = {"float": "u32", "double": "u64"}.get(a.type) or compute_type(a.type)
    low, high = out.name("lo"), out.name("hi")
    found = out.name("f")
    out.lines += [
        f"u32 {low} = 0u;", f"u32 {high} = CAST(u32, {count});",
        f"while ({low} < {high}) {{",
        f"    const u32 mid = ({low} + {high}) >> 1u;",
        f"    if (CAST({member}, LOAD_{buffer}(mid)) < {key}) {low} = mid + 1u; else {high} = mid;",
        "}",
        f"u32 {found} = CAST(u32, {low} < CAST(u32, {count}) && "
        f"CAST({member}, LOAD_{buffer}({low} < CAST(u32, {count}) ? {low} : 0u)) == {key});",
    ]
    if is_float(a.type):
        out.lines.append(f"{found} = {found} | (CAST(u32, IS_NAN({a.value})) & CAST(u32, ({flags} & 1UL) != 0UL));")
    null_matches = f"CAST(u32, ({flags} & 2UL) != 0UL)"
    if a.valid == "1u":
        return found, "1u"
    return f"({a.valid} != 0u ? {found} : {null_matches})", "1u"


def emit_lookup(out: Emitter, node: Any, args: list[Arg]) -> tuple[str, str]:
    """A string function: its value for each dictionary entry was computed on the host into the
    table `set{id}` (`count` entries); the row's code picks its entry. A code outside the table
    (a null row's) reads entry 0, never memory outside the buffer."""
    (a,) = args
    buffer, count = node.set_buffer, node.set_count
    index = out.let("u32", f"({a.value} >= 0 && CAST(u32, {a.value}) < CAST(u32, {count})) ? CAST(u32, {a.value}) : 0u")
    value = f"CAST({compute_type(node.type)}, LOAD_{buffer}({index}))"
    if node.options["function"] == "is_in":
        null_matches = f"CAST(u32, ({node.set_flags} & 2UL) != 0UL)"
        if a.valid == "1u":
            return value, "1u"
        return f"({a.valid} != 0u ? {value} : {null_matches})", "1u"
    return value, a.valid


@dataclass(frozen=True)
class Operation:
    signature: Signature
    emit: Emit
    infix: Optional[str] = None  # the operator shown in a repr


def _ops() -> dict[str, Operation]:
    ops: dict[str, Operation] = {}
    for name, symbol in (("add", "+"), ("subtract", "-"), ("multiply", "*")):
        ops[name] = Operation(arithmetic, _binary(symbol, False), symbol)
        ops[name + "_checked"] = Operation(arithmetic, _binary(symbol, True))
    ops["divide"] = Operation(arithmetic, _divide(False), "/")
    ops["divide_checked"] = Operation(arithmetic, _divide(True))
    ops["negate"] = Operation(numeric_same, _negate(False))
    ops["negate_checked"] = Operation(signed_same, _negate(True))
    ops["abs"] = Operation(numeric_same, _abs(False))
    ops["abs_checked"] = Operation(signed_same, _abs(True))
    ops["sign"] = Operation(sign_type, emit_sign)
    ops["power"] = Operation(power_type, _power(False))
    ops["power_checked"] = Operation(power_type, _power(True))
    ops["sqrt"] = Operation(to_float, _math("X_SQRT"))
    ops["sqrt_checked"] = Operation(to_float, _math("X_SQRT", (("sqrt_negative", "{x} < {zero}"),)))
    ops["exp"] = Operation(to_float, _math("X_EXP"))
    log_checks = (("log_zero", "{x} == {zero}"), ("log_negative", "{x} < {zero}"))
    for name, helper in (("ln", "X_LOG"), ("log10", "X_LOG10"), ("log2", "X_LOG2")):
        ops[name] = Operation(to_float, _math(helper))
        ops[name + "_checked"] = Operation(to_float, _math(helper, log_checks))
    for name, helper in (("floor", "X_FLOOR"), ("ceil", "X_CEIL"), ("trunc", "X_TRUNC")):
        ops[name] = Operation(to_float, _math(helper))
    ops["round"] = Operation(round_type, emit_round)
    ops["min_element_wise"] = Operation(element_wise_extreme, _extreme("<"))
    ops["max_element_wise"] = Operation(element_wise_extreme, _extreme(">"))
    for name, symbol in (("equal", "=="), ("not_equal", "!="), ("less", "<"), ("less_equal", "<="),
                         ("greater", ">"), ("greater_equal", ">=")):
        ops[name] = Operation(comparison, _comparison(symbol), symbol)
    ops["and_"] = Operation(logic, _plain_logic("&"))
    ops["or_"] = Operation(logic, _plain_logic("|"))
    ops["xor"] = Operation(logic, _plain_logic("^"), "^")
    ops["and_kleene"] = Operation(logic, emit_and_kleene, "and")
    ops["or_kleene"] = Operation(logic, emit_or_kleene, "or")
    ops["invert"] = Operation(logic, emit_invert)
    ops["is_null"] = Operation(validity_test, emit_is_null)
    ops["is_valid"] = Operation(validity_test, emit_is_valid)
    ops["is_nan"] = Operation(float_test, _float_test("IS_NAN", "0u"))
    ops["is_inf"] = Operation(float_test, _float_test("X_ISINF", "0u"))
    ops["is_finite"] = Operation(float_test, _float_test("X_ISFINITE", "1u"))
    ops["if_else"] = Operation(if_else_type, emit_if_else)
    ops["coalesce"] = Operation(choice, emit_coalesce)
    ops["cast"] = Operation(cast_type, emit_cast)
    ops["is_in"] = Operation(is_in_type, emit_is_in)
    for name in ("year", "month", "day", "hour", "day_of_week"):
        ops[name] = Operation(temporal_field, _temporal_field(name))
    for name in ("utf8_length", "starts_with", "ends_with", "match_substring"):
        ops[name] = Operation(strings_only, emit_lookup)
    return ops


OPERATIONS = _ops()
# A string function evaluated on the host over a column's dictionary (see the compiler).
LOOKUP = Operation(lambda function, types, options: (types, options["result_type"]), emit_lookup)
# Functions of string columns, computed once per dictionary entry by pyarrow on the host.
STRING_FUNCTIONS = {"equal", "not_equal", "less", "less_equal", "greater", "greater_equal", "is_in", "utf8_length",
                    "starts_with", "ends_with", "match_substring"}
PROMOTE = Operation(numeric_same, emit_promote)


# ---- helper functions -------------------------------------------------------------------------------


def _f64(value: float) -> str:
    return f"U64_AS_F64({struct.unpack('<Q', struct.pack('<d', value))[0]}UL)"


def _math_helpers() -> str:
    import math

    exp_terms = [1.0 / math.factorial(k) for k in range(13, -1, -1)]
    exp_poly = f"f64 p = {_f64(exp_terms[0])};\n" + "".join(
        f"    p = p * r + {_f64(term)};\n" for term in exp_terms[1:])
    log_terms = [1.0 / k for k in range(25, 2, -2)]
    log_poly = f"f64 p = {_f64(log_terms[0])};\n" + "".join(
        f"    p = p * s2 + {_f64(term)};\n" for term in log_terms[1:])
    return f"""
// Float functions of generated kernels. OpenCL C has them all; GLSL has the 64-bit square root,
// floor, ceil, trunc and rounding but its exp, log and pow take 32-bit floats only, so the 64-bit
// ones are computed here (within a few units in the last place). 32-bit functions run in 64 bits
// where the device has them, so that they are as precise as the 64-bit ones.
#ifdef __OPENCL_VERSION__
#define X_FABS(x) fabs(x)
#define X_RINT(x) rint(x)
#define X_ISINF(x) isinf(x)
#define X_ISFINITE(x) isfinite(x)
#define X_TRUNC(x) trunc(x)
#define X_FLOOR(x) floor(x)
#define X_CEIL(x) ceil(x)
#define X_SQRT(x) sqrt(x)
#define X_SQRT32(x) sqrt(x)
#define X_FLOOR32(x) floor(x)
#define X_CEIL32(x) ceil(x)
#define X_TRUNC32(x) trunc(x)
#ifdef HAS_FP64
#define X_EXP(x) exp(x)
#define X_LOG(x) log(x)
#define X_LOG2(x) log2(x)
#define X_LOG10(x) log10(x)
#define X_POW(x, y) pow(x, y)
#endif
#else
#define X_FABS(x) abs(x)
#define X_RINT(x) roundEven(x)
#define X_ISINF(x) isinf(x)
#define X_ISFINITE(x) (!isinf(x) && !isnan(x))
#define X_TRUNC(x) trunc(x)
#define X_FLOOR(x) floor(x)
#define X_CEIL(x) ceil(x)
#define X_SQRT(x) sqrt(x)
#define X_SQRT32(x) sqrt(x)
#define X_FLOOR32(x) floor(x)
#define X_CEIL32(x) ceil(x)
#define X_TRUNC32(x) trunc(x)
#ifdef HAS_FP64
f64 X_EXP(f64 x) {{
    if (isnan(x)) return x;
    if (x > {_f64(709.782712893384)}) return {_f64(math.inf)};
    if (x < {_f64(-745.1332191019412)}) return {_f64(0.0)};
    const f64 k = roundEven(x * {_f64(1.4426950408889634)});
    const f64 r = (x - k * {_f64(6.93147180369123816490e-01)}) - k * {_f64(1.90821492927058770002e-10)};
    {exp_poly}
    const int e = int(k);
    const int first_half = e / 2;
    return ldexp(ldexp(p, first_half), e - first_half);
}}
f64 X_LOG(f64 x) {{
    if (isnan(x) || x < {_f64(0.0)}) return {_f64(math.nan)};
    if (x == {_f64(0.0)}) return {_f64(-math.inf)};
    if (isinf(x)) return x;
    int e;
    f64 m = frexp(x, e);
    if (m < {_f64(0.7071067811865476)}) {{
        m = m * {_f64(2.0)};
        e = e - 1;
    }}
    const f64 s = (m - {_f64(1.0)}) / (m + {_f64(1.0)});
    const f64 s2 = s * s;
    {log_poly}
    const f64 fe = f64(e);
    return fe * {_f64(6.93147180369123816490e-01)} + ({_f64(2.0)} * s + ({_f64(2.0)} * s * s2 * p + fe * {_f64(1.90821492927058770002e-10)}));
}}
f64 X_LOG2(f64 x) {{ return X_LOG(x) * {_f64(1.4426950408889634)}; }}
f64 X_LOG10(f64 x) {{ return X_LOG(x) * {_f64(0.4342944819032518)}; }}
f64 X_POW(f64 x, f64 y) {{
    if (y == {_f64(0.0)} || x == {_f64(1.0)}) return {_f64(1.0)};
    if (isnan(x) || isnan(y)) return {_f64(math.nan)};
    const bool whole = trunc(y) == y;
    const bool odd = whole && abs(y) < {_f64(2.0**53)} && trunc(y * {_f64(0.5)}) * {_f64(2.0)} != y;
    if (x < {_f64(0.0)} && !isinf(x) && !whole && !isinf(y)) return {_f64(math.nan)};
    const f64 ax = abs(x);
    f64 r;
    if (isinf(y)) {{
        r = ax == {_f64(1.0)} ? {_f64(1.0)} : (((ax > {_f64(1.0)}) == (y > {_f64(0.0)})) ? {_f64(math.inf)} : {_f64(0.0)});
        return r;
    }}
    if (ax == {_f64(0.0)}) r = y < {_f64(0.0)} ? {_f64(math.inf)} : {_f64(0.0)};
    else if (isinf(ax)) r = y < {_f64(0.0)} ? {_f64(0.0)} : {_f64(math.inf)};
    else {{
        // The product's rounding error is kept apart and applied after the exponential.
        const f64 l = X_LOG(ax);
        const f64 t = y * l;
        const f64 t_error = fma(y, l, -t);
        r = X_EXP(t);
        r = r + r * t_error;
    }}
    return (x < {_f64(0.0)} && odd) ? -r : r;
}}
#endif
#endif
#ifdef HAS_FP64
#define X_EXP32(x) CAST(f32, X_EXP(CAST(f64, x)))
#define X_LOG32(x) CAST(f32, X_LOG(CAST(f64, x)))
#define X_LOG232(x) CAST(f32, X_LOG2(CAST(f64, x)))
#define X_LOG1032(x) CAST(f32, X_LOG10(CAST(f64, x)))
#define X_POW32(x, y) CAST(f32, X_POW(CAST(f64, x), CAST(f64, y)))
#else
#define X_EXP32(x) exp(x)
#define X_LOG32(x) log(x)
#define X_LOG232(x) log2(x)
#define X_LOG1032(x) (log(x) * 0.4342944819f)
#define X_POW32(x, y) pow(x, y)
#endif
"""


MATH_HELPERS = _math_helpers()

CALENDAR_HELPERS = """
// Calendar fields of days since 1970-01-01 in the proleptic Gregorian calendar (eras of 400 years).
i64 floor_div(i64 a, i64 b) { const i64 q = a / b; return (a - q * b) < CAST(i64, 0L) ? q - CAST(i64, 1L) : q; }
i64 floor_mod(i64 a, i64 b) { return a - floor_div(a, b) * b; }
i64 civil_day_of_era(i64 days) { return floor_mod(days + CAST(i64, 719468L), CAST(i64, 146097L)); }
i64 civil_year_of_era(i64 doe) {
    return (doe - doe / CAST(i64, 1460L) + doe / CAST(i64, 36524L) - doe / CAST(i64, 146096L)) / CAST(i64, 365L);
}
i64 civil_month_index(i64 days) {
    const i64 doe = civil_day_of_era(days);
    const i64 yoe = civil_year_of_era(doe);
    const i64 doy = doe - (CAST(i64, 365L) * yoe + yoe / CAST(i64, 4L) - yoe / CAST(i64, 100L));
    return (CAST(i64, 5L) * doy + CAST(i64, 2L)) / CAST(i64, 153L);
}
i64 civil_month(i64 days) {
    const i64 mp = civil_month_index(days);
    return mp < CAST(i64, 10L) ? mp + CAST(i64, 3L) : mp - CAST(i64, 9L);
}
i64 civil_year(i64 days) {
    const i64 era = floor_div(days + CAST(i64, 719468L), CAST(i64, 146097L));
    const i64 year = civil_year_of_era(civil_day_of_era(days)) + era * CAST(i64, 400L);
    return year + CAST(i64, civil_month(days) <= CAST(i64, 2L) ? 1 : 0);
}
i64 civil_day(i64 days) {
    const i64 doe = civil_day_of_era(days);
    const i64 yoe = civil_year_of_era(doe);
    const i64 doy = doe - (CAST(i64, 365L) * yoe + yoe / CAST(i64, 4L) - yoe / CAST(i64, 100L));
    const i64 mp = (CAST(i64, 5L) * doy + CAST(i64, 2L)) / CAST(i64, 153L);
    return doy - (CAST(i64, 153L) * mp + CAST(i64, 2L)) / CAST(i64, 5L) + CAST(i64, 1L);
}
"""
