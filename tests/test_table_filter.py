"""Filters of whole tables against pyarrow's Table.filter on the same data: every value width, bools,
strings, timestamps and dictionaries with nulls, masks keeping all, none or some rows, lengths
around a bitmap word, a work-group and a filter tile, and the engine entry's refusals."""

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

import vorentil_gpu as vg
from vorentil_gpu import _engine
from vorentil_gpu.exceptions import InvalidArgumentError

# A bitmap word is 32 rows, a work-group 256 work-items and a filter tile 2048 rows (8 per
# work-item); 6149 rows make four tiles, the last one nearly empty.
LENGTHS = [1, 31, 32, 33, 63, 65, 255, 256, 257, 2047, 2048, 2049, 6149]


def has_fp64(device):
    return _engine.kernel_target(vg.from_numpy(np.zeros(1, np.int32), device=device))["has_fp64"]


def mixed_table(rows, device, seed=3):
    """Columns of every value width, with about one row in five null."""
    rng = np.random.default_rng(seed)

    def nulls():
        return rng.random(rows) < 0.2

    columns = {
        "i8": pa.array(rng.integers(-128, 128, rows, dtype=np.int8), mask=nulls()),
        "u16": pa.array(rng.integers(0, 1 << 16, rows, dtype=np.uint16), mask=nulls()),
        "i32": pa.array(rng.integers(-2**31, 2**31, rows, dtype=np.int32), mask=nulls()),
        "u64": pa.array(rng.integers(0, 2**63, rows, dtype=np.uint64) * 2 + 1, mask=nulls()),
        "f32": pa.array(rng.standard_normal(rows).astype(np.float32), mask=nulls()),
        "flag": pa.array(rng.random(rows) < 0.5, mask=nulls()),
        "name": pa.array([f"s{i % 13}" for i in range(rows)], mask=nulls()),
        "when": pa.array(rng.integers(0, 10**15, rows), type=pa.timestamp("us"), mask=nulls()),
        "kind": pa.DictionaryArray.from_arrays(pa.array(rng.integers(0, 3, rows).astype(np.int32), mask=nulls()),
                                               pa.array(["red", "green", "blue"])),
        "dense": pa.array(rng.integers(-5, 5, rows, dtype=np.int64)),
    }
    if has_fp64(device):
        columns["f64"] = pa.array(rng.standard_normal(rows) * 1e9, mask=nulls())
    return pa.table(columns)


MASKS = {
    "some, with nulls": lambda rng, rows: pa.array(rng.random(rows) < 0.4, mask=rng.random(rows) < 0.15),
    "all": lambda rng, rows: pa.array(np.ones(rows, bool)),
    "none": lambda rng, rows: pa.array(np.zeros(rows, bool)),
    "all null": lambda rng, rows: pa.array([None] * rows, type=pa.bool_()),
    "all but the last": lambda rng, rows: pa.array(np.arange(rows) < rows - 1),
    "only the last": lambda rng, rows: pa.array(np.arange(rows) == rows - 1),
}


@pytest.mark.parametrize("rows", LENGTHS)
@pytest.mark.parametrize("mask_kind", list(MASKS))
def test_filter_by_a_mask_matches_pyarrow(rows, mask_kind, operation_device):
    arrow = mixed_table(rows, operation_device)
    mask = MASKS[mask_kind](np.random.default_rng(rows), rows)
    got = vg.Table.from_arrow(arrow, device=operation_device).filter(mask).to_arrow()
    expected = arrow.filter(mask)
    assert got.equals(expected), f"{mask_kind}, {rows} rows"


@pytest.mark.parametrize("rows", [2**21 + 2049])
def test_filter_of_runs_of_several_tiles_matches_pyarrow(rows, operation_device):
    # Past 1024 tiles every group takes several tiles of the mask.
    rng = np.random.default_rng(11)
    arrow = pa.table({
        "i16": pa.array(rng.integers(-2**15, 2**15, rows, dtype=np.int16), mask=rng.random(rows) < 0.3),
        "i64": pa.array(rng.integers(-2**62, 2**62, rows, dtype=np.int64), mask=rng.random(rows) < 0.3),
    })
    mask = pa.array(rng.random(rows) < 0.5, mask=rng.random(rows) < 0.1)
    got = vg.Table.from_arrow(arrow, device=operation_device).filter(mask).to_arrow()
    assert got.equals(arrow.filter(mask))


EXPRESSIONS = {
    "comparison": (lambda f: f("i32") > 0, lambda f: f("i32") > 0),
    "and of validity": (lambda f: (f("u16") > 30000) & f("f32").is_valid(),
                        lambda f: (f("u16") > 30000) & f("f32").is_valid()),
    "bool column": (lambda f: f("flag"), lambda f: f("flag")),
    "keeps nothing": (lambda f: f("dense") > 100, lambda f: f("dense") > 100),
    "keeps everything": (lambda f: f("dense") < 100, lambda f: f("dense") < 100),
}


@pytest.mark.parametrize("rows", [32, 257, 2049])
@pytest.mark.parametrize("name", list(EXPRESSIONS))
def test_filter_by_an_expression_matches_pyarrow(rows, name, operation_device):
    ours, theirs = EXPRESSIONS[name]
    arrow = mixed_table(rows, operation_device)
    got = vg.Table.from_arrow(arrow, device=operation_device).filter(ours(vg.field)).to_arrow()
    assert got.equals(arrow.filter(theirs(pc.field)))


@pytest.mark.parametrize("use_expression", [False, True])
def test_filter_on_a_callers_queue_matches_pyarrow(use_expression, operation_device, operation_queue):
    arrow = mixed_table(300, operation_device)
    table = vg.Table.from_arrow(arrow, device=operation_device)
    mask = vg.field("i32") > 0 if use_expression else pc.greater(arrow.column("i32"), 0).combine_chunks()
    got = table.filter(mask, queue=operation_queue).to_arrow(queue=operation_queue)
    assert got.equals(arrow.filter(pc.field("i32") > 0))


def test_repeated_filters_with_new_scalars_match_pyarrow(operation_device):
    arrow = mixed_table(32, operation_device)
    table = vg.Table.from_arrow(arrow, device=operation_device)
    for threshold in (-2**31, -5, 0, 7, 2**31 - 1):
        got = table.filter(vg.field("i32") > threshold).to_arrow()
        assert got.equals(arrow.filter(pc.field("i32") > threshold)), threshold


# ---- the engine entry ------------------------------------------------------------------------------

def column_tensors(values, device):
    column = vg.Column.from_arrow(values, device=device)
    return column, (column._values, column._validity, column._type)


def test_engine_filter_columns_of_mixed_widths_shares_one_count(operation_device):
    rows = 70
    rng = np.random.default_rng(5)
    arrays = [pa.array(rng.integers(-100, 100, rows, dtype=dtype), mask=rng.random(rows) < 0.25)
              for dtype in (np.int8, np.int16, np.int32, np.int64)]
    arrays.append(pa.array(rng.random(rows) < 0.5, mask=rng.random(rows) < 0.25))
    mask = pa.array(rng.random(rows) < 0.5, mask=rng.random(rows) < 0.25)
    columns = [column_tensors(array, operation_device) for array in arrays]
    mask_column, (mask_values, mask_validity, _) = column_tensors(mask, operation_device)
    pairs, kept = _engine.filter_columns([c[1][0] for c in columns], [c[1][1] for c in columns],
                                         [c[1][2] for c in columns], rows, mask_values, mask_validity)
    assert kept == pc.sum(mask).as_py()
    for (column, _), (values, validity), array in zip(columns, pairs, arrays):
        assert column._like(values, validity, kept, same_rows=False).to_arrow().equals(array.filter(mask))


def test_engine_filter_columns_without_columns_counts_the_mask(operation_device):
    mask = pa.array([True, None, False, True, True])
    _, (mask_values, mask_validity, _) = column_tensors(mask, operation_device)
    assert _engine.filter_columns([], [], [], 5, mask_values, mask_validity) == ([], 3)


def refusal_inputs(device):
    column, (values, validity, kind) = column_tensors(pa.array([1, 2, None, 4], type=pa.int64()), device)
    mask, (mask_values, mask_validity, _) = column_tensors(pa.array([True, False, True, True]), device)
    return column, mask, values, validity, kind, mask_values, mask_validity


def long_mask_values(like):
    """The values of a 40-row mask on the device of `like`."""
    device = vg.Device(like.device.split(":")[0])
    return vg.Column.from_numpy(np.ones(40, bool), device=device)._values


REFUSALS = {
    "rows past the mask": (
        lambda v, b, t, mv, mb: _engine.filter_columns([v], [b], [t], 40, mv, mb),
        "filter_columns failed: the filter mask's values holds 4 bytes, fewer than 40 elements of 1"),
    "rows past a column": (
        lambda v, b, t, mv, mb: _engine.filter_columns([mv], [mb], ["int64"], 4, mv, mb),
        "filter_columns failed: a filtered column's values holds 4 bytes, fewer than 4 elements of 8"),
    "a mask's bitmap that is too short": (
        lambda v, b, t, mv, mb: _engine.filter_columns([], [], [], 33, long_mask_values(mv), mb),
        "filter_columns failed: the filter mask's validity holds 4 bytes, fewer than 2 elements of 4"),
    "lists of unequal lengths": (
        lambda v, b, t, mv, mb: _engine.filter_columns([v, v], [b], [t, t], 4, mv, mb),
        "filter_columns failed: filter_columns takes one values, validity and type per column"),
    "an unknown value type": (
        lambda v, b, t, mv, mb: _engine.filter_columns([v], [b], ["int128"], 4, mv, mb),
        "filter_columns failed: the column engine has no value type int128"),
}


@pytest.mark.parametrize("name", list(REFUSALS))
def test_engine_filter_columns_refuses_bad_inputs(name, operation_device):
    call, message = REFUSALS[name]
    column, mask, values, validity, kind, mask_values, mask_validity = refusal_inputs(operation_device)
    with pytest.raises(InvalidArgumentError) as caught:
        call(values, validity, kind, mask_values, mask_validity)
    assert str(caught.value) == message
    # Nothing of the inputs is lost.
    assert column.to_arrow().equals(pa.array([1, 2, None, 4], type=pa.int64()))
    assert mask.to_arrow().equals(pa.array([True, False, True, True]))


@pytest.mark.parametrize("mask, error, message", [
    (pa.array([True, False]), pa.ArrowInvalid, "Filter inputs must all be the same length"),
    (np.array([1, 0, 1]), TypeError, "filter mask must be bool, not int64"),
])
def test_table_filter_refuses_bad_masks(mask, error, message, operation_device):
    table = vg.Table.from_pydict({"a": [1, 2, 3], "b": ["x", None, "z"]}, device=operation_device)
    with pytest.raises(error) as caught:
        table.filter(mask)
    assert str(caught.value) == message
    assert table.to_arrow().equals(pa.table({"a": [1, 2, 3], "b": ["x", None, "z"]}))
