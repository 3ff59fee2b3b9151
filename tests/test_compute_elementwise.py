"""vorentil_gpu.compute's element-wise functions against pyarrow.compute on the same data, on every
backend: arithmetic (wrapping and checked), comparisons, logic, selection, casts and temporal
fields, over the supported types, nulls, NaN, infinities, integer edges and lengths around a bitmap
word and a work-group; the Column operators; the refusals."""

import math

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

import vorentil_gpu as vg
from vorentil_gpu import _engine
from vorentil_gpu import compute as vc

INTEGERS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
FLOATS = ["float", "double"]
FLOAT_SPECIALS = [math.nan, math.inf, -math.inf, -0.0, 0.0, 1.0, -1.0]


def has_fp64(device):
    return _engine.kernel_target(vg.from_numpy(np.zeros(1, np.int32), device=device))["has_fp64"]


def make_array(rng, name, length, null_fraction=0.3, offset=0, small=False):
    """`length` rows of type `name` (sliced at `offset`): integers over their whole range with both
    edges (or small values, for functions that would overflow everywhere), floats with NaN,
    infinities and both zeros among them."""
    total = length + offset
    nulls = rng.random(total) < null_fraction
    kind = pa.type_for_alias(name)
    if name in INTEGERS:
        info = np.iinfo(name)
        if small:
            low = max(int(info.min), -6)
            values = rng.integers(low, 7, total).astype(name)
        else:
            values = rng.integers(info.min, info.max, total, dtype=name, endpoint=True)
            values[: min(total, 2)] = [info.min, info.max][: min(total, 2)]
    elif name in FLOATS:
        values = rng.standard_normal(total) * (4 if small else 1e3)
        specials = rng.random(total) < 0.15
        values[specials] = rng.choice(FLOAT_SPECIALS, int(specials.sum()))
        values = values.astype(np.float32 if name == "float" else np.float64)
    else:
        values = rng.random(total) < 0.5
    return pa.array(values, mask=nulls, type=kind).slice(offset)


def column_of(array, device):
    return vg.Column.from_arrow(array, device=device)


def skip_without_fp64(device, *types):
    if "double" in types and not has_fp64(device):
        pytest.skip("the device has no 64-bit floats (their refusal is tested in test_column_types)")


def outcome(call):
    try:
        return call(), None
    except Exception as error:  # noqa: BLE001 - the peer's exception is the expected outcome
        return None, error


# Functions whose results are exact; the others are within the documented bounds.
INEXACT = {"divide", "divide_checked", "sqrt", "sqrt_checked", "exp", "ln", "ln_checked", "log10", "log10_checked",
           "log2", "log2_checked", "power", "power_checked"}


def assert_matches(got, expected, function=None, rtol=None):
    """`got` (a Column) holds `expected` (a pyarrow array): its type, nulls and values; float
    results of inexact functions within the relative bound of their type."""
    arrow = got.to_arrow()
    assert got.type == str(expected.type)
    assert arrow.type == expected.type
    assert arrow.is_null().to_pylist() == expected.is_null().to_pylist()
    if pa.types.is_floating(expected.type):
        ours = arrow.to_numpy(zero_copy_only=False)
        theirs = expected.to_numpy(zero_copy_only=False)
        valid = ~np.asarray(expected.is_null())
        ours, theirs = ours[valid], theirs[valid]
        np.testing.assert_array_equal(np.isnan(ours), np.isnan(theirs))
        finite = ~np.isnan(theirs)
        if rtol is None:
            rtol = (2e-6 if expected.type == pa.float32() else 1e-14) if function in INEXACT else 0
        if rtol:
            np.testing.assert_allclose(ours[finite], theirs[finite], rtol=rtol, atol=0)
        else:
            np.testing.assert_array_equal(ours[finite], theirs[finite])
            # -0.0 and 0.0 are told apart where the result is exact.
            np.testing.assert_array_equal(np.signbit(ours[finite]), np.signbit(theirs[finite]))
    else:
        assert arrow.equals(expected), (arrow.to_pylist()[:40], expected.to_pylist()[:40])


def assert_same(ours, theirs, function=None, rtol=None):
    """Ours gives pyarrow's result, or raises its error: ValueError for ArrowInvalid, TypeError for
    a missing kernel, with pyarrow's text."""
    expected, error = outcome(theirs)
    if error is not None:
        expected_class = TypeError if isinstance(error, (pa.ArrowNotImplementedError, pa.ArrowTypeError)) \
            else ValueError
        with pytest.raises(expected_class) as raised:
            ours()
        assert str(raised.value) == str(error)
        return
    assert_matches(ours(), expected, function, rtol)


# ---- arithmetic -------------------------------------------------------------------------------------

BINARY_ARITHMETIC = ["add", "subtract", "multiply", "add_checked", "subtract_checked", "multiply_checked", "divide",
                     "divide_checked"]
# Pairs of operand types: same types, mixed signedness and widths, integers with floats.
TYPE_PAIRS = [("int8", "int8"), ("int16", "uint8"), ("int32", "int32"), ("int64", "int64"), ("uint64", "uint64"),
              ("uint32", "int32"), ("uint16", "uint16"), ("float", "float"), ("double", "double"), ("int32", "double"),
              ("int64", "float")]


@pytest.mark.parametrize("function", BINARY_ARITHMETIC)
@pytest.mark.parametrize("left,right", TYPE_PAIRS)
def test_binary_arithmetic_matches_pyarrow(operation_device, rng, function, left, right):
    skip_without_fp64(operation_device, left, right, "double" if "int" in left + right else left)
    a = make_array(rng, left, 257)
    b = make_array(rng, right, 257, offset=3)
    if function.startswith("divide") and right in INTEGERS:
        # Integer division by zero raises; a divisor without zeros shows the quotients.
        b = pc.if_else(pc.equal(b, pa.scalar(0, b.type)), pa.scalar(1, b.type), b)
    x, y = column_of(a, operation_device), column_of(b, operation_device)
    assert_same(lambda: getattr(vc, function)(x, y), lambda: getattr(pc, function)(a, b), function)


@pytest.mark.parametrize("function,left,right,message", [
    ("add_checked", [127], [1], "overflow"),
    ("subtract_checked", [-128], [1], "overflow"),
    ("multiply_checked", [64], [2], "overflow"),
    ("divide_checked", [-128], [-1], "overflow"),
    ("divide", [5], [0], "divide by zero"),
    ("divide_checked", [5], [0], "divide by zero"),
])
def test_checked_integer_errors_raise_only_for_valid_rows(operation_device, function, left, right, message):
    a = pa.array(left + [100, None], pa.int8())
    b = pa.array(right + [None, 1], pa.int8())
    with pytest.raises(ValueError) as raised:
        getattr(vc, function)(column_of(a, operation_device), column_of(b, operation_device))
    with pytest.raises(pa.ArrowInvalid, match=message):
        getattr(pc, function)(a, b)
    assert str(raised.value) == message
    # The same rows null: nothing to raise for, as pyarrow.
    masked = pa.array([None, 100, None], pa.int8())
    assert_same(lambda: getattr(vc, function)(column_of(masked, operation_device), column_of(b, operation_device)),
                lambda: getattr(pc, function)(masked, b))


@pytest.mark.parametrize("type_name", ["int32", "int64", "uint64"])
def test_plain_arithmetic_wraps_and_checked_64_bit_arithmetic_detects_overflow(operation_device, type_name):
    info = np.iinfo(type_name)
    a = pa.array([int(info.max), int(info.min), int(info.max) // 2 + 1, 3, None], pa.type_for_alias(type_name))
    b = pa.array([1, int(info.max) if info.min == 0 else -1, 2, -1 if info.min else 1, 1], pa.type_for_alias(type_name))
    x, y = column_of(a, operation_device), column_of(b, operation_device)
    for function in ("add", "subtract", "multiply", "add_checked", "subtract_checked", "multiply_checked"):
        assert_same(lambda: getattr(vc, function)(x, y), lambda: getattr(pc, function)(a, b), function)


def test_minimum_divided_by_minus_one_is_zero_without_trapping(operation_device):
    a = pa.array([-(2**63), -7, 7], pa.int64())
    b = pa.array([-1, 2, -2], pa.int64())
    assert_same(lambda: vc.divide(column_of(a, operation_device), column_of(b, operation_device)),
                lambda: pc.divide(a, b))


def test_float_division_by_zero_gives_infinities_and_nan(operation_device):
    a = pa.array([1.0, -1.0, 0.0, math.nan, None], pa.float32())
    b = pa.array([0.0, 0.0, 0.0, 0.0, 0.0], pa.float32())
    x, y = column_of(a, operation_device), column_of(b, operation_device)
    assert_same(lambda: vc.divide(x, y), lambda: pc.divide(a, b))
    assert_same(lambda: x / y, lambda: pc.divide(a, b))
    assert_same(lambda: vc.divide_checked(x, y), lambda: pc.divide_checked(a, b))


UNARY_ARITHMETIC = ["negate", "negate_checked", "abs", "abs_checked", "sign", "sqrt", "sqrt_checked", "exp", "ln",
                    "ln_checked", "log10", "log10_checked", "log2", "log2_checked", "floor", "ceil", "trunc"]


@pytest.mark.parametrize("function", UNARY_ARITHMETIC)
@pytest.mark.parametrize("type_name", ["int8", "int32", "int64", "uint16", "uint64", "float", "double"])
def test_unary_arithmetic_matches_pyarrow(operation_device, rng, function, type_name):
    to_float = function not in ("negate", "negate_checked", "abs", "abs_checked", "sign")
    skip_without_fp64(operation_device, "double" if to_float and type_name in INTEGERS else type_name)
    small = function.startswith(("exp",))
    array = make_array(rng, type_name, 257, small=small)
    if function.endswith("_checked") and function not in ("negate_checked", "abs_checked"):
        # Only rows the checked form accepts, so that the values are compared; refusals below.
        array = pc.if_else(pc.greater(array, pa.scalar(0, array.type)), array, pa.scalar(1, array.type))
    column = column_of(array, operation_device)
    assert_same(lambda: getattr(vc, function)(column), lambda: getattr(pc, function)(array), function)


@pytest.mark.parametrize("function,values", [
    ("sqrt_checked", [4.0, -1.0]),
    ("ln_checked", [1.0, 0.0]),
    ("ln_checked", [1.0, -2.0]),
    ("log10_checked", [0.0]),
    ("log2_checked", [-0.5]),
    ("negate_checked", [-(2**31)]),
    ("abs_checked", [-(2**31)]),
])
def test_checked_unary_refusals(operation_device, function, values):
    array = pa.array(values, pa.int32() if isinstance(values[0], int) else pa.float64())
    skip_without_fp64(operation_device, str(array.type))
    assert_same(lambda: getattr(vc, function)(column_of(array, operation_device)),
                lambda: getattr(pc, function)(array))


@pytest.mark.parametrize("type_name", ["int8", "int32", "int64", "uint8", "uint64", "float", "double"])
@pytest.mark.parametrize("checked", [False, True])
def test_power_matches_pyarrow(operation_device, rng, type_name, checked):
    skip_without_fp64(operation_device, type_name)
    function = "power_checked" if checked else "power"
    base = make_array(rng, type_name, 100, small=True)
    exponent = make_array(rng, type_name, 100, small=True)
    if type_name in INTEGERS:
        exponent = pc.if_else(pc.less(exponent, 0), pa.scalar(2, exponent.type), exponent)
    x, y = column_of(base, operation_device), column_of(exponent, operation_device)
    assert_same(lambda: getattr(vc, function)(x, y), lambda: getattr(pc, function)(base, exponent), function,
                rtol=1e-13 if type_name == "double" else None)


@pytest.mark.parametrize("base,exponent", [([2], [-1]), ([2], [40]), ([3], [41]), ([-2], [63]), ([0], [0])])
def test_integer_power_edges(operation_device, base, exponent):
    a, b = pa.array(base, pa.int64()), pa.array(exponent, pa.int64())
    x, y = column_of(a, operation_device), column_of(b, operation_device)
    for function in ("power", "power_checked"):
        assert_same(lambda: getattr(vc, function)(x, y), lambda: getattr(pc, function)(a, b))


@pytest.mark.parametrize("ndigits", [-2, -1, 0, 1, 2, 3])
@pytest.mark.parametrize("type_name", ["float", "double"])
def test_round_halves_to_even_as_pyarrow(operation_device, rng, ndigits, type_name):
    skip_without_fp64(operation_device, type_name)
    values = np.concatenate([rng.integers(-2000, 2000, 200) / 8, [0.125, 0.375, 2.675, -2.5, 2.5, 1e300, -0.0]])
    array = pa.array(values, pa.type_for_alias(type_name)) if type_name == "double" else pa.array(
        values[:-2].astype(np.float32))
    column = column_of(array, operation_device)
    assert_same(lambda: vc.round(column, ndigits), lambda: pc.round(array, ndigits), "round",
                rtol=0 if ndigits == 0 else (2e-6 if type_name == "float" else 1e-14))


@pytest.mark.parametrize("type_name,ndigits,values", [
    ("int32", -1, [25, 35, -25, 15, -35, 14, -16, None, 0]),
    ("int32", -1, [2147483647]),
    ("int64", -18, [2**63 - 1, -(2**63), 5 * 10**17, -15 * 10**17]),
    ("int64", -2, [-(2**63)]),
    ("uint8", -2, [250, 150, 49, 240]),
    ("int8", -3, [5]),
    ("int32", -10, [5]),
    ("int16", 2, [-32768, 7]),
])
def test_round_of_integers_to_tens_hundreds_matches_pyarrow(operation_device, type_name, ndigits, values):
    array = pa.array(values, pa.type_for_alias(type_name))
    column = column_of(array, operation_device)
    assert_same(lambda: vc.round(column, ndigits), lambda: pc.round(array, ndigits))


def test_round_of_8_bit_integers_prints_the_value_as_a_number(operation_device):
    # pyarrow's message prints an 8-bit value as a character; here it is the number.
    array = pa.array([100, 255], pa.uint8())
    with pytest.raises(pa.ArrowInvalid):
        pc.round(array, -2)
    with pytest.raises(ValueError) as raised:
        vc.round(column_of(array, operation_device), -2)
    assert str(raised.value) == "Rounding 255 up to multiples of 100 would overflow"


def test_round_keeps_integers_and_refuses_other_modes(operation_device):
    array = pa.array([25, -35, None], pa.int32())
    column = column_of(array, operation_device)
    assert_same(lambda: vc.round(column, 1), lambda: pc.round(array, 1))
    with pytest.raises(ValueError) as raised:
        vc.round(column, 0, round_mode="half_up")
    assert str(raised.value) == "round supports round_mode 'half_to_even' (pyarrow's default), not 'half_up'"


def test_round_overflow_raises(operation_device):
    array = pa.array([1.7e308])
    skip_without_fp64(operation_device, "double")
    assert_same(lambda: vc.round(column_of(array, operation_device), 2), lambda: pc.round(array, 2))


@pytest.mark.parametrize("function", ["min_element_wise", "max_element_wise"])
@pytest.mark.parametrize("skip_nulls", [True, False])
@pytest.mark.parametrize("types", [("int8", "int8", "int8"), ("int32", "int64"), ("float", "float"), ("uint8", "int16"),
                                   ("double", "int32", "double")])
def test_element_wise_extremes_match_pyarrow(operation_device, rng, function, skip_nulls, types):
    skip_without_fp64(operation_device, *types)
    arrays = [make_array(rng, t, 70, offset=i) for i, t in enumerate(types)]
    columns = [column_of(a, operation_device) for a in arrays]
    assert_same(lambda: getattr(vc, function)(*columns, skip_nulls=skip_nulls),
                lambda: getattr(pc, function)(*arrays, skip_nulls=skip_nulls))


# ---- comparisons and predicates ---------------------------------------------------------------------

COMPARISONS = ["equal", "not_equal", "less", "less_equal", "greater", "greater_equal"]


@pytest.mark.parametrize("function", COMPARISONS)
@pytest.mark.parametrize("left,right", [("int8", "int8"), ("uint8", "int8"), ("int64", "uint32"), ("uint64", "uint64"),
                                        ("float", "float"), ("double", "int64"), ("bool", "bool"), ("int16", "float")])
def test_comparisons_match_pyarrow(operation_device, rng, function, left, right):
    skip_without_fp64(operation_device, left, right)
    a = make_array(rng, left, 257, small=True)
    b = make_array(rng, right, 257, offset=1, small=True)
    x, y = column_of(a, operation_device), column_of(b, operation_device)
    assert_same(lambda: getattr(vc, function)(x, y), lambda: getattr(pc, function)(a, b))


@pytest.mark.parametrize("function", COMPARISONS)
def test_int64_against_uint64_compares_exactly(operation_device, function):
    a = pa.array([-1, 0, 2**62, -(2**63), 5], pa.int64())
    b = pa.array([2**64 - 1, 0, 2**63, 0, 5], pa.uint64())
    got = getattr(vc, function)(column_of(a, operation_device), column_of(b, operation_device))
    exact = {"equal": lambda p, q: p == q, "not_equal": lambda p, q: p != q, "less": lambda p, q: p < q,
             "less_equal": lambda p, q: p <= q, "greater": lambda p, q: p > q, "greater_equal": lambda p, q: p >= q}
    assert got.to_arrow().to_pylist() == [exact[function](p, q) for p, q in zip(a.to_pylist(), b.to_pylist())]


@pytest.mark.parametrize("function", ["is_nan", "is_inf", "is_finite", "is_valid"])
@pytest.mark.parametrize("type_name", ["int16", "uint64", "float", "double", "bool"])
def test_predicates_match_pyarrow(operation_device, rng, function, type_name):
    skip_without_fp64(operation_device, type_name)
    array = make_array(rng, type_name, 257)
    column = column_of(array, operation_device)
    assert_same(lambda: getattr(vc, function)(column), lambda: getattr(pc, function)(array))


@pytest.mark.parametrize("nan_is_null", [False, True])
def test_is_null_with_nan_is_null(operation_device, rng, nan_is_null):
    array = make_array(rng, "float", 100)
    column = column_of(array, operation_device)
    assert_same(lambda: vc.is_null(column, nan_is_null=nan_is_null),
                lambda: pc.is_null(array, nan_is_null=nan_is_null))


@pytest.mark.parametrize("type_name,value_set", [
    ("int8", [2, 3, None]),
    ("int8", [2.0, 3.5]),
    ("int8", [300, 1]),
    ("int64", list(range(-50, 50, 3))),
    ("uint32", []),
    ("float", [math.nan, 0.0, 1.0]),
    ("double", [-0.0, None]),
    ("bool", [True, None]),
])
@pytest.mark.parametrize("skip_nulls", [False, True])
def test_is_in_matches_pyarrow(operation_device, rng, type_name, value_set, skip_nulls):
    skip_without_fp64(operation_device, type_name)
    array = make_array(rng, type_name, 200, small=True)
    column = column_of(array, operation_device)
    values = pa.array(value_set, type=pa.type_for_alias(type_name) if not value_set else None)
    assert_same(lambda: vc.is_in(column, value_set=values, skip_nulls=skip_nulls),
                lambda: pc.is_in(array, value_set=values, skip_nulls=skip_nulls))


# ---- logic and selection ----------------------------------------------------------------------------


@pytest.mark.parametrize("function", ["and_", "or_", "xor", "and_kleene", "or_kleene"])
def test_logic_covers_every_pair_of_true_false_and_null(operation_device, function):
    values = [True, False, None]
    a = pa.array([p for p in values for _ in values], pa.bool_())
    b = pa.array([q for _ in values for q in values], pa.bool_())
    x, y = column_of(a, operation_device), column_of(b, operation_device)
    assert_same(lambda: getattr(vc, function)(x, y), lambda: getattr(pc, function)(a, b))
    assert_same(lambda: vc.invert(x), lambda: pc.invert(a))


@pytest.mark.parametrize("function", ["and_", "invert", "or_kleene"])
def test_logic_refuses_numbers(operation_device, function):
    array = pa.array([1, 2], pa.int64())
    column = column_of(array, operation_device)
    arguments = (array,) if function == "invert" else (array, array)
    columns = (column,) if function == "invert" else (column, column)
    assert_same(lambda: getattr(vc, function)(*columns), lambda: getattr(pc, function)(*arguments))


@pytest.mark.parametrize("left,right", [("int8", "int8"), ("int8", "float"), ("uint16", "int32"), ("double", "double"),
                                        ("bool", "bool")])
def test_if_else_matches_pyarrow(operation_device, rng, left, right):
    skip_without_fp64(operation_device, left, right)
    condition = make_array(rng, "bool", 257)
    a, b = make_array(rng, left, 257, offset=2), make_array(rng, right, 257, offset=5)
    c, x, y = (column_of(v, operation_device) for v in (condition, a, b))
    assert_same(lambda: vc.if_else(c, x, y), lambda: pc.if_else(condition, a, b))
    assert_same(lambda: vc.if_else(c, x, None), lambda: pc.if_else(condition, a, None))


def test_if_else_refuses_a_numeric_condition(operation_device):
    array = pa.array([1, 0], pa.int8())
    column = column_of(array, operation_device)
    assert_same(lambda: vc.if_else(column, column, column), lambda: pc.if_else(array, array, array))


@pytest.mark.parametrize("types", [("int8", "int8"), ("int8", "int32", "uint8"), ("float", "double")])
def test_coalesce_promotes_as_pyarrow(operation_device, rng, types):
    skip_without_fp64(operation_device, *types)
    arrays = [make_array(rng, t, 100, null_fraction=0.5, offset=i) for i, t in enumerate(types)]
    columns = [column_of(a, operation_device) for a in arrays]
    assert_same(lambda: vc.coalesce(*columns), lambda: pc.coalesce(*arrays))
    assert_same(lambda: vc.coalesce(*columns, 7), lambda: pc.coalesce(*arrays, 7))


@pytest.mark.parametrize("fill", [5, 500, pa.scalar(3, pa.int8())])
def test_fill_null_takes_scalars_as_pyarrow(operation_device, fill):
    array = pa.array([None, 1, None, -3], pa.int8())
    column = column_of(array, operation_device)
    expected, error = outcome(lambda: pc.fill_null(array, fill))
    if error is not None:
        with pytest.raises(ValueError):
            vc.fill_null(column, fill)
    else:
        assert_matches(vc.fill_null(column, fill), expected)


def test_fill_null_with_a_column(operation_device):
    a = pa.array([None, 1, None, -3], pa.int16())
    b = pa.array([9, 8, None, 6], pa.int16())
    assert_same(lambda: vc.fill_null(column_of(a, operation_device), column_of(b, operation_device)),
                lambda: pc.fill_null(a, b))


# ---- casts ------------------------------------------------------------------------------------------

CAST_TYPES = ["bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float", "double"]


@pytest.mark.parametrize("source", CAST_TYPES)
@pytest.mark.parametrize("target", CAST_TYPES)
def test_casts_match_pyarrow(operation_device, rng, source, target):
    skip_without_fp64(operation_device, source, target)
    if source in FLOATS:
        # Values that every target holds, so that the safe cast's values are compared too.
        array = pa.array(rng.integers(0, 100, 97).astype(np.float64), mask=rng.random(97) < 0.3,
                         type=pa.type_for_alias(source))
    else:
        array = make_array(rng, source, 97, small=True)
        if target in INTEGERS and np.iinfo(target).min == 0:
            array = pc.if_else(pc.less(array, 0), pa.scalar(0 if source != "bool" else False, array.type), array) \
                if source != "bool" else array
    column = column_of(array, operation_device)
    assert_same(lambda: vc.cast(column, target), lambda: pc.cast(array, target))
    assert_same(lambda: column.cast(target, safe=False), lambda: pc.cast(array, target, safe=False))


@pytest.mark.parametrize("source,target,values", [
    ("int64", "uint8", [1, 300]),
    ("int64", "uint64", [-1]),
    ("uint64", "int64", [2**64 - 1]),
    ("int64", "float", [2**40]),
    ("int64", "double", [2**60 + 1]),
    ("double", "int64", [1.5]),
    ("double", "int64", [1e20]),
    ("double", "int32", [math.nan]),
    ("double", "int64", [math.inf]),
    ("double", "uint8", [-0.5]),
    ("double", "uint8", [256.0]),
    ("float", "int64", [2.5]),
])
def test_safe_casts_refuse_what_would_change_with_pyarrow_messages(operation_device, source, target, values):
    skip_without_fp64(operation_device, source, target)
    array = pa.array(values, pa.type_for_alias(source))
    column = column_of(array, operation_device)
    assert_same(lambda: vc.cast(column, target), lambda: pc.cast(array, target))


def test_double_to_float_overflows_to_infinity(operation_device):
    array = pa.array([1e40, -1e40, 1.5])
    skip_without_fp64(operation_device, "double")
    assert_same(lambda: vc.cast(column_of(array, operation_device), "float"), lambda: pc.cast(array, "float"))


# ---- temporal ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("function", ["year", "month", "day", "hour", "day_of_week"])
@pytest.mark.parametrize("type_name", ["timestamp[s]", "timestamp[ms, tz=UTC]", "timestamp[ns]", "date32[day]",
                                       "timestamp[s, tz=Europe/Paris]", "timestamp[us, tz=America/New_York]",
                                       "timestamp[ms, tz=Asia/Kolkata]", "timestamp[s, tz=+05:30]",
                                       "timestamp[ns, tz=Australia/Lord_Howe]"])
def test_temporal_fields_match_pyarrow(operation_device, rng, function, type_name):
    if type_name == "date32[day]":
        kind = pa.date32()
        array = pa.array(rng.integers(-200_000, 200_000, 257).astype(np.int32), mask=rng.random(257) < 0.2).view(kind)
    else:
        unit, _, zone = type_name[len("timestamp["):-1].partition(", tz=")
        kind = pa.timestamp(unit, zone or None)
        span = {"s": 10**10, "ms": 10**13, "us": 10**16, "ns": 9 * 10**18}[unit]
        array = pa.array(rng.integers(-span, span, 257), mask=rng.random(257) < 0.2).view(kind)
    column = column_of(array, operation_device)
    assert_same(lambda: getattr(vc, function)(column), lambda: getattr(pc, function)(array))


@pytest.mark.parametrize("function,left,right", [
    ("subtract", pa.timestamp("s"), pa.timestamp("ms")),
    ("subtract", pa.timestamp("ns", "UTC"), pa.timestamp("s", "UTC")),
    ("add", pa.timestamp("s"), pa.duration("us")),
    ("add", pa.duration("s"), pa.timestamp("ms")),
    ("add", pa.duration("s"), pa.duration("ns")),
    ("less", pa.timestamp("s"), pa.timestamp("ns")),
    ("equal", pa.duration("ms"), pa.duration("s")),
])
def test_temporal_values_of_different_units_meet_in_the_finer_one(operation_device, rng, function, left, right):
    a = pa.array(rng.integers(-10**9, 10**9, 80), mask=rng.random(80) < 0.2).view(left)
    b = pa.array(rng.integers(-10**9, 10**9, 80)).view(right)
    x, y = column_of(a, operation_device), column_of(b, operation_device)
    assert_same(lambda: getattr(vc, function)(x, y), lambda: getattr(pc, function)(a, b))


def test_a_unit_conversion_beyond_int64_raises_pyarrows_error(operation_device):
    a = pa.array([5, 2**62], pa.int64()).view(pa.duration("s"))
    b = pa.array([1, 1], pa.int64()).view(pa.duration("ms"))
    x, y = column_of(a, operation_device), column_of(b, operation_device)
    assert_same(lambda: vc.add(x, y), lambda: pc.add(a, b))


def test_temporal_arithmetic_gives_durations_and_timestamps(operation_device, rng):
    stamps = pa.array(rng.integers(-10**12, 10**12, 50), mask=rng.random(50) < 0.2).view(pa.timestamp("ms"))
    others = pa.array(rng.integers(-10**12, 10**12, 50)).view(pa.timestamp("ms"))
    spans = pa.array(rng.integers(-10**9, 10**9, 50)).view(pa.duration("ms"))
    s, o, d = (column_of(a, operation_device) for a in (stamps, others, spans))
    assert_same(lambda: vc.subtract(s, o), lambda: pc.subtract(stamps, others))
    assert_same(lambda: vc.add(s, d), lambda: pc.add(stamps, spans))
    assert_same(lambda: vc.subtract(s, d), lambda: pc.subtract(stamps, spans))
    assert_same(lambda: vc.add(s, o), lambda: pc.add(stamps, others))
    assert_same(lambda: vc.less(s, o), lambda: pc.less(stamps, others))


def test_local_times_around_daylight_saving_changes(operation_device):
    # Paris: 2024-03-31 01:00 UTC the clocks go from 02:00 to 03:00; 2024-10-27 01:00 UTC back.
    seconds = [1711846799, 1711846800, 1729990799, 1729990800, 0, -1, None]
    array = pa.array(seconds, pa.int64()).view(pa.timestamp("s", "Europe/Paris"))
    column = column_of(array, operation_device)
    for function in ("hour", "day", "day_of_week", "year", "month"):
        assert_same(lambda: getattr(vc, function)(column), lambda: getattr(pc, function)(array))


def test_an_unknown_time_zone_is_refused_as_pyarrow_refuses_it(operation_device):
    array = pa.array([0], pa.int64()).view(pa.timestamp("s", "Mars/Olympus"))
    column = column_of(array, operation_device)
    assert_same(lambda: vc.hour(column), lambda: pc.hour(array))


# ---- operators, scalars, lengths --------------------------------------------------------------------


@pytest.mark.parametrize("type_name", ["int8", "uint8", "int64", "float", "double"])
def test_column_operators_are_the_plain_functions_with_scalars_typed_as_pyarrow_filters_type_them(
        operation_device, rng, type_name):
    skip_without_fp64(operation_device, type_name, "double")
    array = make_array(rng, type_name, 100)
    other = make_array(rng, type_name, 100, offset=1)
    x, y = column_of(array, operation_device), column_of(other, operation_device)
    import pyarrow.dataset as ds

    table = pa.table({"a": array, "b": other})

    def projected(expression):
        return ds.dataset(table).to_table(columns={"r": expression}).column("r").combine_chunks()

    a, b = pc.field("a"), pc.field("b")
    cases = [
        (lambda: x + y, pc.add(a, b)), (lambda: x - y, pc.subtract(a, b)), (lambda: x * y, pc.multiply(a, b)),
        (lambda: x + 1, pc.add(a, 1)), (lambda: 200 - x, pc.subtract(pc.scalar(200), a)), (lambda: x * 2.5, pc.multiply(a, 2.5)),
        (lambda: x == y, pc.equal(a, b)), (lambda: x != 3, pc.not_equal(a, 3)), (lambda: x < y, pc.less(a, b)),
        (lambda: x <= 0, pc.less_equal(a, 0)), (lambda: x > y, pc.greater(a, b)),
        (lambda: x >= 1000, pc.greater_equal(a, 1000)), (lambda: -x, pc.negate(a)), (lambda: abs(x), pc.abs(a)),
    ]
    if type_name in FLOATS:
        cases.append((lambda: x / y, pc.divide(a, b)))
    for ours, theirs in cases:
        assert_same(ours, lambda: projected(theirs))


def test_bool_operators_are_kleene(operation_device):
    a = pa.array([True, False, None, True], pa.bool_())
    b = pa.array([None, None, None, False], pa.bool_())
    x, y = column_of(a, operation_device), column_of(b, operation_device)
    assert_matches(x & y, pc.and_kleene(a, b))
    assert_matches(x | y, pc.or_kleene(a, b))
    assert_matches(x ^ y, pc.xor(a, b))
    assert_matches(~x, pc.invert(a))


def test_a_column_equal_to_itself_is_a_column_of_rows(operation_device):
    column = column_of(pa.array([1.0, math.nan, None], pa.float32()), operation_device)
    result = column == column
    assert isinstance(result, vg.Column)
    assert result.to_arrow().to_pylist() == [True, False, None]
    assert hash(column) == hash(column)


@pytest.mark.parametrize("length", [0, 1, 31, 32, 33, 255, 256, 257, 8191, 8192, 8193, 40000])
@pytest.mark.parametrize("offset", [0, 7])
def test_lengths_around_words_and_work_groups(operation_device, rng, length, offset):
    a = make_array(rng, "int32", length, offset=offset)
    b = make_array(rng, "int16", length, offset=offset + 3)
    x, y = column_of(a, operation_device), column_of(b, operation_device)
    assert_same(lambda: vc.multiply(x, y), lambda: pc.multiply(a, b))
    assert_same(lambda: vc.if_else(x > y, x, y), lambda: pc.if_else(pc.greater(a, b), a, b))


@pytest.mark.parametrize("null_fraction", [0.0, 1.0])
def test_columns_without_nulls_and_all_null(operation_device, rng, null_fraction):
    a = make_array(rng, "int64", 70, null_fraction)
    b = make_array(rng, "float", 70, null_fraction)
    x, y = column_of(a, operation_device), column_of(b, operation_device)
    assert_same(lambda: vc.add(x, y), lambda: pc.add(a, b))
    assert_same(lambda: vc.is_null(x), lambda: pc.is_null(a))
    assert_same(lambda: vc.coalesce(x, 4), lambda: pc.coalesce(a, 4))
    result = vc.equal(x, x)
    assert result.null_count == a.null_count


@pytest.mark.parametrize("function,arguments,expected", [
    ("add", (pa.array([True]), pa.array([True])), "Function 'add' has no kernel matching input types (bool, bool)"),
    ("equal", (pa.array([True]), pa.array([1])), "Function 'equal' has no kernel matching input types (bool, int64)"),
    ("sqrt", (pa.array([True]),), "Function 'sqrt' has no kernel matching input types (bool)"),
    ("negate_checked", (pa.array([1], pa.uint8()),),
     "Function 'negate_checked' has no kernel matching input types (uint8)"),
])
def test_refusals_are_type_errors_with_pyarrows_text(operation_device, function, arguments, expected):
    with pytest.raises(pa.ArrowNotImplementedError, match=r"has no kernel"):
        getattr(pc, function)(*arguments)
    columns = [column_of(a, operation_device) for a in arguments]
    with pytest.raises(TypeError) as raised:
        getattr(vc, function)(*columns)
    assert str(raised.value) == expected


def test_columns_of_different_lengths_are_refused(operation_device):
    x = column_of(pa.array([1, 2], pa.int32()), operation_device)
    y = column_of(pa.array([1, 2, 3], pa.int32()), operation_device)
    with pytest.raises(ValueError) as raised:
        vc.add(x, y)
    assert str(raised.value) == "an expression's columns must have one length, not 2 and 3"


def test_function_scalars_are_int64_or_double_as_pyarrow_compute_types_them(operation_device):
    array = pa.array([127, -128, None], pa.int8())
    column = column_of(array, operation_device)
    assert_same(lambda: vc.add(column, 1), lambda: pc.add(array, 1))
    assert_same(lambda: vc.add(column, pa.scalar(1, pa.int8())), lambda: pc.add(array, pa.scalar(1, pa.int8())))
    half = pa.scalar(0.5, pa.float32())
    assert_same(lambda: vc.multiply(column, half), lambda: pc.multiply(array, half))
    assert_same(lambda: vc.add(column, None), lambda: pc.add(array, None))
