"""Column and coalesce against pyarrow.compute on the same data: every null fraction from none to
all, lengths around bitmap words, work-groups and scan blocks, sliced and chunked Arrow input."""

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")
pd = pytest.importorskip("pandas")

import vorentil_gpu as vg
import vorentil_gpu_ext as ext
from conftest import AVAILABLE_BACKENDS

TYPES = ["int32", "int64", "float", "bool"]
NUMERIC = ["int32", "int64", "float"]
# Around a bitmap word (32), a work-group (256) and a scan block (2048 rows).
LENGTHS = [0, 1, 31, 32, 33, 257, 2047, 2049, 5000]
NULL_FRACTIONS = [0.0, 0.3, 1.0]


def make_array(rng, type_name, length, null_fraction, offset=0):
    """A pyarrow array of `length` rows (sliced at `offset` from a longer one when offset > 0)."""
    total = length + offset
    if type_name == "bool":
        values = rng.random(total) < 0.5
    elif type_name == "float":
        values = rng.standard_normal(total).astype(np.float32)
    else:
        values = rng.integers(-1000, 1000, total).astype(type_name)
    nulls = rng.random(total) < null_fraction
    array = pa.array(values, mask=nulls, type=pa.bool_() if type_name == "bool" else pa.from_numpy_dtype(values.dtype))
    return array.slice(offset) if offset else array


def scalar(value):
    return value.as_py() if hasattr(value, "as_py") else value


def assert_matches(column, expected):
    """The column holds exactly the rows (and type) of the pyarrow array `expected`."""
    got = column.to_arrow()
    assert got.type == expected.type
    if pa.types.is_floating(expected.type):
        assert got.is_null().to_pylist() == expected.is_null().to_pylist()
        # float32 sums of n rows in another order differ by a few ulps of the running magnitude.
        np.testing.assert_allclose(got.fill_null(0).to_numpy(), expected.fill_null(0).to_numpy(), rtol=1e-5,
                                   atol=1e-6 * max(1, len(expected)))
    else:
        assert got.to_pylist() == expected.to_pylist()


def grid(types=TYPES, lengths=LENGTHS):
    return [(t, n, f) for t in types for n in lengths for f in NULL_FRACTIONS]


# ---- construction and export -----------------------------------------------------------------------


@pytest.mark.parametrize("type_name,length,fraction", grid(lengths=[0, 1, 33, 257]))
@pytest.mark.parametrize("offset", [0, 3, 13])
def test_arrow_round_trip_keeps_rows_and_nulls(rng, type_name, length, fraction, offset):
    array = make_array(rng, type_name, length, fraction, offset)
    column = vg.Column.from_arrow(array)
    assert (len(column), column.type, column.null_count) == (length, type_name, array.null_count)
    assert column.to_arrow().equals(array)
    masked = column.to_numpy()
    assert masked.mask.tolist() == array.is_null().to_pylist()
    assert masked.compressed().tolist() == array.drop_null().to_pylist()


def test_chunked_arrays_and_arrays_without_validity_buffer(rng):
    chunks = [make_array(rng, "int64", 40, 0.3), make_array(rng, "int64", 7, 0.0, offset=5)]
    assert chunks[1].buffers()[0] is None
    column = vg.Column.from_arrow(pa.chunked_array(chunks))
    assert column.to_arrow().equals(pa.concat_arrays(chunks))
    assert vg.Column.from_arrow(chunks[1]).null_count == 0


@pytest.mark.parametrize("series,type_name", [
    (pd.Series([1, None, 3], dtype="Int32"), "int32"),
    (pd.Series([1, 2, 3], dtype="int64"), "int64"),
    (pd.Series([1.5, np.nan, None], dtype="float32"), "float"),
    (pd.Series([1.5, None], dtype="Float32"), "float"),
    (pd.Series([True, None, False], dtype="boolean"), "bool"),
    (pd.Series([True, False]), "bool"),
])
def test_pandas_series_convert_as_arrow_converts_them(series, type_name):
    column = vg.Column.from_pandas(series)
    expected = pa.Array.from_pandas(series)
    assert column.type == type_name
    assert column.to_arrow().equals(expected)
    back = column.to_pandas()
    assert back.isna().tolist() == series.isna().tolist()
    assert back.dropna().tolist() == series.dropna().tolist()


def test_numpy_input_with_mask_masked_array_and_none():
    values = np.array([1.0, 2.0, 3.0, 4.0], dtype=np.float32)
    expected = pa.array([1.0, None, None, 4.0], pa.float32())
    masked = np.ma.MaskedArray(values, mask=[False, True, False, False])
    assert vg.Column.from_numpy(values, mask=np.array([False, True, True, False])).to_arrow().equals(expected)
    assert vg.Column.from_numpy(masked, mask=np.array([False, False, True, False])).to_arrow().equals(expected)
    assert vg.Column.from_numpy([1, None, 3]).to_arrow().equals(pa.array([1, None, 3], pa.int64()))
    assert vg.Column.from_numpy([True, None]).to_arrow().equals(pa.array([True, None]))


UNSUPPORTED = ("Column supports bool, int8, int16, int32, int64, uint8, uint16, uint32, uint64, float (float32), "
               "double (float64), timestamp[s|ms|us|ns] with or without a time zone, date32, "
               "duration[s|ms|us|ns], string, large_string and dictionaries of strings values, not {}")


@pytest.mark.parametrize("make,shown", [
    (lambda: vg.Column.from_numpy(np.zeros(3, np.float16)), "float16"),
    (lambda: vg.Column.from_numpy(np.zeros(3, "datetime64[m]")), "datetime64[m]"),
    (lambda: vg.Column.from_numpy(np.array([b"x"])), "|S1"),
    (lambda: vg.Column.from_arrow(pa.array([1, 2]).dictionary_encode()), "dictionary<values=int64, indices=int32, ordered=0>"),
    (lambda: vg.Column.from_arrow(pa.array([[1]])), "list<item: int64>"),
    (lambda: vg.Column.from_arrow(pa.array([{"a": 1}])), "struct<a: int64>"),
    (lambda: vg.Column.from_arrow(pa.array([b"x"])), "binary"),
    (lambda: vg.Column.from_arrow(pa.array([1], pa.decimal128(5, 2))), "decimal128(5, 2)"),
    (lambda: vg.Column.from_arrow(pa.array([1], pa.date64())), "date64[ms]"),
    (lambda: vg.Column.from_arrow(pa.array([1], pa.time32("s"))), "time32[s]"),
])
def test_other_value_types_are_refused_naming_the_supported_ones(make, shown):
    with pytest.raises(TypeError) as error:
        make()
    assert str(error.value) == UNSUPPORTED.format(shown)


@pytest.mark.parametrize("make,error,message", [
    (lambda: vg.Column.from_numpy(np.zeros((2, 2), np.int32)), ValueError,
     "Column values must be one-dimensional, not 2-dimensional"),
    (lambda: vg.Column.from_numpy(np.zeros(3, np.int32), mask=np.array([1, 0, 1])), ValueError,
     "Column mask must be a bool array of shape (3,)"),
    (lambda: vg.Column.from_numpy(np.zeros(3, np.int32), mask=np.zeros(2, bool)), ValueError,
     "Column mask must be a bool array of shape (3,)"),
    (lambda: vg.Column.from_arrow([1, 2]), TypeError, "Column.from_arrow expects a pyarrow Array or ChunkedArray, not list"),
])
def test_construction_errors(make, error, message):
    with pytest.raises(error) as raised:
        make()
    assert str(raised.value) == message


# ---- reductions --------------------------------------------------------------------------------------


@pytest.mark.parametrize("type_name,length,fraction", grid())
def test_reductions_match_pyarrow(rng, type_name, length, fraction, operation_device):
    array = make_array(rng, type_name, length, fraction)
    column = vg.Column.from_arrow(array, device=operation_device)
    assert column.count() == pc.count(array).as_py()
    assert column.count("only_null") == pc.count(array, mode="only_null").as_py()
    assert column.count("all") == length
    for name in ("sum", "min", "max"):
        got, expected = getattr(column, name)(), scalar(getattr(pc, name)(array))
        if expected is None or type_name != "float":
            assert got == expected and type(got) is type(expected), name
        else:
            # Both add in double, in different orders.
            assert type(got) is float and got == pytest.approx(expected, rel=1e-12, abs=1e-12), name


# Float sums without double accumulate in float pairs; they must reach what double reaches.
SUM_PATHS = ["device", "float pair"]


def use_sum_path(request, path, device):
    """Selects the sum path; returns whether its sums add in double on `device`."""
    if path == "float pair":
        request.getfixturevalue("float_pair_sums")
        return False
    with vg.Queue(device) as queue:
        flag = vg.from_numpy(np.zeros(1, np.int32), device, queue=queue)
        if device.backend == "vulkan":
            # A module using double is refused by a device without it.
            try:
                ext.kernels.launch(DOUBLE_FLAG_GLSL, "main", [flag], queue=queue, source_kind="glsl")
            except vg.UnsupportedBackendError:
                return False
        else:
            ext.kernels.launch(DOUBLE_FLAG_KERNEL, "double_flag", [flag], queue=queue)
        return bool(flag.to_numpy(queue)[0])


DOUBLE_FLAG_KERNEL = """
__kernel void double_flag(__global int* out) {
#ifdef cl_khr_fp64
    out[0] = 1;
#endif
}
"""
DOUBLE_FLAG_GLSL = """#version 460
layout(local_size_x_id = 0) in;
layout(set = 0, binding = 0, std430) buffer Flag { int flag[]; };
void main() { flag[0] = int(double(flag[0]) + 1.0lf); }
"""
FLOAT_MAX = float(np.finfo(np.float32).max)


@pytest.mark.parametrize("length,fraction", [(n, f) for n in LENGTHS if n > 1 for f in NULL_FRACTIONS if f < 1])
def test_float_pair_sums_match_pyarrow(rng, float_pair_sums, length, fraction, operation_device):
    array = make_array(rng, "float32", length, fraction)
    got, expected = vg.Column.from_arrow(array, device=operation_device).sum(), pc.sum(array).as_py()
    assert type(got) is float and got == pytest.approx(expected, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("path", SUM_PATHS)
@pytest.mark.parametrize("values,expected", [
    # A float sum loses the 1 (the ulp of 1e8 is 8) in the work-group's tree: 1 + -1e8, then + 1e8.
    ([1.0, 1e8, -1e8], 1.0),
    ([2.0**24, 1.0, 1.0, -(2.0**24)] * 300, 600.0),
    ([np.inf, 1.0, 2.0], np.inf),
    ([-np.inf, 1e30, 1e30], -np.inf),
    ([np.inf, -np.inf, 1.0], np.nan),
    ([np.nan, 1.0, 2.0], np.nan),
    # Beyond the float range: a double sum keeps it, and so does the float pair, which is scaled.
    ([FLOAT_MAX, FLOAT_MAX, -FLOAT_MAX, FLOAT_MAX], 2 * FLOAT_MAX),
])
def test_float_sums_keep_small_terms_and_non_finite_values(request, path, values, expected, operation_device):
    in_double = use_sum_path(request, path, operation_device)
    if isinstance(expected, tuple):
        expected = expected[0] if in_double else expected[1]
    got = vg.Column.from_numpy(np.array(values, np.float32), device=operation_device).sum()
    assert type(got) is float
    assert got == expected or (np.isnan(expected) and np.isnan(got))


@pytest.mark.parametrize("type_name", ["int32", "int64"])
def test_integer_sums_widen_and_wrap_like_arrow(type_name, operation_device):
    info = np.iinfo(type_name)
    array = pa.array([info.max, info.max, None, info.max], pa.from_numpy_dtype(np.dtype(type_name)))
    assert vg.Column.from_arrow(array, device=operation_device).sum() == pc.sum(array).as_py()


@pytest.mark.parametrize("values,minimum,maximum", [
    ([np.nan, 1.0, -2.0], -2.0, 1.0),
    ([np.inf, -np.inf], -np.inf, np.inf),
])
def test_float_extremes_skip_nan(values, minimum, maximum, operation_device):
    column = vg.Column.from_numpy(np.array(values, np.float32), device=operation_device)
    assert (column.min(), column.max()) == (minimum, maximum)


def test_all_nan_column_has_nan_extremes(operation_device):
    array = pa.array([np.nan, np.nan], pa.float32())
    column = vg.Column.from_arrow(array, device=operation_device)
    assert np.isnan(column.min()) and np.isnan(pc.min(array).as_py())


def test_count_mode_is_checked():
    with pytest.raises(ValueError) as error:
        vg.Column.from_numpy(np.zeros(2, np.int32)).count("valid")
    assert str(error.value) == "count mode must be 'only_valid', 'only_null' or 'all', not 'valid'"


# ---- element-wise --------------------------------------------------------------------------------------


@pytest.mark.parametrize("type_name,length,fraction", grid(lengths=[0, 33, 2049]))
def test_fill_null_is_valid_and_is_null_match_pyarrow(rng, type_name, length, fraction, operation_device):
    array = make_array(rng, type_name, length, fraction)
    column = vg.Column.from_arrow(array, device=operation_device)
    fill = {"int32": -7, "int64": 2**40, "float": 2.5, "bool": True}[type_name]
    filled = column.fill_null(fill)
    assert_matches(filled, pc.fill_null(array, pa.scalar(fill, array.type)))
    assert filled.null_count == 0
    assert_matches(column.is_valid(), pc.is_valid(array))
    assert_matches(column.is_null(), pc.is_null(array))
    assert column.fill_null(None) is column


@pytest.mark.parametrize("type_name,value,error,message", [
    ("int32", 2**31, ValueError, "fill value 2147483648 does not fit int32"),
    ("int64", -(2**63) - 1, ValueError, "fill value -9223372036854775809 does not fit int64"),
    ("int32", 1.5, TypeError, "fill value for an int32 column must be an integer, not float"),
    ("float32", "x", TypeError, "fill value for a float32 column must be a number, not str"),
    ("bool", 1, TypeError, "fill value for a bool column must be a bool, not int"),
])
def test_fill_null_refuses_values_of_another_kind_or_range(type_name, value, error, message):
    column = vg.Column.from_arrow(pa.array([None], pa.bool_() if type_name == "bool" else type_name))
    with pytest.raises(error) as raised:
        column.fill_null(value)
    assert str(raised.value) == message


# ---- row movement --------------------------------------------------------------------------------------


@pytest.mark.parametrize("type_name,length,fraction", grid(lengths=[1, 33, 2049]))
@pytest.mark.parametrize("index_type", ["int32", "int64"])
def test_take_matches_pyarrow(rng, type_name, length, fraction, index_type, operation_device):
    array = make_array(rng, type_name, length, fraction)
    indices = pa.array(rng.integers(0, length, 300), mask=rng.random(300) < 0.2, type=index_type)
    assert_matches(vg.Column.from_arrow(array, device=operation_device).take(indices), pc.take(array, indices))


@pytest.mark.parametrize("indices", [[0, 5], [-1], np.array([2, 1, 9], np.int64)])
def test_take_out_of_range_raises_index_error(indices, operation_device):
    column = vg.Column.from_numpy(np.arange(5, dtype=np.int32), device=operation_device)
    with pytest.raises(IndexError) as error:
        column.take(indices)
    with pytest.raises(IndexError) as expected:
        pc.take(pa.array(np.arange(5, dtype=np.int32)), pa.array(indices))
    assert str(error.value) == str(expected.value)


def test_take_and_filter_accept_pandas_series_with_nulls(operation_device):
    column = vg.Column.from_numpy(np.arange(4, dtype=np.int64), device=operation_device)
    assert column.take(pd.Series([3, None, 0], dtype="Int64")).to_arrow().to_pylist() == [3, None, 0]
    assert column.filter(pd.Series([True, None, True, False], dtype="boolean")).to_arrow().to_pylist() == [0, 2]


def test_take_with_no_indices_and_refused_index_types(operation_device):
    column = vg.Column.from_numpy(np.arange(5, dtype=np.float32), device=operation_device)
    assert len(column.take(np.array([], np.int32))) == 0
    with pytest.raises(TypeError) as error:
        column.take(np.array([1.0], np.float32))
    assert str(error.value) == "take indices must be int32 or int64, not float"


def test_take_from_an_empty_column_gives_null_rows_for_null_indices(operation_device):
    column = vg.Column.from_numpy(np.array([], np.int64), device=operation_device)
    indices = pa.array([None, None], pa.int32())
    assert_matches(column.take(indices), pc.take(pa.array([], pa.int64()), indices))


@pytest.mark.parametrize("type_name,length,fraction", grid(lengths=[0, 1, 33, 2047, 2049, 5000]))
def test_filter_matches_pyarrow_and_drops_null_mask_rows(rng, type_name, length, fraction, operation_device):
    array = make_array(rng, type_name, length, fraction)
    mask = make_array(rng, "bool", length, 0.2)
    column = vg.Column.from_arrow(array, device=operation_device)
    expected = pc.filter(array, mask)
    assert_matches(column.filter(mask), expected)
    assert_matches(column.filter(vg.Column.from_arrow(mask, device=operation_device)), expected)
    plain = rng.random(length) < 0.5
    assert_matches(column.filter(plain), pc.filter(array, pa.array(plain)))


@pytest.mark.parametrize("mask,error,message", [
    (np.array([1, 0, 1], np.int32), TypeError, "filter mask must be bool, not int32"),
    (np.array([True, False]), ValueError, "filter mask has 2 rows, the column 3"),
    (np.array([1.0, 0.0, 1.0], np.float32), TypeError, "filter mask must be bool, not float"),
])
def test_filter_mask_errors(mask, error, message):
    with pytest.raises(error) as raised:
        vg.Column.from_numpy(np.arange(3, dtype=np.int32)).filter(mask)
    assert str(raised.value) == message


# ---- scans and coalesce --------------------------------------------------------------------------------


@pytest.mark.parametrize("type_name,length,fraction", grid(types=NUMERIC, lengths=[0, 1, 256, 257, 2048, 2049, 5000]))
@pytest.mark.parametrize("skip_nulls", [False, True])
def test_cumulative_sum_matches_pyarrow(rng, type_name, length, fraction, skip_nulls, operation_device):
    array = make_array(rng, type_name, length, fraction)
    assert_matches(vg.Column.from_arrow(array, device=operation_device).cumulative_sum(skip_nulls=skip_nulls),
                   pc.cumulative_sum(array, skip_nulls=skip_nulls))


def test_cumulative_sum_over_three_scan_levels_and_int32_wrap_around(operation_device):
    # More rows than one block of block totals holds (2048 * 2048), so the scan recurses twice.
    values = np.full(2048 * 2048 + 5, 1, dtype=np.int64)
    values[-1] = -5
    got = vg.Column.from_numpy(values, device=operation_device).cumulative_sum().to_numpy()
    np.testing.assert_array_equal(got.data, np.cumsum(values))
    wrapping = pa.array([2**31 - 1, 1, 5], pa.int32())
    assert_matches(vg.Column.from_arrow(wrapping, device=operation_device).cumulative_sum(),
                   pc.cumulative_sum(wrapping))


def test_row_kernels_past_the_work_groups_of_one_grid_dimension(operation_device):
    # One work-item per row needs more than 65535 work-groups of 256 here, so a Vulkan launch folds
    # its grid into two dimensions; the last rows show whether the folded groups did their work.
    n = 65536 * 256 + 5
    values = np.ones(n, np.int32)
    values[-3:] = [7, 8, 9]
    nulls = np.zeros(n, bool)
    nulls[-2] = True
    column = vg.Column.from_numpy(values, mask=nulls, device=operation_device)
    sums = column.cumulative_sum(skip_nulls=True).to_numpy()
    assert sums.data[[0, n - 4, n - 3, n - 1]].tolist() == [1, n - 3, n + 4, n + 13]
    assert sums.mask[-2] and sums.mask.sum() == 1
    flags = vg.Column.from_numpy(np.zeros(n, bool), mask=nulls, device=operation_device)
    filled = flags.fill_null(True).to_numpy()
    assert filled.data[-2] and filled.data.sum() == 1
    keep = np.zeros(n, bool)
    keep[[3, n - 3, n - 1]] = True
    assert column.filter(keep).to_arrow().to_pylist() == [1, 7, 9]


def test_cumulative_sum_refuses_bool():
    with pytest.raises(TypeError) as error:
        vg.Column.from_numpy(np.array([True])).cumulative_sum()
    assert str(error.value) == "cumulative_sum supports integer and float columns, not bool"


@pytest.mark.parametrize("type_name,length", [(t, n) for t in TYPES for n in [0, 33, 2049]])
def test_coalesce_matches_pyarrow(rng, type_name, length, operation_device):
    arrays = [make_array(rng, type_name, length, fraction) for fraction in (0.6, 0.5, 0.3)]
    columns = [vg.Column.from_arrow(array, device=operation_device) for array in arrays]
    assert_matches(vg.coalesce(*columns), pc.coalesce(*arrays))
    assert vg.coalesce(columns[0]) is columns[0]


@pytest.mark.parametrize("columns,error,message", [
    ((), TypeError, "coalesce needs at least one Column"),
    ((np.zeros(2),), TypeError, "coalesce takes Columns, not ndarray"),
    (("int32", "float32"), TypeError, "coalesce needs Columns of one type, not int32 and float"),
    (("int32", "int32-short"), ValueError, "coalesce needs Columns of one length, not 3 and 2"),
])
def test_coalesce_errors(columns, error, message):
    made = {"int32": vg.Column.from_numpy(np.zeros(3, np.int32)),
            "float32": vg.Column.from_numpy(np.zeros(3, np.float32)),
            "int32-short": vg.Column.from_numpy(np.zeros(2, np.int32))}
    arguments = [made.get(c, c) if isinstance(c, str) else c for c in columns]
    with pytest.raises(error) as raised:
        vg.coalesce(*arguments)
    assert str(raised.value) == message


# ---- queues and host transfers -------------------------------------------------------------------------


@pytest.fixture
def host_transfers(monkeypatch):
    """Byte counts of every copy between host and device while the test runs."""
    moved = []
    upload, download = ext.runtime.tensor_from_numpy, ext.Tensor.to_numpy

    def counting_upload(array, device=None, queue=None):
        tensor = upload(array, device, queue)
        moved.append(tensor.nbytes)
        return tensor

    def counting_download(tensor, queue=None):
        moved.append(tensor.nbytes)
        return download(tensor, queue)

    monkeypatch.setattr(ext.runtime, "tensor_from_numpy", counting_upload)
    monkeypatch.setattr(ext.Tensor, "to_numpy", counting_download)
    return moved


# The largest host copy a method may make: its kernel's counts, a fill value or a scalar result.
SCALAR_TRANSFER_BYTES = 32


@pytest.mark.parametrize("with_queue", [False, True])
def test_pandas_pipeline_stays_on_the_device(rng, host_transfers, with_queue):
    length = 10_000
    values = rng.integers(-100, 100, length)
    series = pd.Series(pd.array(np.where(rng.random(length) < 0.2, None, values), dtype="Int32"))
    keep = rng.random(length) < 0.6
    order = rng.permutation(int(keep.sum()))
    queue = vg.Queue() if with_queue else None
    try:
        column = vg.Column.from_pandas(series, queue=queue)
        host_transfers.clear()
        pipeline = column.fill_null(0, queue=queue).filter(keep, queue=queue).take(order, queue=queue)
        running = pipeline.cumulative_sum(queue=queue)
        total = running.sum(queue=queue)
        during = list(host_transfers)
        result = running.to_pandas(queue=queue)
    finally:
        if queue is not None:
            queue.close()

    expected = pc.cumulative_sum(pc.take(pc.filter(pc.fill_null(pa.Array.from_pandas(series), 0), keep), order))
    assert result.tolist() == expected.to_pylist()
    assert total == pc.sum(expected).as_py()
    # Only counts, the mask and indices given as host arrays, and scalars crossed while the column's
    # 40 kB of data stayed on the device.
    data_uploads = {keep.size, order.size * 8}
    assert all(size <= SCALAR_TRANSFER_BYTES or size in data_uploads for size in during), during


@pytest.mark.parametrize("operand", ["take indices", "filter mask", "coalesce Columns"])
def test_operands_on_another_device_are_refused_by_name(operand):
    if len(AVAILABLE_BACKENDS) < 2:
        pytest.skip("one backend only")
    here, there = AVAILABLE_BACKENDS[:2]
    column = vg.Column.from_numpy(np.arange(4, dtype=np.int32), device=here)
    other = {"take indices": vg.Column.from_numpy(np.array([0, 1], np.int32), device=there),
             "filter mask": vg.Column.from_numpy(np.ones(4, bool), device=there),
             "coalesce Columns": vg.Column.from_numpy(np.arange(4, dtype=np.int32), device=there)}[operand]
    call = {"take indices": lambda: column.take(other), "filter mask": lambda: column.filter(other),
            "coalesce Columns": lambda: vg.coalesce(column, other)}[operand]
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == f"{operand} are on {there}:0, the column on {here}:0"


@pytest.mark.parametrize("array", [pa.array([], pa.int32()), pa.array([], pa.float32()), pa.array([], pa.bool_()),
                                   pa.Array.from_buffers(pa.int64(), 0, [None, None])],
                         ids=["int32", "float32", "bool", "no buffers"])
def test_empty_arrow_arrays_of_any_layout_become_empty_columns(array, operation_device):
    column = vg.Column.from_arrow(array, device=operation_device)
    assert len(column) == 0 and column.null_count == 0 and column.sum() is None
    assert column.to_arrow().equals(array)
