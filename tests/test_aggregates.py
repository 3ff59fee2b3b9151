"""Aggregates and cumulative functions against pyarrow.compute on the same data: every value type,
nulls none/some/all, NaN, infinities and -0.0, integer edges and wrapping, lengths around bitmap
words, work-groups and the one-group limit, sliced input, skip_nulls/min_count/start/ddof, and
pyarrow's refusals with their exception class and text, on every backend."""

import math
import statistics

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

import vorentil_gpu as vg
import vorentil_gpu.compute as vc
from vorentil_gpu import _engine

from arrow_types import arrow_type

INTEGERS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
FLOATS = ["float", "double"]
TEMPORAL = ["timestamp[us, tz=UTC]", "timestamp[ms, tz=Europe/Paris]", "timestamp[ns]", "date32[day]", "duration[ms]"]
TYPES = INTEGERS + FLOATS + ["bool"] + TEMPORAL
# Around a bitmap word, a work-group of 256 and the 16384 rows above which a fold takes two passes.
LENGTHS = [0, 1, 31, 33, 255, 257, 20000]
NULL_FRACTIONS = [0.0, 0.1, 1.0]

# (pyarrow function, options): every aggregate with its options' main settings.
AGGREGATES = [
    ("sum", {}), ("sum", {"skip_nulls": False}), ("sum", {"min_count": 0}),
    ("mean", {}), ("mean", {"skip_nulls": False}), ("mean", {"min_count": 0}),
    ("min", {}), ("max", {"skip_nulls": False}), ("min_max", {}), ("min_max", {"min_count": 0}),
    ("count", {}), ("count", {"mode": "only_null"}), ("count", {"mode": "all"}),
    ("variance", {}), ("variance", {"ddof": 1}), ("stddev", {"ddof": 1, "skip_nulls": False}),
    ("stddev", {"min_count": 5}),
    ("product", {}), ("product", {"skip_nulls": False}), ("product", {"min_count": 0}),
    ("any", {}), ("any", {"skip_nulls": False}), ("all", {}), ("all", {"skip_nulls": False, "min_count": 0}),
    ("first", {}), ("first", {"skip_nulls": False}), ("last", {}), ("last", {"skip_nulls": False, "min_count": 2}),
]
CUMULATIVE = ["cumulative_sum", "cumulative_min", "cumulative_max", "cumulative_prod", "cumulative_mean"]


def make_array(type_name, length, null_fraction, offset=0, seed=0):
    """Values across the type's range (small ones for products, so that float products stay in
    range), sliced at `offset` from a longer array when it is not 0."""
    rng = np.random.default_rng(seed + length)
    total = length + offset
    if type_name == "bool":
        values = rng.random(total) < 0.7
    elif type_name in FLOATS:
        values = rng.uniform(0.9, 1.1, total) * rng.choice([-1.0, 1.0], total)
        values = values.astype(np.float32 if type_name == "float" else np.float64)
    elif type_name in INTEGERS:
        info = np.iinfo(type_name)
        values = rng.integers(info.min, info.max, total, dtype=type_name, endpoint=True)
    elif type_name == "date32[day]":
        values = rng.integers(-(10**5), 10**5, total).astype(np.int32)  # dates Python's date holds
    else:
        values = rng.integers(-(10**9), 10**9, total)
    nulls = rng.random(total) < null_fraction
    target = arrow_type(type_name)
    if type_name in TEMPORAL:
        array = pa.array(values, mask=nulls).view(target) if not nulls.all() else pa.nulls(total, target)
    else:
        array = pa.array(values, mask=nulls, type=target)
    return array.slice(offset) if offset else array


def arrow_outcome(function, array, *args, **options):
    """pyarrow's answer as a Python value, or its exception's class and text."""
    try:
        result = getattr(pc, function)(array, *args, **options)
    except Exception as error:  # noqa: BLE001 - the oracle's refusal is part of the answer
        return type(error), str(error)
    return result if isinstance(result, pa.Array) else result.as_py()


def our_outcome(function, column, *args, **options):
    try:
        return getattr(vc, function)(column, *args, **options)
    except Exception as error:  # noqa: BLE001
        return type(error), str(error)


def has_fp64(device):
    return _engine.kernel_target(vg.from_numpy(np.zeros(1, np.int32), device=device))["has_fp64"]


def column_on(array, device):
    """The column of `array` on `device`, or None where the device refuses it (float64 without
    64-bit floats), after checking that refusal."""
    if array.type == pa.float64() and not has_fp64(device):
        with pytest.raises(vg.UnsupportedBackendError) as raised:
            vg.Column.from_arrow(array, device=device)
        assert str(raised.value) == (f"float64 columns need a device with 64-bit floats, which "
                                     f"{device.backend}:{device.ordinal or 0} does not have")
        return None
    return vg.Column.from_arrow(array, device=device)


# What a device without 64-bit floats refuses (the message's start), by function and type: the
# aggregates computed in double that have no other way there.
DOUBLE_ONLY = {
    "variance": "moments failed: variance and stddev need", "stddev": "moments failed: variance and stddev need",
    "product": "reduce failed: float products need", "mean": "reduce failed: means of 64-bit integers need",
    "cumulative_prod": "cumulative failed: float products need",
    "cumulative_mean": "cumulative_mean failed: cumulative_mean needs"}


def refused_for_double(function, array, got, device):
    """Whether `got` is the refusal of a device without 64-bit floats, for a function and type that
    need them there (where no row needs computing, the answer may come without the device)."""
    needs = {"mean": ("int64", "uint64"), "product": ("float",), "cumulative_prod": ("float",),
             "cumulative_mean": INTEGERS + ["float"]}.get(
        function, INTEGERS + ["float"])
    if has_fp64(device) or function not in DOUBLE_ONLY or str(array.type) not in needs:
        return False
    message = (f"{DOUBLE_ONLY[function]} a device with 64-bit floats, which {device.backend}:{device.ordinal or 0} "
               "does not have")
    return got == (vg.UnsupportedBackendError, message)


def same_number(got, expected, scale):
    if isinstance(expected, float) and math.isnan(expected):
        return isinstance(got, float) and math.isnan(got)
    if isinstance(expected, float):
        return isinstance(got, float) and (got == expected or abs(got - expected) <= 1e-9 * scale)
    return type(got) is type(expected) and got == expected


def assert_aggregate_matches(function, array, got, expected, device=None):
    """Integers, extremes, counts and booleans exactly; sums and means within 1e-9 of the sum of
    magnitudes (per row for means); variances within 1e-9 relative. On a device without 64-bit
    floats, the refusal of an aggregate that needs them passes too."""
    if device is not None and refused_for_double(function, array, got, device):
        return
    if isinstance(expected, tuple):
        assert got == expected, function
        return
    valid = array.drop_null()
    magnitudes = 0.0
    if len(valid) and not pa.types.is_temporal(array.type):
        magnitudes = float(np.abs(valid.to_numpy(zero_copy_only=False).astype(np.float64)).sum())
    scale = {"sum": magnitudes, "mean": magnitudes / max(1, len(valid))}.get(function, abs(expected or 0)
                                                                              if isinstance(expected, float) else 0)
    if isinstance(expected, dict):
        assert isinstance(got, dict) and got.keys() == expected.keys(), function
        assert all(same_number(got[key], expected[key], 0) for key in expected), (function, got, expected)
    else:
        assert same_number(got, expected, scale), (function, got, expected)


@pytest.mark.parametrize("type_name", TYPES)
@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("fraction", NULL_FRACTIONS)
def test_aggregates_match_pyarrow(type_name, length, fraction, operation_device):
    array = make_array(type_name, length, fraction)
    column = column_on(array, operation_device)
    for function, options in AGGREGATES if column is not None else []:
        got, expected = our_outcome(function, column, **options), arrow_outcome(function, array, **options)
        assert_aggregate_matches(function, array, got, expected, operation_device)


@pytest.mark.parametrize("type_name", ["int8", "uint16", "int64", "double", "bool", "timestamp[us, tz=UTC]"])
@pytest.mark.parametrize("offset", [1, 7, 33])
def test_sliced_input(type_name, offset, operation_device):
    array = make_array(type_name, 300, 0.2, offset=offset)
    column = column_on(array, operation_device)
    for function, options in AGGREGATES if column is not None else []:
        assert_aggregate_matches(function, array, our_outcome(function, column, **options),
                                 arrow_outcome(function, array, **options), operation_device)


# Floats whose answers turn on NaN, infinities and signed zeros.
SPECIAL_FLOATS = [
    [math.nan, 1.0, 2.0], [math.nan, math.nan], [math.inf, 1.0], [math.inf, -math.inf], [-math.inf, None, 3.0],
    [-0.0, 0.0], [0.0, -0.0], [-0.0], [1e300, 1e300, -1e300], [5e-324, 5e-324], [1e16, 1.0, -1e16, 1.0],
]


def fits_float32(values):
    return all(v is None or not math.isfinite(v) or v == 0 or 1e-38 < abs(v) < 1e15 for v in values)


# float32 takes the cases whose values it holds (the others are double's).
SPECIAL_CASES = [(values, "double") for values in SPECIAL_FLOATS] + [
    (values, "float") for values in SPECIAL_FLOATS if fits_float32(values)]


@pytest.mark.parametrize("values,type_name", SPECIAL_CASES, ids=str)
def test_nan_infinities_and_signed_zeros(values, type_name, operation_device):
    # Equal zeros of either sign compare equal: either is their extreme.
    array = pa.array(values, arrow_type(type_name))
    column = column_on(array, operation_device)
    if column is None:
        return
    for function, options in AGGREGATES:
        got, expected = our_outcome(function, column, **options), arrow_outcome(function, array, **options)
        assert_aggregate_matches(function, array, got, expected, operation_device)
    for function in CUMULATIVE[1:3]:
        assert_same_rows(getattr(vc, function)(column), pc.__dict__[function](array))


# Integer edges: sums and products wrap in 64 bits, means and variances leave them.
INTEGER_EDGES = [
    ("int64", [2**63 - 1, 1]), ("int64", [-(2**63), -1]), ("int64", [2**62] * 4), ("int64", [2**40, 2**40, 3]),
    ("uint64", [2**64 - 1, 2]), ("uint64", [2**63, 2**63, 2**63]), ("int8", [-128, -128, 127]),
    ("uint8", [255] * 300), ("int32", [2**31 - 1] * 5), ("int64", [2**53, 1, 1]), ("int16", [-32768, 32767, -1]),
]


@pytest.mark.parametrize("type_name,values", INTEGER_EDGES, ids=str)
def test_integer_edges(type_name, values, operation_device):
    array = pa.array(values, arrow_type(type_name))
    column = vg.Column.from_arrow(array, device=operation_device)
    for function, options in AGGREGATES:
        got, expected = our_outcome(function, column, **options), arrow_outcome(function, array, **options)
        if function == "mean" and isinstance(expected, float) and not refused_for_double(
                function, array, got, operation_device):
            # pyarrow adds integers in double in its own order; both are within the bound.
            assert got == pytest.approx(expected, rel=1e-15), function
            continue
        assert_aggregate_matches(function, array, got, expected, operation_device)
    for function in CUMULATIVE:
        if not refused_for_double(function, array, our_outcome(function, column), operation_device):
            assert_same_rows(getattr(vc, function)(column), getattr(pc, function)(array))


def test_variance_keeps_its_precision_beside_a_large_mean(operation_device):
    # A naive sum of squares loses every digit here: the mean is 1e9 times the spread.
    rng = np.random.default_rng(5)
    values = 1e9 + rng.standard_normal(50000)
    column = column_on(pa.array(values), operation_device)
    if column is None:
        return
    expected = float(np.var(values.astype(np.longdouble), ddof=1))
    assert column.variance(ddof=1) == pytest.approx(expected, rel=1e-9)
    assert column.stddev() == pytest.approx(math.sqrt(np.var(values.astype(np.longdouble))), rel=1e-9)


@pytest.mark.parametrize("values", [np.full(60, 0.1), np.full(61, 1 / 3), np.full(100000, 7.7),
                                    np.full(199, 1e9 + 0.1) + np.tile([0.0, 2**-23], 100)[:199]], ids=str)
def test_variance_of_equal_or_nearly_equal_values(values, operation_device):
    # Equal values have no spread: the squares about a mean that rounds away from them must not
    # come out below 0 (a stddev would fail) nor above the spread there is. The statistics
    # module's variance is exact, then rounded.
    column = column_on(pa.array(values), operation_device)
    if column is None:
        return
    expected = statistics.variance(values.tolist())
    assert column.variance(ddof=1) == pytest.approx(expected, rel=1e-9, abs=0)
    assert column.stddev(ddof=1) == pytest.approx(math.sqrt(expected), rel=1e-9, abs=0)


def test_means_and_sums_keep_small_terms_beside_large_ones(operation_device):
    # Terms that cancel and ones that a float32 accumulator would lose.
    rng = np.random.default_rng(6)
    values = np.concatenate([rng.standard_normal(30000) * 1e8, np.ones(30000)])
    rng.shuffle(values)
    exact = math.fsum(values)
    column = column_on(pa.array(values), operation_device)
    if column is None:
        return
    bound = 1e-9 * np.abs(values).sum()
    assert abs(column.sum() - exact) <= bound
    assert abs(column.mean() - exact / len(values)) <= bound / len(values)


def assert_same_rows(column, expected, magnitudes=0.0):
    """The column holds the rows of `expected`: floats within 1e-9 (double) or 1e-6 (float32, which
    pyarrow runs in float32) of `magnitudes`, the sum of the magnitudes of the rows the values
    add, and 1e-12 (1e-5) relative."""
    got = column.to_arrow()
    assert got.type == expected.type
    assert got.is_null().to_pylist() == expected.is_null().to_pylist()
    if pa.types.is_floating(expected.type):
        got_values = got.fill_null(0).to_numpy(zero_copy_only=False).astype(np.float64)
        want = expected.fill_null(0).to_numpy(zero_copy_only=False).astype(np.float64)
        single = expected.type == pa.float32()
        np.testing.assert_allclose(got_values, want, rtol=1e-5 if single else 1e-12,
                                   atol=(1e-6 if single else 1e-9) * magnitudes)
    else:
        assert got.to_pylist() == expected.to_pylist()


@pytest.mark.parametrize("function", CUMULATIVE)
@pytest.mark.parametrize("type_name", INTEGERS + FLOATS)
@pytest.mark.parametrize("length,fraction", [(1, 0.0), (33, 0.1), (2049, 0.0), (5000, 0.05), (20000, 1.0)])
@pytest.mark.parametrize("skip_nulls", [False, True])
def test_cumulative_functions_match_pyarrow(function, type_name, length, fraction, skip_nulls, operation_device):
    array = make_array(type_name, length, fraction, offset=3)
    column = column_on(array, operation_device)
    if column is None:
        return
    if refused_for_double(function, array, our_outcome(function, column), operation_device):
        return
    # Running sums are within 1e-9 of the magnitudes they add, running means of those per row.
    magnitudes = float(np.abs(array.drop_null().to_numpy().astype(np.float64)).sum())
    magnitudes = {"cumulative_sum": magnitudes, "cumulative_mean": magnitudes / max(1, len(array))}.get(function, 0)
    assert_same_rows(getattr(vc, function)(column, skip_nulls=skip_nulls),
                     getattr(pc, function)(array, skip_nulls=skip_nulls), magnitudes)


# Starts as pyarrow casts them: across and beyond the type, NaN and null.
STARTS = [
    ("cumulative_sum", "int8", 127), ("cumulative_sum", "uint8", True), ("cumulative_sum", "float", 0.1),
    ("cumulative_min", "int32", -5), ("cumulative_min", "double", math.nan),
    ("cumulative_max", "uint64", pa.scalar(2**64 - 1, pa.uint64())),
    ("cumulative_max", "double", -math.inf), ("cumulative_prod", "int64", -3), ("cumulative_prod", "double", 0.5),
    ("cumulative_min", "int16", pa.scalar(7, pa.int8())), ("cumulative_sum", "int32", pa.scalar(None, pa.int32())),
    ("cumulative_sum", "float", 1e300),
]


@pytest.mark.parametrize("function,type_name,start", STARTS, ids=str)
def test_cumulative_start(function, type_name, start, operation_device):
    array = make_array(type_name, 40, 0.1)
    column = column_on(array, operation_device)
    if column is None or refused_for_double(function, array, our_outcome(function, column), operation_device):
        return
    for skip_nulls in (False, True):
        assert_same_rows(getattr(vc, function)(column, start, skip_nulls=skip_nulls),
                         getattr(pc, function)(array, start, skip_nulls=skip_nulls))


@pytest.mark.parametrize("function,type_name,start", [
    ("cumulative_sum", "uint8", 300), ("cumulative_min", "int8", 2.5), ("cumulative_max", "int32", "a"),
    ("cumulative_prod", "uint16", -1)], ids=str)
def test_cumulative_start_refusals_are_pyarrows(function, type_name, start):
    array = make_array(type_name, 3, 0.0)
    assert our_outcome(function, vg.Column.from_arrow(array), start) == arrow_outcome(function, array, start)


@pytest.mark.parametrize("function", CUMULATIVE)
@pytest.mark.parametrize("type_name", ["timestamp[us]", "date32[day]", "duration[s]"])
def test_cumulative_functions_refuse_temporal_types_as_pyarrow(function, type_name):
    array = make_array(type_name, 3, 0.0)
    got = our_outcome(function, vg.Column.from_arrow(array))
    assert got == arrow_outcome(function, array)
    assert got[0] is pa.lib.ArrowNotImplementedError


@pytest.mark.parametrize("function", CUMULATIVE[1:])
def test_cumulative_functions_other_than_sum_refuse_bool_as_pyarrow(function):
    array = pa.array([True, False])
    assert our_outcome(function, vg.Column.from_arrow(array)) == arrow_outcome(function, array)


def test_cumulative_sum_keeps_its_positional_skip_nulls():
    column = vg.Column.from_numpy(np.array([1, 2, 3]), mask=np.array([False, True, False]))
    assert column.cumulative_sum(True).to_arrow().to_pylist() == [1, None, 4]
    assert column.cumulative_sum(start=10).to_arrow().to_pylist() == [11, None, None]


# (type, values, value to find, start, end): hits, misses, conversions and the range.
INDEX_CASES = [
    ("int64", [1, 2, 3, 2], 2, None, None), ("int64", [1, 2, 3, 2], 2, 2, None), ("int64", [1, 2, 3], 3, None, 2),
    ("int64", [1, 2, 3], 1, 5, None), ("int8", [1, 2, 3], 2.5, None, None), ("int8", [1, -2, 3], -2, None, None),
    ("int8", [1, 2, 3], pa.scalar(3, pa.int64()), None, None), ("uint64", [2**64 - 1, 0], 2**64 - 1, None, None),
    ("double", [1.0, math.nan], math.nan, None, None), ("double", [-0.0, 0.0], 0.0, None, None),
    ("float", [1.1, 2.2], 1.1, None, None), ("bool", [True, False], False, None, None),
    ("int64", [1, None, 3], None, None, None), ("int32", [None, 5, 5], 5, None, None),
    ("timestamp[us, tz=UTC]", [5, 6], pa.scalar(6, pa.timestamp("us", "UTC")), None, None),
    ("date32[day]", [3, 4], pa.scalar(4, pa.int32()).cast(pa.date32()), None, None),
    ("int8", [1, 2], 300, None, None), ("uint8", [1, 2], -1, None, None), ("int64", [1, 2], "a", None, None),
    ("int64", [1, 2], True, None, None), ("int64", [1, 2], 1, -1, None), ("duration[s]", [1], 1, None, None),
]


@pytest.mark.parametrize("type_name,values,value,start,end", INDEX_CASES, ids=str)
def test_index_matches_pyarrow(type_name, values, value, start, end, operation_device):
    target = arrow_type(type_name)
    array = pa.array(values, target) if type_name in INTEGERS + FLOATS + ["bool"] else (
        pa.array(values, pa.int32() if type_name == "date32[day]" else pa.int64()).view(target))
    column = column_on(array, operation_device)
    if column is None:
        return
    assert our_outcome("index", column, value, start, end) == arrow_outcome("index", array, value, start, end)


@pytest.mark.parametrize("length", [1, 255, 256, 257, 20000, 70001])
def test_index_first_last_find_the_extreme_rows_of_long_columns(length, operation_device):
    values = np.zeros(length, np.int32)
    values[-1] = 7
    values[length // 2] = 7
    nulls = np.zeros(length, bool)
    nulls[0] = True
    column = vg.Column.from_numpy(values, mask=nulls, device=operation_device)
    array = pa.array(values, mask=nulls)
    for function in ("first", "last"):
        assert getattr(column, function)() == getattr(pc, function)(array).as_py()
    assert column.index(7) == pc.index(array, 7).as_py()


# Functions refused by type, compared with pyarrow's refusal.
REFUSALS = [(function, type_name) for function in ("sum", "mean", "variance", "stddev", "product")
            for type_name in TEMPORAL] + [
    ("variance", "bool"), ("stddev", "bool"), ("any", "int32"), ("all", "float"), ("any", "timestamp[us, tz=UTC]"),
    ("min", "duration[ms]"), ("first", "duration[ms]"), ("last", "duration[ms]")]


@pytest.mark.parametrize("function,type_name", REFUSALS, ids=str)
def test_refusals_are_pyarrows(function, type_name):
    array = make_array(type_name, 4, 0.0)
    got = our_outcome(function, vg.Column.from_arrow(array))
    assert got == arrow_outcome(function, array)
    assert got[0] is pa.lib.ArrowNotImplementedError


def test_compute_functions_take_columns():
    with pytest.raises(TypeError) as error:
        vc.mean(pa.array([1.0]))
    assert str(error.value) == "mean takes a Column, not DoubleArray"
    with pytest.raises(TypeError) as error:
        vg.Column.from_numpy(np.array([1], np.int32)).variance(ddof=0.5)
    assert str(error.value) == "ddof must be an integer, not float"
    with pytest.raises(TypeError) as error:
        vg.Column.from_numpy(np.array([1], np.int32)).sum(min_count="1")
    assert str(error.value) == "min_count must be an integer, not str"


def test_aggregates_on_a_queue_are_ordered_after_its_work(queue):
    column = vg.Column.from_numpy(np.arange(1000, dtype=np.int32), mask=np.arange(1000) % 3 == 0)
    filled = column.fill_null(2, queue=queue)
    expected = pc.fill_null(column.to_arrow(), 2)
    assert filled.mean(queue=queue) == pc.mean(expected).as_py()
    assert (filled.first(queue=queue), filled.index(2, queue=queue)) == (2, 0)
    assert filled.cumulative_max(queue=queue).to_arrow() == pc.cumulative_max(expected)
    if has_fp64(vg.Device()):
        assert filled.variance(queue=queue) == pytest.approx(pc.variance(expected).as_py(), rel=1e-12)
        means = filled.cumulative_mean(queue=queue).to_arrow().to_numpy()
        np.testing.assert_allclose(means, pc.cumulative_mean(expected).to_numpy(), rtol=1e-12)


def test_float_pair_sums_give_the_means_of_double_sums(float_pair_sums, operation_device):
    rng = np.random.default_rng(8)
    array = pa.array(rng.standard_normal(40000).astype(np.float32) * 1e3, mask=rng.random(40000) < 0.1)
    column = vg.Column.from_arrow(array, device=operation_device)
    expected = pc.mean(array).as_py()
    assert abs(column.mean() - expected) <= 1e-9 * float(np.abs(array.drop_null().to_numpy()).sum()) / len(array)


STRING_ARRAYS = {
    "string": pa.array(["b", None, "a", "b", "é", ""]),
    "large_string": pa.array([None, "zz", "a", None, "zz"], pa.large_string()),
    "dictionary": pa.array(["b", None, "a", "b"]).dictionary_encode(),
    "all null": pa.array([None, None], pa.string()),
    "empty": pa.array([], pa.string()),
}


@pytest.mark.parametrize("name", STRING_ARRAYS)
def test_string_columns_aggregate_or_refuse_as_pyarrow(name, operation_device):
    array = STRING_ARRAYS[name]
    column = vg.Column.from_arrow(array, device=operation_device)
    for function, options in AGGREGATES + [(function, {}) for function in CUMULATIVE]:
        assert our_outcome(function, column, **options) == arrow_outcome(function, array, **options), function
    for value, start in (("b", None), ("b", 1), ("zz", None), ("", None), ("nope", None), (3, None), (None, None)):
        assert our_outcome("index", column, value, start) == arrow_outcome("index", array, value, start), value


def test_index_of_a_string_its_dictionary_holds_twice(operation_device):
    # Dictionaries may repeat a string: each of its codes is a match.
    array = pa.DictionaryArray.from_arrays(pa.array([0, 1, 2, 1], pa.int32()), pa.array(["x", "y", "x"]))
    column = vg.Column.from_arrow(array.cast(pa.string()), device=operation_device)
    codes = vg.Column.from_arrow(array.indices, device=operation_device)
    strings = vg.Column(codes.values, codes.validity, len(codes), "int32", operation_device, 0, arrow_type="string",
                        dictionary=array.dictionary)
    assert strings.index("x", 1) == 2 and strings.index("x") == 0 and strings.index("y") == 1
    assert column.index("x", 1) == pc.index(array.cast(pa.string()), "x", 1).as_py()
