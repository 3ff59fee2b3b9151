"""Throughput of the operation bindings beside NumPy (and SciPy for csr_spmv) on the same CPU, in
the same run, and the per-call cost of a small linalg.axpy with and without a queue.

Usage: PYTHONPATH=build/dev/lib:python python bench/ops.py [--quick]

Device figures are measured on a queue: a batch of calls is enqueued and the queue synchronised once,
so they include the bindings' per-call cost. The ratio column is NumPy's time divided by ours: above
1 means this project is faster. The host reference computes the same result from the same inputs
in NumPy's most direct form (a boolean mask instead of a validity bitmap, for example).
"""

from __future__ import annotations

import argparse
import os
import time
from collections.abc import Callable

import numpy as np

import vorentil_gpu_ext as ext

runtime = ext.runtime


def per_call_seconds(run: Callable[[int], None], budget: float) -> float:
    """Best time per call over three rounds of `run(reps)`, with reps grown to fill the budget."""
    run(1)  # warm-up: kernel builds, first-touch of memory
    reps = 1
    while True:
        start = time.perf_counter()
        run(reps)
        elapsed = time.perf_counter() - start
        if elapsed >= budget / 4 or reps >= 1 << 20:
            break
        reps *= 4 if elapsed < budget / 40 else 2
    best = elapsed / reps
    for _ in range(2):
        start = time.perf_counter()
        run(reps)
        best = min(best, (time.perf_counter() - start) / reps)
    return best


def on_queue(queue, op: Callable[..., object]) -> Callable[[int], None]:
    def run(reps: int) -> None:
        for _ in range(reps):
            op(queue=queue)
        runtime.queue_sync(queue)

    return run


def on_host(fn: Callable[[], object]) -> Callable[[int], None]:
    def run(reps: int) -> None:
        for _ in range(reps):
            fn()

    return run


def device(array: np.ndarray):
    return runtime.tensor_from_numpy(np.array(array, order="C"))


def scalar(dtype: str):
    return runtime.tensor_empty([], dtype)


def bitmap(valid: np.ndarray) -> np.ndarray:
    """Row r is bit r % 32 of word r // 32."""
    padded = np.zeros(((len(valid) + 31) // 32) * 32, dtype=np.uint8)
    padded[: len(valid)] = valid
    return np.packbits(padded, bitorder="little").view(np.uint32)


class Report:
    def __init__(self) -> None:
        header = f"{'operation':<42} {'size':>14} {'ours':>12} {'reference':>12} {'ratio':>7}  reference"
        print(header)
        print("-" * len(header))

    def add(self, name: str, size: str, unit: str, work: float, ours: float, theirs: float, reference: str) -> None:
        ratio = theirs / ours
        print(f"{name:<42} {size:>14} {work / ours:>8.2f} {unit:<3} {work / theirs:>8.2f} {unit:<3} {ratio:>7.2f}  {reference}",
              flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller sizes and shorter timings")
    options = parser.parse_args()
    n = 1 << (20 if options.quick else 22)
    budget = 0.2 if options.quick else 0.6
    rng = np.random.default_rng(0)
    queue = runtime.queue_create()
    started = time.perf_counter()

    caps = ext.get_capabilities()
    opencl = caps["backends"]["opencl"]
    print(f"device: {opencl['device_name'] or 'none'}; host CPUs: {os.cpu_count()}; load average: "
          f"{', '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"ours = this project on the device above; reference = NumPy/SciPy on the host; "
          f"ratio = reference time / our time\n")
    report = Report()
    size = f"{n:,}"

    # ---- linear algebra ----
    x, y = rng.standard_normal(n, dtype=np.float32), rng.standard_normal(n, dtype=np.float32)
    dx, dy = device(x), device(y)
    host_y = y.copy()
    ours = per_call_seconds(on_queue(queue, lambda **q: ext.linalg.axpy(dx, dy, 1e-3, **q)), budget)

    def numpy_axpy():
        host_y.__iadd__(np.float32(1e-3) * x)

    report.add("linalg.axpy", size, "G/s", n / 1e9, ours, per_call_seconds(on_host(numpy_axpy), budget),
               "y += alpha * x")

    result = scalar("float32")
    ours = per_call_seconds(on_queue(queue, lambda **q: ext.linalg.nrm2(dx, result, **q)), budget)
    report.add("linalg.nrm2", size, "G/s", n / 1e9, ours,
               per_call_seconds(on_host(lambda: np.linalg.norm(x)), budget), "np.linalg.norm")

    for dim in (256, 512, 1024):
        a, b = rng.standard_normal((dim, dim), dtype=np.float32), rng.standard_normal((dim, dim), dtype=np.float32)
        da, db, dc = device(a), device(b), runtime.tensor_empty([dim, dim], "float32")
        ours = per_call_seconds(on_queue(queue, lambda **q: ext.linalg.gemm(da, db, dc, **q)), budget)
        report.add(f"linalg.gemm {dim}x{dim}x{dim}", f"{dim}^3", "GF", 2 * dim**3 / 1e9, ours,
                   per_call_seconds(on_host(lambda: a @ b), budget), "a @ b (BLAS)")

    # ---- columns and rows ----
    valid = rng.random(n) < 0.9
    dvalid = device(bitmap(valid))
    total, total_valid = scalar("float32"), runtime.tensor_empty([1], "uint32")
    ours = per_call_seconds(
        on_queue(queue, lambda **q: ext.dataframe.reduce_sum(dx, dvalid, total, total_valid, n, **q)), budget)
    report.add("dataframe.reduce_sum", size, "G/s", n / 1e9, ours,
               per_call_seconds(on_host(lambda: np.sum(x, where=valid)), budget), "np.sum(x, where=mask)")

    indices = rng.integers(0, n, n, dtype=np.int32)
    dindices = device(indices)
    gathered = runtime.tensor_empty([n], "float32")
    gathered_valid = runtime.tensor_empty([(n + 31) // 32], "uint32")
    ours = per_call_seconds(on_queue(queue, lambda **q: ext.dataframe.gather(
        dx, dvalid, dindices, gathered, gathered_valid, n, n, **q)), budget)
    report.add("dataframe.gather", size, "G/s", n / 1e9, ours,
               per_call_seconds(on_host(lambda: (np.take(x, indices), np.take(valid, indices))), budget),
               "np.take of values and mask")

    mask = (rng.random(n) < 0.5).astype(np.uint32)
    prefix = (np.cumsum(mask, dtype=np.uint64) - mask).astype(np.uint32)
    selected = int(mask.sum())
    dmask, dprefix = device(mask), device(prefix)
    compacted = runtime.tensor_empty([selected], "float32")
    compacted_valid = runtime.tensor_empty([(selected + 31) // 32], "uint32")
    bool_mask = mask.astype(bool)
    ours = per_call_seconds(on_queue(queue, lambda **q: ext.dataframe.compact_by_mask(
        dx, dvalid, dmask, dprefix, compacted, compacted_valid, n, **q)), budget)
    report.add("dataframe.compact_by_mask", size, "G/s", n / 1e9, ours,
               per_call_seconds(on_host(lambda: (x[bool_mask], valid[bool_mask])), budget),
               "boolean indexing of values and mask")

    # ---- metrics ----
    t = rng.standard_normal(n, dtype=np.float32) + 3
    p = t + 0.1 * rng.standard_normal(n, dtype=np.float32)
    dt, dp = device(t), device(p)
    t_mean = np.float32(t.mean())
    r_mean = np.float32((t - p).mean())
    dt_mean, dr_mean = device(t_mean), device(r_mean)
    metric_result = scalar("float32")
    metrics = [
        ("ml.mean_squared_error", lambda **q: ext.ml.mean_squared_error(dt, dp, metric_result, n, **q),
         lambda: np.mean(np.square(t - p))),
        ("ml.root_mean_squared_error", lambda **q: ext.ml.root_mean_squared_error(dt, dp, metric_result, n, **q),
         lambda: np.sqrt(np.mean(np.square(t - p)))),
        ("ml.mean_absolute_error", lambda **q: ext.ml.mean_absolute_error(dt, dp, metric_result, n, **q),
         lambda: np.mean(np.abs(t - p))),
        ("ml.mean_absolute_percentage_error",
         lambda **q: ext.ml.mean_absolute_percentage_error(dt, dp, metric_result, n, **q),
         lambda: np.mean(np.abs((t - p) / t))),
        ("ml.r2_score", lambda **q: ext.ml.r2_score(dt, dp, dt_mean, metric_result, n, **q),
         lambda: 1 - np.sum(np.square(t - p)) / np.sum(np.square(t - t_mean))),
        ("ml.explained_variance_score",
         lambda **q: ext.ml.explained_variance_score(dt, dp, dr_mean, dt_mean, metric_result, n, **q),
         lambda: 1 - np.mean(np.square(t - p - r_mean)) / np.mean(np.square(t - t_mean))),
    ]
    for name, ours_op, numpy_op in metrics:
        ours = per_call_seconds(on_queue(queue, ours_op), budget)
        report.add(name, size, "G/s", n / 1e9, ours, per_call_seconds(on_host(numpy_op), budget), "NumPy expression")

    # ---- sparse ----
    try:
        import scipy.sparse as sparse
    except ImportError:
        sparse = None
    if sparse is not None:
        rows = n // 4
        per_row = 16
        indptr = np.arange(rows + 1, dtype=np.int64) * per_row
        columns = np.sort(rng.integers(0, rows, (rows, per_row), dtype=np.int32), axis=1).ravel()
        matrix = sparse.csr_matrix((rng.standard_normal(rows * per_row, dtype=np.float32), columns, indptr),
                                   shape=(rows, rows))
        vector = rng.standard_normal(rows, dtype=np.float32)
        drow, dcol = device(matrix.indptr.astype(np.uint32)), device(matrix.indices.astype(np.uint32))
        dval, dvec = device(matrix.data), device(vector)
        product = runtime.tensor_empty([rows], "float32")
        ours = per_call_seconds(on_queue(queue, lambda **q: ext.sparse.csr_spmv(
            drow, dcol, dval, dvec, product, rows, rows, matrix.nnz, **q)), budget)
        report.add("sparse.csr_spmv (nnz/s)", f"{matrix.nnz:,} nnz", "G/s", matrix.nnz / 1e9, ours,
                   per_call_seconds(on_host(lambda: matrix @ vector), budget), "SciPy csr_matrix @ x")
    else:
        print("sparse.csr_spmv: SciPy is not installed, skipped")

    # ---- per-call cost ----
    small_x, small_y = device(np.ones(16, np.float32)), device(np.ones(16, np.float32))
    with_queue = per_call_seconds(on_queue(queue, lambda **q: ext.linalg.axpy(small_x, small_y, 1.0, **q)), budget)

    def without_queue(reps: int) -> None:
        for _ in range(reps):
            ext.linalg.axpy(small_x, small_y, 1.0)

    no_queue = per_call_seconds(without_queue, budget)
    small_host_y, small_host_x = np.ones(16, np.float32), np.ones(16, np.float32)

    def numpy_small() -> None:
        small_host_y.__iadd__(small_host_x)

    host = per_call_seconds(on_host(numpy_small), budget)
    # With no elements the runtime enqueues nothing: what remains is the binding and the runtime entry.
    empty_x, empty_y = runtime.tensor_empty([0], "float32"), runtime.tensor_empty([0], "float32")
    frame_only = per_call_seconds(on_queue(queue, lambda **q: ext.linalg.axpy(empty_x, empty_y, 1.0, **q)), budget)
    print(f"\nlinalg.axpy on 16 elements, per call: {with_queue * 1e6:.1f} us with a queue (enqueue only, one sync "
          f"per batch), {no_queue * 1e6:.1f} us without a queue (runs to completion); NumPy y += x: "
          f"{host * 1e6:.2f} us")
    print(f"linalg.axpy on 0 elements with a queue (argument conversion, checks, keep-alive, runtime entry; "
          f"no kernel): {frame_only * 1e6:.2f} us per call")
    runtime.queue_close(queue)
    print(f"total time: {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
