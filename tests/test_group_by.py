"""Table.group_by(...).aggregate(...) against pyarrow's TableGroupBy on the same tables, on every
backend: every aggregation with and without options, one and several keys of every kind, nulls and
NaN in keys and values, few to all-distinct keys, skewed keys, empty and one-row tables, and the
refusals of unknown columns, aggregations and types."""

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

import vorentil_gpu as vg
from vorentil_gpu import _engine

from conftest import AVAILABLE_BACKENDS

# Every aggregation of each value column that pyarrow accepts for it.
NUMBER_AGGREGATIONS = ["sum", "product", "mean", "min", "max", "first", "last", "count", "count_distinct",
                       "variance", "stddev"]
BOOL_AGGREGATIONS = ["sum", "mean", "min", "max", "first", "last", "any", "all", "count", "count_distinct"]
# Results pyarrow computes in another order than row order (a streaming update): equal to about
# the rounding of a few operations.
APPROXIMATE = ("variance", "stddev")
VALUE_TYPES = {"i8": pa.int8(), "i64": pa.int64(), "u16": pa.uint16(), "f32": pa.float32(), "f64": pa.float64(),
               "flag": pa.bool_()}
LENGTHS = [1, 31, 33, 256, 257, 3000]
SPREADS = ["few", "many", "distinct", "equal", "skewed"]


def key_values(rng, spread, length):
    if spread == "few":
        return rng.integers(0, 4, length)
    if spread == "many":
        return rng.integers(0, max(1, length // 8), length)
    if spread == "distinct":
        return rng.permutation(length)
    if spread == "equal":
        return np.zeros(length, np.int64)
    return np.where(rng.random(length) < 0.95, 5, rng.integers(0, 50, length))


def value_table(rng, keys, nulls=0.25):
    length = len(keys[next(iter(keys))])
    columns = dict(keys)
    for name, arrow_type in VALUE_TYPES.items():
        if arrow_type == pa.bool_():
            values = rng.random(length) < 0.5
        elif pa.types.is_floating(arrow_type):
            values = (rng.integers(-64, 64, length) / 8).astype(arrow_type.to_pandas_dtype())
            values[rng.random(length) < 0.05] = np.nan
        else:
            values = rng.integers(0 if name == "u16" else -3, 4, length)
        columns[name] = pa.array(values, arrow_type, mask=rng.random(length) < nulls)
    return pa.table(columns)


def aggregations_of(table, keys):
    out = [([], "count_all")]
    for name in table.column_names:
        if name in keys:
            continue
        functions = BOOL_AGGREGATIONS if table[name].type == pa.bool_() else NUMBER_AGGREGATIONS
        out += [(name, function) for function in functions]
    return out


def assert_same_table(got, expected):
    assert got.schema == expected.schema
    for name in expected.column_names:
        exact, want = got[name].combine_chunks(), expected[name].combine_chunks()
        if name.endswith(APPROXIMATE):
            assert exact.is_valid().equals(want.is_valid()), name
            np.testing.assert_allclose(exact.fill_null(0).to_numpy(), want.fill_null(0).to_numpy(), rtol=1e-12,
                                       atol=1e-12, err_msg=name)
        elif pa.types.is_floating(want.type):
            # NaN is not equal to itself: compare bits and validity.
            assert exact.is_valid().equals(want.is_valid()), name
            got_bits = exact.fill_null(0).to_numpy(zero_copy_only=False)
            want_bits = want.fill_null(0).to_numpy(zero_copy_only=False)
            np.testing.assert_array_equal(np.isnan(got_bits), np.isnan(want_bits), err_msg=name)
            np.testing.assert_array_equal(np.nan_to_num(got_bits), np.nan_to_num(want_bits), err_msg=name)
        else:
            assert exact.equals(want), name


def key_of(value):
    """A row's key as pyarrow's grouping compares it: floats by their bits (-0.0 and 0.0 apart), all
    NaNs alike."""
    if isinstance(value, float):
        return "nan" if value != value else value.hex()
    return value


def in_first_appearance_order(result, table, keys):
    """pyarrow's result with its rows in the order of each group's first row of `table`: pyarrow
    gives that order except for the group of null keys, which it sometimes puts last."""
    keys = [keys] if isinstance(keys, str) else keys
    first_rows = {}
    for row, values in enumerate(zip(*(table[name].to_pylist() for name in keys))):
        first_rows.setdefault(tuple(key_of(v) for v in values), row)
    found = [first_rows[tuple(key_of(v) for v in values)] for values in zip(*(result[name].to_pylist() for name in keys))]
    return result.take(np.argsort(found, kind="stable"))


def has_fp64(device):
    return _engine.kernel_target(vg.from_numpy(np.zeros(1, np.int32), device=device))["has_fp64"]


def refusal_of_double(device):
    return (f"float64 columns need a device with 64-bit floats, which {device.backend}:{device.ordinal or 0} "
            "does not have")


def needs_doubles(table, aggregation):
    """Whether an aggregation computes in double: means, variances, and float sums and products."""
    target, function = aggregation[0], aggregation[1]
    if function in ("mean", "variance", "stddev"):
        return True
    return function in ("sum", "product") and pa.types.is_floating(table[target].type)


def without_doubles(table, keys, aggregations):
    """The table without float64 columns and the aggregations a device without 64-bit floats can
    compute (it refuses the others, see test_doubles_are_refused_without_64_bit_floats)."""
    keys = [keys] if isinstance(keys, str) else keys
    kept = [name for name in table.column_names if table[name].type != pa.float64() or name in keys]
    table = table.select(kept)
    return table, [a for a in aggregations if (a[0] == [] or a[0] in kept) and not needs_doubles(table, a)]


def check(table, keys, aggregations, device):
    if not has_fp64(device):
        if any(table[name].type == pa.float64() for name in ([keys] if isinstance(keys, str) else keys)):
            with pytest.raises(vg.UnsupportedBackendError) as raised:
                vg.Table.from_arrow(table, device=device)
            assert str(raised.value) == refusal_of_double(device)
            return
        table, aggregations = without_doubles(table, keys, aggregations)
    expected = in_first_appearance_order(table.group_by(keys, use_threads=False).aggregate(aggregations), table, keys)
    got = vg.Table.from_arrow(table, device=device).group_by(keys).aggregate(aggregations)
    assert_same_table(got.to_arrow(), expected)


@pytest.mark.parametrize("spread", SPREADS)
@pytest.mark.parametrize("length", LENGTHS)
def test_every_aggregation_matches_pyarrow(operation_device, rng, length, spread):
    table = value_table(rng, {"key": pa.array(key_values(rng, spread, length), mask=rng.random(length) < 0.1)})
    check(table, "key", aggregations_of(table, ["key"]), operation_device)


KEY_KINDS = {
    "int8": lambda rng, n: pa.array(rng.integers(-3, 3, n), pa.int8()),
    "uint64": lambda rng, n: pa.array(rng.integers(0, 5, n).astype(np.uint64) * (2**63 // 3), pa.uint64()),
    "float64 with nan and zeros": lambda rng, n: pa.array(
        np.choose(rng.integers(0, 4, n), [0.0, -0.0, np.nan, 1.5])),
    "float32": lambda rng, n: pa.array(rng.integers(0, 6, n) / 2, pa.float32()),
    "bool": lambda rng, n: pa.array(rng.random(n) < 0.5),
    "timestamp": lambda rng, n: pa.array(rng.integers(0, 4, n) * 86_400_000_000, pa.timestamp("us", tz="UTC")),
    "date32": lambda rng, n: pa.array(rng.integers(0, 4, n).astype(np.int32), pa.int32()).cast(pa.date32()),
}


@pytest.mark.parametrize("kind", KEY_KINDS)
def test_keys_of_every_type(operation_device, rng, kind):
    length = 500
    key = KEY_KINDS[kind](rng, length)
    key = pc.if_else(pa.array(rng.random(length) < 0.1), pa.scalar(None, key.type), key)
    table = value_table(rng, {"key": key})
    check(table, "key", [([], "count_all"), ("f64", "sum"), ("i64", "min"), ("flag", "any")], operation_device)


def test_several_keys(operation_device, rng):
    length = 2000
    keys = {"a": pa.array(rng.integers(0, 3, length), mask=rng.random(length) < 0.1),
            "b": pa.array(rng.random(length) < 0.5, mask=rng.random(length) < 0.1),
            "c": pa.array(np.choose(rng.integers(0, 3, length), [np.nan, -0.0, 2.0]), mask=rng.random(length) < 0.1)}
    table = value_table(rng, keys)
    check(table, ["a", "b", "c"], aggregations_of(table, ["a", "b", "c"]), operation_device)
    check(table, ["c", "a"], [("f64", "mean"), ("i8", "count_distinct")], operation_device)


OPTIONS = {
    "count only_null": ("f64", "count", pc.CountOptions(mode="only_null")),
    "count all": ("f64", "count", pc.CountOptions(mode="all")),
    "count_distinct all": ("i64", "count_distinct", pc.CountOptions(mode="all")),
    "count_distinct only_null": ("i64", "count_distinct", pc.CountOptions(mode="only_null")),
    "sum min_count 0": ("i64", "sum", pc.ScalarAggregateOptions(min_count=0)),
    "sum min_count 3": ("f64", "sum", pc.ScalarAggregateOptions(min_count=3)),
    "sum with nulls": ("i64", "sum", pc.ScalarAggregateOptions(skip_nulls=False)),
    "mean with nulls": ("f32", "mean", pc.ScalarAggregateOptions(skip_nulls=False, min_count=0)),
    "min min_count 2": ("u16", "min", pc.ScalarAggregateOptions(min_count=2)),
    "max with nulls": ("i8", "max", pc.ScalarAggregateOptions(skip_nulls=False)),
    "product min_count 0": ("i8", "product", pc.ScalarAggregateOptions(min_count=0)),
    "variance ddof 1": ("f64", "variance", pc.VarianceOptions(ddof=1)),
    "stddev ddof 2 min_count 3": ("i64", "stddev", pc.VarianceOptions(ddof=2, min_count=3)),
    "all with nulls skipped": ("flag", "all", pc.ScalarAggregateOptions(min_count=0)),
}


@pytest.mark.parametrize("case", OPTIONS)
def test_options_objects(operation_device, rng, case):
    # Keys with few rows each, so that min_count and ddof decide some groups.
    table = value_table(rng, {"key": pa.array(rng.integers(0, 60, 200))}, nulls=0.4)
    check(table, "key", [OPTIONS[case]], operation_device)


@pytest.mark.parametrize("rows", [0, 1])
def test_empty_and_one_row_tables(operation_device, rng, rows):
    table = value_table(rng, {"key": pa.array(np.arange(rows))}, nulls=0.0)
    aggregations = aggregations_of(table, ["key"])
    if not has_fp64(operation_device):
        table, aggregations = without_doubles(table, "key", aggregations)
    expected = table.group_by("key", use_threads=False).aggregate(aggregations)
    got = vg.Table.from_arrow(table, device=operation_device).group_by("key").aggregate(aggregations).to_arrow()
    assert_same_table(got, expected)


def test_aggregate_without_aggregations_gives_the_keys(operation_device):
    table = pa.table({"k": [3, 1, 3, None, 1]})
    got = vg.Table.from_arrow(table, device=operation_device).group_by("k").aggregate([]).to_arrow()
    assert got.equals(table.group_by("k", use_threads=False).aggregate([]))


def test_many_groups_and_rows(operation_device, rng):
    # Over 2^16 groups: three passes of the radix sort by group.
    length = 200_000
    key = pa.array(rng.integers(0, 90_000, length))
    values = pa.array(rng.integers(-1000, 1000, length) / 16, mask=rng.random(length) < 0.1)
    table = pa.table({"key": key, "value": values})
    check(table, "key", [("value", "sum"), ("value", "count"), ("value", "mean"), ("value", "first")],
          operation_device)


def test_value_counts_matches_pyarrow(operation_device, rng):
    values = pa.array(rng.integers(0, 30, 3000), mask=rng.random(3000) < 0.1)
    got = vg.Column.from_arrow(values, device=operation_device).value_counts()
    expected = pc.value_counts(values)
    assert got.column_names == ["values", "counts"]
    assert got.column("values").to_arrow().equals(expected.field("values"))
    assert got.column("counts").to_arrow().equals(expected.field("counts"))


def test_doubles_are_refused_without_64_bit_floats(operation_device):
    table = vg.Table.from_arrow(pa.table({"k": [1, 1, 2], "v": pa.array([1.5, 2.0, 3.0], pa.float32())}),
                                device=operation_device)
    for aggregation in ([("v", "mean")], [("v", "sum")], [("k", "variance")]):
        if has_fp64(operation_device):
            assert table.group_by("k").aggregate(aggregation).num_rows == 2
            continue
        with pytest.raises(vg.UnsupportedBackendError) as raised:
            table.group_by("k").aggregate(aggregation)
        assert str(raised.value) == "group_fold failed: " + refusal_of_double(operation_device)


@pytest.mark.skipif(len(AVAILABLE_BACKENDS) < 2 or not all(
    has_fp64(vg.Device(name)) for name in AVAILABLE_BACKENDS), reason="needs two backends with 64-bit floats")
def test_backends_give_the_same_bits(rng):
    length = 50_000
    table = pa.table({"key": pa.array(rng.integers(0, 700, length)),
                      "value": pa.array(rng.standard_normal(length) * 1e6, mask=rng.random(length) < 0.05)})
    aggregations = [("value", "sum"), ("value", "mean"), ("value", "variance"), ("value", "min")]
    results = [vg.Table.from_arrow(table, device=vg.Device(name)).group_by("key").aggregate(aggregations).to_arrow()
               for name in AVAILABLE_BACKENDS]
    for result in results[1:]:
        for name in results[0].column_names:
            assert result[name].to_numpy().tobytes() == results[0][name].to_numpy().tobytes(), name


REFUSALS = {
    "unknown key": (lambda t: t.group_by("nope"), KeyError,
                    "\"group_by key 'nope' is not a column of the table (its columns are k, v, flag)\""),
    "unknown column": (lambda t: t.group_by("k").aggregate([("w", "sum")]), KeyError,
                       "\"aggregated column 'w' is not a column of the table (its columns are k, v, flag)\""),
    "unknown aggregation": (
        lambda t: t.group_by("k").aggregate([("v", "median")]), ValueError,
        "unknown or unsupported aggregation 'median'; the aggregations are sum, product, mean, variance, stddev, "
        "any, all, min, max, first, last, count, count_all, count_distinct"),
    "not a pair": (lambda t: t.group_by("k").aggregate(["v"]), ValueError,
                   "an aggregation is (column, function) or (column, function, options), not 'v'"),
    "any of floats": (lambda t: t.group_by("k").aggregate([("v", "any")]), TypeError,
                      "aggregation 'any' does not take column 'v' of type float"),
    "variance of bools": (lambda t: t.group_by("k").aggregate([("flag", "variance")]), TypeError,
                          "aggregation 'variance' does not take column 'flag' of type bool"),
    "wrong options": (lambda t: t.group_by("k").aggregate([("v", "sum", pc.CountOptions())]), TypeError,
                      "aggregation 'sum' takes pyarrow.compute.ScalarAggregateOptions, not CountOptions"),
    "count_all of a column": (lambda t: t.group_by("k").aggregate([("v", "count_all")]), ValueError,
                              "count_all takes no column ([]), not 'v'"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_refusals(case):
    action, error, message = REFUSALS[case]
    table = vg.Table.from_arrow(pa.table({"k": [1, 1, 2], "v": pa.array([1.0, 2.0, 3.0], pa.float32()),
                                          "flag": [True, False, True]}))
    with pytest.raises(error) as raised:
        action(table)
    assert str(raised.value) == message


def test_a_group_longer_than_a_driver_loop(operation_device, rng):
    # One work-item walks a group's rows: more of them than llvmpipe lets one loop run (65535).
    length = 150_000
    table = pa.table({"key": pa.array(np.where(np.arange(length) % 50 == 0, 2, 1)),
                      "value": pa.array(rng.integers(-1000, 1000, length), mask=rng.random(length) < 0.1)})
    check(table, "key", [("value", "sum"), ("value", "last"), ("value", "count"), ("value", "variance")],
          operation_device)


def test_string_keys_and_values(operation_device, rng):
    length = 700
    words = np.array(["pear", "apple", "", "fig", "Apple", "kiwi"])
    table = pa.table({
        "name": pa.array(words[rng.integers(0, 6, length)], mask=rng.random(length) < 0.1),
        "code": pa.array(rng.integers(0, 3, length)),
        "label": pa.array(words[rng.integers(0, 6, length)], mask=rng.random(length) < 0.3).dictionary_encode(),
        "amount": pa.array(rng.integers(-50, 50, length)),
    })
    aggregations = [("amount", "sum"), ("label", "count"), ("label", "count_distinct"), ("label", "min"),
                    ("label", "max"), ("label", "first"), ("label", "last"), ([], "count_all")]
    # pyarrow aggregates dictionary strings only once decoded (it has no min, max or count_distinct
    # of them); ours gives the same strings, keeping the column's type.
    decoded = table.set_column(2, "label", table["label"].cast(pa.string()))
    check(decoded, "name", aggregations, operation_device)
    check(decoded, ["code", "name"], aggregations, operation_device)
    got = vg.Table.from_arrow(table, device=operation_device).group_by("name").aggregate(aggregations).to_arrow()
    expected = in_first_appearance_order(decoded.group_by("name", use_threads=False).aggregate(aggregations),
                                         decoded, "name")
    assert got["label_min"].type == table["label"].type
    for name in expected.column_names:
        assert got[name].to_pylist() == expected[name].to_pylist(), name
