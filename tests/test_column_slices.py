"""Column.slice and the concatenation behind concat_tables, for every value type against pyarrow:
offsets and lengths inside and at bitmap words and work-groups, nulls none, some and all."""

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

import vorentil_gpu as vg
from test_column_types import TYPES, column_of, make_array

SLICES = [(0, 1), (1, 30), (31, 2), (32, 32), (5, 300), (0, 600), (250, 350), (599, 1), (600, 0), (17, 0)]


@pytest.mark.parametrize("null_fraction", [0.0, 0.4, 1.0])
@pytest.mark.parametrize("name", TYPES)
def test_slice_matches_pyarrow(name, null_fraction, rng, operation_device):
    array = make_array(rng, name, 600, null_fraction, offset=3)
    column = column_of(array, operation_device)
    if column is None:
        return
    for offset, length in SLICES:
        sliced = column.slice(offset, length)
        expected = array.slice(offset, length)
        assert sliced.type == column.type and len(sliced) == len(expected)
        assert sliced.to_arrow().equals(expected), (offset, length)
        assert sliced.null_count == expected.null_count


@pytest.mark.parametrize("name", TYPES)
def test_concatenation_matches_pyarrow(name, rng, operation_device):
    array = make_array(rng, name, 700, 0.3)
    column = column_of(array, operation_device)
    if column is None:
        return
    for cuts in ([0, 700], [0, 3, 40, 41, 41, 300, 700], [0, 32, 64, 96, 700], list(range(0, 70, 7)) + [700]):
        pieces = [(start, stop - start) for start, stop in zip(cuts, cuts[1:])]
        joined = vg.Column._concat([column.slice(start, length) for start, length in pieces])
        expected = pa.concat_arrays([array.slice(start, length) for start, length in pieces])
        assert joined.to_arrow().equals(expected), cuts
        assert joined.null_count == expected.null_count


@pytest.mark.parametrize("call, error, message", [
    (lambda column: column.slice(-1), IndexError, "Offset must be non-negative"),
    (lambda column: column.slice(0, -2), ValueError, "Length must be non-negative"),
])
def test_slice_refusals_match_pyarrow(call, error, message, operation_device):
    values = np.arange(5)
    with pytest.raises(error, match=f"^{message}$"):
        call(pa.array(values))
    with pytest.raises(error, match=f"^{message}$"):
        call(vg.Column.from_numpy(values, device=operation_device))


def test_a_whole_slice_is_the_column_itself(operation_device):
    column = vg.Column.from_numpy(np.arange(5), device=operation_device)
    assert column.slice() is column and column.slice(0, 9) is column
