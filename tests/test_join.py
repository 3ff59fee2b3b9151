"""Table.join against pyarrow.Table.join on the same tables, on every backend: all eight join types,
one and several keys, duplicate keys on both sides, null keys (never matching), NaN keys (matching
as pyarrow's do), empty sides, output names with suffixes and coalesced keys, and the refusals.
pyarrow does not say in what order a join gives its rows, so rows are compared as sorted lists."""

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

import vorentil_gpu as vg
from vorentil_gpu import _engine

from conftest import AVAILABLE_BACKENDS

JOIN_TYPES = ["inner", "left outer", "right outer", "full outer", "left semi", "right semi", "left anti",
              "right anti"]


def cell(value):
    """A value as rows are compared: NaN equal to itself, -0.0 apart from 0.0, nulls first."""
    if value is None:
        return (0, "")
    if isinstance(value, float):
        return (1, "nan" if value != value else value.hex())
    return (1, repr(value))


def rows_of(table):
    return sorted(tuple(cell(v) for v in row) for row in zip(*(column.to_pylist() for column in table.columns)))


def has_fp64(device):
    return _engine.kernel_target(vg.from_numpy(np.zeros(1, np.int32), device=device))["has_fp64"]


def check(left, right, device, **options):
    expected = left.join(right, **options)
    got = vg.Table.from_arrow(left, device=device).join(vg.Table.from_arrow(right, device=device), **options)
    got = got.to_arrow()
    assert got.column_names == expected.column_names
    assert got.schema == expected.schema
    assert rows_of(got) == rows_of(expected)


def keyed_table(rng, rows, distinct, nulls, prefix):
    return pa.table({
        "key": pa.array(rng.integers(0, distinct, rows), mask=rng.random(rows) < nulls),
        f"{prefix}_value": pa.array(rng.integers(-100, 100, rows), mask=rng.random(rows) < 0.2),
        "shared": pa.array(rng.random(rows), pa.float32()),
    })


# (left rows, right rows, distinct keys, null fraction): few and many keys, unique keys, one key,
# an empty side.
SHAPES = {
    "few keys": (300, 120, 5, 0.1),
    "many keys": (300, 257, 200, 0.1),
    "unique keys": (257, 256, 100_000, 0.0),
    "one key": (40, 33, 1, 0.0),
    "empty left": (0, 50, 10, 0.1),
    "empty right": (50, 0, 10, 0.1),
    "both empty": (0, 0, 10, 0.0),
    "one row": (1, 1, 1, 0.0),
}


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("join_type", JOIN_TYPES)
def test_join_types_match_pyarrow(operation_device, rng, join_type, shape):
    left_rows, right_rows, distinct, nulls = SHAPES[shape]
    left = keyed_table(rng, left_rows, distinct, nulls, "left")
    right = keyed_table(rng, right_rows, distinct, nulls, "right")
    check(left, right, operation_device, keys="key", join_type=join_type, left_suffix="_l", right_suffix="_r")


@pytest.mark.parametrize("join_type", JOIN_TYPES)
def test_several_keys_with_other_right_names(operation_device, rng, join_type):
    rows = 400
    left = pa.table({"a": pa.array(rng.integers(0, 4, rows), mask=rng.random(rows) < 0.1),
                     "b": pa.array(rng.random(rows) < 0.5),
                     "c": pa.array(np.choose(rng.integers(0, 3, rows), [np.nan, -0.0, 0.0]), pa.float32()),
                     "v": pa.array(np.arange(rows))})
    right = pa.table({"x": pa.array(rng.integers(0, 4, 90)),
                      "y": pa.array(rng.random(90) < 0.5, mask=rng.random(90) < 0.1),
                      "z": pa.array(np.choose(rng.integers(0, 3, 90), [np.nan, -0.0, 0.0]), pa.float32()),
                      "w": pa.array(np.arange(90))})
    check(left, right, operation_device, keys=["a", "b", "c"], right_keys=["x", "y", "z"], join_type=join_type)


KEY_TYPES = {
    "float64 nan and zeros": pa.array([0.0, -0.0, np.nan, None, 1.5, np.nan]),
    "timestamp": pa.array([1, 2, None, 2, 3, 1], pa.timestamp("ms")),
    "uint8": pa.array([255, 0, None, 255, 1, 7], pa.uint8()),
    "bool": pa.array([True, False, None, True, True, False]),
}


@pytest.mark.parametrize("kind", KEY_TYPES)
@pytest.mark.parametrize("join_type", ["inner", "full outer", "left anti"])
def test_key_types(operation_device, kind, join_type):
    keys = KEY_TYPES[kind]
    if keys.type == pa.float64() and not has_fp64(operation_device):
        with pytest.raises(vg.UnsupportedBackendError) as raised:
            vg.Column.from_arrow(keys, device=operation_device)
        assert str(raised.value) == (f"float64 columns need a device with 64-bit floats, which "
                                     f"{operation_device.backend}:{operation_device.ordinal or 0} does not have")
        return
    left = pa.table({"k": keys, "a": np.arange(len(keys))})
    right = pa.table({"k": keys.take([5, 4, 3, 2, 1, 0, 0]), "b": np.arange(7)})
    check(left, right, operation_device, keys="k", join_type=join_type)


@pytest.mark.parametrize("join_type", ["inner", "left outer", "right outer", "full outer"])
def test_names_without_coalesced_keys_and_suffixes(operation_device, rng, join_type):
    left = keyed_table(rng, 30, 5, 0.1, "left")
    right = keyed_table(rng, 20, 5, 0.1, "right")
    check(left, right, operation_device, keys="key", join_type=join_type, coalesce_keys=False, left_suffix=".l",
          right_suffix=".r")
    check(left, right, operation_device, keys="key", join_type=join_type)


def test_skewed_duplicates_give_every_pair(operation_device, rng):
    left = pa.table({"k": np.where(rng.random(3000) < 0.9, 1, rng.integers(0, 100, 3000)), "a": np.arange(3000)})
    right = pa.table({"k": np.where(rng.random(200) < 0.9, 1, rng.integers(0, 100, 200)), "b": np.arange(200)})
    check(left, right, operation_device, keys="k", join_type="inner")


def test_large_join(operation_device, rng):
    left = pa.table({"k": rng.integers(0, 50_000, 200_000), "a": np.arange(200_000)})
    right = pa.table({"k": rng.permutation(60_000), "b": np.arange(60_000)})
    for join_type in ("inner", "left outer"):
        expected = left.join(right, "k", join_type=join_type).sort_by([("a", "ascending")])
        got = vg.Table.from_arrow(left, device=operation_device).join(
            vg.Table.from_arrow(right, device=operation_device), "k", join_type=join_type).to_arrow()
        assert got.sort_by([("a", "ascending")]).equals(expected)


@pytest.mark.skipif(len(AVAILABLE_BACKENDS) < 2, reason="needs two backends")
def test_backends_give_the_same_rows(rng):
    left = pa.table({"k": rng.integers(0, 300, 5000), "a": np.arange(5000)})
    right = pa.table({"k": rng.integers(0, 400, 3000), "b": np.arange(3000)})
    results = [vg.Table.from_arrow(left, device=vg.Device(name)).join(
        vg.Table.from_arrow(right, device=vg.Device(name)), "k", join_type="full outer").to_arrow()
        for name in AVAILABLE_BACKENDS]
    assert all(result.equals(results[0]) for result in results[1:])


REFUSALS = {
    "unknown key": (dict(keys="nope"), KeyError,
                    "\"join key 'nope' is not a column of the table (its columns are k, v)\""),
    "unknown right key": (dict(keys="k", right_keys="nope"), KeyError,
                          "\"right join key 'nope' is not a column of the table (its columns are k, s, f)\""),
    "mismatched types": (dict(keys="k", right_keys="f"), TypeError,
                         "join keys 'k' (int64) and 'f' (float) have different types"),
    "unknown join type": (dict(keys="k", join_type="sideways"), ValueError,
                          "join_type must be one of 'inner', 'left outer', 'right outer', 'full outer', "
                          "'left semi', 'right semi', 'left anti', 'right anti', not 'sideways'"),
    "key counts": (dict(keys=["k", "v"], right_keys=["k"]), ValueError,
                   "a join needs as many right keys as keys, not 1 and 2"),
    "no keys": (dict(keys=[]), ValueError, "a join needs at least one key"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_refusals(case):
    options, error, message = REFUSALS[case]
    left = vg.Table.from_arrow(pa.table({"k": [1, 2], "v": pa.array([1.0, 2.0], pa.float32())}))
    right = vg.Table.from_arrow(pa.table({"k": [1, 3], "s": [5, 6], "f": pa.array([0.5, 1.5], pa.float32())}))
    with pytest.raises(error) as raised:
        left.join(right, **options)
    assert str(raised.value) == message


@pytest.mark.parametrize("join_type", ["inner", "full outer"])
def test_joins_too_large_for_a_table_are_refused(operation_device, join_type):
    # Every left row matches every right row: 2.5e9 rows, more than int32 row numbers reach.
    ones = vg.Table.from_arrow(pa.table({"k": np.ones(50_000, np.int64)}), device=operation_device)
    with pytest.raises(vg.exceptions.OutOfMemoryError) as raised:
        ones.join(ones, "k", join_type=join_type)
    assert str(raised.value) == ("join_rows failed: the join gives 2500000000 rows, more than the 2147483647 a table "
                                 "of the engine holds")


def test_a_row_with_more_matches_than_a_driver_loop(operation_device):
    # One work-item writes a left row's matches: more than llvmpipe lets one loop run (65535).
    left = pa.table({"k": [1, 2, 1], "a": [0, 1, 2]})
    right = pa.table({"k": np.ones(70_000, np.int64), "b": np.arange(70_000)})
    check(left, right, operation_device, keys="k", join_type="left outer")


@pytest.mark.parametrize("join_type", JOIN_TYPES)
def test_string_keys_of_different_dictionaries(operation_device, rng, join_type):
    words = np.array(["pear", "apple", "", "fig", "Apple", "kiwi", "é"])
    left = pa.table({"name": pa.array(words[rng.integers(0, 5, 60)], mask=rng.random(60) < 0.1),
                     "n": pa.array(rng.integers(0, 2, 60)), "a": np.arange(60)})
    # The right dictionary lists the strings in another order, with some the left never has.
    right_names = pa.array(words[rng.integers(2, 7, 40)], mask=rng.random(40) < 0.1)
    right = pa.table({"name": right_names.dictionary_encode(), "n": pa.array(rng.integers(0, 2, 40)),
                      "b": np.arange(40)})
    expected_right = right.set_column(0, "name", right_names)
    got = vg.Table.from_arrow(left, device=operation_device).join(
        vg.Table.from_arrow(right, device=operation_device), ["name", "n"], join_type=join_type).to_arrow()
    expected = left.join(expected_right, ["name", "n"], join_type=join_type)
    assert got.column_names == expected.column_names
    assert rows_of(got) == rows_of(expected)
