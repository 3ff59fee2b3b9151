"""vorentil_gpu.sparse.CSRMatrix against SciPy."""

import numpy as np
import pytest

sp = pytest.importorskip("scipy.sparse")

import vorentil_gpu as vg


@pytest.mark.parametrize("shape,density", [((1, 1), 1.0), ((5, 7), 0.4), ((300, 300), 0.02), ((0, 4), 0.0),
                                           ((6, 6), 0.0), ((2000, 50), 0.1)])
@pytest.mark.parametrize("kind", ["matrix", "array"])
def test_products_and_degrees_match_scipy(rng, shape, density, kind, operation_device):
    matrix = sp.random(*shape, density=density, format="csr", dtype=np.float32, random_state=7)
    if kind == "array":
        matrix = sp.csr_array(matrix)
    on_device = vg.sparse.CSRMatrix.from_scipy(matrix, operation_device)
    assert (on_device.shape, on_device.nnz) == (shape, matrix.nnz)
    x = rng.standard_normal(shape[1]).astype(np.float32)
    expected = matrix @ x
    got = on_device @ x
    assert isinstance(got, np.ndarray) and got.dtype == np.float32
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)
    tensor_result = on_device.matvec(vg.from_numpy(x, operation_device))
    assert isinstance(tensor_result, vg.Tensor)
    np.testing.assert_allclose(tensor_result.to_numpy(), expected, rtol=1e-5, atol=1e-5)
    if shape[0] == shape[1]:
        np.testing.assert_array_equal(on_device.out_degree(), np.diff(matrix.indptr))
        np.testing.assert_array_equal(on_device.in_degree(), np.diff(matrix.tocsc().indptr))


def test_int64_indices_duplicates_and_integer_values_are_converted_once():
    matrix = sp.csr_matrix((np.array([1, 2, 3], np.int64), np.array([0, 0, 2], np.int64),
                            np.array([0, 2, 3, 3], np.int64)), shape=(3, 3))
    on_device = vg.sparse.CSRMatrix.from_scipy(matrix)
    x = np.array([1.0, 10.0, 100.0], np.float32)
    np.testing.assert_array_equal(on_device @ x, matrix @ x)
    np.testing.assert_array_equal(on_device.in_degree(), [2, 0, 1])


@pytest.mark.parametrize("make,error,message", [
    (lambda: np.eye(2), TypeError, "CSRMatrix.from_scipy expects a SciPy sparse matrix or array, not ndarray"),
    (lambda: sp.coo_matrix(np.eye(2)), TypeError, "CSRMatrix.from_scipy expects CSR format, not coo; convert with .tocsr()"),
    (lambda: sp.csr_matrix(np.eye(2, dtype=np.complex64)), TypeError, "CSRMatrix.from_scipy expects real values, not complex64"),
    (lambda: sp.csr_array((1, 2**32 + 1), dtype=np.float32), ValueError, "CSR shape 1 x 4294967297 does not fit 32 bits"),
])
def test_upload_errors(make, error, message):
    with pytest.raises(error) as raised:
        vg.sparse.CSRMatrix.from_scipy(make())
    assert str(raised.value) == message


@pytest.mark.parametrize("call,error,message", [
    (lambda m: m @ np.zeros(4), ValueError, "matvec expects a vector of 3 values, not shape (4,)"),
    (lambda m: m.matvec(vg.from_numpy(np.zeros(3, np.int32))), ValueError,
     "matvec expects a float32 vector of 3 values, not int32 of shape [3]"),
    (lambda m: m.out_degree(), ValueError, "out_degree needs a square matrix, not 2 x 3"),
    (lambda m: m.in_degree(), ValueError, "in_degree needs a square matrix, not 2 x 3"),
])
def test_product_and_degree_errors(call, error, message):
    matrix = vg.sparse.CSRMatrix.from_scipy(sp.csr_matrix(np.ones((2, 3), np.float32)))
    with pytest.raises(error) as raised:
        call(matrix)
    assert str(raised.value) == message


def _malformed(indptr=(0, 1, 2, 3), indices=(0, 1, 2), data=(1.0, 2.0, 3.0)):
    """A 3 x 3 CSR matrix whose arrays were replaced after construction (SciPy checks them only when
    asked), as a caller's hand-built or corrupted matrix arrives."""
    matrix = sp.csr_matrix(np.eye(3, dtype=np.float32))
    matrix.indptr = np.array(indptr, np.int32)
    matrix.indices = np.array(indices, np.int32)
    matrix.data = np.array(data, np.float32)
    return matrix


@pytest.mark.parametrize("make", [
    # A column index of 2^31-1 once sized a 16 GiB host count of entries per column.
    lambda: _malformed(indices=(0, 2**31 - 1, 2)),
    lambda: _malformed(indices=(0, 3, 2)),
    lambda: _malformed(indices=(0, -1, 2)),
    lambda: _malformed(indptr=(0, 2, 1, 3)),
    lambda: _malformed(indptr=(1, 2, 3, 3)),
    lambda: _malformed(indptr=(0, 1, 2, 5)),
    lambda: _malformed(indptr=(0, 1, 3)),
    lambda: _malformed(indices=(0, 1, 2, 2)),
], ids=["huge index", "index = cols", "negative index", "offsets not monotone", "offsets from 1",
        "offsets past nnz", "offsets too few", "indices beside fewer values"])
def test_malformed_matrices_are_refused_as_scipy_refuses_them(make):
    with pytest.raises(ValueError) as expected:
        make().check_format(full_check=True)
    with pytest.raises(ValueError) as raised:
        vg.sparse.CSRMatrix.from_scipy(make())
    assert str(raised.value) == str(expected.value)


def test_entries_past_the_last_offset_are_ignored_as_scipy_prunes_them(operation_device):
    matrix = _malformed(indptr=(0, 1, 2, 2), indices=(0, 2, 2**31 - 1), data=(1.0, 2.0, 99.0))
    on_device = vg.sparse.CSRMatrix.from_scipy(matrix, operation_device)
    x = np.array([1.0, 10.0, 100.0], np.float32)
    assert matrix.indices.size == 3  # the caller's matrix is left as it was
    expected = matrix.copy()
    expected.check_format(full_check=True)
    assert on_device.nnz == expected.nnz == 2
    np.testing.assert_array_equal(on_device @ x, expected @ x)
    np.testing.assert_array_equal(on_device.in_degree(), np.diff(expected.tocsc().indptr))
