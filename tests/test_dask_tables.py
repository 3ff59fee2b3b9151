"""vorentil_gpu.dask's tables on a real two-process LocalCluster and under Dask's threaded scheduler:
filter and select against pandas, group-by aggregations and joins against pyarrow's Table on the same
data (a million rows in unequal partitions, one empty, keys with few and many values, nulls in keys
and values), and the errors raised while the graph is built."""

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
import pytest
import dask.dataframe as dd

import vorentil_gpu as vg
import vorentil_gpu.dask as vd


# Rows of each partition: unequal, one of them empty.
PARTITION_ROWS = [60_000, 250_000, 0, 140_000, 10_000, 330_000, 210_000]
# Distinct values of the keys with few and with many values.
FEW_KEYS, MANY_KEYS = 12, 200_000
# Rows and partitions of the right side of the joins.
RIGHT_ROWS, RIGHT_PARTITIONS = 120_000, 3


def nullable(values, dtype, null):
    array = pd.array(values, dtype=dtype)
    array[null] = pd.NA
    return array


def make_frame(rng):
    rows = sum(PARTITION_ROWS)
    return pd.DataFrame({
        "few": nullable(rng.integers(0, FEW_KEYS, rows), "Int64", rng.random(rows) < 0.03),
        "many": nullable(rng.integers(0, MANY_KEYS, rows), "Int64", rng.random(rows) < 0.03),
        "plain_key": rng.integers(-5, 5, rows).astype(np.int32),
        "count": nullable(rng.integers(-1000, 1000, rows), "Int64", rng.random(rows) < 0.1),
        # float32: not every device has 64-bit floats (llvmpipe under rusticl has not).
        "price": nullable(rng.normal(100.0, 25.0, rows).astype(np.float32), "Float32", rng.random(rows) < 0.1),
        "small": nullable(rng.integers(-100, 100, rows), "Int32", rng.random(rows) < 0.1),
    })


def make_right(rng):
    return pd.DataFrame({
        "many": nullable(rng.permutation(MANY_KEYS)[:RIGHT_ROWS], "Int64", rng.random(RIGHT_ROWS) < 0.02),
        "plain_key": rng.integers(-5, 5, RIGHT_ROWS).astype(np.int32),
        "weight": nullable(rng.uniform(0.0, 1.0, RIGHT_ROWS).astype(np.float32), "Float32",
                           rng.random(RIGHT_ROWS) < 0.1),
    })


def split(frame, rows):
    bounds = np.cumsum([0, *rows])
    parts = [frame.iloc[start:end] for start, end in zip(bounds[:-1], bounds[1:])]
    # pandas' own copy, so that the workers import nothing of this test module.
    return dd.from_map(pd.DataFrame.copy, parts, meta=frame.iloc[:0])


@pytest.fixture(scope="module")
def frame():
    return make_frame(np.random.default_rng(20270103))


@pytest.fixture(scope="module")
def right():
    return make_right(np.random.default_rng(20270104))


@pytest.fixture(scope="module")
def dask_frame(frame):
    return split(frame, PARTITION_ROWS)


@pytest.fixture(scope="module")
def dask_right(right):
    return split(right, [RIGHT_ROWS // RIGHT_PARTITIONS] * RIGHT_PARTITIONS)


# Arrow types -> the nullable pandas dtypes that vorentil_gpu.dask's results hold.
NULLABLE = {pa.int32(): pd.Int32Dtype(), pa.int64(): pd.Int64Dtype(), pa.uint64(): pd.UInt64Dtype(),
            pa.float32(): pd.Float32Dtype(), pa.float64(): pd.Float64Dtype(), pa.bool_(): pd.BooleanDtype()}


def arrow_frame(table):
    """A pyarrow Table as vorentil_gpu.dask gives its results: nullable pandas dtypes."""
    return table.to_pandas(types_mapper=NULLABLE.get)


def in_order(result):
    """Rows sorted on every column (nulls last), so that results in no particular order compare;
    columns are taken by position, as names may repeat."""
    numbered = result.set_axis(range(result.shape[1]), axis=1)
    ordered = numbered.sort_values(list(numbered.columns), na_position="last", kind="stable")
    return ordered.reset_index(drop=True).set_axis(result.columns, axis=1)


# Float results agree with pyarrow's to this relative tolerance: devices without 64-bit floats add
# float32 in pairs of floats, pyarrow in double. Integer and bool columns agree exactly.
FLOAT_RTOL = 1e-5


def assert_same_rows(result, expected):
    assert list(result.columns) == list(expected.columns)
    assert list(map(str, result.dtypes)) == list(map(str, expected.dtypes))
    result, expected = in_order(result), in_order(expected)
    for position in range(result.shape[1]):
        floats = pd.api.types.is_float_dtype(expected.dtypes.iloc[position])
        pd.testing.assert_series_equal(result.iloc[:, position], expected.iloc[:, position], check_exact=not floats,
                                       rtol=FLOAT_RTOL)


# ---- filter and select ----------------------------------------------------------------------------

FILTERS = {
    "comparison": (lambda: vg.field("count") > 500, lambda f: f["count"] > 500),
    "and of two columns": (lambda: (vg.field("price") < 90.0) & (vg.field("small") >= 0),
                           lambda f: (f["price"] < 90.0) & (f["small"] >= 0)),
    "null key": (lambda: vg.field("few").is_null(), lambda f: f["few"].isna()),
    "nothing": (lambda: vg.field("count") > 5000, lambda f: f["count"] > 5000),
}


@pytest.mark.parametrize("name", FILTERS)
def test_filter_keeps_the_rows_pandas_keeps(compute, dask_frame, frame, name):
    expression, mask = FILTERS[name]
    lazy = vd.filter(dask_frame, expression())
    (result,) = compute(lazy)
    # A null comparison drops the row, as a pandas mask with NA filled False does.
    expected = frame[mask(frame).fillna(False).astype(bool)]
    pd.testing.assert_frame_equal(result, expected)
    pd.testing.assert_frame_equal(lazy._meta, frame.iloc[:0])


def test_select_computes_what_pandas_computes(compute, dask_frame, frame):
    lazy = vd.select(dask_frame, {"doubled": vg.field("count") * 2, "cheap": vg.field("price") < 80.0,
                                  "total": vg.field("count") + vg.field("small")})
    (result,) = compute(lazy)
    expected = pd.DataFrame({"doubled": frame["count"] * 2, "cheap": frame["price"] < 80.0,
                             "total": frame["count"] + frame["small"].astype("Int64")})
    pd.testing.assert_frame_equal(result, expected, check_dtype=False, check_exact=True)
    assert list(map(str, result.dtypes)) == list(map(str, lazy._meta.dtypes))


def test_columns_the_expression_does_not_read_may_be_of_any_type():
    # Strings and objects are not device types; only the columns an expression reads go to the device.
    frame = pd.DataFrame({"k": pd.array([1, 2, None, 4, 5], dtype="Int64"), "label": ["a", "b", None, "a", "c"],
                          "payload": [{"x": 1}, None, [2], "z", 3.5]})
    lazy = dd.from_pandas(frame, npartitions=2)
    frame = lazy.compute(scheduler="threads")  # as Dask holds it (its own string dtype)
    kept = vd.filter(lazy, vg.field("k") > 1).compute(scheduler="threads")
    pd.testing.assert_frame_equal(kept, frame[(frame["k"] > 1).fillna(False).astype(bool)])
    doubled = vd.select(lazy, {"twice": vg.field("k") * 2}).compute(scheduler="threads")
    pd.testing.assert_frame_equal(doubled, pd.DataFrame({"twice": frame["k"] * 2}))


def test_select_of_names_is_pandas_projection(dask_frame, frame):
    result = vd.select(dask_frame, ["price", "few"]).compute(scheduler="threads")
    pd.testing.assert_frame_equal(result, frame[["price", "few"]])


# ---- group-by -------------------------------------------------------------------------------------

DECOMPOSABLE = [
    ("count", "sum"), ("price", "sum"), ("small", "sum"), ("count", "count"), ("price", "min"), ("count", "max"),
    ("small", "min"), ("count", "mean"), ("price", "mean"), ("price", "variance"), ("count", "stddev"),
    ("small", "variance", pc.VarianceOptions(ddof=1)), ([], "count_all"), ("price", "count", pc.CountOptions("all")),
]
GROUPINGS = {
    # Integer sums and means need no double on the device: every device computes these.
    "integers": (["few"], [("count", "sum"), ("count", "mean"), ("small", "max"), ("count", "count"),
                           ([], "count_all")]),
    "few keys": (["few"], DECOMPOSABLE),
    "many keys": (["many"], DECOMPOSABLE),
    "two keys": (["few", "plain_key"], DECOMPOSABLE),
    "distinct counts": (["few"], [("small", "count_distinct"), ("count", "sum"),
                                  ("small", "count_distinct", pc.CountOptions("all"))]),
    "distinct counts, many keys": (["many"], [("small", "count_distinct"), ("price", "mean")]),
}


def double_refusal():
    """The error of this process's device for a float64 column, or None when it holds them."""
    try:
        vg.Column.from_numpy(np.zeros(1))
    except vg.UnsupportedBackendError as error:
        return error
    return None


def computed_in_double(aggregations, frame):
    """Whether a group-by's partial aggregates need double on the device: float sums and means,
    and every variance (integer sums, counts and extremes do not)."""
    return any(function in ("variance", "stddev") or
               (function in ("sum", "mean") and pd.api.types.is_float_dtype(frame.dtypes[column]))
               for column, function, *_ in aggregations)


def check_group_by(aggregate, frame, keys, aggregations, compute):
    """The group-by against pyarrow's; on a device without 64-bit floats, an aggregation computed in
    double is refused when the graph is built, with the device's error for float64 columns."""
    refusal = double_refusal()
    if refusal is not None and computed_in_double(aggregations, frame):
        with pytest.raises(vg.UnsupportedBackendError) as raised:
            aggregate()
        assert str(raised.value) == str(refusal)
        return
    lazy = aggregate()
    (result,) = compute(lazy)
    expected = arrow_frame(pa.Table.from_pandas(frame, preserve_index=False).group_by(keys).aggregate(aggregations))
    assert_same_rows(result, expected)
    assert list(map(str, lazy._meta.dtypes)) == list(map(str, expected.dtypes))


@pytest.mark.parametrize("name", GROUPINGS)
def test_group_by_gives_what_pyarrow_gives(compute, dask_frame, frame, name):
    keys, aggregations = GROUPINGS[name]
    check_group_by(lambda: vd.group_by(dask_frame, keys).aggregate(aggregations), frame, keys, aggregations, compute)


@pytest.mark.parametrize("aggregations", [
    [("price", "variance"), ("count", "sum"), ("few", "max")],
    [("count", "mean"), ("count", "sum"), ("small", "min"), ([], "count_all")],
], ids=["spread", "integers"])
@pytest.mark.parametrize("split_every", [2, 3, None])
def test_group_by_trees_of_any_width_agree(dask_frame, frame, split_every, aggregations):
    check_group_by(lambda: vd.group_by(dask_frame, "many").aggregate(aggregations, split_every=split_every), frame,
                   "many", aggregations, lambda lazy: [lazy.compute(scheduler="threads")])


# ---- joins ----------------------------------------------------------------------------------------

JOINS = {
    **{join_type: ("many", None, join_type) for join_type in ("inner", "left outer", "right outer", "full outer",
                                                                "left semi", "left anti", "right semi", "right anti")},
    "two keys": (["many", "plain_key"], None, "inner"),
}


def arrow_join(left, right, keys, right_keys, join_type, **options):
    table = pa.Table.from_pandas(left, preserve_index=False)
    return arrow_frame(table.join(pa.Table.from_pandas(right, preserve_index=False), keys, right_keys,
                                  join_type=join_type, **options))


# The join types that send a one-partition right side whole to every left partition.
BROADCAST_JOINS = ["inner", "left outer", "left semi", "left anti"]


@pytest.mark.parametrize("name,right_partitions", [*((name, "shuffled") for name in JOINS),
                                                   *((name, "broadcast") for name in BROADCAST_JOINS)])
def test_join_gives_what_pyarrow_gives(compute, dask_frame, frame, dask_right, right, name, right_partitions):
    keys, right_keys, join_type = JOINS[name]
    other = dask_right if right_partitions == "shuffled" else dask_right.repartition(npartitions=1)
    left_side = dask_frame[["many", "plain_key", "price"]]
    lazy = vd.join(left_side, other, keys, right_keys, join_type=join_type)
    (result,) = compute(lazy)
    expected = arrow_join(frame[["many", "plain_key", "price"]], right, keys, right_keys, join_type)
    assert_same_rows(result, expected)


def test_a_one_partition_left_side_is_broadcast_where_the_join_type_allows(dask_frame, frame, dask_right, right):
    small = dask_right.repartition(npartitions=1)
    for join_type in ("right outer", "inner", "left outer"):
        result = vd.join(small, dask_frame[["many", "count"]], "many", join_type=join_type)
        expected = arrow_join(right, frame[["many", "count"]], "many", None, join_type)
        assert_same_rows(result.compute(scheduler="threads"), expected)


def test_join_with_right_keys_and_suffixes(dask_frame, frame, dask_right, right):
    renamed, renamed_right = dask_right.rename(columns={"many": "id", "weight": "price"}), \
        right.rename(columns={"many": "id", "weight": "price"})
    options = {"left_suffix": "_left", "right_suffix": "_right", "coalesce_keys": False}
    lazy = vd.join(dask_frame[["many", "price"]], renamed, "many", "id", join_type="full outer", **options)
    expected = arrow_join(frame[["many", "price"]], renamed_right, "many", "id", "full outer", **options)
    assert_same_rows(lazy.compute(scheduler="threads"), expected)


def test_join_keys_of_different_integer_types_meet(frame):
    left = dd.from_pandas(pd.DataFrame({"k": np.arange(1000, dtype=np.int64), "a": np.arange(1000)}), npartitions=4)
    right = dd.from_pandas(pd.DataFrame({"k": np.arange(0, 2000, 2, dtype=np.int32), "b": np.arange(1000)}),
                           npartitions=3)
    result = vd.join(left, right, "k", join_type="inner").compute(scheduler="threads")
    assert sorted(result["k"].tolist()) == list(range(0, 1000, 2))


# ---- errors while the graph is built ----------------------------------------------------------------

@pytest.mark.parametrize("build", [lambda: vg.field("nope") > 1, lambda: vg.field("v") + 1, lambda: vg.field("k") * 2],
                         ids=["unknown column", "not bool (float)", "not bool (int64)"])
def test_filter_refuses_what_table_filter_refuses_while_the_graph_is_built(build):
    with pytest.raises(Exception) as on_table:
        vg.Table.from_pandas(FRAME.compute()).filter(build())
    with pytest.raises(type(on_table.value)) as raised:
        vd.filter(FRAME, build())
    assert type(raised.value) is type(on_table.value) and str(raised.value) == str(on_table.value)


def test_select_refuses_an_unknown_column_while_the_graph_is_built():
    with pytest.raises(KeyError) as raised:
        vd.select(FRAME, {"twice": vg.field("nope") * 2})
    assert str(raised.value) == repr("No match for FieldRef.Name(nope) in k: int64\nv: float")


@pytest.mark.parametrize("function", ["filter", "select"])
def test_errors_of_the_data_are_raised_when_computed(function):
    # An integer division by zero is only found in the rows; the empty meta passes.
    lazy = vd.filter(FRAME, vg.field("k") / 0 > 1) if function == "filter" else vd.select(FRAME, {"q": vg.field("k") / 0})
    with pytest.raises(ValueError) as raised:
        lazy.compute(scheduler="threads")
    assert str(raised.value) == "divide by zero"


FRAME = dd.from_pandas(pd.DataFrame({"k": pd.array([1, 2], dtype="Int64"), "v": pd.array([1.0, 2.0], dtype="Float32")}),
                       npartitions=1)
JOIN_TYPES = "left semi, right semi, left anti, right anti, inner, left outer, right outer, full outer"
AGGREGATIONS = "sum, count, count_all, min, max, mean, variance, stddev, count_distinct"


@pytest.mark.parametrize("build,error,message", [
    (lambda: vd.filter(FRAME.compute(), vg.field("v") > 1), TypeError,
     "filter takes a dask.dataframe DataFrame, not DataFrame"),
    (lambda: vd.select(FRAME, "v"), TypeError,
     "select takes a list of column names or a mapping of names to expressions, not str"),
    (lambda: vd.select(FRAME, ["w"]), KeyError, "\"select: no column named 'w'; the columns are ['k', 'v']\""),
    (lambda: vd.select(FRAME, 3), TypeError,
     "select takes a list of column names or a mapping of names to expressions, not int"),
    (lambda: vd.group_by(FRAME, 3), TypeError,
     "group_by: keys must be a column name or a list of column names, not int"),
    (lambda: vd.group_by(FRAME, []), ValueError, "group_by: keys must name at least one column"),
    (lambda: vd.group_by(FRAME, "x"), KeyError, "\"group_by: no column named 'x'; the columns are ['k', 'v']\""),
    (lambda: vd.group_by(FRAME, "k").aggregate([]), TypeError,
     "aggregate takes a non-empty list of aggregations, such as [('value', 'sum')]"),
    (lambda: vd.group_by(FRAME, "k").aggregate([("v", "median")]), ValueError,
     f"aggregate: unknown aggregation 'median'; vorentil_gpu.dask combines {AGGREGATIONS}"),
    (lambda: vd.group_by(FRAME, "k").aggregate(["v"]), TypeError,
     "aggregate: each aggregation must be a tuple (column, function) or (column, function, options), not 'v'"),
    (lambda: vd.group_by(FRAME, "k").aggregate([("w", "sum")]), KeyError,
     "\"aggregate: no column named 'w'; the columns are ['k', 'v']\""),
    (lambda: vd.group_by(FRAME, "k").aggregate([("k", "sum")]), ValueError,
     "aggregate: 'k' is a key of the group-by and cannot also be aggregated"),
    (lambda: vd.group_by(FRAME, "k").aggregate([("v", "count_all")]), ValueError,
     "aggregate: count_all counts rows and takes no column, not 'v'"),
    (lambda: vd.group_by(FRAME, "k").aggregate([("v", "sum", pc.VarianceOptions(ddof=1))]), TypeError,
     "aggregate: sum takes no options, not VarianceOptions"),
    (lambda: vd.group_by(FRAME, "k").aggregate([("v", "variance", pc.CountOptions())]), TypeError,
     "aggregate: variance takes pyarrow.compute.VarianceOptions, not CountOptions"),
    (lambda: vd.join(FRAME, FRAME, "k", join_type="outer"), ValueError,
     f"join: unknown join type 'outer'; it must be one of {JOIN_TYPES}"),
    (lambda: vd.join(FRAME, FRAME, ["k", "v"], ["k"]), ValueError,
     "join: keys and right_keys must name as many columns: 2 and 1"),
    (lambda: vd.join(FRAME, FRAME, "k", "z"), KeyError,
     "\"join: no column named 'z'; the columns are ['k', 'v']\""),
])
def test_bad_arguments_are_refused_while_the_graph_is_built(build, error, message):
    with pytest.raises(error) as raised:
        build()
    assert type(raised.value) is error and str(raised.value) == message


# ---- every backend ----------------------------------------------------------------------------------

def test_every_backend_gives_the_same_tables(available_backend, monkeypatch, dask_frame, frame, dask_right, right):
    # The tasks' device is the backend's (the environment names it); the threaded scheduler runs them.
    monkeypatch.setenv(vd.DEVICE_VARIABLE, available_backend)
    small = dask_frame.partitions[:3]
    rows = frame.iloc[:sum(PARTITION_ROWS[:3])]
    kept = vd.filter(small, vg.field("small") > 0)
    grouped = vd.group_by(kept, "few").aggregate([("count", "sum"), ("small", "max"), ([], "count_all")])
    joined = vd.join(kept[["many", "small"]], dask_right, "many", join_type="left outer")
    kept_rows = rows[(rows["small"] > 0).fillna(False).astype(bool)]
    table = pa.Table.from_pandas(kept_rows, preserve_index=False)
    assert_same_rows(grouped.compute(scheduler="threads"), arrow_frame(
        table.group_by("few").aggregate([("count", "sum"), ("small", "max"), ([], "count_all")])))
    assert_same_rows(joined.compute(scheduler="threads"),
                     arrow_join(kept_rows[["many", "small"]], right, "many", None, "left outer"))
