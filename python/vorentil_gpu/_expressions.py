"""Expressions over named columns (``field``, ``scalar``, ``Expression``) and their compiler: a whole
tree becomes one device kernel per output, generated in the kernel dialect from the operations'
one description, built once per tree shape and device, and launched once per output."""

from __future__ import annotations

import math
import re
from dataclasses import dataclass
from typing import Any, Callable, Mapping, Optional

import numpy

from . import _engine
from ._expression_ops import (
    LOOKUP, MATH_HELPERS, MESSAGES, OPERATIONS, PROMOTE, STRING_FUNCTIONS, UTC_ZONES, Arg, Emitter, all_valid,
    compute_type, constant, from_bits, literal_bits)
from ._expression_types import (
    ENGINE_TYPES, NULL, Literal, common_numeric, fits, integer_range, is_integer, is_numeric, is_string, literal_of,
    narrowed, no_kernel, storage, temporal)

__all__ = ["Expression", "field", "scalar"]

# ---- expressions ------------------------------------------------------------------------------------

_BOOL_MESSAGE = ("An Expression cannot be evaluated to python True or False. If you are using the 'and', 'or' or "
                 "'not' operators, use '&', '|' or '~' instead.")


class Expression:
    """A tree of element-wise functions over named columns and scalars, as
    ``pyarrow.compute.Expression``: build one from ``field`` and ``scalar`` with operators and the
    functions of ``vorentil_gpu.compute``; ``Table.filter`` and ``Table.select`` evaluate it on the
    device. Expressions are plain data: comparable by ``equals``, picklable, with a readable repr."""

    __slots__ = ("_op", "_args", "_options")

    def __init__(self, op: str, args: tuple[Any, ...], options: tuple[tuple[str, Any], ...] = ()) -> None:
        self._op = op
        self._args = args
        self._options = options

    def __reduce__(self) -> tuple[Any, ...]:
        return (Expression, (self._op, self._args, self._options))

    def equals(self, other: "Expression") -> bool:
        """Whether both trees are the same (``==`` builds an equality expression instead)."""
        return isinstance(other, Expression) and repr(self) == repr(other) and self._key() == other._key()

    def _key(self) -> Any:
        args = tuple(a._key() if isinstance(a, Expression) else a for a in self._args)
        return (self._op, args, self._options)

    def __bool__(self) -> bool:
        raise ValueError(_BOOL_MESSAGE)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"<vorentil_gpu.Expression {self._text()}>"

    def _text(self) -> str:
        if self._op == "field":
            return str(self._args[0])
        if self._op == "scalar":
            value = self._args[0].value
            return "null" if value is None else repr(value)
        if self._op == "column":
            return "<Column>"
        parts = [a._text() for a in self._args]
        infix = OPERATIONS[self._op].infix
        if infix and len(parts) == 2:
            return f"({parts[0]} {infix} {parts[1]})"
        options = "".join(f", {name}={_option_text(value)}" for name, value in self._options
                          if name not in ("value_set_type",))
        return f"{self._op.rstrip('_')}({', '.join(parts)}{options})"

    # Operators: the plain (wrapping) functions, as the Column's operators.
    def __add__(self, other: Any) -> "Expression":
        return _call("add", self, other)

    def __radd__(self, other: Any) -> "Expression":
        return _call("add", other, self)

    def __sub__(self, other: Any) -> "Expression":
        return _call("subtract", self, other)

    def __rsub__(self, other: Any) -> "Expression":
        return _call("subtract", other, self)

    def __mul__(self, other: Any) -> "Expression":
        return _call("multiply", self, other)

    def __rmul__(self, other: Any) -> "Expression":
        return _call("multiply", other, self)

    def __truediv__(self, other: Any) -> "Expression":
        return _call("divide", self, other)

    def __rtruediv__(self, other: Any) -> "Expression":
        return _call("divide", other, self)

    def __eq__(self, other: Any) -> "Expression":  # type: ignore[override]
        return _call("equal", self, other)

    def __ne__(self, other: Any) -> "Expression":  # type: ignore[override]
        return _call("not_equal", self, other)

    def __lt__(self, other: Any) -> "Expression":
        return _call("less", self, other)

    def __le__(self, other: Any) -> "Expression":
        return _call("less_equal", self, other)

    def __gt__(self, other: Any) -> "Expression":
        return _call("greater", self, other)

    def __ge__(self, other: Any) -> "Expression":
        return _call("greater_equal", self, other)

    def __and__(self, other: Any) -> "Expression":
        return _call("and_kleene", self, other)

    def __rand__(self, other: Any) -> "Expression":
        return _call("and_kleene", other, self)

    def __or__(self, other: Any) -> "Expression":
        return _call("or_kleene", self, other)

    def __ror__(self, other: Any) -> "Expression":
        return _call("or_kleene", other, self)

    def __xor__(self, other: Any) -> "Expression":
        return _call("xor", self, other)

    def __rxor__(self, other: Any) -> "Expression":
        return _call("xor", other, self)

    def __invert__(self) -> "Expression":
        return _call("invert", self)

    def __neg__(self) -> "Expression":
        return _call("negate", self)

    def __abs__(self) -> "Expression":
        return _call("abs", self)

    # Methods of pyarrow's Expression.
    def is_valid(self) -> "Expression":
        return _call("is_valid", self)

    def is_null(self, nan_is_null: bool = False) -> "Expression":
        return _call("is_null", self, options={"nan_is_null": bool(nan_is_null)})

    def is_nan(self) -> "Expression":
        return _call("is_nan", self)

    def cast(self, target_type: Any = None, safe: bool = True) -> "Expression":
        return _call("cast", self, options=cast_options(target_type, safe))

    def isin(self, values: Any) -> "Expression":
        return _call("is_in", self, options=is_in_options(values, False))


def _option_text(value: Any) -> str:
    if isinstance(value, tuple) and value and value[0] == "value_set":
        return "[" + ", ".join("null" if v is None else repr(v) for v in value[1]) + "]"
    return repr(value)


def field(name: str) -> Expression:
    """The column named `name` of the table an expression is evaluated on."""
    if not isinstance(name, str):
        raise TypeError(f"field name must be a str, not {type(name).__name__}")
    return Expression("field", (name,))


def scalar(value: Any) -> Expression:
    """A scalar (bool, int, float, str, None or a pyarrow scalar). Beside a column a Python int
    takes the smallest signed integer type holding it and a float float32 where float32 holds it
    exactly, as pyarrow types literals in ``Table.filter``; a pyarrow scalar keeps its type."""
    return Expression("scalar", (literal_of(value, True),))


def _operand(value: Any, narrow: bool) -> Expression:
    if isinstance(value, Expression):
        return value
    from ._column import Column

    if isinstance(value, Column):
        return Expression("column", (value,))
    return Expression("scalar", (literal_of(value, narrow),))


def _call(op: str, *args: Any, options: Optional[dict[str, Any]] = None, narrow: bool = True) -> Expression:
    return Expression(op, tuple(_operand(a, narrow) for a in args), tuple(sorted((options or {}).items())))


def cast_options(target_type: Any, safe: bool) -> dict[str, Any]:
    if target_type is None:
        raise TypeError("cast needs a target type")
    name = str(target_type)
    aliases = {"float32": "float", "float64": "double", "boolean": "bool", "date32": "date32[day]"}
    name = aliases.get(name, name)
    storage(name)  # refuses types expressions do not hold
    return {"target_type": name, "safe": bool(safe)}


def is_in_options(value_set: Any, skip_nulls: bool) -> dict[str, Any]:
    """The value set as a tuple of Python values and its pyarrow type."""
    import pyarrow

    if isinstance(value_set, pyarrow.ChunkedArray):
        value_set = value_set.combine_chunks()
    if not isinstance(value_set, pyarrow.Array):
        value_set = pyarrow.array(value_set)
    type_name = str(value_set.type)
    from ._expression_types import _scalar_value

    values = tuple(_scalar_value(v) for v in value_set)
    return {"value_set": ("value_set", values), "value_set_type": type_name, "skip_nulls": bool(skip_nulls)}


# ---- binding: names to columns, types to nodes ------------------------------------------------------

_COMPARISONS = ("equal", "not_equal", "less", "less_equal", "greater", "greater_equal")


class Node:
    """A typed node of a bound expression."""

    __slots__ = ("op", "args", "type", "options", "column_slot", "literal", "set_buffer", "set_count", "set_flags",
                 "index")

    def __init__(self, op: str, args: list["Node"], type_name: str, options: dict[str, Any]) -> None:
        self.op = op
        self.args = args
        self.type = type_name
        self.options = options
        self.column_slot = -1
        self.literal: Any = None
        self.set_buffer = ""
        self.set_count = ""
        self.set_flags = ""
        self.index = -1


@dataclass
class Bound:
    root: Node
    columns: list[Any]      # Columns by input slot
    literals: list[Node]    # in the order of their constants
    sets: list[Node]        # is_in nodes, in the order of their buffers
    nodes: list[Node]       # every node, children before parents
    key: tuple[Any, ...]


class _Binder:
    def __init__(self, resolve: Callable[[str], Any]) -> None:
        self.resolve = resolve
        self.columns: list[Any] = []
        self.literals: list[Node] = []
        self.sets: list[Node] = []
        self.nodes: list[Node] = []
        self.length: Optional[int] = None

    def bind(self, expression: Expression) -> tuple[Node, Any]:
        op = expression._op
        if op in ("field", "column"):
            column = self.resolve(expression._args[0]) if op == "field" else expression._args[0]
            return self._column(column)
        if op == "scalar":
            literal: Literal = expression._args[0]
            return self._literal(literal, literal.type)
        if op not in OPERATIONS:
            raise TypeError(f"expressions have no function {op}")
        options = dict(expression._options)
        bound = [self.bind(arg) if arg._op != "scalar" else None for arg in expression._args]
        typed = [b[0].type for b in bound if b is not None]
        others = typed if op != "if_else" else [b[0].type for b in bound[1:] if b is not None]
        beside = _beside(others)
        for i, arg in enumerate(expression._args):
            if bound[i] is None:
                literal = arg._args[0]
                bound[i] = self._literal(literal, narrowed(literal, beside))
        nodes = [b[0] for b in bound]  # type: ignore[index]
        keys = [b[1] for b in bound]  # type: ignore[index]
        if op in STRING_FUNCTIONS and any(is_string(n.type) for n in nodes):
            return self._string_function(op, nodes, keys, options)
        operation = OPERATIONS[op]
        operand_types, result = operation.signature(op, [n.type for n in nodes], options)
        converted = [self._convert(n, k, t) for n, k, t in zip(nodes, keys, operand_types)]
        nodes = [c[0] for c in converted]
        keys = [c[1] for c in converted]
        node = Node(op, nodes, result, options)
        option_key = tuple((k, v) for k, v in expression._options if k != "value_set")
        if op == "is_in":
            self._value_set(node, nodes[0].type)
        if op in _TEMPORAL_FIELDS and _zone_of(nodes[0].type) not in UTC_ZONES:
            self._zone_table(node, nodes[0])
        return self._add(node), (op, result, option_key, tuple(keys))

    def _add(self, node: Node) -> Node:
        node.index = len(self.nodes)
        self.nodes.append(node)
        return node

    def _column(self, column: Any) -> tuple[Node, Any]:
        from ._column import Column

        if not isinstance(column, Column):
            raise TypeError(f"an expression's columns must be Columns, not {type(column).__name__}")
        if self.length is None:
            self.length = len(column)
        elif len(column) != self.length:
            raise ValueError(f"an expression's columns must have one length, not {self.length} and {len(column)}")
        for slot, seen in enumerate(self.columns):
            # One slot per column data, however many Column objects name it: it is read once.
            if seen._values is column._values and seen._validity is column._validity:
                break
        else:
            slot = len(self.columns)
            self.columns.append(column)
        storage(column.type)  # refuses types expressions do not hold
        node = Node("column", [], column.type, {})
        node.column_slot = slot
        nullable = column._null_count != 0
        return self._add(node), ("col", slot, column.type, nullable)

    def _literal(self, literal: Literal, type_name: Optional[str]) -> tuple[Node, Any]:
        assert type_name is not None
        value = literal.value
        if value is not None and type_name != NULL:
            value = _literal_value(value, type_name)
        node = Node("literal", [], type_name, {})
        node.literal = value
        if value is not None and type_name != "string":
            self.literals.append(node)
        return self._add(node), ("lit", type_name, value is None)

    def _convert(self, node: Node, key: Any, target: str) -> tuple[Node, Any]:
        if node.type == target:
            return node, key
        if node.op == "literal":
            # Literals take their operand type directly (the value already fits it or widens).
            if node.literal is not None and temporal(node.type) and temporal(target):
                node.literal = _in_finer_unit(node.literal, node.type, target)
            node.type = target
            if node.literal is not None:
                node.literal = _literal_value(node.literal, target)
            return node, ("lit", target, node.literal is None)
        if node.type == NULL:
            node.type = target
            return node, key
        if not (is_numeric(node.type) and is_numeric(target)) and not (temporal(node.type) and temporal(target)):
            return node, key
        promoted = Node("promote", [node], target, {})
        return self._add(promoted), ("promote", target, key)

    def _string_function(self, op: str, nodes: list[Node], keys: list[Any], options: dict[str, Any]) -> tuple[Node, Any]:
        """A function of a string column, computed by pyarrow once per entry of the column's
        dictionary on the host; the kernel picks each row's entry by its code."""
        import pyarrow
        import pyarrow.compute as pc

        types = [n.type for n in nodes]
        columns = [i for i, n in enumerate(nodes) if n.op == "column" and is_string(n.type)]
        if len(columns) == 2 and op in _COMPARISONS:
            return self._compare_string_columns(op, nodes, keys)
        if len(columns) != 1:
            raise no_kernel(op, [t if not is_string(t) else "string" for t in types])
        position = columns[0]
        column_node = nodes[position]
        dictionary = self.columns[column_node.column_slot].dictionary
        result_options: dict[str, Any] = {}
        flags = 0
        if op in ("equal", "not_equal", "less", "less_equal", "greater", "greater_equal"):
            other = nodes[1 - position]
            if other.op != "literal" or other.type not in ("string", NULL):
                raise no_kernel(op, [t if not is_string(t) else "string" for t in types])
            if other.literal is None:
                return self._literal(Literal(None, "bool", False), "bool")
            if position == 1:
                op = {"less": "greater", "less_equal": "greater_equal", "greater": "less",
                      "greater_equal": "less_equal"}.get(op, op)
            table = getattr(pc, op)(dictionary, pyarrow.scalar(other.literal, dictionary.type))
        elif op == "is_in":
            values = [v for v in options["value_set"][1]]
            table = pc.is_in(dictionary, value_set=pyarrow.array([v for v in values if v is not None] or [],
                                                                   dictionary.type))
            if any(v is None for v in values) and not options["skip_nulls"]:
                flags = 2
        elif op == "utf8_length":
            table = pc.utf8_length(dictionary)
        else:
            table = getattr(pc, op)(dictionary, pattern=options["pattern"],
                                    ignore_case=options.get("ignore_case", False))
        result_type = str(table.type)
        host = numpy.asarray(table.to_numpy(zero_copy_only=False))
        members = host.astype(numpy.uint8) if result_type == "bool" else host
        result_options = {"function": op, "result_type": result_type, "members": members, "flags": flags,
                          "member_storage": storage(result_type)}
        node = Node("lookup", [column_node], result_type, result_options)
        self.sets.append(node)
        return self._add(node), ("lookup", op, result_type, keys[position])

    def _compare_string_columns(self, op: str, nodes: list[Node], keys: list[Any]) -> tuple[Node, Any]:
        """Two string columns (of any dictionaries) compared by their ranks in the sorted union of
        both dictionaries: each code is looked up as its rank, then the ranks are compared."""
        import pyarrow
        import pyarrow.compute as pc

        dictionaries = [self.columns[n.column_slot].dictionary.cast(pyarrow.large_string()) for n in nodes]
        union = pc.unique(pyarrow.concat_arrays(dictionaries))
        ordered = union.take(pc.sort_indices(union))
        ranked = []
        for node, key, dictionary in zip(nodes, keys, dictionaries):
            ranks = pc.index_in(dictionary, value_set=ordered).to_numpy(zero_copy_only=False).astype(numpy.int32)
            lookup = Node("lookup", [node], "int32", {"function": "rank", "result_type": "int32", "members": ranks,
                                                       "flags": 0, "member_storage": "i32"})
            self.sets.append(lookup)
            ranked.append((self._add(lookup), ("lookup", "rank", "int32", key)))
        comparison = Node(op, [r[0] for r in ranked], "bool", {})
        return self._add(comparison), (op, "bool", (), tuple(r[1] for r in ranked))

    def _zone_table(self, node: Node, source: Node) -> None:
        """The offsets of the column's time zone over the span of its values, as the table the
        kernel searches (see _local_time): found on the host from the zone database."""
        kind = temporal(source.type)
        assert kind is not None
        zone, per_second = kind[2], _UNITS_PER_SECOND[kind[1]]
        _zone_info(zone)  # refuses an unknown zone before any device work
        column = self._column_under(source)
        low, high = (column.min(), column.max()) if column is not None else (None, None)
        instants, offsets = zone_changes(zone, _seconds(low), _seconds(high))
        table = [i * per_second for i in instants] + [o * per_second for o in offsets]
        node.options = {**node.options, "members": numpy.array(table, dtype=numpy.int64), "flags": 0,
                        "member_storage": "i64", "count": len(instants)}
        self.sets.append(node)

    def _column_under(self, node: Node) -> Any:
        """The column a node reads when it is one (else None: the span is not known)."""
        while node.op == "promote":
            node = node.args[0]
        return self.columns[node.column_slot] if node.op == "column" else None

    def _value_set(self, node: Node, type_name: str) -> None:
        values = node.options["value_set"][1]
        node.options = dict(node.options)
        members, has_nan, has_null = _members(values, type_name)
        node.options["members"] = members
        node.options["member_storage"] = _set_storage(type_name)
        node.options["flags"] = int(has_nan) | (int(has_null) << 1) if not node.options["skip_nulls"] else int(has_nan)
        self.sets.append(node)


_TEMPORAL_FIELDS = ("year", "month", "day", "hour", "day_of_week")
_UNITS_PER_SECOND = {"s": 1, "ms": 1000, "us": 10**6, "ns": 10**9}
# The span of instants whose zone offsets are tabled when a column's span is unknown.
_DEFAULT_SPAN = (-(2**31), 2**31)
# 2038-01-19: zone files list their changes up to 2037.
_LAST_LISTED_CHANGE = 2**31 - 1


def _zone_of(type_name: str) -> Optional[str]:
    kind = temporal(type_name)
    return kind[2] if kind else None


def _seconds(value: Any) -> Optional[int]:
    """Seconds since the epoch of a timestamp's Python value (None stays None)."""
    if value is None:
        return None
    import datetime

    if value.tzinfo is None:
        value = value.replace(tzinfo=datetime.timezone.utc)
    return int(value.timestamp())


_FIXED_OFFSET = re.compile(r"^([+-])(\d\d):(\d\d)$")


def _zone_info(zone: str) -> Any:
    """The zone database's entry of a named zone (None for a fixed offset); an unknown name raises
    pyarrow's ValueError."""
    import zoneinfo

    if _FIXED_OFFSET.match(zone):
        return None
    try:
        return zoneinfo.ZoneInfo(zone)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError):
        raise ValueError(f"Cannot locate or parse timezone '{zone}': {zone} not found in timezone database") from None


def zone_changes(zone: str, low: Optional[int], high: Optional[int]) -> tuple[list[int], list[int]]:
    """The instants (seconds since the epoch) in [low, high] at which the zone's UTC offset
    changes, and the offsets (seconds) before the first and from each on."""
    import datetime

    fixed = _FIXED_OFFSET.match(zone)
    if fixed:
        sign = 1 if fixed.group(1) == "+" else -1
        return [], [sign * (int(fixed.group(2)) * 3600 + int(fixed.group(3)) * 60)]
    info = _zone_info(zone)
    if low is None or high is None:
        low, high = _DEFAULT_SPAN
    # Python's datetimes start at year 1. pyarrow applies the zone's listed changes only, which end
    # in 2037 (it does not extend the daylight saving rule beyond them, as zoneinfo does): the last
    # offset holds from there on, and so it does here.
    low = max(low, -62135596800 + 86400) - 2 * 86400
    high = min(high + 2 * 86400, _LAST_LISTED_CHANGE)

    def offset(second: int) -> int:
        moment = datetime.datetime.fromtimestamp(second, datetime.timezone.utc).astimezone(info)
        delta = moment.utcoffset()
        return int(delta.total_seconds()) if delta is not None else 0

    # Offsets change at most a few times a year: a day's steps find each change, bisection its second.
    step = 86400
    instants: list[int] = []
    offsets = [offset(low)]
    second = low
    while second < high:
        following = min(second + step, high)
        current = offset(following)
        if current != offsets[-1]:
            before, after = second, following
            while after - before > 1:
                middle = (before + after) // 2
                if offset(middle) == offsets[-1]:
                    before = middle
                else:
                    after = middle
            instants.append(after)
            offsets.append(current)
        second = following
    return instants, offsets


def _beside(types: list[str]) -> Optional[str]:
    concrete = [t for t in types if t != NULL]
    if not concrete:
        return None
    if all(is_numeric(t) for t in concrete):
        return common_numeric(concrete)
    return concrete[0]


def _literal_value(value: Any, type_name: str) -> Any:
    """A literal converted to the type it is computed in; one that does not fit raises ValueError,
    as pyarrow's safe cast of it does."""
    if type_name in ("bool", NULL, "string"):
        return value
    if isinstance(value, str):
        raise no_kernel("cast", ["string", type_name])
    if is_integer(type_name):
        if isinstance(value, float):
            raise TypeError(f"a float scalar cannot be an operand of type {type_name}")
        low, high = integer_range(type_name)
        if not low <= int(value) <= high:
            raise ValueError(f"Integer value {int(value)} not in range: {low} to {high}")
        return int(value)
    if type_name in ("float", "double"):
        if isinstance(value, bool):
            raise TypeError(f"a bool scalar cannot be an operand of type {type_name}")
        if isinstance(value, int) and not fits(value, type_name):
            limit = 2**24 if type_name == "float" else 2**53
            raise ValueError(f"Integer value {value} not in range: -{limit} to {limit}")
        return float(value)
    return int(value)


def _in_finer_unit(value: int, source: str, target: str) -> int:
    """A temporal literal's count in a finer unit; beyond int64 it raises pyarrow's ValueError."""
    factor = _UNITS_PER_SECOND[temporal(target)[1]] // _UNITS_PER_SECOND[temporal(source)[1]]  # type: ignore[index]
    converted = int(value) * factor
    if not -(2**63) <= converted < 2**63:
        raise ValueError(f"Casting from {source} to {target} would result in out of bounds timestamp: {value}")
    return converted


def _set_storage(type_name: str) -> str:
    """The dialect type of a value set's members: float sets hold their values' bits."""
    return {"float": "u32", "double": "u64"}.get(type_name, storage(type_name))


def _members(values: tuple[Any, ...], type_name: str) -> tuple[numpy.ndarray, bool, bool]:
    """The value set's members that are values of `type_name`, sorted and unique; whether it holds
    NaN and whether it holds null."""
    has_null = any(v is None for v in values)
    present = [v for v in values if v is not None]
    has_nan = any(isinstance(v, float) and math.isnan(v) for v in present)
    dtype = numpy.dtype(ENGINE_TYPES[storage(type_name)]) if type_name != "bool" else numpy.dtype(numpy.uint8)
    kept: list[Any] = []
    for v in present:
        if isinstance(v, float) and math.isnan(v):
            continue
        if type_name == "bool":
            if isinstance(v, bool):
                kept.append(int(v))
        elif is_integer(type_name):
            if isinstance(v, bool):
                continue
            if isinstance(v, float) and not v.is_integer():
                continue
            low, high = integer_range(type_name)
            if low <= int(v) <= high:
                kept.append(int(v))
        elif type_name in ("float", "double"):
            if not isinstance(v, bool):
                kept.append(float(v))
        else:
            kept.append(int(v))
    members = numpy.unique(numpy.array(kept, dtype=dtype))
    if type_name in ("float", "double"):
        members = numpy.unique(members.view(f"u{dtype.itemsize}"))
    return members, has_nan, has_null


def bind(expression: Expression, resolve: Callable[[str], Any]) -> Bound:
    """Types an expression over the columns `resolve` names, refusing what pyarrow refuses."""
    binder = _Binder(resolve)
    root, key = binder.bind(expression)
    if root.type == NULL:
        raise TypeError("an expression of nothing but nulls has no type")
    return Bound(root, binder.columns, binder.literals, binder.sets, binder.nodes,
                 (key, tuple(n.index for n in binder.literals)))


# ---- code generation --------------------------------------------------------------------------------


@dataclass
class Plan:
    """A compiled expression: its kernel (one output) and how a bound tree of its shape feeds it."""
    key: str
    helpers: str
    body: str
    buffers: list[tuple[str, str, str]]
    constant_names: list[str]
    literals_in_buffer: bool
    nullable_slots: list[bool]
    error_slots: list[tuple[str, int]]  # (kind, node index)
    output_storage: str
    all_valid: bool
    uses_fp64: bool


def _generate(bound: Bound, max_words: int) -> Plan:
    out = Emitter()
    # The float functions' names are macros in OpenCL C; every kernel may use them.
    out.helper(MATH_HELPERS)
    prologue: list[str] = []
    word_lines: list[str] = []
    buffers: list[tuple[str, str, str]] = []
    nullable = [False] * len(bound.columns)
    for slot, column in enumerate(bound.columns):
        buffers.append(("in", storage(column.type), f"x{slot}"))
        if column._null_count != 0:
            nullable[slot] = True
            buffers.append(("in", "u32", f"valid{slot}"))
    for number, node in enumerate(bound.sets):
        buffers.append(("in", node.options["member_storage"], f"set{number}"))
    output_storage = storage(bound.root.type)
    fixed_words = len(buffers) + 2 + 3  # outputs and the error words, rows and words_per_group
    literal_words = len(bound.literals) + 2 * len(bound.sets)
    in_buffer = literal_words > 0 and fixed_words + literal_words > max_words
    constant_names: list[str] = []

    def word(number: int) -> str:
        if in_buffer:
            return f"LOAD_lits({number})"
        name = f"c{number}"
        constant_names.append(name)
        return name

    if in_buffer:
        buffers.append(("in", "u64", "lits"))
    literal_names: dict[int, str] = {}
    for number, node in enumerate(bound.literals):
        name = f"s{number}"
        prologue.append(f"const {compute_type(node.type)} {name} = {from_bits(word(number), node.type)};")
        literal_names[node.index] = name
    for number, node in enumerate(bound.sets):
        node.set_buffer = f"set{number}"
        node.set_count = word(len(bound.literals) + 2 * number)
        node.set_flags = word(len(bound.literals) + 2 * number + 1)

    values: dict[int, Arg] = {}
    loaded: dict[int, Arg] = {}
    for node in bound.nodes:
        if node.op == "column":
            slot = node.column_slot
            if slot not in loaded:
                valid = "1u"
                if nullable[slot]:
                    word_lines.append(f"const u32 w{slot} = valid{slot}[word];")
                    valid = out.let("u32", f"BIT(w{slot}, k)", "m")
                load = f"CAST({compute_type(node.type)}, LOAD_x{slot}(row))"
                if storage(node.type) == "i8":
                    # In OpenCL C, sign-extended from the byte's bits: llvmpipe's compiler (rusticl,
                    # LLVM 15) crashed legalizing the vector code of int8 loads converted directly.
                    value = out.name("v")
                    out.lines += [
                        "#ifdef __OPENCL_VERSION__",
                        f"const i32 {value} = (CAST(i32, CAST(u32, CAST(u8, LOAD_x{slot}(row))) ^ 0x80u) - 0x80);",
                        "#else",
                        f"const i32 {value} = {load};",
                        "#endif",
                    ]
                else:
                    value = out.let(compute_type(node.type), load)
                loaded[slot] = Arg(value, valid, node.type, f"w{slot}" if nullable[slot] else "U32_MAX")
            values[node.index] = Arg(loaded[slot].value, loaded[slot].valid, node.type, loaded[slot].word)
            continue
        if node.op == "literal":
            if node.type == "string":
                continue  # only read on the host, by a string function's lookup
            if node.literal is None:
                values[node.index] = Arg(constant(0, node.type) if node.type != NULL else "0u", "0u", node.type, "0u")
            else:
                values[node.index] = Arg(literal_names[node.index], "1u", node.type, "U32_MAX")
            continue
        operation = {"promote": PROMOTE, "lookup": LOOKUP}.get(node.op) or OPERATIONS[node.op]
        args = [values[a.index] for a in node.args]
        value, valid = operation.emit(out, node, args)
        value_name = out.let(compute_type(node.type), value)
        valid_name = valid if valid in ("0u", "1u") else out.let("u32", valid, "m")
        values[node.index] = Arg(value_name, valid_name, node.type, _word_validity(valid, args))
    root = values[bound.root.index]
    # Where the result's validity is the and of input bitmap words, the word is written from them
    # and the row loop computes values only (which a CPU compiler can turn into vector code).
    row_bits = root.word is None
    buffers += [("out", output_storage, "out_values"), ("out", "u32", "out_valid")]
    if out.error_slots:
        buffers.append(("inout", "u32", "errors"))
    if len(buffers) + 2 + len(constant_names) > max_words:
        raise ValueError(f"the expression reads {len(bound.columns)} columns: its kernel would take "
                         f"{len(buffers)} buffers, and a launch on this device takes {max_words - 2} buffers and "
                         "constants at most; split it into several expressions")
    body = "\n".join([
        "    const u32 n = CAST(u32, rows);",
        "    const u64 first_word = RUN_FIRST(words_per_group);",
        "    const u64 end_word = RUN_END(CAST(u64, WORDS(rows)), words_per_group);",
        "    const u64 base_word = ITEM_BASE(first_word, end_word);",
        "    const u64 items = ITEM_ROWS(first_word, end_word);",
        *("    " + line for line in prologue),
        "    for (u64 j = CAST(u64, 0u); j < items; ++j) {",
        "        const u32 word = CAST(u32, base_word + j * ITEM_STEP);",
        "        const u32 first_row = word * 32u;",
        "        const u32 rows_here = min(n - first_row, 32u);",
        *("        " + line for line in word_lines),
        "        u32 bits = 0u;" if row_bits else "",
        "        for (u32 k = 0u; k < rows_here; ++k) {",
        "            const u32 row = first_row + k;",
        *(line if line.startswith("#") else "            " + line for line in out.lines),
        f"            STORE_out_values(row, {root.value});",
        f"            bits = bits | ({root.valid} << k);" if row_bits else "",
        "        }",
        "        out_valid[word] = bits;" if row_bits else
        f"        out_valid[word] = ({root.word}) & word_mask(first_row, n);",
        "    }",
    ])
    uses_fp64 = any(compute_type(n.type) == "f64" for n in bound.nodes)
    return Plan(repr(bound.key), "\n".join(out.helpers), body, buffers, constant_names, in_buffer, nullable,
                [(kind, node.index) for kind, node in out.error_slots], output_storage, root.valid == "1u",
                uses_fp64)


def _word_validity(valid: str, args: list[Arg]) -> Optional[str]:
    """A node's validity for a whole word, when it is the and of its operands' (as the default
    null propagation makes it) and theirs are known per word."""
    if valid == "1u":
        return "U32_MAX"
    if valid == "0u":
        return "0u"
    if any(a.word is None for a in args) or valid != all_valid(*(a.valid for a in args)):
        return None
    words = [a.word for a in args if a.word != "U32_MAX"]
    if "0u" in words:
        return "0u"
    return "(" + " & ".join(words) + ")" if words else "U32_MAX"


# ---- evaluation -------------------------------------------------------------------------------------

_PLANS: dict[Any, Plan] = {}
_MAX_PLANS = 512
_TARGETS: dict[Any, dict[str, Any]] = {}


def _target(column: Any) -> dict[str, Any]:
    device_key = (column.values.device, getattr(column.device, "ordinal", None) or 0)
    target = _TARGETS.get(device_key)
    if target is None:
        target = _engine.kernel_target(column.values)
        _TARGETS[device_key] = target
    return target


def compile_bound(bound: Bound, like: Any) -> Plan:
    """The plan of a bound tree's shape, generated on its first use."""
    target = _target(like)
    max_words = target["max_argument_bytes"] // 8
    cache_key = (bound.key, max_words)
    plan = _PLANS.get(cache_key)
    if plan is None:
        plan = _generate(bound, max_words)
        if len(_PLANS) >= _MAX_PLANS:
            _PLANS.pop(next(iter(_PLANS)))
        _PLANS[cache_key] = plan
    return plan


def run(bound: Bound, queue: Any = None) -> Any:
    """The column an expression bound to columns computes, from one kernel launch."""
    from ._column import Column
    from ._tensors import from_numpy as to_device

    if not bound.columns:
        raise TypeError("an expression needs at least one Column")
    first = bound.columns[0]
    for column in bound.columns[1:]:
        if column.values.device != first.values.device or (getattr(column.device, "ordinal", None) or 0) != (
                getattr(first.device, "ordinal", None) or 0):
            raise ValueError("an expression's columns must be on one device")
    plan = compile_bound(bound, first)
    if plan.uses_fp64:
        _engine.require_value_type(first.values, "float64")
    rows = len(first)
    inputs = []
    for slot, column in enumerate(bound.columns):
        inputs.append(column.values)
        if plan.nullable_slots[slot]:
            inputs.append(column.validity)
    words = [literal_bits(node.literal, node.type) for node in bound.literals]
    for node in bound.sets:
        members = node.options["members"]
        # An empty set still needs a buffer to bind: one value that the count hides.
        inputs.append(to_device(members if len(members) else numpy.zeros(1, members.dtype), first.device, queue))
        words += [node.options.get("count", len(members)), node.options["flags"]]
    constants = words
    if plan.literals_in_buffer:
        inputs.append(to_device(numpy.array(words or [0], dtype=numpy.uint64), first.device, queue))
        constants = []
    output_type = ENGINE_TYPES[plan.output_storage] if bound.root.type != "bool" else "bool"
    dtype = ENGINE_TYPES[plan.output_storage]
    element_bytes = numpy.dtype(dtype).itemsize
    outputs = [(dtype, element_bytes, rows), ("uint32", 4, -(-rows // 32))]
    (values, validity), error_rows = _engine.run_generated(
        first.values, plan.key, plan.helpers, plan.body, plan.buffers, plan.constant_names, inputs, outputs, rows,
        constants, len(plan.error_slots), queue)
    if plan.error_slots:
        _raise_first_error(bound, plan, error_rows, queue)
    null_count = 0 if plan.all_valid else None
    return Column(values, validity, rows, output_type, first.device, null_count, arrow_type=bound.root.type)


def _raise_first_error(bound: Bound, plan: Plan, error_rows: list[int], queue: Any) -> None:
    """The error pyarrow raises first: the first node (children before parents) with a failing
    row, at its first such row."""
    failing = [(index, kind, row) for (kind, index), row in zip(plan.error_slots, error_rows) if row != 0xFFFFFFFF]
    if not failing:
        return
    index, kind, row = min(failing, key=lambda item: (item[0], item[2]))
    message = MESSAGES[kind]
    if message is None:
        node = bound.nodes[index]
        value = _value_at(bound, node.args[0], row, queue)
        target = node.type
        if kind == "round_integer_overflow":
            message = f"Rounding {value} up to multiples of {10 ** -node.options['ndigits']} would overflow"
        elif kind == "temporal_range":
            message = f"Casting from {node.args[0].type} to {target} would result in out of bounds timestamp: {value}"
        elif kind == "float_truncated":
            message = f"Float value {value:f} was truncated converting to {target}"
        else:
            if target in ("float", "double"):
                limit = 2**24 if target == "float" else 2**53
                low, high = max(-limit, integer_range(node.args[0].type)[0]), limit
            else:
                # pyarrow words the range as the source's values that fit the target.
                source_low, source_high = integer_range(node.args[0].type)
                target_low, target_high = integer_range(target)
                low, high = max(source_low, target_low), min(source_high, target_high)
            message = f"Integer value {value} not in range: {low} to {high}"
    raise ValueError(message)


def _value_at(bound: Bound, node: Node, row: int, queue: Any) -> Any:
    """The value of a node's subtree at one row (for an error's message)."""
    sub = _subtree(bound, node)
    arrow = run(sub, queue).to_arrow(queue)
    if temporal(node.type):
        import pyarrow

        arrow = arrow.view(pyarrow.int64())  # the message shows the count of units
    return arrow[row].as_py()


def _subtree(bound: Bound, node: Node) -> Bound:
    """The bound tree of one node's subtree (its nodes renumbered, its columns shared)."""
    nodes: list[Node] = []

    def walk(current: Node) -> None:
        for arg in current.args:
            walk(arg)
        nodes.append(current)

    walk(node)
    index_of = {id(n): i for i, n in enumerate(nodes)}
    copies: dict[int, Node] = {}
    for original in nodes:
        copy = Node(original.op, [copies[id(a)] for a in original.args], original.type, original.options)
        copy.column_slot, copy.literal, copy.index = original.column_slot, original.literal, index_of[id(original)]
        copies[id(original)] = copy
    ordered = [copies[id(n)] for n in nodes]
    literals = [n for n in ordered if n.op == "literal" and n.literal is not None]
    sets = [n for n in ordered if "members" in n.options]

    def key_of(n: Node) -> Any:
        return (n.op, n.type, n.column_slot, n.literal is None, repr(sorted(
            (k, v) for k, v in n.options.items() if k not in ("members", "value_set"))),
            tuple(key_of(a) for a in n.args))

    columns = bound.columns
    nullable = tuple(c._null_count != 0 for c in columns)
    root = ordered[-1]
    return Bound(root, columns, literals, sets, ordered, ("subtree", key_of(root), nullable))


def evaluate(expression: Expression, resolve: Callable[[str], Any], queue: Any = None) -> Any:
    return run(bind(expression, resolve), queue)


# ---- tables -----------------------------------------------------------------------------------------


def _resolver(table: Any) -> Callable[[str], Any]:
    names = table.column_names

    def resolve(name: str) -> Any:
        if name not in names:
            raise KeyError(f"No match for FieldRef.Name({name}) in {_schema_text(table)}")
        return table.column(name)

    return resolve


def _schema_text(table: Any) -> str:
    return "\n".join(f"{name}: {table.column(name).type}" for name in table.column_names)


def filter_table(table: Any, expression: Expression, queue: Any = None) -> Any:
    """The rows of `table` where `expression` is true (a null drops the row), as
    ``pyarrow.Table.filter`` with an Expression: the condition is one kernel, then one engine call
    compacts every column by it."""
    bound = bind(expression, _resolver(table))
    if bound.root.type != "bool":
        raise TypeError(f"Filter expression must evaluate to bool, but {expression._text()} evaluates to "
                        f"{bound.root.type}")
    if not bound.columns:
        raise TypeError("a filter expression must refer to a column")
    mask = run(bound, queue)
    from ._table import _filter_columns

    names = list(table.column_names)
    columns = _filter_columns([table.column(name) for name in names], mask, queue)
    return type(table)._from_columns(names, columns, getattr(table, "_metadata", None), len(mask))


def project_table(table: Any, mapping: Mapping[str, Any], queue: Any = None) -> Any:
    """A table of new columns, each from one expression (or a field name) over `table`, as
    pyarrow's dataset projections: one kernel per output column."""
    resolve = _resolver(table)
    names, columns = [], []
    bounds = []
    for name, expression in mapping.items():
        if not isinstance(name, str):
            raise TypeError(f"select's new column names must be str, not {type(name).__name__}")
        if isinstance(expression, str):
            expression = field(expression)
        if not isinstance(expression, Expression):
            raise TypeError(f"select maps names to Expressions, not {type(expression).__name__}")
        bounds.append((name, expression, bind(expression, resolve)))
    for name, expression, bound in bounds:
        names.append(name)
        if expression._op == "field":
            columns.append(resolve(expression._args[0]))
        else:
            columns.append(run(bound, queue))
    return type(table)._from_columns(names, columns)
