"""The runtime's built-in device operations, checked against NumPy references.

Drives libgpu_runtime directly through ctypes (tests/runtime_lib.py). Every operation runs with a
null queue and with an explicit queue, on data with nulls, garbage bits past the row count, and
the out-of-range indices, offsets and masks that the operations must handle safely.
"""

import ctypes
import mmap
import multiprocessing

import numpy as np
import pytest

import operations_lib
import runtime_lib

from operations_lib import OPERATIONS, Session, pack_bits, unpack_bits, words_for

SUCCESS, INVALID_HANDLE, INVALID_PARAM, OUT_OF_MEMORY = 0, 1, 2, 4
GARBAGE = 0xDEADBEEF  # pre-fill of outputs that an operation must overwrite


@pytest.fixture(scope="module")
def lib():
    return operations_lib.declare(runtime_lib.load())


@pytest.fixture
def backend_session(lib, operation_backend):
    """Makes sessions on each available backend in turn (closed after the test)."""
    sessions = []

    def make(use_queue):
        sessions.append(Session(lib, backend=runtime_lib.BACKEND_CODES[operation_backend], use_queue=use_queue))
        return sessions[-1]

    yield make
    for session in sessions:
        session.close()


@pytest.fixture(params=[False, True], ids=["null-queue", "queue"])
def session(request, lib, backend_session):
    yield backend_session(request.param)
    lib.vorentil_testing_reset()


@pytest.fixture(params=[False, True], ids=["device-paths", "gpu-paths"])
def code_paths(request, lib):
    """The device's own code paths, or the ones meant for GPUs (tiled gemm, coalesced reductions)
    forced, so that drivers of CPU devices run those too."""
    assert lib.vorentil_testing_force_gpu_paths(1 if request.param else 0) == 0
    yield request.param
    lib.vorentil_testing_force_gpu_paths(0)


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


class Column:
    """Host arrays that are uploaded and read back as one buffer each, by name."""

    def __init__(self, session, **arrays):
        self.session = session
        self.arrays = {name: np.ascontiguousarray(array) for name, array in arrays.items()}
        self.handles = {name: session.upload(array) for name, array in self.arrays.items()}

    def __getitem__(self, name):
        return self.handles[name]

    def read(self, name):
        array = self.arrays[name]
        return self.session.download(self.handles[name], array.dtype, array.size)


# ---- bitmaps --------------------------------------------------------------------------------------


def input_bitmap(flags):
    """The bitmap of `flags` with every bit past the last row set: input bitmaps must ignore them."""
    words = pack_bits(flags)
    tail = flags.size % 32
    if tail:
        words[-1] |= np.uint32((0xFFFFFFFF << tail) & 0xFFFFFFFF)
    return words


VALIDITY = {
    "mixed": lambda rng, count: rng.random(count) < 0.7,
    "rare-nulls": lambda rng, count: rng.random(count) > 0.003,  # whole blocks of valid rows among the others
    "all-null": lambda rng, count: np.zeros(count, dtype=bool),
    "all-valid": lambda rng, count: np.ones(count, dtype=bool),
}


# ---- linear algebra ---------------------------------------------------------------------------------


# On CPU devices counts up to a work-group (1024) take one group of the plain kernel (without the
# count check for a power of two), larger ones the range kernel; on GPU devices a count that is a
# whole number of groups (768) skips the check.
@pytest.mark.parametrize("count", [0, 1, 16, 33, 768, 1024, 1025, 100_003])
@pytest.mark.parametrize("alpha", [1.0, -2.5])
def test_axpy(session, rng, count, alpha):
    x = rng.standard_normal(count).astype(np.float32)
    y = rng.standard_normal(count + 3).astype(np.float32)  # the tail lies past the count
    col = Column(session, x=x, y=y)
    session.run("vorentil_gpu_axpy_f32", col["x"], col["y"], count, alpha)
    expected = y.copy()
    expected[:count] = np.float32(alpha) * x + y[:count]
    np.testing.assert_allclose(col.read("y"), expected, rtol=1e-6, atol=1e-6)


def test_axpy_on_one_buffer(session):
    x = np.arange(4001, dtype=np.float32)  # ranges of vector steps and a scalar tail on CPU devices
    col = Column(session, x=x)
    session.run("vorentil_gpu_axpy_f32", col["x"], col["x"], x.size, 3.0)
    np.testing.assert_array_equal(col.read("x"), 4 * x)


def test_repeated_calls_see_their_own_arguments(session, lib):
    """Kernel objects are reused and skip setting arguments equal to their previous call's. Each call
    below repeats some of the previous call's values and changes others; the buffers of every round
    are destroyed before the next round makes new ones of the same size, so a released memory
    object's address may come back for a different buffer."""
    rt = session.rt
    for round_index in range(6):
        count, alpha = (7, 2.0) if round_index % 3 else (5, -1.0)
        x_host = np.full(8, round_index + 1, np.float32)
        y_host = np.arange(8, dtype=np.float32)
        x, y = rt.buffer(session.context, 32), rt.buffer(session.context, 32)
        try:
            for buffer, host in ((x, x_host), (y, y_host)):
                rt.check("vorentil_gpu_copy_h2d", lib.vorentil_gpu_copy_h2d(buffer, host.ctypes.data, 32, session.queue))
            session.run("vorentil_gpu_axpy_f32", x, y, count, alpha)
            session.run("vorentil_gpu_axpy_f32", x, y, count, alpha)  # identical: every argument as before
            session.run("vorentil_gpu_axpy_f32", y, x, 3, 0.5)  # the same kernel, buffers swapped
            expected_y = y_host.copy()
            expected_y[:count] += 2 * np.float32(alpha) * x_host[:count]
            expected_x = x_host.copy()
            expected_x[:3] += np.float32(0.5) * expected_y[:3]
            np.testing.assert_array_equal(session.download(y, np.float32, 8), expected_y)
            np.testing.assert_array_equal(session.download(x, np.float32, 8), expected_x)
        finally:
            session.sync()
            lib.vorentil_gpu_destroy_buffer(x)
            lib.vorentil_gpu_destroy_buffer(y)


@pytest.mark.usefixtures("code_paths")
@pytest.mark.parametrize(
    "m, n, k",
    [(0, 5, 3), (4, 0, 3), (4, 5, 0), (1, 1, 1), (4, 5, 3), (17, 33, 5), (64, 64, 64), (31, 7, 129), (1, 300, 2),
     (40, 70, 33), (130, 270, 600), (20, 70, 1100), (9, 40, 6000)],
    # (17, 33, 5), (40, 70, 33), (130, 270, 600): whole and partial row panels of A with k short of,
    # or past, the last whole run of 16 values that gemm_pack_a transposes at once;
    # (130, 270, 600): several blocks of C with ragged edges; (20, 70, 1100): more of k than one slice
    # takes; (9, 40, 6000): more work per block of C than a device with a loop iteration limit
    # (llvmpipe) runs correctly
)
@pytest.mark.parametrize("alpha, beta", [(1.0, 0.0), (0.5, 2.0), (-1.0, 1.0)])
def test_gemm(session, rng, m, n, k, alpha, beta):
    a = rng.standard_normal((m, k)).astype(np.float32)
    b = rng.standard_normal((k, n)).astype(np.float32)
    # With beta 0 the old contents of C are never read: NaN there must not reach the result.
    c = np.full((m, n), np.nan, np.float32) if beta == 0 else rng.standard_normal((m, n)).astype(np.float32)
    col = Column(session, a=a, b=b, c=c)
    session.run("vorentil_gpu_gemm_f32", col["a"], col["b"], col["c"], m, n, k, alpha, beta)
    expected = alpha * (a.astype(np.float64) @ b.astype(np.float64))
    if beta != 0:
        expected += beta * c
    np.testing.assert_allclose(col.read("c").reshape(m, n), expected, rtol=1e-4, atol=1e-4)


NRM2_CASES = {
    "empty": np.zeros(0, np.float32),
    "three-four": np.array([3, -4], np.float32),
    "squares-overflow": np.full(1000, 1e36, np.float32),  # the squares overflow, the norm does not
    "squares-underflow": np.full(1000, 3e-30, np.float32),
    "denormals": np.full(7, 1e-44, np.float32),
    "mixed-scales": np.array([1e30, 1, -1e-30, 0, 2e30], np.float32),
    "random": np.random.default_rng(5).standard_normal(250_001).astype(np.float32),
    "infinity": np.array([1, -np.inf, 2], np.float32),
    "nan": np.array([1, np.nan, np.inf], np.float32),
}


@pytest.mark.usefixtures("code_paths")
@pytest.mark.parametrize("case", NRM2_CASES)
def test_nrm2(session, case):
    x = NRM2_CASES[case]
    col = Column(session, x=x, result=np.array([GARBAGE], np.uint32).view(np.float32))
    session.run("vorentil_gpu_nrm2_f32", col["x"], col["result"], x.size)
    expected = np.float32(np.sqrt(np.sum(np.square(x.astype(np.float64)))))
    np.testing.assert_allclose(col.read("result")[0], expected, rtol=1e-6)


# ---- column reductions, fills and validity ------------------------------------------------------------

I32_EXTREMES = np.array([np.iinfo(np.int32).min, np.iinfo(np.int32).max], np.int32)


def reference_reduction(kind, data, valid):
    values = data[valid]
    if values.size == 0:
        return 0, 0
    if kind == "sum_f32":
        return np.float32(values.astype(np.float64).sum()), 1
    if kind == "sum_i64":
        return int(values.astype(np.int64).sum()), 1
    return int(values.min() if kind == "min" else values.max()), 1


REDUCTIONS = {
    "sum_f32": ("vorentil_gpu_dataframe_reduce_sum_f32", np.float32, np.float32),
    "sum_i64": ("vorentil_gpu_dataframe_reduce_sum_i32_to_i64", np.int32, np.int64),
    "min": ("vorentil_gpu_dataframe_reduce_min_i32", np.int32, np.int32),
    "max": ("vorentil_gpu_dataframe_reduce_max_i32", np.int32, np.int32),
}


@pytest.mark.usefixtures("code_paths")
@pytest.mark.parametrize("kind", REDUCTIONS)
@pytest.mark.parametrize("count", [0, 1, 33, 1000, 100_000])
@pytest.mark.parametrize("validity", VALIDITY)
def test_column_reduction(session, rng, kind, count, validity):
    name, data_type, output_type = REDUCTIONS[kind]
    valid = VALIDITY[validity](rng, count)
    if data_type is np.float32:
        data = rng.standard_normal(count).astype(np.float32)
    else:
        # Large magnitudes: the int64 sum must widen before adding.
        data = rng.integers(-(2**31), 2**31, count, dtype=np.int64).astype(np.int32)
        data[: min(count, 2)] = I32_EXTREMES[: min(count, 2)]
    col = Column(
        session,
        data=data,
        valid=input_bitmap(valid),
        output=np.full(np.dtype(output_type).itemsize, 0xEE, np.uint8).view(output_type),
        output_valid=np.array([GARBAGE], np.uint32),
    )
    session.run(name, col["data"], col["valid"], col["output"], col["output_valid"], count)
    expected, expected_valid = reference_reduction(kind, data, valid)
    assert col.read("output_valid")[0] == expected_valid  # the whole word, not only bit 0
    if kind == "sum_f32":
        np.testing.assert_allclose(col.read("output")[0], expected, rtol=1e-5, atol=1e-5)
    else:
        assert col.read("output")[0] == expected


@pytest.mark.parametrize("typed", ["f32", "i32"])
@pytest.mark.parametrize("count", [0, 1, 32, 33, 5000])
@pytest.mark.parametrize("in_place", [False, True], ids=["separate", "in-place"])
def test_fill_null(session, rng, typed, count, in_place):
    valid = VALIDITY["mixed"](rng, count)
    if typed == "f32":
        data, fill, name = rng.standard_normal(count).astype(np.float32), -7.5, "vorentil_gpu_dataframe_fill_null_f32"
    else:
        data, fill, name = rng.integers(-100, 100, count).astype(np.int32), -7, "vorentil_gpu_dataframe_fill_null_i32"
    col = Column(session, data=data, valid=input_bitmap(valid),
                 output=np.full(count, GARBAGE, np.uint32).view(data.dtype),
                 output_valid=np.full(words_for(count), GARBAGE, np.uint32))
    out, out_valid = ("data", "valid") if in_place else ("output", "output_valid")
    args = (col["data"], col["valid"], col[out], col[out_valid])
    if typed == "f32":
        session.run(name, *args, count, fill)
    else:
        session.run(name, *args, fill, count)
    np.testing.assert_array_equal(col.read(out), np.where(valid, data, data.dtype.type(fill)))
    np.testing.assert_array_equal(col.read(out_valid), pack_bits(np.ones(count, bool)))


FILL_COUNTS = [0, 1, 31, 32, 33, 1000]


@pytest.mark.parametrize("count", FILL_COUNTS)
def test_value_fills(session, count):
    length = count + 2  # the elements past the count stay as they are
    col = Column(session, f32=np.full(length, 9, np.float32), i32=np.full(length, 9, np.int32),
                 rng=np.full(length, 9, np.int32))
    session.run("vorentil_gpu_dataframe_fill_constant_f32", col["f32"], count, -1.25)
    session.run("vorentil_gpu_dataframe_fill_constant_i32", col["i32"], -(2**31), count)
    session.run("vorentil_gpu_dataframe_fill_range_i32", col["rng"], -5, count)
    tail = [9, 9]
    np.testing.assert_array_equal(col.read("f32"), [-1.25] * count + tail)
    np.testing.assert_array_equal(col.read("i32"), [-(2**31)] * count + tail)
    np.testing.assert_array_equal(col.read("rng"), list(range(-5, count - 5)) + tail)


def test_fill_range_wraps_in_int32(session):
    col = Column(session, out=np.zeros(3, np.int32))
    session.run("vorentil_gpu_dataframe_fill_range_i32", col["out"], 2**31 - 2, 3)
    np.testing.assert_array_equal(col.read("out"), [2**31 - 2, 2**31 - 1, -(2**31)])


@pytest.mark.parametrize("count", FILL_COUNTS)
def test_validity_fills(session, count):
    words = words_for(count)
    sentinel = np.uint32(0x12345678)
    col = Column(session, valid=np.append(np.zeros(words, np.uint32), sentinel),
                 null=np.append(np.full(words, GARBAGE, np.uint32), sentinel))
    session.run("vorentil_gpu_dataframe_fill_validity_all_valid_u32", col["valid"], count)
    session.run("vorentil_gpu_dataframe_fill_validity_all_null_u32", col["null"], count)
    # Unused trailing bits of the last word are zero; the word past the bitmap is untouched.
    np.testing.assert_array_equal(col.read("valid"), np.append(pack_bits(np.ones(count, bool)), sentinel))
    np.testing.assert_array_equal(col.read("null"), np.append(np.zeros(words, np.uint32), sentinel))


@pytest.mark.parametrize("count", [0, 1, 31, 33, 70_000])
@pytest.mark.parametrize("validity", VALIDITY)
def test_bitmap_conversions(session, rng, count, validity):
    valid = VALIDITY[validity](rng, count)
    col = Column(session, valid=input_bitmap(valid), count=np.array([GARBAGE], np.uint32),
                 is_valid=np.full(count, 7, np.uint8), is_null=np.full(count, 7, np.uint8))
    session.run("vorentil_gpu_dataframe_count_valid_u32", col["valid"], col["count"], count)
    session.run("vorentil_gpu_dataframe_is_valid_u8", col["valid"], col["is_valid"], count)
    session.run("vorentil_gpu_dataframe_is_null_u8", col["valid"], col["is_null"], count)
    assert col.read("count")[0] == valid.sum()
    np.testing.assert_array_equal(col.read("is_valid"), valid.astype(np.uint8))
    np.testing.assert_array_equal(col.read("is_null"), (~valid).astype(np.uint8))


# ---- row movement and prefix scans -------------------------------------------------------------------


def row_values(rng, typed, count):
    if typed == "f32":
        return rng.standard_normal(count).astype(np.float32)
    return rng.integers(-(2**31), 2**31, count, dtype=np.int64).astype(np.int32)


def hostile_indices(rng, count, input_count):
    """Indices in range, plus -1, int32 extremes and the first index past the end."""
    indices = rng.integers(0, max(input_count, 1), count).astype(np.int32)
    specials = np.array([-1, -(2**31), 2**31 - 1, input_count], np.int64).astype(np.int32)
    positions = rng.choice(count, size=min(count, 3 * len(specials)), replace=False) if count else []
    for i, position in enumerate(positions):
        indices[position] = specials[i % len(specials)]
    return indices


def reference_gather(data, valid, indices):
    input_count = data.size
    in_range = (indices >= 0) & (indices < input_count)
    source = np.where(in_range, indices, 0)
    taken = in_range & (valid[source] if input_count else False)
    return np.where(taken, data[source] if input_count else 0, 0).astype(data.dtype), taken


@pytest.mark.parametrize("typed", ["f32", "i32"])
@pytest.mark.parametrize("input_count, output_count", [(0, 5), (5, 0), (1, 1), (100, 40), (40, 100), (3000, 70_001)])
def test_gather(session, rng, typed, input_count, output_count):
    data = row_values(rng, typed, input_count)
    valid = VALIDITY["mixed"](rng, input_count)
    indices = hostile_indices(rng, output_count, input_count)
    col = Column(session, data=data, valid=input_bitmap(valid), indices=indices,
                 output=np.full(output_count, GARBAGE, np.uint32).view(data.dtype),
                 output_valid=np.full(words_for(output_count), GARBAGE, np.uint32))
    session.run(f"vorentil_gpu_dataframe_gather_{typed}", col["data"], col["valid"], col["indices"], col["output"],
                col["output_valid"], input_count, output_count)
    expected, taken = reference_gather(data, valid, indices)
    np.testing.assert_array_equal(col.read("output"), expected)
    np.testing.assert_array_equal(col.read("output_valid"), pack_bits(taken))


def reference_scatter(data, valid, indices, output, output_valid_words):
    output = output.copy()
    bits = unpack_bits(output_valid_words, output.size)
    for row, target in enumerate(indices):
        if 0 <= target < output.size:
            output[target] = data[row]
            bits[target] |= valid[row]
    words = output_valid_words.copy()
    words[: words_for(output.size)] = (words[: words_for(output.size)] & ~pack_bits(np.ones(output.size, bool))) | (
        pack_bits(bits)
    )
    return output, words


@pytest.mark.parametrize("typed", ["f32", "i32"])
@pytest.mark.parametrize("input_count, output_count", [(0, 5), (5, 0), (1, 1), (40, 100), (30_000, 70_001)])
def test_scatter(session, rng, typed, input_count, output_count):
    data = row_values(rng, typed, input_count)
    valid = VALIDITY["mixed"](rng, input_count)
    # Distinct destinations (duplicates have no defined winner), then some out of range.
    indices = rng.permutation(max(output_count, input_count))[:input_count].astype(np.int32)
    indices[indices >= output_count] = -1
    if input_count >= 4:
        indices[:4] = [-(2**31), 2**31 - 1, output_count, -1]
    output = row_values(rng, typed, output_count)
    # Destination bits start mixed, and bits past the row count hold garbage that must survive.
    output_valid = input_bitmap(VALIDITY["mixed"](rng, output_count))
    col = Column(session, data=data, valid=input_bitmap(valid), indices=indices, output=output,
                 output_valid=output_valid)
    session.run(f"vorentil_gpu_dataframe_scatter_{typed}", col["data"], col["valid"], col["indices"], col["output"],
                col["output_valid"], input_count, output_count)
    expected, expected_valid = reference_scatter(data, valid, indices, output, output_valid)
    np.testing.assert_array_equal(col.read("output"), expected)
    np.testing.assert_array_equal(col.read("output_valid"), expected_valid)


def test_scatter_duplicates_write_one_source(session):
    data = np.array([1, 2, 3, 4], np.float32)
    col = Column(session, data=data, valid=pack_bits([True, False, True, False]),
                 indices=np.array([1, 1, 1, 1], np.int32), output=np.zeros(3, np.float32),
                 output_valid=np.zeros(1, np.uint32))
    session.run("vorentil_gpu_dataframe_scatter_f32", col["data"], col["valid"], col["indices"], col["output"],
                col["output_valid"], 4, 3)
    output = col.read("output")
    assert output[1] in data and output[0] == 0 and output[2] == 0
    assert col.read("output_valid")[0] == 0b010  # a valid source set the bit


def reference_compact(data, valid, mask, prefix_sum, output):
    output = output.copy()
    bits = np.zeros(output.size, bool)
    for row in range(data.size):
        if mask[row] == 1 and prefix_sum[row] < output.size:
            output[prefix_sum[row]] = data[row]
            bits[prefix_sum[row]] = valid[row]
    return output, pack_bits(bits)


@pytest.mark.parametrize("typed", ["f32", "i32"])
@pytest.mark.parametrize("count, output_length", [(0, 0), (0, 5), (10, 0), (10, 3), (33, 40), (50_000, 20_000)])
def test_compact_by_mask(session, rng, typed, count, output_length):
    data = row_values(rng, typed, count)
    valid = VALIDITY["mixed"](rng, count)
    # Only a mask of exactly 1 selects; prefix sums may run past the output.
    mask = rng.choice(np.array([0, 1, 1, 2, 0xFFFFFFFF], np.uint32), count)
    prefix_sum = (np.cumsum(mask == 1) - 1).clip(0).astype(np.uint32)
    if count:
        prefix_sum[rng.integers(0, count)] = 0xFFFFFFFF
    output = row_values(rng, typed, output_length)
    col = Column(session, data=data, valid=input_bitmap(valid), mask=mask, prefix_sum=prefix_sum, output=output,
                 output_valid=np.full(words_for(output_length), GARBAGE, np.uint32))
    session.run(f"vorentil_gpu_dataframe_compact_by_mask_{typed}", col["data"], col["valid"], col["mask"],
                col["prefix_sum"], col["output"], col["output_valid"], count, output_length)
    expected, expected_valid = reference_compact(data, valid, mask, prefix_sum, output)
    np.testing.assert_array_equal(col.read("output"), expected)
    np.testing.assert_array_equal(col.read("output_valid"), expected_valid)


@pytest.mark.parametrize("count", [0, 1, 32, 33, 70_001])
def test_coalesce(session, rng, count):
    col1, col2 = rng.standard_normal(count).astype(np.float32), rng.standard_normal(count).astype(np.float32)
    valid1, valid2 = VALIDITY["mixed"](rng, count), rng.random(count) < 0.5
    col = Column(session, col1=col1, valid1=input_bitmap(valid1), col2=col2, valid2=input_bitmap(valid2),
                 output=np.full(count, np.nan, np.float32),
                 output_valid=np.full(words_for(count), GARBAGE, np.uint32))
    session.run("vorentil_gpu_dataframe_coalesce_f32", col["col1"], col["valid1"], col["col2"], col["valid2"],
                col["output"], col["output_valid"], count)
    expected = np.where(valid1, col1, np.where(valid2, col2, np.float32(0)))
    np.testing.assert_array_equal(col.read("output"), expected)
    np.testing.assert_array_equal(col.read("output_valid"), pack_bits(valid1 | valid2))


@pytest.mark.parametrize("count", [0, 1, 32, 33, 70_001])
@pytest.mark.parametrize("in_place", [False, True], ids=["separate", "in-place"])
def test_copy_if_valid(session, rng, count, in_place):
    src, dst = rng.standard_normal(count).astype(np.float32), rng.standard_normal(count).astype(np.float32)
    src_valid, dst_valid = VALIDITY["mixed"](rng, count), rng.random(count) < 0.5
    col = Column(session, src=src, src_valid=input_bitmap(src_valid), dst_valid=input_bitmap(dst_valid), dst=dst,
                 out_valid=np.full(words_for(count), GARBAGE, np.uint32))
    out_valid = "dst_valid" if in_place else "out_valid"
    session.run("vorentil_gpu_dataframe_copy_if_valid_f32", col["src"], col["src_valid"], col["dst_valid"],
                col["dst"], col[out_valid], count)
    both = src_valid & dst_valid
    np.testing.assert_array_equal(col.read("dst"), np.where(both, src, dst))
    np.testing.assert_array_equal(col.read(out_valid), pack_bits(both))


SCAN_COUNTS = [0, 1, 31, 32, 33, 256, 8192, 8193, 100_000]


@pytest.mark.parametrize("count", SCAN_COUNTS)
@pytest.mark.parametrize("validity", VALIDITY)
def test_inclusive_scan_valid_prefix(session, rng, count, validity):
    valid = VALIDITY[validity](rng, count)
    if validity == "mixed" and count > 40:
        valid[: count // 2] = True  # a long valid prefix, so the prefix bits span many words and blocks
    data = rng.standard_normal(count).astype(np.float32)
    col = Column(session, data=data, valid=input_bitmap(valid), output=np.full(count, np.nan, np.float32),
                 output_valid=np.full(words_for(count), GARBAGE, np.uint32))
    session.run("vorentil_gpu_dataframe_inclusive_scan_sum_f32", col["data"], col["valid"], col["output"],
                col["output_valid"], count)
    terms = np.where(valid, data, 0).astype(np.float64)
    expected = np.cumsum(terms)
    tolerance = 1e-5 * np.maximum(np.cumsum(np.abs(terms)), 1)
    assert np.all(np.abs(col.read("output") - expected) <= tolerance)
    np.testing.assert_array_equal(col.read("output_valid"), pack_bits(np.logical_and.accumulate(valid)))


@pytest.mark.parametrize("count", SCAN_COUNTS)
@pytest.mark.parametrize("validity", VALIDITY)
def test_inclusive_scan_i32_to_i64_skip_nulls(session, rng, count, validity):
    valid = VALIDITY[validity](rng, count)
    data = rng.integers(-(2**31), 2**31, count, dtype=np.int64).astype(np.int32)
    data[: min(count, 8)] = np.iinfo(np.int32).max  # the running sum leaves the int32 range at once
    col = Column(session, data=data, valid=input_bitmap(valid), output=np.full(count, -1, np.int64),
                 output_valid=np.full(words_for(count), GARBAGE, np.uint32))
    session.run("vorentil_gpu_dataframe_inclusive_scan_sum_i32_to_i64_skip_nulls", col["data"], col["valid"],
                col["output"], col["output_valid"], count)
    np.testing.assert_array_equal(col.read("output"), np.cumsum(np.where(valid, data.astype(np.int64), 0)))
    np.testing.assert_array_equal(col.read("output_valid"), pack_bits(valid))


def test_inclusive_scan_in_place(session, rng):
    data = rng.standard_normal(20_000).astype(np.float32)
    valid = np.ones(20_000, bool)
    col = Column(session, data=data, valid=pack_bits(valid))
    session.run("vorentil_gpu_dataframe_inclusive_scan_sum_f32", col["data"], col["valid"], col["data"],
                col["valid"], 20_000)
    np.testing.assert_allclose(col.read("data"), np.cumsum(data.astype(np.float64)), rtol=1e-5, atol=1e-3)
    np.testing.assert_array_equal(col.read("valid"), pack_bits(valid))


# ---- regression metrics ------------------------------------------------------------------------------


def reference_metric(metric, t, p, centers):
    t, p = t.astype(np.float64), p.astype(np.float64)
    r = t - p
    with np.errstate(divide="ignore", invalid="ignore"):
        if metric == "mse":
            return np.mean(r * r)
        if metric == "rmse":
            return np.sqrt(np.mean(r * r))
        if metric == "mae":
            return np.mean(np.abs(r))
        if metric == "mape":
            return np.mean(np.abs(r / t))
        if metric == "r2_score":
            (y_mean,) = centers
            return 1 - np.sum(r * r) / np.sum((t - y_mean) ** 2)
        mean_residuals, mean_true = centers
        return 1 - np.mean((r - mean_residuals) ** 2) / np.mean((t - mean_true) ** 2)


METRICS = ["mse", "rmse", "mae", "mape", "r2_score", "explained_variance_score"]


def run_metric(session, metric, t, p, centers=None):
    t64, p64 = t.astype(np.float64), p.astype(np.float64)
    if centers is None and metric == "r2_score":
        centers = [t64.mean()]
    elif centers is None and metric == "explained_variance_score":
        centers = [(t64 - p64).mean(), t64.mean()]
    centers = [np.float32(value) for value in centers or []]
    col = Column(session, t=t, p=p, result=np.array([GARBAGE], np.uint32).view(np.float32),
                 **{f"center{i}": np.array([value], np.float32) for i, value in enumerate(centers)})
    center_handles = [col[f"center{i}"] for i in range(len(centers))]
    session.run(f"vorentil_gpu_ml_{metric}_f32", col["t"], col["p"], *center_handles, col["result"], t.size)
    return col.read("result")[0], centers


@pytest.mark.usefixtures("code_paths")
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("count", [1, 7, 1000, 300_000])
def test_metric(session, rng, metric, count):
    t = (rng.standard_normal(count) * 10 + 50).astype(np.float32)
    p = (t + rng.standard_normal(count)).astype(np.float32)
    if count == 1 and metric in ("r2_score", "explained_variance_score"):
        t = np.array([3.0], np.float32)  # a single row has no variance: let the centre differ from it
        result, centers = run_metric(session, metric, t, p, [2.0] if metric == "r2_score" else [0.5, 2.0])
    else:
        result, centers = run_metric(session, metric, t, p)
    np.testing.assert_allclose(result, reference_metric(metric, t, p, centers), rtol=1e-5)


@pytest.mark.parametrize(
    "metric, t, p, expected",
    [
        ("mape", [0.0, 1.0], [1.0, 1.0], np.inf),  # a zero in y_true divides by zero
        ("mape", [0.0, 1.0], [0.0, 1.0], np.nan),  # 0 / 0
        ("r2_score", [2.0, 2.0], [1.0, 2.0], -np.inf),  # constant y_true
        ("mse", [], [], np.nan),  # no rows: the mean of nothing
        ("mae", [1.0, np.inf], [1.0, 0.0], np.inf),
    ],
)
def test_metric_ieee_cases(session, metric, t, p, expected):
    result, _ = run_metric(session, metric, np.array(t, np.float32), np.array(p, np.float32))
    np.testing.assert_equal(result, np.float32(expected))


# ---- sparse and graph --------------------------------------------------------------------------------


def reference_spmv(row_offsets, col_indices, values, x, rows):
    """y, and per row the sum of the magnitudes of its terms (the scale of rounding errors)."""
    nnz, cols = values.size, x.size
    y, magnitude = np.zeros(rows, np.float64), np.zeros(rows, np.float64)
    for row in range(rows):
        start, end = min(int(row_offsets[row]), nnz), min(int(row_offsets[row + 1]), nnz)
        kept = [k for k in range(start, end) if col_indices[k] < cols]
        terms = values[kept].astype(np.float64) * x[col_indices[kept]].astype(np.float64)
        y[row], magnitude[row] = terms.sum(), np.abs(terms).sum()
    return y, magnitude


def random_csr(rng, rows, cols, density):
    counts = rng.binomial(cols, density, rows)
    row_offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.uint32)
    col_indices = np.concatenate([rng.choice(cols, c, replace=False) for c in counts] or [[]]).astype(np.uint32)
    return row_offsets, col_indices


def malformed_csr(rng, rows, cols, nnz):
    """Offsets that decrease, jump past nnz or hold the uint32 maximum; columns past `cols`."""
    row_offsets = rng.integers(0, nnz + 3, rows + 1).astype(np.uint32)
    row_offsets[rng.integers(0, rows + 1)] = 0xFFFFFFFF
    col_indices = rng.integers(0, cols + 4, nnz).astype(np.uint32)
    col_indices[0] = 0xFFFFFFFF
    return row_offsets, col_indices


@pytest.mark.usefixtures("code_paths")
@pytest.mark.parametrize("structure", ["empty-matrix", "no-entries", "no-columns", "well-formed", "large", "malformed",
                                       "every-length"])
def test_csr_spmv(session, rng, structure):
    rows, cols = {"empty-matrix": (0, 4), "no-entries": (5, 4), "no-columns": (6, 0), "large": (5000, 3000),
                  "every-length": (55, 60)}.get(structure, (60, 45))
    if structure == "malformed":
        row_offsets, col_indices = malformed_csr(rng, rows, cols, 200)
    elif structure == "no-columns":  # every entry names a column past the (empty) vector
        row_offsets = np.array([0, 0, 3, 11, 20, 36, 40], np.uint32)
        col_indices = rng.integers(0, 5, 40).astype(np.uint32)
    elif structure == "every-length":
        # Rows of 0 to 54 entries, shortest last: every length around one and two chunks of 8, a
        # partial chunk that ends at the end of the arrays, and a row count that leaves rows over
        # after the last group of four.
        counts = np.arange(rows)[::-1]
        row_offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.uint32)
        col_indices = np.concatenate([rng.choice(cols, c, replace=False) for c in counts]).astype(np.uint32)
    else:
        density = 0.0 if structure == "no-entries" else 0.1
        row_offsets, col_indices = random_csr(rng, rows, cols, density)
    values = rng.standard_normal(col_indices.size).astype(np.float32)
    x = rng.standard_normal(cols).astype(np.float32)
    col = Column(session, row_offsets=row_offsets, col_indices=col_indices, values=values, x=x,
                 y=np.full(rows, np.nan, np.float32))
    session.run("vorentil_gpu_csr_spmv_f32", col["row_offsets"], col["col_indices"], col["values"], col["x"],
                col["y"], rows, cols, values.size)
    expected, magnitude = reference_spmv(row_offsets, col_indices, values, x, rows)
    assert np.all(np.abs(col.read("y") - expected) <= 1e-6 * magnitude + 1e-30)


def test_csr_spmv_rows_longer_than_a_loop_limit(session, rng, operation_backend):
    """Rows of more than 65535 entries, which some drivers' loop limits would cut short."""
    _, record = session.rt.capabilities(runtime_lib.BACKEND_CODES[operation_backend])
    if operation_backend == "opencl" and b"llvmpipe" in record.device_name:
        pytest.skip("llvmpipe's OpenCL ends a work-item's loops after 65535 iterations")
    cols, long_row = 1000, 300_000
    row_offsets = np.array([0, long_row, long_row, long_row + 70_000], np.uint32)
    col_indices = rng.integers(0, cols, int(row_offsets[-1])).astype(np.uint32)
    values = rng.standard_normal(col_indices.size).astype(np.float32)
    x = rng.standard_normal(cols).astype(np.float32)
    col = Column(session, row_offsets=row_offsets, col_indices=col_indices, values=values, x=x,
                 y=np.full(3, np.nan, np.float32))
    session.run("vorentil_gpu_csr_spmv_f32", col["row_offsets"], col["col_indices"], col["values"], col["x"],
                col["y"], 3, cols, values.size)
    expected, magnitude = reference_spmv(row_offsets, col_indices, values, x, 3)
    assert np.all(np.abs(col.read("y") - expected) <= 1e-6 * magnitude + 1e-30)


@pytest.mark.parametrize("name", ["vorentil_gpu_graph_out_degree_u32", "vorentil_gpu_graph_in_degree_u32"])
@pytest.mark.parametrize("offsets", [[0], [0, 3], [0, 2, 2, 7], [5, 3, 9, 0xFFFFFFFF, 0], "random"])
def test_degrees(session, rng, name, offsets):
    if offsets == "random":
        offsets = np.cumsum(rng.integers(0, 5, 100_001)).astype(np.uint32)
    offsets = np.asarray(offsets, np.uint32)
    vertices = offsets.size - 1
    col = Column(session, offsets=offsets, degrees=np.full(vertices, GARBAGE, np.uint32))
    session.run(name, col["offsets"], col["degrees"], vertices)
    difference = offsets[1:].astype(np.int64) - offsets[:-1].astype(np.int64)
    np.testing.assert_array_equal(col.read("degrees"), np.maximum(difference, 0))


# ---- argument checks ------------------------------------------------------------------------------------

# Per operation: (buffer element sizes, counts/scalars) for a well-formed call with `n` = 10 rows;
# sizes are (count, bytes per element) pairs with "w" standing for bitmap words.
N = 10
W = words_for(N)
CALLS = {
    "vorentil_gpu_axpy_f32": ([N * 4, N * 4], [N, 1.0]),
    "vorentil_gpu_gemm_f32": ([2 * 3 * 4, 3 * 4 * 4, 2 * 4 * 4], [2, 4, 3, 1.0, 0.0]),
    "vorentil_gpu_nrm2_f32": ([N * 4, 4], [N]),
    "vorentil_gpu_dataframe_reduce_sum_f32": ([N * 4, W * 4, 4, 4], [N]),
    "vorentil_gpu_dataframe_reduce_sum_i32_to_i64": ([N * 4, W * 4, 8, 4], [N]),
    "vorentil_gpu_dataframe_reduce_min_i32": ([N * 4, W * 4, 4, 4], [N]),
    "vorentil_gpu_dataframe_reduce_max_i32": ([N * 4, W * 4, 4, 4], [N]),
    "vorentil_gpu_dataframe_fill_null_f32": ([N * 4, W * 4, N * 4, W * 4], [N, 0.0]),
    "vorentil_gpu_dataframe_fill_null_i32": ([N * 4, W * 4, N * 4, W * 4], [0, N]),
    "vorentil_gpu_dataframe_fill_constant_f32": ([N * 4], [N, 0.0]),
    "vorentil_gpu_dataframe_fill_constant_i32": ([N * 4], [0, N]),
    "vorentil_gpu_dataframe_fill_range_i32": ([N * 4], [0, N]),
    "vorentil_gpu_dataframe_fill_validity_all_valid_u32": ([W * 4], [N]),
    "vorentil_gpu_dataframe_fill_validity_all_null_u32": ([W * 4], [N]),
    "vorentil_gpu_dataframe_count_valid_u32": ([W * 4, 4], [N]),
    "vorentil_gpu_dataframe_is_valid_u8": ([W * 4, N], [N]),
    "vorentil_gpu_dataframe_is_null_u8": ([W * 4, N], [N]),
    "vorentil_gpu_dataframe_gather_f32": ([N * 4, W * 4, 40 * 4, 40 * 4, 8], [N, 40]),
    "vorentil_gpu_dataframe_gather_i32": ([N * 4, W * 4, 40 * 4, 40 * 4, 8], [N, 40]),
    "vorentil_gpu_dataframe_scatter_f32": ([N * 4, W * 4, N * 4, 40 * 4, 8], [N, 40]),
    "vorentil_gpu_dataframe_scatter_i32": ([N * 4, W * 4, N * 4, 40 * 4, 8], [N, 40]),
    "vorentil_gpu_dataframe_compact_by_mask_f32": ([N * 4, W * 4, N * 4, N * 4, 40 * 4, 8], [N, 40]),
    "vorentil_gpu_dataframe_compact_by_mask_i32": ([N * 4, W * 4, N * 4, N * 4, 40 * 4, 8], [N, 40]),
    "vorentil_gpu_dataframe_coalesce_f32": ([N * 4, W * 4, N * 4, W * 4, N * 4, W * 4], [N]),
    "vorentil_gpu_dataframe_copy_if_valid_f32": ([N * 4, W * 4, W * 4, N * 4, W * 4], [N]),
    "vorentil_gpu_dataframe_inclusive_scan_sum_f32": ([N * 4, W * 4, N * 4, W * 4], [N]),
    "vorentil_gpu_dataframe_inclusive_scan_sum_i32_to_i64_skip_nulls": ([N * 4, W * 4, N * 8, W * 4], [N]),
    "vorentil_gpu_ml_mse_f32": ([N * 4, N * 4, 4], [N]),
    "vorentil_gpu_ml_rmse_f32": ([N * 4, N * 4, 4], [N]),
    "vorentil_gpu_ml_mae_f32": ([N * 4, N * 4, 4], [N]),
    "vorentil_gpu_ml_mape_f32": ([N * 4, N * 4, 4], [N]),
    "vorentil_gpu_ml_r2_score_f32": ([N * 4, N * 4, 4, 4], [N]),
    "vorentil_gpu_ml_explained_variance_score_f32": ([N * 4, N * 4, 4, 4, 4], [N]),
    "vorentil_gpu_csr_spmv_f32": ([(N + 1) * 4, 7 * 4, 7 * 4, 3 * 4, N * 4], [N, 3, 7]),
    "vorentil_gpu_graph_out_degree_u32": ([(N + 1) * 4, N * 4], [N]),
    "vorentil_gpu_graph_in_degree_u32": ([(N + 1) * 4, N * 4], [N]),
}
assert set(CALLS) == set(OPERATIONS)


def zero_buffers(session, sizes):
    return [session.upload(np.zeros(size, np.uint8)) for size in sizes]


@pytest.mark.parametrize("name", CALLS)
def test_well_formed_call_succeeds(session, name):
    sizes, scalars = CALLS[name]
    session.run(name, *zero_buffers(session, sizes), *scalars)


@pytest.mark.parametrize("name, buffer", [(name, i) for name in CALLS for i in range(len(CALLS[name][0]))])
def test_buffer_too_small_for_counts(session, name, buffer):
    sizes, scalars = CALLS[name]
    sizes = list(sizes)
    sizes[buffer] -= 1
    assert session.call(name, *zero_buffers(session, sizes), *scalars) == INVALID_PARAM
    assert "too small" in session.rt.detail()


@pytest.mark.parametrize(
    "name, scalars",
    [
        ("vorentil_gpu_axpy_f32", [2**62, 1.0]),  # the byte count overflows 64 bits
        ("vorentil_gpu_gemm_f32", [2**32, 2**32, 0, 1.0, 0.0]),  # m * n overflows
        ("vorentil_gpu_csr_spmv_f32", [2**64 - 1, 3, 7]),  # rows + 1 overflows
        ("vorentil_gpu_graph_in_degree_u32", [2**64 - 1]),
    ],
)
def test_counts_beyond_any_buffer(session, name, scalars):
    sizes, _ = CALLS[name]
    assert session.call(name, *zero_buffers(session, sizes), *scalars) == INVALID_PARAM


@pytest.mark.parametrize("name", CALLS)
def test_null_buffer_handle(session, name):
    sizes, scalars = CALLS[name]
    buffers = zero_buffers(session, sizes)
    buffers[-1] = None
    assert session.call(name, *buffers, *scalars) == INVALID_HANDLE


def test_failure_details_name_the_parameter(session):
    x = session.upload(np.zeros(4, np.float32))
    assert session.call("vorentil_gpu_axpy_f32", x, None, 4, 1.0) == INVALID_HANDLE
    assert session.rt.detail() == "null buffer handle for y"
    short = session.upload(np.zeros(3, np.float32))
    assert session.call("vorentil_gpu_axpy_f32", x, short, 4, 1.0) == INVALID_PARAM
    assert session.rt.detail().startswith("y is too small")


def test_zero_counts_on_empty_buffers_succeed(session):
    empty = session.upload(np.zeros(0, np.uint8))
    word = session.upload(np.zeros(1, np.uint32))
    session.run("vorentil_gpu_axpy_f32", empty, empty, 0, 1.0)
    session.run("vorentil_gpu_gemm_f32", empty, empty, empty, 0, 0, 0, 1.0, 0.0)
    session.run("vorentil_gpu_dataframe_gather_f32", empty, empty, empty, empty, empty, 0, 0)
    session.run("vorentil_gpu_dataframe_inclusive_scan_sum_f32", empty, empty, empty, empty, 0)
    session.run("vorentil_gpu_dataframe_count_valid_u32", empty, word, 0)
    assert session.download(word, np.uint32, 1)[0] == 0


# ---- no kernel reaches outside its buffers ----------------------------------------------------------
# On the simulated backend a buffer may wrap host memory, so every buffer of a call can be placed
# right against a page that the process may not touch: a kernel that reads or writes a single byte
# before (placement "start") or past (placement "end") one of its buffers then faults. The
# reference tests above see stray writes but never stray reads; this sees both. The calls run in
# a child process, whose death by a signal is the failure.


def hostile_calls(rng, n):
    """(function, host arrays, scalars) of every operation over `n` rows, with `m` rows on the other
    side of row movements and sparse structures, and index, mask, prefix-sum and offset values
    drawn from the edges of their types and past the counts."""
    m = n // 3 + 1

    def f32(k):
        return rng.standard_normal(k).astype(np.float32)

    def i32(k):
        return rng.integers(-(2**31), 2**31, k, dtype=np.int64).astype(np.int32)

    def bits(k):
        return rng.integers(0, 2**32, words_for(k), dtype=np.uint64).astype(np.uint32)

    def indices(k, limit):
        edges = np.array([-1, -(2**31), 2**31 - 1, 0, limit - 1, limit, limit + 1], np.int64)
        return rng.choice(edges, k).astype(np.int32)

    def unsigned(k, limit):
        edges = np.array([0, 1, limit, limit + 1, 2**31, 2**32 - 1], np.uint64)
        return rng.choice(edges, k).astype(np.uint32)

    def scalar(dtype):
        return np.zeros(1, dtype)

    calls = [
        ("vorentil_gpu_axpy_f32", [f32(n), f32(n)], [n, 2.0]),
        # Edge panels and tiles of C in both dimensions: m x 5 and 5 x m.
        ("vorentil_gpu_gemm_f32", [f32(m * 3), f32(3 * 5), f32(m * 5)], [m, 5, 3, 1.0, 0.5]),
        ("vorentil_gpu_gemm_f32", [f32(5 * 3), f32(3 * m), f32(5 * m)], [5, m, 3, 1.0, 0.5]),
        ("vorentil_gpu_nrm2_f32", [f32(n), scalar(np.float32)], [n]),
        ("vorentil_gpu_dataframe_reduce_sum_f32", [f32(n), bits(n), scalar(np.float32), scalar(np.uint32)], [n]),
        ("vorentil_gpu_dataframe_reduce_sum_i32_to_i64", [i32(n), bits(n), scalar(np.int64), scalar(np.uint32)], [n]),
        ("vorentil_gpu_dataframe_reduce_min_i32", [i32(n), bits(n), scalar(np.int32), scalar(np.uint32)], [n]),
        ("vorentil_gpu_dataframe_reduce_max_i32", [i32(n), bits(n), scalar(np.int32), scalar(np.uint32)], [n]),
        ("vorentil_gpu_dataframe_fill_null_f32", [f32(n), bits(n), f32(n), bits(n)], [n, 1.0]),
        ("vorentil_gpu_dataframe_fill_null_i32", [i32(n), bits(n), i32(n), bits(n)], [7, n]),
        ("vorentil_gpu_dataframe_fill_constant_f32", [f32(n)], [n, 1.0]),
        ("vorentil_gpu_dataframe_fill_constant_i32", [i32(n)], [7, n]),
        ("vorentil_gpu_dataframe_fill_range_i32", [i32(n)], [7, n]),
        ("vorentil_gpu_dataframe_fill_validity_all_valid_u32", [bits(n)], [n]),
        ("vorentil_gpu_dataframe_fill_validity_all_null_u32", [bits(n)], [n]),
        ("vorentil_gpu_dataframe_count_valid_u32", [bits(n), scalar(np.uint32)], [n]),
        ("vorentil_gpu_dataframe_is_valid_u8", [bits(n), np.zeros(n, np.uint8)], [n]),
        ("vorentil_gpu_dataframe_is_null_u8", [bits(n), np.zeros(n, np.uint8)], [n]),
        ("vorentil_gpu_dataframe_coalesce_f32", [f32(n), bits(n), f32(n), bits(n), f32(n), bits(n)], [n]),
        ("vorentil_gpu_dataframe_copy_if_valid_f32", [f32(n), bits(n), bits(n), f32(n), bits(n)], [n]),
        ("vorentil_gpu_dataframe_inclusive_scan_sum_f32", [f32(n), bits(n), f32(n), bits(n)], [n]),
        ("vorentil_gpu_dataframe_inclusive_scan_sum_i32_to_i64_skip_nulls",
         [i32(n), bits(n), np.zeros(n, np.int64), bits(n)], [n]),
        ("vorentil_gpu_ml_mse_f32", [f32(n), f32(n), scalar(np.float32)], [n]),
        ("vorentil_gpu_ml_rmse_f32", [f32(n), f32(n), scalar(np.float32)], [n]),
        ("vorentil_gpu_ml_mae_f32", [f32(n), f32(n), scalar(np.float32)], [n]),
        ("vorentil_gpu_ml_mape_f32", [f32(n), f32(n), scalar(np.float32)], [n]),
        ("vorentil_gpu_ml_r2_score_f32", [f32(n), f32(n), scalar(np.float32), scalar(np.float32)], [n]),
        ("vorentil_gpu_ml_explained_variance_score_f32",
         [f32(n), f32(n), scalar(np.float32), scalar(np.float32), scalar(np.float32)], [n]),
        # m rows over 40 stored entries (malformed offsets let rows overlap: the work grows with
        # rows x entries), and n rows over 3 entries.
        ("vorentil_gpu_csr_spmv_f32", [unsigned(m + 1, 40), unsigned(40, m), f32(40), f32(m), f32(m)], [m, m, 40]),
        ("vorentil_gpu_csr_spmv_f32", [unsigned(n + 1, 3), unsigned(3, 2), f32(3), f32(2), f32(n)], [n, 2, 3]),
        ("vorentil_gpu_graph_out_degree_u32", [unsigned(n + 1, n), np.zeros(n, np.uint32)], [n]),
        ("vorentil_gpu_graph_in_degree_u32", [unsigned(n + 1, n), np.zeros(n, np.uint32)], [n]),
    ]
    for typed in ("f32", "i32"):
        for rows_in, rows_out in ((n, m), (m, n)):
            calls += [
                (f"vorentil_gpu_dataframe_gather_{typed}",
                 [i32(rows_in), bits(rows_in), indices(rows_out, rows_in), i32(rows_out), bits(rows_out)],
                 [rows_in, rows_out]),
                (f"vorentil_gpu_dataframe_scatter_{typed}",
                 [i32(rows_in), bits(rows_in), indices(rows_in, rows_out), i32(rows_out), bits(rows_out)],
                 [rows_in, rows_out]),
                (f"vorentil_gpu_dataframe_compact_by_mask_{typed}",
                 [i32(rows_in), bits(rows_in), unsigned(rows_in, 1), unsigned(rows_in, rows_out), i32(rows_out),
                  bits(rows_out)],
                 [rows_in, rows_out]),
            ]
    return calls


GUARDED_ROWS = [1, 5, 31, 32, 33, 257, 1025, 70_001]


def run_against_guard_pages(placement, current):
    """Child process: every hostile call, on the null queue and on a queue, with each buffer against
    an inaccessible page; `current` (shared memory) names the call in progress."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    page = mmap.PAGESIZE
    no_access = 0  # PROT_NONE

    lib = operations_lib.declare(runtime_lib.load())
    rt = runtime_lib.Runtime(lib)
    assert lib.vorentil_testing_simulate_backend(runtime_lib.CUDA, 1) == 0, rt.detail()
    context = rt.context(runtime_lib.CUDA)

    def guarded(array):
        data = np.ascontiguousarray(array).view(np.uint8).ravel()
        if data.size == 0:
            return rt.buffer(context, 0)
        span = -(-data.size // page) * page
        base = libc.mmap(None, span + 2 * page, mmap.PROT_READ | mmap.PROT_WRITE,
                         mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
        assert base is not None and base != ctypes.c_void_p(-1).value, ctypes.get_errno()
        assert libc.mprotect(base, page, no_access) == 0
        assert libc.mprotect(base + page + span, page, no_access) == 0
        # Against the page after (4-byte aligned, so a uint8 buffer may end up to 3 bytes short of
        # it) or the page before.
        address = base + page + span - (-(-data.size // 4) * 4) if placement == "end" else base + page
        ctypes.memmove(address, data.ctypes.data, data.size)
        out = ctypes.c_void_p()
        rt.check("vorentil_gpu_wrap_device_ptr",
                 lib.vorentil_gpu_wrap_device_ptr(context, address, data.size, ctypes.byref(out)))
        return out.value

    rng = np.random.default_rng(7)
    for queue in (None, rt.queue(context)):
        for rows in GUARDED_ROWS:
            for name, arrays, scalars in hostile_calls(rng, rows):
                current.value = f"{name} over {rows} rows, {'a' if queue else 'the null'} queue".encode()
                status = getattr(lib, name)(*[guarded(array) for array in arrays], *scalars, queue)
                if status != SUCCESS:
                    raise SystemExit(f"{name} over {rows} rows returned {status}: {rt.detail()}")
                if queue is not None:
                    rt.check("vorentil_gpu_queue_sync", lib.vorentil_gpu_queue_sync(queue))
    current.value = b""


@pytest.mark.parametrize("placement", ["start", "end"])
def test_kernels_stay_inside_their_buffers(placement):
    spawn = multiprocessing.get_context("spawn")
    current = spawn.Array("c", 200)
    child = spawn.Process(target=run_against_guard_pages, args=(placement, current))
    child.start()
    child.join(timeout=300)
    if child.exitcode is None:
        child.kill()
        child.join()
    # A negative exit code is the signal that ended the child.
    assert child.exitcode == 0, f"exit code {child.exitcode} during {current.value.decode()}"


@pytest.fixture
def cuda_session(lib, simulated_cuda):
    session = Session(lib, backend=simulated_cuda)
    yield session
    session.close()


def test_buffers_of_two_devices(session, cuda_session):
    local = session.upload(np.zeros(4, np.float32))
    other = cuda_session.upload(np.zeros(4, np.float32))
    assert session.call("vorentil_gpu_axpy_f32", local, other, 4, 1.0) == INVALID_PARAM
    assert "another device" in session.rt.detail()
    other_queue = cuda_session.rt.queue(cuda_session.context)
    try:
        status = session.lib.vorentil_gpu_axpy_f32(local, local, 4, 1.0, other_queue)
        assert status == INVALID_PARAM
    finally:
        session.lib.vorentil_gpu_destroy_queue(other_queue)


def test_operations_on_simulated_backend(cuda_session, rng):
    a = rng.standard_normal((20, 30)).astype(np.float32)
    b = rng.standard_normal((30, 10)).astype(np.float32)
    col = Column(cuda_session, a=a, b=b, c=np.zeros((20, 10), np.float32), result=np.zeros(1, np.float32))
    cuda_session.run("vorentil_gpu_gemm_f32", col["a"], col["b"], col["c"], 20, 10, 30, 1.0, 0.0)
    cuda_session.run("vorentil_gpu_nrm2_f32", col["a"], col["result"], a.size)
    np.testing.assert_allclose(col.read("c").reshape(20, 10), a.astype(np.float64) @ b, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(col.read("result")[0], np.linalg.norm(a.astype(np.float64)), rtol=1e-6)


def test_injected_failure_changes_nothing(session, lib):
    col = Column(session, x=np.ones(4, np.float32), y=np.ones(4, np.float32))
    assert lib.vorentil_testing_inject_status(b"vorentil_gpu_axpy_f32", OUT_OF_MEMORY, 1) == 0
    assert session.call("vorentil_gpu_axpy_f32", col["x"], col["y"], 4, 1.0) == OUT_OF_MEMORY
    np.testing.assert_array_equal(col.read("y"), np.ones(4, np.float32))
    session.run("vorentil_gpu_axpy_f32", col["x"], col["y"], 4, 1.0)  # only one call failed
    np.testing.assert_array_equal(col.read("y"), np.full(4, 2, np.float32))


def test_no_handles_leak(lib, rng, operation_backend):
    before = runtime_lib.Runtime(lib).live()
    session = Session(lib, backend=runtime_lib.BACKEND_CODES[operation_backend], use_queue=True)
    col = Column(session, data=rng.standard_normal(100_000).astype(np.float32),
                 valid=pack_bits(np.ones(100_000, bool)), output=np.zeros(100_000, np.float32),
                 output_valid=np.zeros(words_for(100_000), np.uint32))
    session.run("vorentil_gpu_dataframe_inclusive_scan_sum_f32", col["data"], col["valid"], col["output"],
                col["output_valid"], 100_000)
    session.close()
    assert runtime_lib.Runtime(lib).live() == before


def test_concurrent_calls_from_many_threads(lib, operation_backend):
    """Calls from several threads at once, with and without queues, on one device."""
    from concurrent.futures import ThreadPoolExecutor


    def worker(seed):
        rng = np.random.default_rng(seed)
        session = Session(lib, backend=runtime_lib.BACKEND_CODES[operation_backend], use_queue=seed % 2 == 1)
        try:
            for _ in range(15):
                # Small counts take one launch; large ones use the device's pooled partial arrays.
                count = int(rng.integers(1, 5000) if rng.random() < 0.5 else rng.integers(70_000, 140_000))
                data = rng.standard_normal(count).astype(np.float32)
                valid = rng.random(count) < 0.5
                a = rng.standard_normal((9, 20)).astype(np.float32)
                b = rng.standard_normal((20, 33)).astype(np.float32)
                col = Column(session, data=data, valid=input_bitmap(valid), sum=np.zeros(1, np.float32),
                             sum_valid=np.zeros(1, np.uint32), a=a, b=b, c=np.zeros((9, 33), np.float32))
                session.run("vorentil_gpu_dataframe_reduce_sum_f32", col["data"], col["valid"], col["sum"],
                            col["sum_valid"], count)
                session.run("vorentil_gpu_gemm_f32", col["a"], col["b"], col["c"], 9, 33, 20, 1.0, 0.0)
                expected, _ = reference_reduction("sum_f32", data, valid)
                np.testing.assert_allclose(col.read("sum")[0], expected, rtol=1e-5, atol=1e-5)
                np.testing.assert_allclose(col.read("c").reshape(9, 33), a.astype(np.float64) @ b, rtol=1e-4,
                                           atol=1e-4)
        finally:
            session.close()

    with ThreadPoolExecutor(max_workers=6) as pool:
        for future in [pool.submit(worker, seed) for seed in range(6)]:
            future.result()


def test_calls_queued_back_to_back_keep_their_results(lib, rng, operation_backend):
    """Calls enqueued one after another on one queue and read only at the end: scratch memory that
    a call takes over from an earlier one on the queue (reduction partials, packed gemm operands)
    must not change what the earlier call computes."""
    session = Session(lib, backend=runtime_lib.BACKEND_CODES[operation_backend], use_queue=True)
    try:
        checks = []
        for count in (70_001, 200_000, 131_072, 100):
            data = rng.standard_normal(count).astype(np.float32)
            valid = rng.random(count) < 0.7
            col = Column(session, data=data, valid=input_bitmap(valid), sum=np.zeros(1, np.float32),
                         sum_valid=np.zeros(1, np.uint32))
            session.run("vorentil_gpu_dataframe_reduce_sum_f32", col["data"], col["valid"], col["sum"],
                        col["sum_valid"], count)
            checks.append((col, "sum", reference_reduction("sum_f32", data, valid)[0]))
        for m, n, k in ((130, 270, 600), (40, 70, 33), (9, 33, 1100)):
            a = rng.standard_normal((m, k)).astype(np.float32)
            b = rng.standard_normal((k, n)).astype(np.float32)
            col = Column(session, a=a, b=b, c=np.zeros((m, n), np.float32))
            session.run("vorentil_gpu_gemm_f32", col["a"], col["b"], col["c"], m, n, k, 1.0, 0.0)
            checks.append((col, "c", (a.astype(np.float64) @ b).ravel()))
        for col, name, expected in checks:
            np.testing.assert_allclose(col.read(name), np.atleast_1d(expected), rtol=1e-4, atol=1e-4)
    finally:
        session.close()
