"""Sparse matrices on the device: ``CSRMatrix`` over the ``sparse`` and ``graph`` operations.

The extension's ``csr_spmv`` is available here too, so ``vorentil_gpu.sparse`` serves both levels.
"""

from __future__ import annotations

from typing import Any

import numpy

from vorentil_gpu_ext import Tensor, graph
from vorentil_gpu_ext import runtime as _runtime
from vorentil_gpu_ext.sparse import csr_spmv

from ._objects import as_device
from ._tensors import from_numpy

__all__ = ["CSRMatrix", "csr_spmv"]

_UINT32_MAX = 2**32 - 1


def _uint32(array: numpy.ndarray, what: str) -> numpy.ndarray:
    """`array` converted once to uint32, refusing values that do not fit."""
    if array.size and (int(array.min()) < 0 or int(array.max()) > _UINT32_MAX):
        raise ValueError(f"CSR {what} do not fit 32 bits (values from {array.min()} to {array.max()})")
    return numpy.ascontiguousarray(array, dtype=numpy.uint32)


def _checked_csr(matrix: Any) -> tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray]:
    """The index pointer, column indices and values of the `nnz` stored entries of `matrix`, after
    the checks of SciPy's ``check_format(full_check=True)`` (its messages, without its pruning of
    the caller's matrix). Nothing is allocated from the arrays' values before they passed."""
    indptr, indices, data = (numpy.asarray(a) for a in (matrix.indptr, matrix.indices, matrix.data))
    if indptr.ndim != 1 or indices.ndim != 1 or data.ndim != 1:
        raise ValueError("data, indices, and indptr should be 1-D")
    if indptr.dtype.kind not in "iu" or indices.dtype.kind not in "iu":
        raise ValueError(f"CSR index arrays must be integers, not {indptr.dtype} and {indices.dtype}")
    rows, cols = matrix.shape
    if len(indptr) != rows + 1:
        raise ValueError(f"index pointer size {len(indptr)} should be {rows + 1}")
    if indptr[0] != 0:
        raise ValueError("index pointer should start with 0")
    if len(indices) != len(data):
        raise ValueError("indices and data should have the same size")
    if indptr[-1] > len(indices):
        raise ValueError("Last value of index pointer should be less than the size of index and data arrays")
    nnz = int(indptr[-1])
    indices, data = indices[:nnz], data[:nnz]
    if nnz > 0:
        if indices.max() >= cols:
            raise ValueError(f"indices must be < {cols}")
        if indices.min() < 0:
            raise ValueError("indices must be >= 0")
        if numpy.diff(indptr).min() < 0:
            raise ValueError("indptr must be a non-decreasing sequence")
    return indptr, indices, data


class CSRMatrix:
    """A float32 CSR matrix uploaded once; ``matrix @ x`` and ``matvec(x)`` multiply it with a
    vector, ``out_degree()`` and ``in_degree()`` count the entries per row and column of a square
    matrix seen as a graph (explicitly stored zeros count as edges, as in SciPy's ``getnnz``)."""

    __slots__ = ("_row_offsets", "_col_indices", "_values", "_col_offsets", "_shape", "_nnz", "_device")

    def __init__(self, row_offsets: Tensor, col_indices: Tensor, values: Tensor, col_offsets: Tensor | None,
                 shape: tuple[int, int], nnz: int, device: Any) -> None:
        self._row_offsets = row_offsets
        self._col_indices = col_indices
        self._values = values
        self._col_offsets = col_offsets
        self._shape = shape
        self._nnz = nnz
        self._device = device

    @classmethod
    def from_scipy(cls, matrix: Any, device: Any = None, queue: Any = None) -> "CSRMatrix":
        """Uploads a SciPy CSR matrix or array: values as float32, index arrays as uint32 (a
        ``ValueError`` when they do not fit 32 bits). The matrix is checked as SciPy's
        ``check_format(full_check=True)`` checks it, with its messages (``ValueError``): offsets from
        0, non-decreasing, ending at most at the number of stored entries, column indices in
        ``[0, cols)``. Entries past the last offset are ignored, as SciPy prunes them."""
        import scipy.sparse  # type: ignore[import-untyped]

        if not scipy.sparse.issparse(matrix):
            raise TypeError(f"CSRMatrix.from_scipy expects a SciPy sparse matrix or array, not {type(matrix).__name__}")
        if matrix.format != "csr":
            raise TypeError(f"CSRMatrix.from_scipy expects CSR format, not {matrix.format}; convert with .tocsr()")
        if matrix.dtype.kind not in "biuf":
            raise TypeError(f"CSRMatrix.from_scipy expects real values, not {matrix.dtype}")
        rows, cols = matrix.shape
        if rows > _UINT32_MAX or cols > _UINT32_MAX:
            raise ValueError(f"CSR shape {rows} x {cols} does not fit 32 bits")
        device = as_device(device)
        indptr, indices, data = _checked_csr(matrix)
        row_offsets = _uint32(indptr, "row offsets")
        col_indices = _uint32(indices, "column indices")
        nnz = len(col_indices)
        col_offsets = None
        if rows == cols:
            per_column = numpy.bincount(col_indices, minlength=cols)
            col_offsets = _uint32(numpy.concatenate(([0], numpy.cumsum(per_column))), "column offsets")
        values = numpy.ascontiguousarray(data, dtype=numpy.float32)
        return cls(from_numpy(row_offsets, device, queue), from_numpy(col_indices, device, queue),
                   from_numpy(values, device, queue),
                   None if col_offsets is None else from_numpy(col_offsets, device, queue),
                   (rows, cols), nnz, device)

    @property
    def shape(self) -> tuple[int, int]:
        return self._shape

    @property
    def nnz(self) -> int:
        return self._nnz

    def __repr__(self) -> str:
        return f"CSRMatrix(shape={self._shape}, nnz={self._nnz}, device={self._values.device})"

    def matvec(self, x: Any, queue: Any = None) -> Any:
        """A @ x: a NumPy array for an array-like x, a float32 tensor for a tensor x."""
        rows, cols = self._shape
        # Without a queue each step is complete when it returns, ordered after all earlier work.
        if isinstance(x, Tensor):
            if x.dtype != "float32" or x.shape != [cols]:
                raise ValueError(f"matvec expects a float32 vector of {cols} values, not {x.dtype} of shape {x.shape}")
            vector = x
        else:
            array = numpy.asarray(x, dtype=numpy.float32)
            if array.shape != (cols,):
                raise ValueError(f"matvec expects a vector of {cols} values, not shape {array.shape}")
            vector = from_numpy(array, self._device, queue)
        y = _runtime.tensor_empty([rows], "float32", self._device)
        csr_spmv(self._row_offsets, self._col_indices, self._values, vector, y, rows, cols, self._nnz, queue=queue)
        return y if isinstance(x, Tensor) else y.to_numpy(queue)

    def __matmul__(self, x: Any) -> Any:
        return self.matvec(x)

    def out_degree(self, queue: Any = None) -> numpy.ndarray:
        """Stored entries per row, as uint32."""
        return self._degrees(graph.out_degree, self._row_offsets, "out_degree", queue)

    def in_degree(self, queue: Any = None) -> numpy.ndarray:
        """Stored entries per column, as uint32."""
        return self._degrees(graph.in_degree, self._col_offsets, "in_degree", queue)

    def _degrees(self, op: Any, offsets: Tensor | None, name: str, queue: Any) -> numpy.ndarray:
        rows, cols = self._shape
        if offsets is None or rows != cols:
            raise ValueError(f"{name} needs a square matrix, not {rows} x {cols}")
        degrees = _runtime.tensor_empty([rows], "uint32", self._device)
        op(offsets, degrees, rows, queue=queue)
        return degrees.to_numpy(queue)
