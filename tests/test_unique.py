"""Column.unique and compute.count_distinct against pyarrow.compute on the same data, on every
backend: few, many and all distinct values, all equal, skewed, nulls, NaN and signed zeros, at
lengths around bitmap words and work-groups."""

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

import vorentil_gpu as vg
from vorentil_gpu import _engine, compute

from conftest import AVAILABLE_BACKENDS

LENGTHS = [0, 1, 31, 32, 33, 255, 256, 257, 4099]
TYPES = ["int8", "int16", "uint16", "int32", "int64", "uint64", "float32", "float64", "bool"]
# How the values repeat: a handful of values, about one in ten rows new, every row new, one value,
# and one value in nine rows of ten.
SPREADS = ["few", "many", "distinct", "equal", "skewed"]


def keys_of(rng, type_name, spread, length):
    if spread == "few":
        raw = rng.integers(0, 5, length)
    elif spread == "many":
        raw = rng.integers(0, max(1, length // 10), length)
    elif spread == "distinct":
        raw = rng.permutation(length)
    elif spread == "equal":
        raw = np.full(length, 3)
    else:
        raw = np.where(rng.random(length) < 0.9, 7, rng.integers(0, 1000, length))
    if type_name == "bool":
        return (raw % 2).astype(bool)
    if type_name.startswith("float"):
        return (raw - 2).astype(type_name) / 4
    if type_name in ("int8", "uint16"):
        raw = raw % np.iinfo(type_name).max
    return raw.astype(type_name)


def has_fp64(device):
    return _engine.kernel_target(vg.from_numpy(np.zeros(1, np.int32), device=device))["has_fp64"]


def column_or_refusal(keys, device):
    """The column of `keys`, or None after checking the refusal of float64 on a device without
    64-bit floats."""
    if keys.type == pa.float64() and not has_fp64(device):
        with pytest.raises(vg.UnsupportedBackendError) as raised:
            vg.Column.from_arrow(keys, device=device)
        assert str(raised.value) == (f"float64 columns need a device with 64-bit floats, which "
                                     f"{device.backend}:{device.ordinal or 0} does not have")
        return None
    return vg.Column.from_arrow(keys, device=device)


def arrow_keys(rng, type_name, spread, length, nulls):
    values = keys_of(rng, type_name, spread, length)
    mask = rng.random(length) < nulls if nulls else None
    return pa.array(values, mask=mask)


@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("type_name", TYPES)
def test_unique_matches_pyarrow(operation_device, rng, type_name, length):
    for spread in SPREADS:
        for nulls in (0.0, 0.2):
            keys = arrow_keys(rng, type_name, spread, length, nulls)
            column = column_or_refusal(keys, operation_device)
            if column is None:
                return
            got = column.unique()
            assert got.type == column.type
            assert got.to_arrow().equals(pc.unique(keys)), (spread, nulls)
            for mode in ("only_valid", "only_null", "all"):
                assert compute.count_distinct(column, mode) == pc.count_distinct(keys, mode=mode).as_py()


FLOAT_EDGES = {
    "nan and zeros": [0.0, -0.0, float("nan"), None, float("nan"), 1.0, -0.0, None],
    "infinities": [float("nan"), float("inf"), -float("inf"), 0.0, float("inf")],
    "all null": [None, None, None],
    "all nan": [float("nan")] * 40,
}


@pytest.mark.parametrize("type_name", ["float32", "float64"])
@pytest.mark.parametrize("case", FLOAT_EDGES)
def test_float_keys_are_equal_as_pyarrow_finds_them(operation_device, type_name, case):
    keys = pa.array(FLOAT_EDGES[case], pa.from_numpy_dtype(np.dtype(type_name)))
    column = column_or_refusal(keys, operation_device)
    if column is None:
        return
    got = column.unique().to_arrow()
    assert bits_of(got) == bits_of(pc.unique(keys))
    assert compute.count_distinct(column) == pc.count_distinct(keys).as_py()


NAN_BITS = {
    "float32": [0x7FC00001, 0x3F800000, 0xFFC00000, 0x7FC00000],
    "float64": [0x7FF8000000000001, 0x3FF0000000000000, 0xFFF8000000000000, 0x7FF8000000000000],
}


@pytest.mark.parametrize("type_name", NAN_BITS)
def test_every_nan_is_one_key(operation_device, type_name):
    # pyarrow keeps NaNs of other bits (payloads, sign) apart; here every NaN is one key, which keeps
    # the bits of its first row.
    width = np.dtype(type_name).itemsize
    bits = np.array(NAN_BITS[type_name], f"u{width}")
    column = column_or_refusal(pa.array(bits.view(type_name)), operation_device)
    if column is None:
        return
    got = column.unique().to_arrow().to_numpy().view(f"u{width}")
    assert got.tolist() == NAN_BITS[type_name][:2]
    assert compute.count_distinct(column) == 2


def bits_of(array):
    """The validity and value bits of a float array (NaN is not equal to itself, its bits are)."""
    values = array.fill_null(0).to_numpy(zero_copy_only=False)
    return array.is_valid().to_pylist(), values.view(f"u{values.dtype.itemsize}").tolist()


def test_timestamp_unique_keeps_its_type(operation_device):
    keys = pa.array([5, 1, 5, None, 2, 1], pa.timestamp("us", tz="UTC"))
    got = vg.Column.from_arrow(keys, device=operation_device).unique()
    assert got.type == "timestamp[us, tz=UTC]"
    assert got.to_arrow().equals(pc.unique(keys))


def test_unique_of_many_rows_and_groups(operation_device, rng):
    # More distinct keys than the first hash table takes: it grows.
    keys = pa.array(rng.integers(-(2**62), 2**62, 300_000) // 3 % 170_001)
    column = vg.Column.from_arrow(keys, device=operation_device)
    assert column.unique().to_arrow().equals(pc.unique(keys))
    assert compute.count_distinct(column) == pc.count_distinct(keys).as_py()


@pytest.mark.skipif(len(AVAILABLE_BACKENDS) < 2, reason="needs two backends")
def test_backends_give_the_same_unique_values(rng):
    keys = pa.array(rng.standard_normal(20_000).round(1).astype(np.float32), mask=rng.random(20_000) < 0.1)
    results = [vg.Column.from_arrow(keys, device=vg.Device(name)).unique().to_arrow() for name in AVAILABLE_BACKENDS]
    assert all(result.equals(results[0]) for result in results)


@pytest.mark.parametrize(("arguments", "error", "message"), [
    (([1, 2],), TypeError, "count_distinct takes a Column, not list"),
    ((None,), TypeError, "count_distinct takes a Column, not NoneType"),
    (("column", "valid"), ValueError,
     "count_distinct mode must be 'only_valid', 'only_null' or 'all', not 'valid'"),
])
def test_count_distinct_refusals(arguments, error, message):
    if arguments[0] == "column":
        arguments = (vg.Column.from_numpy(np.arange(3)),) + arguments[1:]
    with pytest.raises(error) as raised:
        compute.count_distinct(*arguments)
    assert str(raised.value) == message


def string_keys(rng, kind, length):
    words = np.array(["pear", "apple", "", "fig", "Apple", "kiwi", "é", "banana"])
    strings = pa.array(words[rng.integers(0, len(words), length)], mask=rng.random(length) < 0.15)
    if kind == "large_string":
        return strings.cast(pa.large_string())
    if kind == "dictionary":
        # A dictionary in no particular order, with values no row uses.
        dictionary = pa.array(["kiwi", "unused", "pear", "", "apple", "fig", "Apple", "é", "banana", "zzz"])
        indices = pc.index_in(strings, value_set=dictionary).cast(pa.int32())
        return pa.DictionaryArray.from_arrays(indices, dictionary)
    return strings


@pytest.mark.parametrize("length", [0, 1, 33, 300])
@pytest.mark.parametrize("kind", ["string", "large_string", "dictionary"])
def test_string_columns(operation_device, rng, kind, length):
    keys = string_keys(rng, kind, length)
    column = vg.Column.from_arrow(keys, device=operation_device)
    got = column.unique()
    assert got.type == column.type
    expected = pc.unique(keys)
    if kind == "dictionary":
        # The same strings in the same order; the dictionary itself is the column's.
        assert got.to_arrow().to_pylist() == expected.to_pylist()
    else:
        assert got.to_arrow().equals(expected)
    counts = column.value_counts()
    assert counts.column("values").to_arrow().to_pylist() == pc.value_counts(keys).field("values").to_pylist()
    assert counts.column("counts").to_arrow().equals(pc.value_counts(keys).field("counts"))
    # pyarrow counts distinct dictionary values only once decoded.
    strings = keys.cast(pa.string())
    for mode in ("only_valid", "only_null", "all"):
        assert compute.count_distinct(column, mode) == pc.count_distinct(strings, mode=mode).as_py()


def test_strings_repeated_in_a_dictionary_are_one_value(operation_device):
    keys = pa.DictionaryArray.from_arrays(pa.array([0, 1, 2, None, 1], pa.int32()), pa.array(["a", "b", "a"]))
    column = vg.Column.from_arrow(keys, device=operation_device)
    assert column.unique().to_arrow().to_pylist() == ["a", "b", None]
    assert compute.count_distinct(column) == 2
