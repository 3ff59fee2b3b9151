"""The operations on every available backend side by side: each figure's median time per backend and
its ratio to OpenCL's, printed in one run.

Usage: .venv/bin/python bench/backends.py [--rounds 5] [--quick]

Each figure runs the same inputs on each backend's own device (tensors made there), alternating the
backends' rounds and comparing medians: ratio = OpenCL time / that backend's time, so above 1 means
the backend is ahead. A round enqueues its calls on a queue of the backend and synchronises once.
There is no goal here: on a machine without a GPU both backends run on the CPU (PoCL and Mesa's
lavapipe here), so the figures are a record of where each stands, not a target.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

import vorentil_gpu as vg
import vorentil_gpu_ext as ext

REFERENCE = "opencl"
SETTLE_SECONDS = 0.05  # lets worker threads of the previous round go idle


@dataclass
class Inputs:
    """Host inputs of every figure, made once so that each backend computes on the same values."""

    n: int
    dim: int
    x: np.ndarray
    y: np.ndarray
    valid_bitmap: np.ndarray
    indices: np.ndarray
    a: np.ndarray
    b: np.ndarray
    csr_indptr: np.ndarray
    csr_indices: np.ndarray
    csr_data: np.ndarray
    csr_vector: np.ndarray


def make_inputs(n: int, dim: int, rng: np.random.Generator) -> Inputs:
    valid = rng.random(n) < 0.9
    padded = np.zeros(((n + 31) // 32) * 32, dtype=np.uint8)
    padded[:n] = valid
    rows, per_row = n // 16, 16
    return Inputs(
        n=n,
        dim=dim,
        x=rng.standard_normal(n, dtype=np.float32),
        y=rng.standard_normal(n, dtype=np.float32),
        valid_bitmap=np.packbits(padded, bitorder="little").view(np.uint32),
        indices=rng.integers(0, n, n, dtype=np.int32),
        a=rng.standard_normal((dim, dim), dtype=np.float32),
        b=rng.standard_normal((dim, dim), dtype=np.float32),
        csr_indptr=(np.arange(rows + 1, dtype=np.uint32) * per_row),
        csr_indices=rng.integers(0, n, rows * per_row, dtype=np.uint32),
        csr_data=rng.standard_normal(rows * per_row, dtype=np.float32),
        csr_vector=rng.standard_normal(n, dtype=np.float32),
    )


Call = Callable[..., object]


def figures(inputs: Inputs, device: str) -> dict[str, tuple[str, Call]]:
    """Each figure's size label and one call on `device` (taking `queue=`), tensors made there."""

    def put(array: np.ndarray):
        return vg.from_numpy(array, device=device)

    def empty(shape: list[int], dtype: str):
        return vg.empty(shape, dtype, device=device)

    n, dim = inputs.n, inputs.dim
    x, y, valid, indices = put(inputs.x), put(inputs.y), put(inputs.valid_bitmap), put(inputs.indices)
    a, b, c = put(inputs.a), put(inputs.b), empty([dim, dim], "float32")
    total, total_valid = empty([], "float32"), empty([1], "uint32")
    gathered, gathered_valid = empty([n], "float32"), empty([(n + 31) // 32], "uint32")
    norm = empty([], "float32")
    rows = len(inputs.csr_indptr) - 1
    indptr, columns, data = put(inputs.csr_indptr), put(inputs.csr_indices), put(inputs.csr_data)
    vector, product = put(inputs.csr_vector), empty([rows], "float32")
    size = f"{n:,}"
    return {
        "linalg.axpy": (size, lambda **q: ext.linalg.axpy(x, y, 1e-3, **q)),
        "linalg.nrm2": (size, lambda **q: ext.linalg.nrm2(x, norm, **q)),
        "linalg.gemm": (f"{dim}^3", lambda **q: ext.linalg.gemm(a, b, c, **q)),
        "dataframe.reduce_sum": (size, lambda **q: ext.dataframe.reduce_sum(x, valid, total, total_valid, n, **q)),
        "dataframe.gather": (size, lambda **q: ext.dataframe.gather(
            x, valid, indices, gathered, gathered_valid, n, n, **q)),
        "ml.mean_squared_error": (size, lambda **q: ext.ml.mean_squared_error(x, y, total, n, **q)),
        "sparse.csr_spmv": (f"{rows:,} rows", lambda **q: ext.sparse.csr_spmv(
            indptr, columns, data, vector, product, rows, n, len(inputs.csr_data), **q)),
    }


def round_seconds(queue: vg.Queue, call: Call, reps: int) -> float:
    time.sleep(SETTLE_SECONDS)
    start = time.perf_counter()
    for _ in range(reps):
        call(queue=queue)
    queue.sync()
    return (time.perf_counter() - start) / reps


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="smaller inputs")
    parser.add_argument("--backends", help="comma-separated backends to compare (default: every available one)")
    options = parser.parse_args()
    n, dim = (1 << 18, 256) if options.quick else (1 << 22, 512)
    reps = 3

    backends = [name for name, report in ext.get_capabilities()["backends"].items() if report["available"]]
    if options.backends:
        backends = [name for name in backends if name in options.backends.split(",")]
    if REFERENCE not in backends:
        raise SystemExit(f"bench/backends.py compares with {REFERENCE}, which is not available here")
    inputs = make_inputs(n, dim, np.random.default_rng(0))
    calls = {backend: figures(inputs, backend) for backend in backends}
    queues = {backend: vg.Queue(device=backend) for backend in backends}
    devices = ", ".join(f"{name}: {ext.get_capabilities()['backends'][name]['device_name']}" for name in backends)
    print(f"devices: {devices}; host CPUs: {os.cpu_count()}; load average: "
          f"{', '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"median seconds per call over {options.rounds} rounds of {reps} calls; "
          f"ratio = {REFERENCE} time / the backend's time\n")
    header = f"{'operation':<30} {'size':>14}" + "".join(f" {name:>12}" for name in backends) + "".join(
        f" {'ratio ' + name:>14}" for name in backends if name != REFERENCE)
    print(header)
    print("-" * len(header))
    for name in calls[REFERENCE]:
        size = calls[REFERENCE][name][0]
        times: dict[str, list[float]] = {backend: [] for backend in backends}
        for backend in backends:  # warm-up: pipelines and kernels built, memory touched
            calls[backend][name][1](queue=queues[backend])
            queues[backend].sync()
        for round_index in range(options.rounds):
            order = backends if round_index % 2 == 0 else list(reversed(backends))
            for backend in order:
                times[backend].append(round_seconds(queues[backend], calls[backend][name][1], reps))
        medians = {backend: statistics.median(values) for backend, values in times.items()}
        line = f"{name:<30} {size:>14}" + "".join(f" {medians[backend]:>12.6f}" for backend in backends)
        line += "".join(f" {medians[REFERENCE] / medians[backend]:>14.2f}" for backend in backends
                        if backend != REFERENCE)
        print(line, flush=True)
    for queue in queues.values():
        queue.close()


if __name__ == "__main__":
    main()
