"""Sparse matrices: a SciPy CSR matrix uploaded once, multiplied with vectors and read as a graph.

CSRMatrix.from_scipy converts the values to float32 and the index arrays to uint32 once, at upload.
matrix @ x takes a NumPy vector and returns one; matvec with a float32 tensor keeps the result on
the device, so products can be chained without copies. For a square matrix seen as a directed graph
(an entry at row i, column j is an edge i -> j), out_degree and in_degree count the edges.
"""

import numpy as np
import scipy.sparse  # type: ignore[import-untyped]

import vorentil_gpu as vg


def products() -> None:
    host = scipy.sparse.random(2_000, 2_000, density=0.001, format="csr", dtype=np.float32, random_state=3)
    matrix = vg.sparse.CSRMatrix.from_scipy(host)
    x = np.linspace(-1.0, 1.0, 2_000, dtype=np.float32)
    np.testing.assert_allclose(matrix @ x, host @ x, rtol=1e-5, atol=1e-6)

    # Two products on the device: only the final vector is copied back.
    twice = matrix.matvec(matrix.matvec(vg.from_numpy(x))).to_numpy()
    np.testing.assert_allclose(twice, host @ (host @ x), rtol=1e-4, atol=1e-6)
    print(f"{matrix}: A @ x and A @ (A @ x) match SciPy")


def degrees() -> None:
    # 0 -> 1, 0 -> 2, 1 -> 2, 2 -> 0
    edges = scipy.sparse.csr_matrix(np.array([[0, 1, 1], [0, 0, 1], [1, 0, 0]], dtype=np.float32))
    graph = vg.sparse.CSRMatrix.from_scipy(edges)
    out_degree, in_degree = graph.out_degree(), graph.in_degree()
    print(f"out-degrees {out_degree.tolist()}, in-degrees {in_degree.tolist()}")
    assert out_degree.tolist() == [2, 1, 1] and in_degree.tolist() == [1, 1, 2]


if __name__ == "__main__":
    products()
    degrees()
