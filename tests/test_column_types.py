"""Every value type of Column against pyarrow on the same data: small and unsigned integers,
float64, timestamps (with and without a time zone), date32 and durations; their round trips
through Arrow, NumPy and pandas, their refusals, and float64 on devices without 64-bit floats."""

import datetime

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")
pd = pytest.importorskip("pandas")

import vorentil_gpu as vg
from vorentil_gpu import _engine

from arrow_types import arrow_type

INTEGERS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
FLOATS = ["float", "double"]
TEMPORAL = ["timestamp[s]", "timestamp[ms, tz=UTC]", "timestamp[us]", "timestamp[ns, tz=Europe/Paris]",
            "date32[day]", "duration[s]", "duration[ns]"]
TYPES = INTEGERS + FLOATS + ["bool"] + TEMPORAL
# Around a bitmap word (32) and a work-group (256).
LENGTHS = [1, 31, 32, 33, 256, 257]
NULL_FRACTIONS = [0.0, 0.3, 1.0]
# Timestamps and durations of about +-60 years in each unit, so that pyarrow's as_py can show them.
UNIT_SPAN = {"s": 2 * 10**9, "ms": 2 * 10**12, "us": 2 * 10**15, "ns": 2 * 10**18}


def make_array(rng, name, length, null_fraction, offset=0):
    """`length` rows of type `name` over its whole range (sliced at `offset` from a longer array)."""
    total = length + offset
    kind = arrow_type(name)
    nulls = rng.random(total) < null_fraction
    if name in INTEGERS:
        info = np.iinfo(name)
        values = rng.integers(info.min, info.max, total, dtype=name, endpoint=True)
        values[: min(total, 2)] = [info.min, info.max][: min(total, 2)]
    elif name == "float":
        values = (rng.standard_normal(total) * 1e3).astype(np.float32)
    elif name == "double":
        values = rng.standard_normal(total) * 1e12
    elif name == "bool":
        values = rng.random(total) < 0.5
    elif name == "date32[day]":
        return pa.array(rng.integers(-700_000, 2_900_000, total).astype(np.int32), mask=nulls).view(kind).slice(offset)
    else:
        span = UNIT_SPAN[kind.unit]
        return pa.array(rng.integers(-span, span, total), mask=nulls).view(kind).slice(offset)
    return pa.array(values, mask=nulls, type=kind).slice(offset)


def has_fp64(device):
    return _engine.kernel_target(vg.from_numpy(np.zeros(1, np.int32), device=device))["has_fp64"]


def refusal_of_double(device):
    return (f"float64 columns need a device with 64-bit floats, which {device.backend}:{device.ordinal or 0} "
            "does not have")


def column_of(array, device):
    """The column of `array` on `device`, or None where the device refuses it (float64 without
    64-bit floats), after checking that refusal."""
    if str(array.type) == "double" and not has_fp64(device):
        with pytest.raises(vg.UnsupportedBackendError) as raised:
            vg.Column.from_arrow(array, device=device)
        assert str(raised.value) == refusal_of_double(device)
        return None
    return vg.Column.from_arrow(array, device=device)


def pyarrow_or_error(function, *args, **kwargs):
    try:
        return function(*args, **kwargs), None
    except Exception as error:  # noqa: BLE001 - the peer's exception is the expected one
        return None, error


def assert_same_outcome(ours, function, *args, **kwargs):
    """`ours()` gives what the pyarrow call gives, or raises its exception class with its text."""
    expected, error = pyarrow_or_error(function, *args, **kwargs)
    if error is not None:
        with pytest.raises(type(error)) as raised:
            ours()
        assert str(raised.value) == str(error)
        return None
    return ours(), expected


def assert_rows(column, expected):
    got = column.to_arrow()
    assert got.type == expected.type and column.type == str(expected.type)
    if pa.types.is_floating(expected.type):
        assert got.is_null().to_pylist() == expected.is_null().to_pylist()
        np.testing.assert_allclose(got.fill_null(0).to_numpy(), expected.fill_null(0).to_numpy(), rtol=1e-6)
    else:
        assert got.equals(expected)


def grid(types=TYPES, lengths=LENGTHS):
    return [(t, n, f) for t in types for n in lengths for f in NULL_FRACTIONS]


# ---- construction and export -----------------------------------------------------------------------


@pytest.mark.parametrize("name,length,fraction", grid(lengths=[0, 1, 31, 33, 257]))
@pytest.mark.parametrize("offset", [0, 5, 8, 40])
def test_arrow_and_numpy_round_trips_keep_rows_type_and_nulls(rng, name, length, fraction, offset,
                                                               operation_device):
    array = make_array(rng, name, length, fraction, offset)
    column = column_of(array, operation_device)
    if column is None:
        return
    assert (len(column), column.type, column.null_count) == (length, str(array.type), array.null_count)
    assert column.to_arrow().equals(array)
    masked = column.to_numpy()
    assert masked.mask.tolist() == array.is_null().to_pylist()
    expected = array.drop_null().to_numpy(zero_copy_only=False)
    if name == "date32[day]":
        expected = expected.astype("datetime64[D]")
    np.testing.assert_array_equal(masked.compressed(), expected)


@pytest.mark.parametrize("name", TYPES)
def test_chunked_input_and_bitmaps_whose_parent_goes_on(rng, name, operation_device):
    # Slices end inside a byte and a word of their parent's bitmap, whose later rows are null: the
    # column's bits past its last row must still be zero.
    parent = make_array(rng, name, 300, 0.5)
    chunks = [parent.slice(8, 37), parent.slice(3, 29), make_array(rng, name, 20, 0.0)]
    for source, expected in [(parent.slice(16, 45), parent.slice(16, 45)),
                             (pa.chunked_array(chunks), pa.concat_arrays(chunks))]:
        column = column_of(source, operation_device)
        if column is None:
            return
        assert column.to_arrow().equals(expected)
        words = column.validity.to_numpy()
        assert words.tolist() == vg.pack_validity(expected.is_valid().to_numpy(zero_copy_only=False)).tolist()


@pytest.mark.parametrize("values,expected", [
    (np.array([1, -2], np.int8), pa.array([1, -2], pa.int8())),
    (np.array([1, 2**64 - 1], np.uint64), pa.array([1, 2**64 - 1], pa.uint64())),
    (np.array([123456789.12, 7e38]), pa.array([123456789.12, 7e38])),
    (np.array(["2020-01-01T10:00", "NaT"], "datetime64[ms]"),
     pa.array([1577872800000, None]).view(pa.timestamp("ms"))),
    (np.array(["2020-01-02", "NaT"], "datetime64[D]"), pa.array([18263, None], pa.int32()).view(pa.date32())),
    (np.array([5, "NaT"], "timedelta64[us]"), pa.array([5, None]).view(pa.duration("us"))),
])
def test_numpy_input_converts_as_pyarrow_array_converts_it(values, expected, operation_device):
    if expected.type == pa.float64() and not has_fp64(operation_device):
        return
    column = vg.Column.from_numpy(values, device=operation_device)
    assert column.to_arrow().equals(expected)
    assert column.to_arrow().equals(pa.array(values))


# The pandas dtypes of the supported types, plain and nullable, with their nulls (NaN in a plain
# float Series, NaT), a name and an index other than the default.
PANDAS_SERIES = [
    pd.Series([1, None, -3], dtype="Int8"), pd.Series([1, 2, 3], dtype="int16"),
    pd.Series([1, None, 2**32 - 1], dtype="UInt32"), pd.Series([2**64 - 1, 0], dtype="uint64"),
    pd.Series([1, None], dtype="UInt8"), pd.Series([7, 8], dtype="uint16"),
    pd.Series([123456789.12, np.nan, 7e38], name="price"), pd.Series([1.5, None], dtype="Float64"),
    pd.Series(pd.to_datetime(["2020-01-01 10:00", None]), name="when", index=["a", "b"]),
    pd.Series(pd.to_datetime(["2020-03-29 01:30", None]).tz_localize("UTC").tz_convert("Europe/Paris")),
    pd.Series(pd.to_datetime(["2021-05-01"]).as_unit("s")),
    pd.Series(pd.to_timedelta([1, None], unit="s"), index=pd.Index([10, 20], name="id")),
    pd.Series([True, None], dtype="boolean", name=0),
]


@pytest.mark.parametrize("series", PANDAS_SERIES, ids=lambda series: str(series.dtype))
def test_pandas_round_trips_as_pyarrow_converts_them(series, operation_device):
    arrow = pa.Array.from_pandas(series)
    column = column_of(arrow, operation_device)
    if column is None:
        return
    column = vg.Column.from_pandas(series, device=operation_device)
    assert column.type == str(arrow.type) and column.name == series.name
    assert column.to_arrow().equals(arrow)
    nullable = {"int8": pd.Int8Dtype(), "int16": pd.Int16Dtype(), "uint8": pd.UInt8Dtype(),
                "uint16": pd.UInt16Dtype(), "uint32": pd.UInt32Dtype(), "uint64": pd.UInt64Dtype(),
                "double": pd.Float64Dtype(), "bool": pd.BooleanDtype()}.get(str(arrow.type))
    expected = arrow.to_pandas(types_mapper=lambda t: nullable)
    expected.index, expected.name = series.index, series.name
    pd.testing.assert_series_equal(column.to_pandas(), expected)


def test_name_and_index_follow_same_row_results_and_not_moved_rows(operation_device):
    series = pd.Series([3, None, 5], dtype="Int16", name="n", index=[7, 8, 9])
    column = vg.Column.from_pandas(series, device=operation_device)
    filled = column.fill_null(0).to_pandas()
    assert (filled.name, filled.index.tolist(), filled.tolist()) == ("n", [7, 8, 9], [3, 0, 5])
    assert column.is_null().to_pandas().index.tolist() == [7, 8, 9]
    taken = column.take([2, 0]).to_pandas()
    assert (taken.name, taken.index.tolist(), taken.tolist()) == ("n", [0, 1], [5, 3])
    plain = vg.Column.from_pandas(pd.Series([1, 2]), device=operation_device).to_pandas()
    assert plain.name is None and isinstance(plain.index, pd.RangeIndex)


def test_values_float32_would_change_stay_as_they_are(operation_device):
    if not has_fp64(operation_device):
        return
    prices = vg.Column.from_pandas(pd.Series([123456789.12, 7e38, -1.5]), device=operation_device)
    assert prices.to_pandas().tolist() == [123456789.12, 7e38, -1.5]
    assert (prices.min(), prices.max()) == (-1.5, 7e38)
    ids = vg.Column.from_numpy(np.array([16777217, 16777219], np.int64), device=operation_device)
    assert ids.to_numpy().tolist() == [16777217, 16777219] and ids.sum() == 33554436


def test_a_dataframe_is_refused_with_the_way_to_make_columns():
    with pytest.raises(TypeError) as raised:
        vg.Column.from_pandas(pd.DataFrame({"a": [1]}))
    assert str(raised.value) == ("Column.from_pandas takes a pandas Series, not a DataFrame: make one column per "
                                 "Series, for example Column.from_pandas(frame['name'])")


def test_float64_on_a_device_without_64_bit_floats_is_refused(operation_device):
    values = np.array([1.0, 2.0])
    if has_fp64(operation_device):
        assert vg.Column.from_numpy(values, device=operation_device).sum() == 3.0
        return
    for make in (lambda: vg.Column.from_numpy(values, device=operation_device),
                 lambda: vg.Column.from_pandas(pd.Series(values), device=operation_device)):
        with pytest.raises(vg.UnsupportedBackendError) as raised:
            make()
        assert str(raised.value) == refusal_of_double(operation_device)


# ---- methods against pyarrow.compute --------------------------------------------------------------------


@pytest.mark.parametrize("name,length,fraction", grid(lengths=LENGTHS + [2049, 5000]))
def test_reductions_match_pyarrow_or_are_refused_as_it_refuses_them(rng, name, length, fraction,
                                                                    operation_device):
    array = make_array(rng, name, length, fraction)
    column = column_of(array, operation_device)
    if column is None:
        return
    assert column.count() == pc.count(array).as_py()
    for function in ("sum", "min", "max"):
        outcome = assert_same_outcome(getattr(column, function), getattr(pc, function), array)
        if outcome is None:
            continue
        got, expected = outcome[0], outcome[1].as_py()
        if expected is not None and name in FLOATS and function == "sum":
            # Both add in double, in different orders.
            scale = float(np.abs(array.fill_null(0).to_numpy()).sum())
            assert type(got) is float and got == pytest.approx(expected, rel=1e-12, abs=1e-12 * scale)
        else:
            assert got == expected and type(got) is type(expected), function


@pytest.mark.parametrize("name,length,fraction", grid(lengths=[1, 33, 2049]))
def test_row_operations_keep_the_type(rng, name, length, fraction, operation_device):
    array = make_array(rng, name, length, fraction)
    column = column_of(array, operation_device)
    if column is None:
        return
    fill = make_array(rng, name, 1, 0.0)[0]
    assert_rows(column.fill_null(fill.as_py()), pc.fill_null(array, fill))
    if name in TEMPORAL:
        assert_rows(column.fill_null(fill), pc.fill_null(array, fill))
    assert_rows(column.is_null(), pc.is_null(array))
    indices = pa.array(rng.integers(0, length, 300), mask=rng.random(300) < 0.2, type=pa.int64())
    assert_rows(column.take(indices), pc.take(array, indices))
    mask = pa.array(rng.random(length) < 0.5, mask=rng.random(length) < 0.1)
    assert_rows(column.filter(mask), pc.filter(array, mask))
    other = make_array(rng, name, length, 0.5)
    assert_rows(vg.coalesce(column, vg.Column.from_arrow(other, device=operation_device)), pc.coalesce(array, other))


@pytest.mark.parametrize("name,length,fraction", grid(types=INTEGERS + FLOATS + TEMPORAL,
                                                      lengths=[1, 33, 257, 2049, 5000]))
@pytest.mark.parametrize("skip_nulls", [False, True])
def test_cumulative_sums_wrap_in_their_type_or_are_refused(rng, name, length, fraction, skip_nulls,
                                                           operation_device):
    array = make_array(rng, name, length, fraction)
    column = column_of(array, operation_device)
    if column is None:
        return
    outcome = assert_same_outcome(lambda: column.cumulative_sum(skip_nulls=skip_nulls), pc.cumulative_sum, array,
                                  skip_nulls=skip_nulls)
    if outcome is not None:
        got, expected = outcome
        if name in FLOATS:
            assert got.to_arrow().is_null().to_pylist() == expected.is_null().to_pylist()
            scale = np.cumsum(np.abs(array.fill_null(0).to_numpy()))
            np.testing.assert_allclose(got.to_arrow().fill_null(0).to_numpy(), expected.fill_null(0).to_numpy(),
                                       rtol=1e-6, atol=float(scale[-1]) * 1e-6)
        else:
            assert got.to_arrow().equals(expected)


@pytest.mark.parametrize("name,value,error,message", [
    ("uint8", 256, ValueError, "fill value 256 does not fit uint8"),
    ("int8", -129, ValueError, "fill value -129 does not fit int8"),
    ("uint64", -1, ValueError, "fill value -1 does not fit uint64"),
    ("uint16", 1.5, TypeError, "fill value for a uint16 column must be an integer, not float"),
    ("timestamp[us]", "noon", TypeError,
     "fill value for a timestamp[us] column must convert to it: object of type <class 'str'> cannot be "
     "converted to int"),
])
def test_fill_values_of_another_kind_or_range_are_refused(name, value, error, message):
    column = vg.Column.from_arrow(pa.array([None], arrow_type(name)))
    with pytest.raises(error) as raised:
        column.fill_null(value)
    assert str(raised.value) == message


def test_temporal_fill_values_convert_as_pyarrow_scalars_do(operation_device):
    array = pa.array([None, 5], pa.timestamp("ms", "UTC"))
    column = vg.Column.from_arrow(array, device=operation_device)
    noon = datetime.datetime(2020, 1, 1, 12, tzinfo=datetime.timezone.utc)
    for value in (noon, pd.Timestamp(noon), pa.scalar(noon, pa.timestamp("s", "UTC"))):
        assert column.fill_null(value).to_arrow().equals(pc.fill_null(array, pa.scalar(noon, array.type)))


def test_a_null_scalar_keeps_the_nulls_of_a_temporal_column():
    array = pa.array([None, 3], pa.date32())
    scalar = pa.scalar(None, pa.date32())
    assert vg.Column.from_arrow(array).fill_null(scalar).to_arrow().equals(pc.fill_null(array, scalar))
