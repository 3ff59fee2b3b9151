"""Column and coalesce give the same bits on every backend, and pyarrow.compute's answers, at lengths
around bitmap words, work-groups and scan blocks, and on columns larger than one device binding.

Integer, bool and moved float results (min, max, fill_null, take, filter, coalesce) must be equal
bit for bit. Float sums may add in another order on each backend. The float inputs of most cases
are multiples of 1/64 small enough that every partial sum is exact in float32, so that sums in any
order give the same bits and are compared bit for bit too; the "float32 rounding" inputs (normal
values, whose sums round) hold sums to the bound of any summation order instead: a sum of k terms
computed in any order is within (k - 1) * u * (sum of the magnitudes) of the exact sum (u = 2^-24
in float32), so two orders differ by at most twice that (FLOAT32_SUM_BOUND per term). `Column.sum`
adds float32 rows in double, or in float pairs of about 48 bits on a device without double
(FLOAT_SUM_BOUND per term).
"""

import math

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

import vorentil_gpu as vg

from conftest import AVAILABLE_BACKENDS

# Per term, relative to the sum of the magnitudes (see the module's docstring).
FLOAT32_SUM_BOUND = 2 * 2.0**-24
FLOAT_SUM_BOUND = 2 * 2.0**-44

# Around a bitmap word (32), a work-group (256), a scan block (2048), and one of many work-groups.
LENGTHS = [0, 1, 31, 32, 33, 255, 256, 257, 2049, 100_003]
# Lengths whose input is a slice of a longer Arrow array, at an offset that is not a whole byte of
# its bitmaps.
SLICED = {1, 31, 33, 255, 257, 100_003}
SLICE_OFFSET = 3
NULL_FRACTIONS = {"none": 0.0, "some": 0.3, "all": 1.0}
# Value kinds. float32 comes with zeros of both signs, on the grid of exact sums ("finite", and with
# NaN and infinities: "special"), and off it ("rounding", for the sums only).
KINDS = ["int32", "int64", "float32 finite", "float32 special", "bool"]
ROUNDING = "float32 rounding"
# 1/64: every partial sum of these lengths of values below 64 in magnitude is exact in float32.
FLOAT_GRID = 2.0**-6
FILL_VALUES = {"int32": -7, "int64": 2**40, "float32": -0.0, "bool": True}


def values_of(rng, kind, total):
    type_name = kind.split()[0]
    if type_name == "bool":
        return rng.random(total) < 0.5
    if type_name != "float32":
        info = np.iinfo(type_name)
        # Values near the type's limits, so that sums wrap as Arrow's do.
        return rng.integers(info.min // 4, info.max // 4, total, dtype=type_name, endpoint=True)
    if kind == ROUNDING:
        return (rng.standard_normal(total) * 100).astype(np.float32)
    values = (rng.integers(-4095, 4095, total, endpoint=True) * FLOAT_GRID).astype(np.float32)
    rows = np.arange(total)
    values[rows % 5 == 1] = -0.0
    if kind.endswith("special"):
        values[rows % 11 == 2] = np.nan
        values[rows % 13 == 4] = np.inf
        values[rows % 17 == 6] = -np.inf
    return values


def arrow_array(rng, kind, length, nulls, offset=0):
    total = length + offset
    values = values_of(rng, kind, total)
    mask = rng.random(total) < NULL_FRACTIONS[nulls]
    array = pa.array(values, mask=mask, type=pa.bool_() if kind == "bool" else pa.from_numpy_dtype(values.dtype))
    return array.slice(offset) if offset else array


class Case:
    """The inputs of one (kind, nulls, length) case as pyarrow arrays: the column, the other two
    columns of a coalesce, a filter mask and take indices (both with nulls)."""

    def __init__(self, kind, nulls, length):
        rng = np.random.default_rng([(KINDS + [ROUNDING]).index(kind), list(NULL_FRACTIONS).index(nulls), length])
        offset = SLICE_OFFSET if length in SLICED else 0
        self.kind, self.type_name = kind, kind.split()[0]
        self.array = arrow_array(rng, kind, length, nulls, offset)
        self.others = [arrow_array(rng, kind, length, "some", offset), arrow_array(rng, kind, length, "none")]
        self.mask = arrow_array(rng, "bool", length, "some", offset)
        index_type = pa.int32() if self.type_name in ("int32", "bool") else pa.int64()
        if length:
            self.indices = pa.array(rng.integers(0, length, length), mask=rng.random(length) < 0.1, type=index_type)
        else:
            self.indices = pa.array([None, None, None], index_type)


# Every method of a column, run the same way on each backend: name -> (ours, pyarrow's, kinds it
# applies to, whether its float results are sums). Ours takes the case and its columns on one
# device; both give host values (Python scalars, pyarrow arrays, or tuples of them).
def ours_count(case, columns):
    column = columns["array"]
    return column.count(), column.count("only_null"), column.count("all"), column.null_count


def arrow_count(case):
    array = case.array
    return pc.count(array).as_py(), pc.count(array, mode="only_null").as_py(), len(array), array.null_count


def rows_and_nulls(column):
    """A result column's rows, and its null count (which the column may have to count)."""
    return column.to_arrow(), column.null_count


def arrow_rows_and_nulls(array):
    return array, array.null_count


METHODS = {
    "to_arrow": (lambda case, c: c["array"].to_arrow(), lambda case: case.array, KINDS, False),
    "count": (ours_count, arrow_count, KINDS, False),
    "sum": (lambda case, c: c["array"].sum(), lambda case: pc.sum(case.array).as_py(), KINDS + [ROUNDING], True),
    "min": (lambda case, c: c["array"].min(), lambda case: pc.min(case.array).as_py(), KINDS, False),
    "max": (lambda case, c: c["array"].max(), lambda case: pc.max(case.array).as_py(), KINDS, False),
    "is_valid": (lambda case, c: c["array"].is_valid().to_arrow(), lambda case: pc.is_valid(case.array), KINDS,
                 False),
    "is_null": (lambda case, c: c["array"].is_null().to_arrow(), lambda case: pc.is_null(case.array), KINDS, False),
    "fill_null": (lambda case, c: c["array"].fill_null(FILL_VALUES[case.type_name]).to_arrow(),
                  lambda case: pc.fill_null(case.array, pa.scalar(FILL_VALUES[case.type_name], case.array.type)),
                  KINDS, False),
    "take": (lambda case, c: rows_and_nulls(c["array"].take(c["indices"])),
             lambda case: arrow_rows_and_nulls(pc.take(case.array, case.indices)), KINDS, False),
    "filter": (lambda case, c: rows_and_nulls(c["array"].filter(c["mask"])),
               lambda case: arrow_rows_and_nulls(pc.filter(case.array, case.mask)), KINDS, False),
    "coalesce": (lambda case, c: rows_and_nulls(vg.coalesce(c["array"], *c["others"])),
                 lambda case: arrow_rows_and_nulls(pc.coalesce(case.array, *case.others)), KINDS, False),
    "cumulative_sum": (lambda case, c: rows_and_nulls(c["array"].cumulative_sum()),
                       lambda case: arrow_rows_and_nulls(pc.cumulative_sum(case.array)), KINDS[:-1] + [ROUNDING], True),
    "cumulative_sum skip_nulls": (lambda case, c: rows_and_nulls(c["array"].cumulative_sum(skip_nulls=True)),
                                  lambda case: arrow_rows_and_nulls(pc.cumulative_sum(case.array, skip_nulls=True)),
                                  KINDS[:-1] + [ROUNDING], True),
}

CASES = [(method, kind, nulls, length) for method, (_, _, kinds, _) in METHODS.items() for kind in kinds
         for nulls in NULL_FRACTIONS for length in LENGTHS]


@pytest.fixture(scope="module")
def parity_inputs():
    """Cases and their device columns, built once per module (the module's tests share them) and
    released at its end."""
    cases, columns = {}, {}

    def inputs(kind, nulls, length, backend):
        key = (kind, nulls, length)
        if key not in cases:
            cases[key] = Case(kind, nulls, length)
        case = cases[key]
        if (key, backend) not in columns:
            device = vg.Device(backend)
            columns[key, backend] = {
                "array": vg.Column.from_arrow(case.array, device=device),
                "others": [vg.Column.from_arrow(other, device=device) for other in case.others],
                "mask": vg.Column.from_arrow(case.mask, device=device),
                "indices": vg.Column.from_arrow(case.indices, device=device),
            }
        return case, columns[key, backend]

    yield inputs
    cases.clear()
    columns.clear()


# ---- comparisons ------------------------------------------------------------------------------------


def magnitudes(array):
    """Running sums (float64) of the valid rows' magnitudes and counts, row by row, with skipped
    nulls adding nothing."""
    values = np.abs(array.fill_null(0).to_numpy(zero_copy_only=False).astype(np.float64))
    valid = array.is_valid().to_numpy(zero_copy_only=False)
    return np.cumsum(np.where(valid, values, 0.0)), np.cumsum(valid)


def float_bits(array):
    """The valid rows of a float32 array as their bit patterns (NaN kept as it is)."""
    return array.fill_null(0).to_numpy(zero_copy_only=False).astype(np.float32).view(np.uint32)


def assert_same(got, expected, source, summed, exact_nan_bits):
    """`got` equals `expected` (Python scalars, pyarrow arrays or tuples of them): bit for bit, or
    for float sums within the bound of another order of additions. `source` is the summed input."""
    if isinstance(expected, tuple):
        assert isinstance(got, tuple) and len(got) == len(expected)
        for one, other in zip(got, expected):
            assert_same(one, other, source, summed, exact_nan_bits)
        return
    if not isinstance(expected, pa.Array):
        assert type(got) is type(expected), (got, expected)
        if isinstance(expected, float) and math.isnan(expected):
            assert math.isnan(got)
        elif isinstance(expected, float) and summed and math.isfinite(expected):
            total, terms = magnitudes(source)
            assert abs(got - expected) <= FLOAT_SUM_BOUND * terms[-1] * total[-1], (got, expected)
        else:
            assert got == expected, (got, expected)
            if isinstance(expected, float):
                assert math.copysign(1, got) == math.copysign(1, expected), (got, expected)
        return
    assert got.type == expected.type
    assert got.is_null().to_pylist() == expected.is_null().to_pylist()
    if not pa.types.is_floating(expected.type):
        assert got.to_pylist() == expected.to_pylist()
        return
    got_bits, expected_bits = float_bits(got), float_bits(expected)
    got_values, expected_values = got_bits.view(np.float32), expected_bits.view(np.float32)
    nan = np.isnan(expected_values)
    if summed:
        total, terms = magnitudes(source)
        assert np.array_equal(np.isnan(got_values), nan)
        finite = np.isfinite(expected_values) & expected.is_valid().to_numpy(zero_copy_only=False)
        assert np.array_equal(got_values[~finite & ~nan], expected_values[~finite & ~nan])
        difference = np.abs(got_values[finite].astype(np.float64) - expected_values[finite])
        bound = FLOAT32_SUM_BOUND * terms[finite] * total[finite]
        assert np.all(difference <= bound), np.max(difference - bound)
    elif exact_nan_bits:
        assert np.array_equal(got_bits, expected_bits)
    else:
        assert np.array_equal(got_bits[~nan], expected_bits[~nan]) and np.array_equal(np.isnan(got_values), nan)


# ---- parity -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("method,kind,nulls,length", CASES)
def test_every_backend_gives_the_same_bits_and_pyarrows_answer(parity_inputs, method, kind, nulls, length):
    ours, arrow, _, is_sum = METHODS[method]
    summed = is_sum and kind == ROUNDING  # the other sums are exact in any order
    results = {}
    for backend in AVAILABLE_BACKENDS:
        case, columns = parity_inputs(kind, nulls, length, backend)
        results[backend] = ours(case, columns)
    case, _ = parity_inputs(kind, nulls, length, AVAILABLE_BACKENDS[0])
    reference = results[AVAILABLE_BACKENDS[0]]
    # Moved NaN keep their bits; NaN made by arithmetic (inf - inf) may differ in sign.
    exact_nan_bits = not is_sum
    for other_backend in AVAILABLE_BACKENDS[1:]:
        assert_same(results[other_backend], reference, case.array, summed, exact_nan_bits)
    assert_same(reference, arrow(case), case.array, summed, exact_nan_bits)


@pytest.mark.parametrize("length,bad_rows", [
    (1, {0: 1}),
    (257, {200: 257, 256: -1}),
    (2049, {5: 3000, 2048: -2049}),
    (100_003, {99_000: -5, 100_002: 100_003}),
])
def test_out_of_range_take_reports_pyarrows_index_on_every_backend(rng, length, bad_rows):
    # With bad indices in several work-groups, the one reported is the first, as pyarrow reports it.
    indices = rng.integers(0, length, length)
    for row, index in bad_rows.items():
        indices[row] = index
    with pytest.raises(IndexError) as expected:
        pc.take(pa.array(np.arange(length, dtype=np.int64)), pa.array(indices))
    for backend in AVAILABLE_BACKENDS:
        column = vg.Column.from_numpy(np.arange(length, dtype=np.int64), device=vg.Device(backend))
        with pytest.raises(IndexError) as raised:
            column.take(indices)
        assert str(raised.value) == str(expected.value), backend


def test_float_running_sums_keep_an_infinity_that_later_partial_sums_overflow_into(available_backend):
    # Partial sums of the block after the -inf overflow to +inf; added to the -inf before them they
    # would make NaN, where adding row by row keeps -inf.
    values = np.array([-np.inf] + [0.0] * 7 + [3e38, 3e38] + [0.0] * 6 + [1.0], np.float32)
    array = pa.array(values)
    column = vg.Column.from_arrow(array, device=vg.Device(available_backend))
    expected = pc.cumulative_sum(array)
    assert expected.to_pylist()[-1] == -np.inf
    assert column.cumulative_sum().to_arrow().to_pylist() == expected.to_pylist()


# ---- columns larger than one device binding -----------------------------------------------------------

# More rows than 128 MiB of values hold (the largest buffer some Vulkan drivers bind). The float
# values are small integers, so that every sum is exact in any order.
LARGE_ROWS = {"float32": 40_000_000, "int64": 20_000_000}
LARGE_FILL = {"float32": -2.5, "int64": -(2**40)}
LARGE_NULL_EVERY = 10  # rows r with r % 10 == 9 are null: the first null is row 9


class LargeInputs:
    """One large column on one device, with what its methods are checked against: its values and
    validity on the host, a second column for coalesce, a filter mask and reversing take indices."""

    def __init__(self, backend, type_name):
        n = LARGE_ROWS[type_name]
        rows = np.arange(n, dtype=np.int64)
        small = (rows * 7919) % 2001 - 1000
        self.values = small.astype(np.float32) / 64 if type_name == "float32" else small * 2**32 + rows
        self.valid = rows % LARGE_NULL_EVERY != LARGE_NULL_EVERY - 1
        self.other = (self.values * 3)[::-1].copy()
        self.keep = (rows % 3 == 0) | (rows >= n - 5)
        self.reverse = rows[::-1].astype(np.int32)
        device = vg.Device(backend)
        self.column = vg.Column.from_numpy(self.values, mask=~self.valid, device=device)
        self.other_column = vg.Column.from_numpy(self.other, device=device)
        self.type_name = type_name

    def running(self):
        return np.cumsum(np.where(self.valid, self.values, 0), dtype=self.values.dtype)


def masked(values, valid):
    return np.ma.MaskedArray(values, mask=~valid)


def first_rows_valid(n, rows):
    valid = np.zeros(n, bool)
    valid[:rows] = True
    return valid


# name -> (ours on the LargeInputs, the expected value from NumPy)
LARGE_METHODS = {
    "to_numpy": (lambda x: x.column.to_numpy(), lambda x: masked(x.values, x.valid)),
    "count": (lambda x: (x.column.count(), x.column.count("only_null"), x.column.null_count),
              lambda x: (int(x.valid.sum()), int((~x.valid).sum()), int((~x.valid).sum()))),
    "sum": (lambda x: x.column.sum(), lambda x: x.values[x.valid].sum(dtype=x.values.dtype).item()),
    "min": (lambda x: x.column.min(), lambda x: x.values[x.valid].min().item()),
    "max": (lambda x: x.column.max(), lambda x: x.values[x.valid].max().item()),
    "is_valid": (lambda x: x.column.is_valid().to_numpy(), lambda x: masked(x.valid, np.ones_like(x.valid))),
    "is_null": (lambda x: x.column.is_null().to_numpy(), lambda x: masked(~x.valid, np.ones_like(x.valid))),
    "fill_null": (lambda x: x.column.fill_null(LARGE_FILL[x.type_name]).to_numpy(),
                  lambda x: masked(np.where(x.valid, x.values, LARGE_FILL[x.type_name]).astype(x.values.dtype),
                                   np.ones_like(x.valid))),
    "take": (lambda x: x.column.take(x.reverse).to_numpy(), lambda x: masked(x.values[::-1], x.valid[::-1])),
    "filter": (lambda x: x.column.filter(x.keep).to_numpy(), lambda x: masked(x.values[x.keep], x.valid[x.keep])),
    "coalesce": (lambda x: vg.coalesce(x.column, x.other_column).to_numpy(),
                 lambda x: masked(np.where(x.valid, x.values, x.other), np.ones_like(x.valid))),
    "cumulative_sum": (lambda x: x.column.cumulative_sum().to_numpy(),
                       lambda x: masked(x.running(), first_rows_valid(len(x.values), LARGE_NULL_EVERY - 1))),
    "cumulative_sum skip_nulls": (lambda x: x.column.cumulative_sum(skip_nulls=True).to_numpy(),
                                  lambda x: masked(x.running(), x.valid)),
}


@pytest.fixture(scope="module", params=[(b, t) for b in AVAILABLE_BACKENDS for t in LARGE_ROWS],
                ids=lambda param: "-".join(param))
def large_inputs(request):
    """One large column per backend and value type, shared by the module's large-column tests."""
    inputs = LargeInputs(*request.param)
    yield inputs
    # The last test keeps its arguments until after the session's leak check: drop the device
    # columns here.
    inputs.column = inputs.other_column = None


def assert_masked_equal(got, expected):
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(np.ma.getmaskarray(got), np.ma.getmaskarray(expected))
    valid = ~np.ma.getmaskarray(expected)
    assert np.array_equal(got.data[valid], expected.data[valid])


@pytest.mark.parametrize("method", LARGE_METHODS)
def test_every_method_works_on_columns_larger_than_one_binding(large_inputs, method):
    ours, expected = LARGE_METHODS[method]
    got, wanted = ours(large_inputs), expected(large_inputs)
    if isinstance(wanted, np.ma.MaskedArray):
        assert_masked_equal(got, wanted)
    else:
        assert got == wanted and type(got) is type(wanted)
