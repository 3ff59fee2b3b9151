"""Sort indices, Column.sort, Table.sort_by and select-k against pyarrow on the same data, on every
backend: every value type, both orders and null placements, nulls, NaN and -0.0, few and many
distinct values, lengths around the work-group sizes, several keys, and the refusals."""

import re

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest

import vorentil_gpu as vg
import vorentil_gpu.compute as vc
from vorentil_gpu import _engine, exceptions as errors, testing

from arrow_types import arrow_type

NUMERIC_TYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float", "double", "bool"]
TEMPORAL_TYPES = ["timestamp[us, tz=UTC]", "timestamp[ns]", "date32[day]", "duration[ms]"]
# The oracle's own null_placement argument (beside the per-key one) is deprecated in pyarrow.
pytestmark = pytest.mark.filterwarnings("ignore:Specifying null_placement in SortOptions is deprecated")

ORDERS = ["ascending", "descending"]
PLACEMENTS = ["at_start", "at_end"]


def values_of(type_name, rows, rng, distinct=None, null_fraction=0.15, nan_fraction=0.1):
    """A pyarrow array of `rows` rows: `distinct` values drawn at random (the type's whole range when
    None), nulls and, for floats, NaN, -0.0 and 0.0 among them."""
    storage = {"float": "float32", "double": "float64"}.get(type_name, type_name)
    if type_name == "bool":
        data = rng.integers(0, 2, rows).astype(bool)
    elif storage.startswith("float"):
        pool = rng.normal(scale=1e3, size=distinct or rows).astype(storage)
        pool[:2] = [np.inf, -np.inf][: len(pool[:2])]
        data = rng.choice(pool, rows) if rows else pool[:0]
        data[rng.random(rows) < nan_fraction] = np.nan
        data[rng.random(rows) < 0.05] = -0.0
        data[rng.random(rows) < 0.05] = 0.0
    else:
        integer = "int64" if type_name in TEMPORAL_TYPES else storage
        info = np.iinfo(integer)
        low, high = (info.min, info.max) if type_name != "date32[day]" else (-(2**31), 2**31 - 1)
        if type_name == "date32[day]":
            integer = "int32"
        pool = rng.integers(low, high, distinct or max(rows, 1), dtype=integer, endpoint=True)
        pool[:2] = [low, high][: len(pool[:2])]
        data = rng.choice(pool, rows) if rows else pool[:0]
    mask = rng.random(rows) < null_fraction
    array = pa.array(data, mask=mask)
    return array if type_name in NUMERIC_TYPES else array.view(arrow_type(type_name))


def has_fp64(device):
    return _engine.kernel_target(vg.from_numpy(np.zeros(1, np.int32), device=device))["has_fp64"]


def column_of(array, device):
    """The column of `array` on `device`, or None where the device refuses it (float64 without
    64-bit floats), after checking that refusal."""
    if array.type == pa.float64() and not has_fp64(device):
        with pytest.raises(vg.UnsupportedBackendError):
            vg.Column.from_arrow(array, device=device)
        return None
    return vg.Column.from_arrow(array, device=device)


def expected_order(array, order, placement):
    return pc.sort_indices(array, sort_keys=[("", order, placement)]).to_numpy()


def assert_same_rows(got, expected):
    """Equal rows, NaN equal to NaN (which Array.equals does not take as equal)."""
    if isinstance(expected, pa.Table):
        assert got.column_names == expected.column_names
        for name in expected.column_names:
            assert_same_rows(got.column(name).combine_chunks(), expected.column(name).combine_chunks())
        return
    assert got.type == expected.type
    assert got.is_null().equals(expected.is_null())
    np.testing.assert_array_equal(got.drop_null().to_numpy(zero_copy_only=False),
                                  expected.drop_null().to_numpy(zero_copy_only=False))


def indices_of(column):
    assert column.type == "uint64"
    assert column.null_count == 0
    return column.to_arrow().to_numpy()


@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("type_name", NUMERIC_TYPES + TEMPORAL_TYPES)
def test_sort_indices_of_every_type_are_pyarrows(operation_device, rng, type_name, order, placement):
    # Few distinct values, so that ties show whether the sort is stable.
    for distinct in (7, None):
        array = values_of(type_name, 1000, rng, distinct)
        column = column_of(array, operation_device)
        if column is None:
            return
        got = vc.sort_indices(column, [("x", order, placement)])
        np.testing.assert_array_equal(indices_of(got), expected_order(array, order, placement))


@pytest.mark.parametrize("rows", [0, 1, 2, 31, 32, 33, 255, 256, 257, 4095, 4096, 4097, 16385, 70_000])
@pytest.mark.parametrize("type_name", ["int64", "float", "int16"])
def test_sort_indices_at_lengths_around_the_group_sizes(operation_device, rng, rows, type_name):
    array = values_of(type_name, rows, rng, distinct=max(rows // 3, 1))
    column = vg.Column.from_arrow(array, device=operation_device)
    for order, placement in (("ascending", "at_end"), ("descending", "at_start")):
        got = vc.sort_indices(column, [("", order)], null_placement=placement)
        np.testing.assert_array_equal(indices_of(got), expected_order(array, order, placement))


SHAPES = {
    "all equal": lambda rng, n: pa.array(np.full(n, 5, np.int64)),
    "all null": lambda rng, n: pa.nulls(n, pa.int32()),
    "all NaN": lambda rng, n: pa.array(np.full(n, np.nan, np.float32)),
    "NaN and null only": lambda rng, n: pa.array(np.full(n, np.nan, np.float32), mask=rng.random(n) < 0.5),
    "all distinct": lambda rng, n: pa.array(rng.permutation(n).astype(np.int32)),
    "already sorted": lambda rng, n: pa.array(np.arange(n, dtype=np.uint32)),
    "reversed": lambda rng, n: pa.array(np.arange(n, 0, -1, dtype=np.int64)),
    "one value holds most rows":
        lambda rng, n: pa.array(np.where(rng.random(n) < 0.95, 42, rng.integers(0, 1 << 40, n))),
    "small range of a wide type":
        lambda rng, n: pa.array(rng.integers(-3, 3, n, dtype=np.int64), mask=rng.random(n) < 0.1),
    "zeros of both signs": lambda rng, n: pa.array(rng.choice(np.array([-0.0, 0.0, 1.0, -1.0], np.float32), n)),
    "infinities": lambda rng, n: pa.array(rng.choice(np.array([np.inf, -np.inf, 0.0, np.nan], np.float32), n)),
}


@pytest.mark.parametrize("shape", SHAPES)
def test_sort_indices_of_special_distributions(operation_device, rng, shape):
    array = SHAPES[shape](rng, 5000)
    column = vg.Column.from_arrow(array, device=operation_device)
    for order in ORDERS:
        for placement in PLACEMENTS:
            got = vc.sort_indices(column, [("", order, placement)])
            np.testing.assert_array_equal(indices_of(got), expected_order(array, order, placement))


def test_sort_indices_of_many_rows_in_many_groups(operation_device, rng):
    # More groups than one group scans the counts of on GPUs.
    rows = 1_200_000
    array = pa.array(rng.integers(-(2**63), 2**63 - 1, rows, dtype=np.int64))
    column = vg.Column.from_arrow(array, device=operation_device)
    np.testing.assert_array_equal(indices_of(vc.sort_indices(column)), expected_order(array, "ascending", "at_end"))


@pytest.mark.parametrize("type_name", ["int32", "double", "bool", "uint8", "timestamp[us, tz=UTC]"])
@pytest.mark.parametrize("order", ORDERS)
def test_column_sort_is_pyarrows(operation_device, rng, type_name, order):
    array = values_of(type_name, 777, rng, distinct=50)
    column = column_of(array, operation_device)
    if column is None:
        return
    for placement in PLACEMENTS:
        got = column.sort(order, null_placement=placement)
        assert got.type == column.type
        assert_same_rows(got.to_arrow(), array.sort(order, null_placement=placement))


@pytest.fixture
def mixed_table(rng, operation_device):
    """Keys of several types with nulls, NaN and ties (float64 only where the device has it)."""
    rows = 3000
    return pa.table({
        "small": values_of("int8", rows, rng, distinct=4),
        "wide": values_of("int64", rows, rng, distinct=30),
        "real": values_of("double" if has_fp64(operation_device) else "float", rows, rng, distinct=20),
        "flag": values_of("bool", rows, rng),
        "when": values_of("timestamp[us, tz=UTC]", rows, rng, distinct=10),
        "narrow": values_of("float", rows, rng, distinct=5),
        "row": pa.array(np.arange(rows, dtype=np.int32)),
    })


KEY_LISTS = [
    [("wide", "ascending")],
    [("small", "descending"), ("real", "ascending")],
    [("flag", "ascending"), ("wide", "descending"), ("narrow", "ascending")],
    [("when", "descending", "at_start"), ("small", "ascending", "at_end"), ("real", "descending", "at_start")],
    [("real", "ascending"), ("real", "descending")],
    [("narrow", "descending"), ("flag", "descending"), ("small", "ascending"), ("wide", "ascending")],
]


@pytest.mark.parametrize("keys", KEY_LISTS, ids=lambda keys: "+".join(f"{k[0]}:{k[1][0]}" for k in keys))
def test_several_keys_order_as_pyarrow(operation_device, mixed_table, keys):
    table = vg.Table.from_arrow(mixed_table, device=operation_device)
    np.testing.assert_array_equal(indices_of(vc.sort_indices(table, keys)),
                                  pc.sort_indices(mixed_table, sort_keys=keys).to_numpy())
    assert_same_rows(table.sort_by(keys).to_arrow(), mixed_table.sort_by(keys))


@pytest.mark.parametrize("placement", PLACEMENTS)
def test_null_placement_overrides_every_key(operation_device, mixed_table, placement):
    keys = [("small", "ascending", "at_end"), ("real", "descending", "at_start")]
    table = vg.Table.from_arrow(mixed_table, device=operation_device)
    np.testing.assert_array_equal(indices_of(vc.sort_indices(table, keys, null_placement=placement)),
                                  pc.sort_indices(mixed_table, sort_keys=keys, null_placement=placement).to_numpy())
    assert_same_rows(table.sort_by(keys, null_placement=placement).to_arrow(),
                     mixed_table.sort_by(keys, null_placement=placement))


def test_sort_by_one_name_and_an_empty_table(operation_device, mixed_table):
    table = vg.Table.from_arrow(mixed_table, device=operation_device)
    assert_same_rows(table.sort_by("real").to_arrow(), mixed_table.sort_by("real"))
    empty = vg.Table.from_arrow(mixed_table.slice(0, 0), device=operation_device)
    assert_same_rows(empty.sort_by([("wide", "descending")]).to_arrow(), mixed_table.slice(0, 0))
    assert len(vc.sort_indices(empty, [("wide", "ascending")])) == 0


def selected_keys(table, indices, keys):
    """The key columns of the selected rows: what every valid selection agrees on when rows tie."""
    return table.take(indices).select([key[0] for key in keys])


@pytest.mark.parametrize("k", [0, 1, 5, 2999, 3000, 5000])
@pytest.mark.parametrize("keys", KEY_LISTS[:4], ids=lambda keys: "+".join(k[0] for k in keys))
def test_select_k_unstable_selects_pyarrows_rows(operation_device, mixed_table, k, keys):
    table = vg.Table.from_arrow(mixed_table, device=operation_device)
    keys = [key[:2] for key in keys]
    got = vc.select_k_unstable(table, k, keys)
    expected = pc.select_k_unstable(mixed_table, k, keys)
    assert len(got) == len(expected)
    assert_same_rows(selected_keys(mixed_table, indices_of(got), keys), selected_keys(mixed_table, expected, keys))
    # Ties are taken in the rows' order: the stable sort's first k rows.
    np.testing.assert_array_equal(indices_of(got), pc.sort_indices(mixed_table, sort_keys=keys).to_numpy()[:k])


@pytest.mark.parametrize("function", ["top_k_unstable", "bottom_k_unstable"])
def test_top_and_bottom_k_select_pyarrows_rows(operation_device, mixed_table, function):
    table = vg.Table.from_arrow(mixed_table, device=operation_device)
    names = ["small", "real"]
    got = getattr(vc, function)(table, 40, names)
    expected = getattr(pc, function)(mixed_table, 40, names)
    keys = [(name, "") for name in names]
    assert_same_rows(selected_keys(mixed_table, indices_of(got), keys), selected_keys(mixed_table, expected, keys))
    placed = getattr(vc, function)(table, 40, names, null_placements=["at_start", "at_end"])
    expected = getattr(pc, function)(mixed_table, 40, names, null_placements=["at_start", "at_end"])
    assert_same_rows(selected_keys(mixed_table, indices_of(placed), keys), selected_keys(mixed_table, expected, keys))
    column = mixed_table.column("narrow").combine_chunks()
    got = getattr(vc, function)(vg.Column.from_arrow(column, device=operation_device), 25)
    assert_same_rows(column.take(indices_of(got)), column.take(getattr(pc, function)(column, 25)))


def test_results_are_identical_on_a_queue(operation_device, rng):
    array = values_of("float", 10_000, rng, distinct=100)
    column = vg.Column.from_arrow(array, device=operation_device)
    with vg.Queue(operation_device) as queue:
        got = vc.sort_indices(column, [("", "descending")], queue=queue)
        queue.sync()
        np.testing.assert_array_equal(indices_of(got), expected_order(array, "descending", "at_end"))


REFUSALS = [
    (lambda t, c: vc.sort_indices(t, [("missing", "ascending")]), KeyError,
     "'Field \"missing\" does not exist in schema'"),
    (lambda t, c: t.sort_by("missing"), KeyError, "'Field \"missing\" does not exist in schema'"),
    (lambda t, c: vc.sort_indices(t, [("a", "up")]), ValueError, '"up" is not a valid sort order'),
    (lambda t, c: t.sort_by([("a", "sideways")]), ValueError, '"sideways" is not a valid sort order'),
    (lambda t, c: c.sort("sideways"), ValueError, '"sideways" is not a valid sort order'),
    (lambda t, c: c.sort(null_placement="middle"), ValueError, '"middle" is not a valid null placement'),
    (lambda t, c: vc.sort_indices(t, [("a", "ascending", "middle")]), ValueError,
     '"middle" is not a valid null placement'),
    (lambda t, c: vc.sort_indices(t, [("a", "ascending")], null_placement="middle"), ValueError,
     '"middle" is not a valid null placement'),
    (lambda t, c: vc.sort_indices(t), ValueError, "Must specify one or more sort keys"),
    (lambda t, c: vc.sort_indices(t, "a"), ValueError,
     "sort_indices takes sort keys as a list of (name, order) pairs, not the string 'a'"),
    (lambda t, c: vc.sort_indices(t, [("a",)]), ValueError,
     "a sort key is (name, order) or (name, order, null_placement), not ('a',)"),
    (lambda t, c: vc.sort_indices([3, 1, 2]), TypeError, "sort_indices takes a Column or a Table, not list"),
    (lambda t, c: vc.select_k_unstable(t, -1, [("a", "ascending")]), ValueError,
     "select_k_unstable requires a nonnegative `k`, got -1"),
    (lambda t, c: vc.select_k_unstable(t, 2.5, [("a", "ascending")]), TypeError,
     "select_k_unstable takes an integer `k`, not float"),
    (lambda t, c: vc.select_k_unstable(t, 2, []), ValueError, "select_k_unstable requires a non-empty `sort_keys`"),
    (lambda t, c: vc.top_k_unstable(t, 2), ValueError, "select_k_unstable requires a non-empty `sort_keys`"),
    (lambda t, c: vc.top_k_unstable(c, 2, sort_keys=["a"]), ValueError,
     "sort_keys is only supported for table-like input"),
    (lambda t, c: vc.top_k_unstable(t, 2, "a"), TypeError,
     "sort_keys and null_placements must be list-like, not str or bytes"),
    (lambda t, c: vc.top_k_unstable(c, 2, null_placements="at_start"), TypeError,
     "sort_keys and null_placements must be list-like, not str or bytes"),
    (lambda t, c: vc.bottom_k_unstable(t, 2, ["a"], null_placements=["at_end", "at_end"]), ValueError,
     "null_placements has 2 entries for 1 sort keys"),
]


@pytest.mark.parametrize("call, error, message", REFUSALS, ids=[r[2][:40] for r in REFUSALS])
def test_refusals_name_what_was_given(call, error, message):
    table = vg.Table.from_pydict({"a": [3, 1, 2]})
    with pytest.raises(error) as raised:
        call(table, table.column("a"))
    assert type(raised.value) is error
    assert str(raised.value) == message


@pytest.mark.parametrize("function", ["vorentil_gpu_launch_kernel", "vorentil_gpu_copy_d2h",
                                      "vorentil_gpu_create_buffer"])
def test_a_failed_runtime_call_raises_and_the_next_sort_works(operation_device, rng, function):
    array = values_of("int32", 50_000, rng, distinct=1000)
    column = vg.Column.from_arrow(array, device=operation_device)
    _engine.release_resources()  # so that the scratch pool has to allocate again
    testing.inject_status(function, 3, 1)
    with pytest.raises(errors.GpuRuntimeError) as raised:
        vc.sort_indices(column)
    assert str(raised.value) == f"sort_indices failed: {function}"
    np.testing.assert_array_equal(indices_of(vc.sort_indices(column)), expected_order(array, "ascending", "at_end"))


@pytest.fixture
def sort_memory_limit():
    """Sorts see at most the memory the test sets, for one test."""
    yield _engine.set_sort_memory_limit
    _engine.set_sort_memory_limit(0)


def test_a_sort_the_device_cannot_hold_is_refused_before_any_work(operation_device, sort_memory_limit):
    column = vg.Column.from_numpy(np.arange(100_000, 0, -1, dtype=np.int64), device=operation_device)
    sort_memory_limit(1 << 20)
    with pytest.raises(errors.OutOfMemoryError) as raised:
        vc.sort_indices(column)
    device = f"{operation_device.backend}:{operation_device.ordinal or 0}"
    assert re.fullmatch(rf"sort_indices failed: sorting 100000 rows needs \d+ bytes of device memory \(buffers of "
                        rf"up to 800000 bytes\), more than {device} has \(1048576 bytes, buffers of up to 1048576\)",
                        str(raised.value)), str(raised.value)
    sort_memory_limit(0)
    np.testing.assert_array_equal(indices_of(vc.sort_indices(column)), np.arange(100_000)[::-1])


def decoded(array):
    """A string array as plain strings: pyarrow sorts those, not dictionary arrays."""
    return array.dictionary_decode() if pa.types.is_dictionary(array.type) else array


def string_arrays(rng, rows):
    words = ["pear", "", "apple", "Äpfel", "apple pie", "b", "a", "zz", "ä", "A"]
    picked = [words[i] for i in rng.integers(0, len(words), rows)]
    nulls = rng.random(rows) < 0.1
    plain = pa.array([None if null else word for word, null in zip(picked, nulls)])
    # A dictionary in no order, holding a value no row uses and a string twice.
    dictionary = pa.array(["zz", "b", "unused", "a", "b", "", "pear", "Äpfel", "apple", "ä", "A", "apple pie"])
    positions = {}
    for position, word in enumerate(dictionary.to_pylist()):
        positions.setdefault(word, []).append(position)
    codes = [None if null else positions[word][row % len(positions[word])]
             for row, (word, null) in enumerate(zip(picked, nulls))]
    return {
        "string": plain,
        "large_string": plain.cast(pa.large_string()),
        "dictionary, unsorted with repeats": pa.DictionaryArray.from_arrays(pa.array(codes, pa.int32()), dictionary),
        "dictionary_encode": plain.dictionary_encode(),
    }


@pytest.mark.parametrize("kind", ["string", "large_string", "dictionary, unsorted with repeats", "dictionary_encode"])
@pytest.mark.parametrize("order", ORDERS)
def test_strings_sort_by_their_strings(operation_device, rng, kind, order):
    array = string_arrays(rng, 2000)[kind]
    column = vg.Column.from_arrow(array, device=operation_device)
    for placement in PLACEMENTS:
        got = vc.sort_indices(column, [("", order, placement)])
        np.testing.assert_array_equal(indices_of(got), expected_order(decoded(array), order, placement))
        sorted_column = column.sort(order, null_placement=placement)
        assert sorted_column.type == column.type
        assert decoded(sorted_column.to_arrow()).equals(decoded(array).sort(order, null_placement=placement))
    select = vc.top_k_unstable if order == "descending" else vc.bottom_k_unstable
    expected = getattr(pc, select.__name__)(decoded(array), 300)
    assert decoded(array).take(indices_of(select(column, 300))).equals(decoded(array).take(expected))


@pytest.mark.parametrize("keys", [
    [("s", "ascending"), ("f", "descending")],
    [("f", "ascending"), ("s", "descending", "at_start")],
    [("d", "descending"), ("s", "ascending"), ("n", "ascending")],
], ids=lambda keys: "+".join(key[0] for key in keys))
def test_string_keys_with_other_keys(operation_device, rng, keys):
    rows = 3000
    arrays = string_arrays(rng, rows)
    plain = pa.table({"s": arrays["string"], "d": decoded(arrays["dictionary, unsorted with repeats"]),
                      "f": values_of("float", rows, rng, distinct=6), "n": values_of("int32", rows, rng, distinct=9)})
    table = vg.Table.from_arrow(plain.set_column(1, "d", arrays["dictionary, unsorted with repeats"]),
                                device=operation_device)
    np.testing.assert_array_equal(indices_of(vc.sort_indices(table, keys)),
                                  pc.sort_indices(plain, sort_keys=keys).to_numpy())
    got = table.sort_by(keys).to_arrow()
    assert_same_rows(got.set_column(1, "d", decoded(got.column("d").combine_chunks())), plain.sort_by(keys))


def test_a_string_column_of_nulls_only_and_an_empty_one(operation_device):
    for array in (pa.array([None, None, None], pa.string()), pa.array([], pa.string())):
        column = vg.Column.from_arrow(array, device=operation_device)
        for order, placement in (("ascending", "at_start"), ("descending", "at_end")):
            got = vc.sort_indices(column, [("", order, placement)])
            np.testing.assert_array_equal(indices_of(got), expected_order(array, order, placement))
