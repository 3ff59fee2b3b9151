"""Columns made from tensors already on a device (Column.from_tensors): every type against the
column it was taken from and against pyarrow, no copy, and the checks of dtype, extents, device,
bitmap and dictionary; the printed form of columns, and the refusal of implicit host conversion."""

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")

import vorentil_gpu as vg
from test_column_types import TYPES, column_of, make_array

STRING_TYPES = ["string", "large_string", "dictionary"]


def string_array(kind, rng, length, null_fraction):
    words = np.array(["a", "bb", "", "ccc", "é"])[rng.integers(0, 5, length)]
    array = pa.array(words, pa.large_string() if kind == "large_string" else pa.string(),
                     mask=rng.random(length) < null_fraction)
    return array.dictionary_encode() if kind == "dictionary" else array


@pytest.mark.parametrize("null_fraction", [0.0, 0.3, 1.0])
@pytest.mark.parametrize("name", TYPES + STRING_TYPES)
def test_from_tensors_gives_back_the_column_without_a_copy(name, null_fraction, rng, operation_device):
    if name in STRING_TYPES:
        array = string_array(name, rng, 77, null_fraction)
    else:
        array = make_array(rng, name, 77, null_fraction)
    column = column_of(array, operation_device)
    if column is None:
        return
    made = vg.Column.from_tensors(column.values, column.validity, type=column.type, dictionary=column.dictionary)
    assert made.values is column.values and made.validity is column.validity
    assert made.type == column.type and len(made) == 77 and made.null_count == array.null_count
    assert made.to_arrow().equals(column.to_arrow())
    assert (made.device.backend, made.device.ordinal or 0) == (operation_device.backend, operation_device.ordinal or 0)


@pytest.mark.parametrize("length", [0, 1, 32, 33, 300])
def test_from_tensors_of_a_packed_mask_matches_pyarrow(length, rng, operation_device):
    values = rng.integers(-50, 50, length).astype(np.int16)
    nulls = rng.random(length) < 0.4
    made = vg.Column.from_tensors(vg.from_numpy(values, device=operation_device),
                                  vg.from_numpy(vg.pack_validity(~nulls), device=operation_device), type="int16")
    assert made.to_arrow().equals(pa.array(values, mask=nulls))
    assert made.null_count == int(nulls.sum())
    all_valid = vg.Column.from_tensors(vg.from_numpy(values, device=operation_device), type="int16")
    assert all_valid.to_arrow().equals(pa.array(values)) and all_valid.null_count == 0


def test_temporal_and_bool_tensors_take_their_storage(operation_device):
    stamps = vg.from_numpy(np.array([0, 86_400_000_000], np.int64), device=operation_device)
    assert vg.Column.from_tensors(stamps, type="timestamp[us, tz=UTC]").to_arrow().equals(
        pa.array([0, 86_400_000_000], pa.int64()).view(pa.timestamp("us", "UTC")))
    days = vg.from_numpy(np.array([1, 2], np.int32), device=operation_device)
    assert vg.Column.from_tensors(days, type="date32").type == "date32[day]"
    flags = vg.from_numpy(np.array([1, 0, 1], np.uint8), device=operation_device)
    assert vg.Column.from_tensors(flags, type="bool").to_arrow().equals(pa.array([True, False, True]))


def tensor(values, device):
    return vg.from_numpy(np.asarray(values), device=device)


def tensor_errors(device):
    ints = tensor(np.arange(40, dtype=np.int64), device)
    codes = tensor(np.array([0, 1, 2], np.int32), device)
    return {
        "values not a tensor": (lambda: vg.Column.from_tensors(np.arange(3), type="int64"), TypeError,
                                "Column.from_tensors values must be a Tensor, not ndarray"),
        "no type": (lambda: vg.Column.from_tensors(ints), TypeError,
                    "Column.from_tensors needs the pyarrow type string of the rows, for example type='int64'"),
        "other dtype": (lambda: vg.Column.from_tensors(ints, type="int32"), TypeError,
                        "Column.from_tensors values of a int32 column must be int32, not int64"),
        "bool of floats": (lambda: vg.Column.from_tensors(tensor(np.zeros(3, np.float32), device), type="bool"),
                           TypeError, "Column.from_tensors values of a bool column must be uint8, not float32"),
        "two dimensions": (lambda: vg.Column.from_tensors(tensor(np.zeros((2, 2), np.int64), device), type="int64"),
                           ValueError, "Column.from_tensors values must be one-dimensional, not 2-dimensional"),
        "unsupported type": (lambda: vg.Column.from_tensors(ints, type="list<item: int64>"), TypeError, None),
        "validity not a tensor": (lambda: vg.Column.from_tensors(ints, vg.pack_validity([True] * 40), type="int64"),
                                  TypeError, "Column.from_tensors validity must be a uint32 Tensor or None, not ndarray"),
        "validity of int32": (lambda: vg.Column.from_tensors(ints, tensor(np.zeros(2, np.int32), device), type="int64"),
                              TypeError, "Column.from_tensors validity must be uint32 words, not int32"),
        "validity too short": (lambda: vg.Column.from_tensors(ints, tensor(np.zeros(1, np.uint32), device),
                                                              type="int64"),
                               ValueError, "Column.from_tensors validity of 40 rows must be 2 words, not a tensor of "
                                           "shape [1]"),
        "validity too long": (lambda: vg.Column.from_tensors(ints, tensor(np.zeros(3, np.uint32), device),
                                                             type="int64"),
                              ValueError, "Column.from_tensors validity of 40 rows must be 2 words, not a tensor of "
                                          "shape [3]"),
        "bits past the last row": (lambda: vg.Column.from_tensors(
            ints, tensor(np.array([0xFFFFFFFF, 0x1FF], np.uint32), device), type="int64"), ValueError,
            "Column.from_tensors validity has bits set past row 39; they must be zero, as pack_validity makes them"),
        "string without dictionary": (lambda: vg.Column.from_tensors(codes, type="string"), TypeError,
                                      "a string column needs a dictionary: a pyarrow string Array, not NoneType"),
        "dictionary of large strings": (lambda: vg.Column.from_tensors(
            codes, type="string", dictionary=pa.array(["a", "b", "c"], pa.large_string())), TypeError,
            "a string column needs a dictionary: a pyarrow string Array, not large_string"),
        "dictionary with nulls": (lambda: vg.Column.from_tensors(codes, type="string",
                                                                 dictionary=pa.array(["a", None, "c"])),
                                  ValueError, "a string column's dictionary must not hold nulls"),
        "codes past the dictionary": (lambda: vg.Column.from_tensors(codes, type="string",
                                                                     dictionary=pa.array(["a", "b"])),
                                      ValueError, "string codes 0 to 2 do not all index the dictionary of 2 strings"),
        "negative codes": (lambda: vg.Column.from_tensors(tensor(np.array([-1, 0], np.int32), device), type="string",
                                                          dictionary=pa.array(["a"])),
                           ValueError, "string codes -1 to 0 do not all index the dictionary of 1 strings"),
        "dictionary of int8 indices": (lambda: vg.Column.from_tensors(
            codes, type="dictionary<values=string, indices=int8, ordered=0>", dictionary=pa.array(["a", "b", "c"])),
            TypeError, "dictionary columns hold int32 codes, not those of "
                       "dictionary<values=string, indices=int8, ordered=0>"),
        "dictionary for numbers": (lambda: vg.Column.from_tensors(ints, type="int64", dictionary=pa.array(["a"])),
                                   TypeError, "Column.from_tensors takes a dictionary for string columns only, not "
                                              "for int64"),
    }


ERROR_NAMES = list(tensor_errors(None))


@pytest.mark.parametrize("case", ERROR_NAMES)
def test_from_tensors_refusals_name_what_is_wrong(case, operation_device):
    call, error, message = tensor_errors(operation_device)[case]
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    if message is None:
        assert str(raised.value).startswith("Column supports ") and "list<item: int64>" in str(raised.value)
    else:
        assert str(raised.value) == message


def test_null_codes_may_hold_anything(operation_device):
    codes = tensor(np.array([0, 99, -5], np.int32), operation_device)
    validity = tensor(vg.pack_validity([True, False, False]), operation_device)
    made = vg.Column.from_tensors(codes, validity, type="large_string", dictionary=pa.array(["w"], pa.large_string()))
    assert made.to_arrow().equals(pa.array(["w", None, None], pa.large_string()))


def test_validity_on_another_device_is_refused():
    backends = [name for name, report in vg.get_capabilities()["backends"].items() if report["available"]]
    if len(backends) < 2:
        pytest.skip("needs two backends with a device")
    values = tensor(np.arange(3, dtype=np.int64), backends[0])
    validity = tensor(vg.pack_validity([True] * 3), backends[1])
    with pytest.raises(ValueError) as raised:
        vg.Column.from_tensors(values, validity, type="int64")
    assert str(raised.value) == f"Column.from_tensors validity is on {backends[1]}:0, the values on {backends[0]}:0"


@pytest.mark.parametrize("array", [
    pa.array([1, None, 3], pa.int64()),
    pa.array(np.arange(25, dtype=np.int32)),
    pa.array(np.arange(21, dtype=np.float32) / 4),
    pa.array(["x", None, "y\nz"] * 9),
    pa.array(["p", "q", None] * 9).dictionary_encode(),
    pa.array([0, None, 10**15] * 8, pa.int64()).view(pa.timestamp("us", "UTC")),
    pa.array([True, None, False] * 8),
    pa.array([], pa.int8()),
], ids=["short", "long", "floats", "strings", "dictionary", "timestamps", "bools", "empty"])
def test_repr_shows_pyarrow_formatting_of_the_first_and_last_rows(array, operation_device):
    column = vg.Column.from_arrow(array, device=operation_device)
    header, body = repr(column).split("\n", 1)
    assert header == (f"<vorentil_gpu.Column type={column.type} length={len(array)} null_count={array.null_count} "
                      f"device={operation_device.backend}:0>")
    shown = array.dictionary_decode() if isinstance(array, pa.DictionaryArray) else array
    # pyarrow prints the same rows the same way: the first and last ten of a longer array.
    assert body == shown.to_string(window=10)


def test_table_repr_shows_the_schema_and_five_rows_at_each_end(operation_device):
    arrow = pa.table({"n": np.arange(30), "s": pa.array(["x", None, "y"] * 10)})
    table = vg.Table.from_arrow(arrow, device=operation_device)
    assert repr(table) == (f"vorentil_gpu.Table num_rows=30 device={operation_device.backend}:0\n"
                           "n: int64\ns: string\n----\n"
                           "n: [0,1,2,3,4,...,25,26,27,28,29]\n"
                           's: ["x",null,"y","x",null,...,null,"y","x",null,"y"]')


@pytest.mark.parametrize("convert", [
    pytest.param(np.asarray, id="numpy.asarray"),
    pytest.param(lambda c: np.array([1, 2]) + c, id="numpy arithmetic"),
    pytest.param(pd.Series, id="pandas.Series"),
    pytest.param(lambda c: pd.DataFrame({"a": c}), id="pandas.DataFrame"),
    pytest.param(list, id="list"),
])
def test_implicit_host_conversion_is_refused(convert, operation_device):
    column = vg.Column.from_numpy(np.arange(2), device=operation_device)
    with pytest.raises(TypeError) as raised:
        convert(column)
    assert "to_numpy()" in str(raised.value) and "to_pandas()" in str(raised.value)
    assert str(raised.value).startswith("Column is device memory and is not ")


@pytest.mark.parametrize("convert", [np.asarray, pd.DataFrame], ids=["numpy.asarray", "pandas.DataFrame"])
def test_implicit_host_conversion_of_a_table_is_refused(convert, operation_device):
    table = vg.Table.from_pydict({"a": [1, 2]}, device=operation_device)
    with pytest.raises(TypeError) as raised:
        convert(table)
    assert "to_pandas()" in str(raised.value)
