"""vorentil_gpu.dask on a real two-process LocalCluster and under Dask's threaded scheduler: every
reduction, fill_null and metric against pandas and scikit-learn on a million-row frame with nulls,
the errors raised while the graph is built and when it runs, and how workers choose their device."""

import math
import operator
import statistics
from fractions import Fraction

import dask
import dask.array as da
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
import sklearn.metrics

import vorentil_gpu as vg
import vorentil_gpu.dask as vd

# Rows of each partition: unequal, one empty, and the one at NO_VALID_PARTITION all null.
PARTITION_ROWS = [50_000, 230_000, 0, 120_000, 20_000, 300_000, 180_000, 100_000]
EMPTY_PARTITION = 2
NO_VALID_PARTITION = 4
# Columns with nulls: nullable dtypes and a plain float32 whose NaNs are its nulls.
NULLABLE_COLUMNS = ["i32", "i64", "f32", "flag", "plain_f32"]
FILL_VALUES = {"i32": 5, "i64": -(2**40), "f32": 0.25, "flag": True, "plain_f32": -1.0}
METRICS = ["mean_squared_error", "root_mean_squared_error", "mean_absolute_error", "r2_score",
           "explained_variance_score"]
# Each reduction of vorentil_gpu.dask and what pandas computes for it (pyarrow's ddof=0 for the spreads).
REDUCTIONS = {
    "sum": pd.Series.sum, "min": pd.Series.min, "max": pd.Series.max, "count": pd.Series.count,
    "mean": pd.Series.mean, "variance": lambda values: values.var(ddof=0), "stddev": lambda values: values.std(ddof=0),
}


def nullable(values, dtype, null):
    array = pd.array(values, dtype=dtype)
    array[null] = pd.NA
    return array


def make_frame(rng):
    rows = sum(PARTITION_ROWS)
    null = rng.random(rows) < 0.1
    start = sum(PARTITION_ROWS[:NO_VALID_PARTITION])
    null[start:start + PARTITION_ROWS[NO_VALID_PARTITION]] = True
    plain = rng.uniform(0.0, 100.0, rows).astype(np.float32)
    plain[null] = np.nan
    y_true = rng.normal(50.0, 10.0, rows).astype(np.float32)
    return pd.DataFrame({
        "i32": nullable(rng.integers(-1000, 1000, rows), "Int32", null),
        "i64": nullable(rng.integers(-(2**40), 2**40, rows), "Int64", null),
        "f32": nullable(rng.uniform(0.0, 100.0, rows).astype(np.float32), "Float32", null),
        "flag": nullable(rng.random(rows) < 0.3, "boolean", null),
        "plain_f32": plain,
        # The targets have no null: the metrics refuse them, as scikit-learn does.
        "y_true": pd.array(y_true, dtype="Float32"),
        "y_pred": (y_true + rng.normal(0.0, 3.0, rows)).astype(np.float32),
    })


@pytest.fixture(scope="module")
def frame():
    return make_frame(np.random.default_rng(20261215))


@pytest.fixture(scope="module")
def dask_frame(frame):
    bounds = np.cumsum([0, *PARTITION_ROWS])
    parts = [frame.iloc[start:end] for start, end in zip(bounds[:-1], bounds[1:])]
    # pandas' own copy, so that the workers import nothing of this test module.
    return dd.from_map(pd.DataFrame.copy, parts, meta=frame.iloc[:0])


def series(values, dtype):
    return dd.from_pandas(pd.Series(values, dtype=dtype), npartitions=1)


def partitioned(dtype, *parts):
    """A Series with exactly the given partitions."""
    return dd.from_map(pd.Series.copy, [pd.Series(part, dtype=dtype) for part in parts])


SELECTIONS = {
    "all partitions": lambda frame: frame,
    "empty partition": lambda frame: frame.partitions[EMPTY_PARTITION],
    "no valid row": lambda frame: frame.partitions[NO_VALID_PARTITION],
}


def pandas_rows(frame, selection):
    bounds = np.cumsum([0, *PARTITION_ROWS])
    if selection == "all partitions":
        return frame
    index = EMPTY_PARTITION if selection == "empty partition" else NO_VALID_PARTITION
    return frame.iloc[bounds[index]:bounds[index + 1]]


@pytest.fixture(scope="module")
def results(compute, dask_frame):
    """Every reduction, fill_null and metric of the frame, computed in one go."""
    reductions = {(column, function, selection): getattr(vd, function)(select(dask_frame)[column])
                  for column in NULLABLE_COLUMNS for function in REDUCTIONS for selection, select in SELECTIONS.items()}
    filled = {column: vd.fill_null(dask_frame[column], FILL_VALUES[column]) for column in NULLABLE_COLUMNS}
    metrics = {name: getattr(vd, name)(dask_frame["y_true"], dask_frame["y_pred"]) for name in METRICS}
    graphs = {**reductions, **{("fill_null", column): graph for column, graph in filled.items()},
              **{("metric", name): graph for name, graph in metrics.items()}}
    return dict(zip(graphs, compute(*graphs.values())))


def test_frame_has_the_partitions_it_is_meant_to(dask_frame, frame):
    lengths = dask_frame.map_partitions(len).compute(scheduler="threads").tolist()
    assert lengths == PARTITION_ROWS and len(set(lengths)) == len(lengths)
    rows = pandas_rows(frame, "no valid row")
    assert rows[NULLABLE_COLUMNS].notna().sum().sum() == 0


@pytest.mark.parametrize("selection", list(SELECTIONS))
@pytest.mark.parametrize("function", REDUCTIONS)
@pytest.mark.parametrize("column", NULLABLE_COLUMNS)
def test_reductions_give_what_pandas_gives(results, frame, column, function, selection):
    expected = REDUCTIONS[function](pandas_rows(frame, selection)[column])
    result = results[(column, function, selection)]
    if expected is pd.NA:
        assert result is pd.NA
    elif isinstance(expected, (float, np.floating)) and math.isnan(expected):
        # pandas' NaN is a Python float or one of the series' type, depending on the path it takes.
        assert isinstance(result, (float, np.floating)) and math.isnan(result)
    else:
        assert type(result) is type(expected)
        if column in ("f32", "plain_f32") and function in ("sum", "mean", "variance", "stddev"):
            # pandas adds float32 in float32; the device adds in double and rounds once.
            assert result == pytest.approx(expected, rel=1e-5)
        elif function in ("mean", "variance", "stddev"):
            assert result == pytest.approx(expected, rel=1e-12)
        else:
            assert result == expected


@pytest.mark.parametrize("column", NULLABLE_COLUMNS)
def test_fill_null_gives_what_fillna_gives(results, frame, column):
    pd.testing.assert_series_equal(results[("fill_null", column)], frame[column].fillna(FILL_VALUES[column]))


@pytest.mark.parametrize("name", METRICS)
def test_metrics_agree_with_scikit_learn(results, frame, name):
    expected = getattr(sklearn.metrics, name)(frame["y_true"].to_numpy(np.float32), frame["y_pred"].to_numpy())
    assert results[("metric", name)] == pytest.approx(expected, rel=1e-5)


def test_workers_use_the_device_their_plugin_chose(cluster_client):
    assert list(cluster_client.run(vd.worker_device).values()) == [vg.Device("opencl", 0)] * 2


def worker_addresses(client):
    """Worker name -> address."""
    return {worker["name"]: address for address, worker in client.scheduler_info(n_workers=-1)["workers"].items()}


@pytest.mark.parametrize("choose,chosen", [
    (lambda worker: "opencl:0" if worker.name == 0 else "opencl", {0: vg.Device("opencl", 0), 1: vg.Device("opencl")}),
    ("opencl", {0: vg.Device("opencl"), 1: vg.Device("opencl")}),
], ids=["function of the worker", "string"])
def test_a_plugin_chooses_the_device_of_each_worker(cluster_client, choose, chosen):
    try:
        cluster_client.register_plugin(vd.DevicePlugin(choose))
        addresses = worker_addresses(cluster_client)
        devices = cluster_client.run(vd.worker_device)
        assert {name: devices[address] for name, address in addresses.items()} == chosen
    finally:
        cluster_client.register_plugin(vd.DevicePlugin("opencl:0"))


CANNOT_OPEN = "DevicePlugin: worker {name} ({address}) cannot open device {device!r}: queue_create failed: {reason}"


@pytest.mark.parametrize("choose,failing,device,error,reason", [
    # Only the worker named 1 is given a device it lacks: the error names that worker.
    ("opencl:{0.name}".format, [1], "opencl:1", vg.NotFoundError, "vorentil_gpu_create_context"),
    ("opencl:7", [0, 1], "opencl:7", vg.NotFoundError, "vorentil_gpu_create_context"),
    ("cuda", [0, 1], "cuda", vg.UnsupportedBackendError, "vorentil_gpu_create_context"),
    ("quantum:0", [0, 1], "quantum:0", vg.InvalidArgumentError, "unknown backend: quantum"),
], ids=["one worker lacks it", "no worker has it", "backend not built", "unknown backend"])
def test_a_plugin_naming_a_device_a_worker_lacks_is_refused_when_registered(cluster_client, choose, failing, device,
                                                                            error, reason):
    addresses = worker_addresses(cluster_client)
    try:
        with pytest.raises(error) as raised:
            cluster_client.register_plugin(vd.DevicePlugin(choose))
        # With every worker failing, whichever answers first is reported.
        assert type(raised.value) is error and str(raised.value) in [
            CANNOT_OPEN.format(name=name, address=addresses[name], device=device, reason=reason) for name in failing]
    finally:
        cluster_client.register_plugin(vd.DevicePlugin("opencl:0"))
    assert set(cluster_client.run(vd.worker_device).values()) == {vg.Device("opencl", 0)}


def test_a_plugin_function_must_return_a_string(cluster_client):
    try:
        with pytest.raises(TypeError) as raised:
            cluster_client.register_plugin(vd.DevicePlugin(operator.attrgetter("name")))
        assert str(raised.value) == "DevicePlugin's function must return a device string, not int"
    finally:
        cluster_client.register_plugin(vd.DevicePlugin("opencl:0"))


@pytest.mark.parametrize("dtype", ["int64", "Int64"])
def test_integer_sums_are_exact_across_partitions_and_wrap_as_pandas_does(dtype):
    values = pd.Series([2**62, 2**62, 1, 2**62, -3, 2**62], dtype=dtype)
    lazy = partitioned(dtype, values[:2], values[2:4], values[4:])
    result = vd.sum(lazy).compute(scheduler="threads")
    assert type(result) is np.int64 and result == values.sum()


@pytest.mark.parametrize("ddof", [1, 2, 3, 4])
@pytest.mark.parametrize("function,pandas_function", [("variance", pd.Series.var), ("stddev", pd.Series.std)])
@pytest.mark.parametrize("dtype", ["Int64", "Float32", "int32", "float32"])
def test_spreads_with_ddof_give_what_pandas_gives(dtype, function, pandas_function, ddof):
    # Three valid rows in all, spread over partitions of one valid row, none and two; ddof 3 and 4
    # leave too few rows and give a null.
    parts = [[7], [], [4, 8]] if dtype[0].islower() else [[7, None], [None], [], [4, 8]]
    values = pd.concat([pd.Series(part, dtype=dtype) for part in parts], ignore_index=True)
    result = getattr(vd, function)(partitioned(dtype, *parts), ddof=ddof).compute(scheduler="threads")
    expected = pandas_function(values, ddof=ddof)
    if values.count() <= ddof:
        # No spread of that few rows: pyarrow gives a null; pandas NaN for plain dtypes but inf
        # (a division by zero) for nullable ones at as many rows as ddof.
        expected = pd.NA if dtype[0].isupper() else math.nan
    if expected is pd.NA or math.isnan(expected):
        assert result is pd.NA if expected is pd.NA else math.isnan(result)
    else:
        assert type(result) is type(expected) and result == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize("offset", [0, 10**9, -(2**50), 2**52])
def test_spreads_are_exact_far_from_zero(offset):
    # Squares of 2**50 exceed double's precision, and so does a mean of such values rounded to it;
    # pandas loses digits there too, so the oracle is the exact rational computation of statistics.
    values = [int(value) % 17 + offset for value in range(1000)]
    lazy = dd.from_pandas(pd.Series(values, dtype="Int64"), npartitions=7)
    mean, spread = dask.compute(vd.mean(lazy), vd.variance(lazy), scheduler="threads")
    assert mean == float(Fraction(sum(values), len(values))) and spread == pytest.approx(statistics.pvariance(values), rel=1e-12)


@pytest.mark.parametrize("name", METRICS)
def test_metrics_of_dask_arrays_chunked_differently(rng, name):
    y_true = rng.normal(size=5000).astype(np.float32)
    y_pred = (y_true + rng.normal(scale=0.5, size=5000)).astype(np.float32)
    result = getattr(vd, name)(da.from_array(y_true, chunks=1200), da.from_array(y_pred, chunks=700))
    expected = getattr(sklearn.metrics, name)(y_true, y_pred)
    assert result.compute(scheduler="threads") == pytest.approx(expected, rel=1e-5)


# Partitions of a valid row or more, none, and a few: 1e300 and 7e38 would be inf in float32, and
# 2**63 + 2**63 + 5 wraps in uint64 as pandas' sum does.
EVERY_NUMERIC_DTYPE = {
    "Int8": [[-5, None, 7], [], [100, -128]],
    "uint16": [[1, 65535], [], [3]],
    "UInt64": [[2**63, None], [2**63 + 5], []],
    "float64": [[1.5, float("nan"), 1e300], [], [-2.25]],
    "Float64": [[123456789.12, None], [], [7e38]],
}


def holds_doubles():
    try:
        vg.Column.from_numpy(np.zeros(1))
    except vg.UnsupportedBackendError:
        return False
    return True


@pytest.mark.parametrize("function", ["sum", "min", "max", "count", "mean"])
@pytest.mark.parametrize("dtype", list(EVERY_NUMERIC_DTYPE))
def test_reductions_of_every_numeric_dtype_give_what_pandas_gives(dtype, function):
    if dtype.lower() == "float64" and not holds_doubles():
        pytest.skip("the device has no 64-bit floats (their refusal is tested in test_column_types)")
    parts = EVERY_NUMERIC_DTYPE[dtype]
    values = pd.concat([pd.Series(part, dtype=dtype) for part in parts], ignore_index=True)
    result = getattr(vd, function)(partitioned(dtype, *parts)).compute(scheduler="threads")
    expected = getattr(values, function)()
    assert result == (pytest.approx(expected, rel=1e-15) if function == "mean" else expected)


UNSUPPORTED = "which vorentil_gpu.dask does not support (bool, int8 to int64, uint8 to uint64, float32 and float64, plain or nullable)"
METRIC_UNSUPPORTED = "which vorentil_gpu.dask does not support (int32, int64, float32 and bool, plain or nullable)"


@pytest.mark.parametrize("build,error,message", [
    (lambda: vd.sum(series([1 + 2j], "complex128")), TypeError, f"sum: the series has dtype complex128, {UNSUPPORTED}"),
    (lambda: vd.count(series(["a"], "string")), TypeError, f"count: the series has dtype string, {UNSUPPORTED}"),
    (lambda: vd.fill_null(series(["2026-12-15"], "datetime64[ns]"), 0), TypeError,
     f"fill_null: the series has dtype datetime64[ns], {UNSUPPORTED}"),
    (lambda: vd.min(pd.Series([1], dtype="int32")), TypeError, "min takes a dask.dataframe Series, not Series"),
    (lambda: vd.mean_squared_error(series([1.0], "float32"), series([1.0], "float64")), TypeError,
     f"mean_squared_error: y_pred has dtype float64, {METRIC_UNSUPPORTED}; cast first, for example .astype('float32')"),
    (lambda: vd.r2_score(series([1.0], "float32"), da.ones(1, dtype=np.float32)), TypeError,
     "r2_score: y_true and y_pred must both be Series or both be Dask arrays"),
    (lambda: vd.mean_absolute_error([1.0], series([1.0], "float32")), TypeError,
     "mean_absolute_error: y_true must be a dask.dataframe Series or a Dask array, not list"),
    (lambda: vd.mean_absolute_error(da.ones((2, 2), dtype=np.float32), da.ones(4, dtype=np.float32)), ValueError,
     "mean_absolute_error: y_true must be one-dimensional, not of shape (2, 2)"),
    (lambda: vd.explained_variance_score(da.ones(3, dtype=np.float32), da.ones(4, dtype=np.float32)), ValueError,
     "Found input variables with inconsistent numbers of samples: [3, 4]"),
    (lambda: vd.fill_null(series([1, None], "Int32"), "x"), TypeError,
     "fill value for an int32 column must be an integer, not str"),
    (lambda: vd.fill_null(series([1, None], "Int32"), 2**40), ValueError, "fill value 1099511627776 does not fit int32"),
    # Dask realigned Series split differently and then lost the dependencies of the pairs.
    (lambda: vd.mean_squared_error(partitioned("float32", [1.0], [2.0], [3.0]), series([1.0, 2.0, 3.0], "float32")),
     ValueError, "y_true and y_pred must be partitioned alike: y_true has 3 partitions and y_pred 1"),
    (lambda: vd.r2_score(series([1.0, 2.0], "float32"), partitioned("float32", [1.0], [2.0])),
     ValueError, "y_true and y_pred must be partitioned alike: y_true has 1 partitions and y_pred 2"),
    (lambda: vd.mean(series([1 + 2j], "complex64")), TypeError, f"mean: the series has dtype complex64, {UNSUPPORTED}"),
    (lambda: vd.variance(series([1], "Int64"), ddof=-1), ValueError, "variance: ddof must be at least 0, not -1"),
    (lambda: vd.stddev(series([1], "Int64"), ddof=1.0), TypeError, "stddev: ddof must be an integer, not float"),
    (lambda: vd.stddev(series([1], "Int64"), ddof=True), TypeError, "stddev: ddof must be an integer, not bool"),
    (lambda: vd.DevicePlugin(3), TypeError, "DevicePlugin takes a device string or a function of the worker, not int"),
    (lambda: vd.DevicePlugin("opencl:x"), ValueError,
     "device 'opencl:x' must be a backend name or 'backend:ordinal', such as 'opencl:0'"),
])
def test_bad_arguments_are_refused_while_the_graph_is_built(build, error, message):
    with pytest.raises(error) as raised:
        build()
    assert type(raised.value) is error and str(raised.value) == message


@pytest.mark.parametrize("name", METRICS)
@pytest.mark.parametrize("y_true,y_pred,message", [
    (series([1.0, None, 3.0], "Float32"), series([1.0, 2.0, 3.0], "float32"), "Input contains NaN."),
    (series([1.0, 2.0], "float32"), series([1.0, np.nan], "float32"), "Input contains NaN."),
    (series([1.0, np.inf], "float32"), series([1.0, 2.0], "float32"),
     "Input contains infinity or a value too large for dtype('float32')."),
    (series([1.0, 2.0], "Float32"), series([-np.inf, 2.0], "Float32"),
     "Input contains infinity or a value too large for dtype('float32')."),
    (series([1.0, np.inf], "float32"), series([np.nan, 2.0], "float32"),
     "Input contains infinity or a value too large for dtype('float32')."),
    (series([], "float32"), series([], "float32"),
     "Found array with 0 sample(s) (shape=(0,)) while a minimum of 1 is required."),
    (partitioned("float32", [1.0, 2.0], [3.0]), partitioned("float32", [1.0], [2.0]),
     "y_true and y_pred must be partitioned alike: a partition has 2 rows of y_true and 1 of y_pred"),
], ids=["null in y_true", "NaN in y_pred", "inf in y_true", "-inf in y_pred", "y_true checked first", "no rows",
        "partitions unlike"])
def test_metrics_refuse_what_scikit_learn_refuses_when_computed(name, y_true, y_pred, message):
    with pytest.raises(ValueError) as raised:
        getattr(vd, name)(y_true, y_pred).compute(scheduler="threads")
    assert str(raised.value) == message


@pytest.mark.parametrize("device,error,message", [
    ("opencl:9", vg.NotFoundError, "tensor_from_numpy failed: vorentil_gpu_create_context"),
    ("opencl:x", ValueError, "device 'opencl:x' must be a backend name or 'backend:ordinal', such as 'opencl:0'"),
])
def test_the_environment_names_the_device_of_tasks(monkeypatch, device, error, message):
    values = series([1, 2, None], "Int32")
    monkeypatch.setenv(vd.DEVICE_VARIABLE, "opencl:0")
    assert vd.sum(values).compute(scheduler="threads") == 3
    monkeypatch.setenv(vd.DEVICE_VARIABLE, device)
    with pytest.raises(error) as raised:
        vd.sum(values).compute(scheduler="threads")
    assert type(raised.value) is error and str(raised.value) == message
