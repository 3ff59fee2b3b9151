"""Threads: several Python threads driving the device at once.

Every call may be made from any thread. The extension holds the interpreter lock for the whole of
each call, blocking waits (queue and event synchronisation, kernel compilation) included, so Python
threads do not run calls side by side on the host; the device work they enqueue does run while
Python goes on. Give each thread a queue of its own: work on one queue is ordered, and a thread
then waits only for its own work.
"""

from concurrent.futures import ThreadPoolExecutor

import numpy as np

import vorentil_gpu as vg

SIZE = 128


def matrix_product(seed: int) -> float:
    """The Frobenius norm of A @ B for random matrices, computed on a queue of this thread."""
    rng = np.random.default_rng(seed)
    a_host = rng.standard_normal((SIZE, SIZE), dtype=np.float32)
    b_host = rng.standard_normal((SIZE, SIZE), dtype=np.float32)
    with vg.Queue() as queue:
        a = vg.from_numpy(a_host, queue=queue)
        b = vg.from_numpy(b_host, queue=queue)
        c = vg.empty([SIZE, SIZE], "float32")
        norm = vg.empty([], "float32")
        vg.linalg.gemm(a, b, c, queue=queue)
        vg.linalg.nrm2(c, norm, queue=queue, sync=True)  # all elements of C, in order after gemm
        result = float(norm.to_numpy())
    expected = float(np.linalg.norm(a_host.astype(np.float64) @ b_host.astype(np.float64)))
    assert abs(result - expected) <= 1e-4 * expected, (result, expected)
    return result


def main() -> None:
    seeds = range(8)
    with ThreadPoolExecutor(max_workers=4) as pool:
        norms = list(pool.map(matrix_product, seeds))
    print("threads: " + ", ".join(f"{norm:.1f}" for norm in norms))


if __name__ == "__main__":
    main()
