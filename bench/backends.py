"""The operations on every available backend side by side, and the Vulkan backend against wgpu on the
same Vulkan device, each ratio printed beside its goal, in one run.

Usage: .venv/bin/python bench/backends.py [--rounds 7] [--quick] [--cpus 2] [--no-wgpu]
(bash bench/setup.sh installs wgpu into .venv; without it, or without a Vulkan adapter for it, the
wgpu figures are skipped with a message.)

Each figure runs the same inputs on each backend's own device (tensors made there), alternating the
backends' rounds and comparing medians: ratio = OpenCL time / that backend's time, so above 1 means
the backend is ahead (goal: every operation at least 0.25). A round enqueues its calls on a queue of
the backend and synchronises once. The wgpu figures compare ours on the Vulkan device with wgpu on
the same device: the same axpy, a tiled WGSL gemm and 2,000 tiny dispatches (ratio = wgpu time /
ours, goal 1.0). `--cpus 2` pins the process to its first two allowed CPUs and tells both CPU
drivers (PoCL, lavapipe) to start that many threads.
"""

from __future__ import annotations

import argparse
import os
import sys

from cpus import pin_to_cpus


def parse_options() -> argparse.Namespace:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="smaller inputs")
    parser.add_argument("--backends", help="comma-separated backends to compare (default: every available one)")
    parser.add_argument("--cpus", type=int, default=0, help="run on this many CPUs only (default: all allowed)")
    parser.add_argument("--no-wgpu", action="store_true", help="skip the wgpu figures")
    options = parser.parse_args()
    pin_to_cpus(parser, options.cpus)
    return options


# Before the drivers start their threads.
OPTIONS = parse_options() if __name__ == "__main__" else None
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import statistics  # noqa: E402
import time  # noqa: E402
from collections.abc import Callable  # noqa: E402
from dataclasses import dataclass  # noqa: E402

import numpy as np  # noqa: E402

import vorentil_gpu as vg  # noqa: E402
import vorentil_gpu_ext as ext  # noqa: E402

REFERENCE = "opencl"
SETTLE_SECONDS = 0.05  # lets worker threads of the previous round go idle
GOAL_AGAINST_REFERENCE = 0.25
GEMM_DIM = 1024  # the wgpu gemm figure
TINY_CALLS, TINY_ELEMENTS = 2000, 16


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


def timed(run: Callable[[], None]) -> float:
    time.sleep(SETTLE_SECONDS)
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def spread(ours: list[float], anchor: list[float]) -> tuple[float, float, float]:
    """The ratio of the medians (anchor / ours) and the smallest and largest ratio of one round."""
    ratios = [a / o for o, a in zip(ours, anchor)]
    return statistics.median(anchor) / statistics.median(ours), min(ratios), max(ratios)


def verdict(ratio: float, goal: float) -> str:
    return "met" if ratio >= goal else "MISSED"


def load_average() -> str:
    return ", ".join(f"{v:.2f}" for v in os.getloadavg())


def compare_backends(inputs: Inputs, backends: list[str], rounds: int, reps: int) -> None:
    calls = {backend: figures(inputs, backend) for backend in backends}
    queues = {backend: vg.Queue(device=backend) for backend in backends}
    others = [backend for backend in backends if backend != REFERENCE]
    print(f"median seconds per call over {rounds} rounds of {reps} calls; ratio = {REFERENCE} time / the "
          f"backend's time (of the medians; min and max of single rounds), goal >= {GOAL_AGAINST_REFERENCE}\n")
    header = f"{'operation':<24} {'size':>14}" + "".join(f" {name:>10}" for name in backends) + "".join(
        f" {'ratio ' + name + ' (min-max)':>28} {'goal':>6}" for name in others)
    print(header)
    print("-" * len(header))
    for name in calls[REFERENCE]:
        size = calls[REFERENCE][name][0]
        times: dict[str, list[float]] = {backend: [] for backend in backends}
        for backend in backends:  # warm-up: pipelines and kernels built, memory touched
            calls[backend][name][1](queue=queues[backend])
            queues[backend].sync()
        for round_index in range(rounds):
            order = backends if round_index % 2 == 0 else list(reversed(backends))
            for backend in order:
                times[backend].append(round_seconds(queues[backend], calls[backend][name][1], reps))
        line = f"{name:<24} {size:>14}" + "".join(f" {statistics.median(times[b]):>10.6f}" for b in backends)
        for backend in others:
            ratio, low, high = spread(times[backend], times[REFERENCE])
            line += f" {ratio:>10.2f} ({low:>6.2f}-{high:>6.2f}) {'>=' + str(GOAL_AGAINST_REFERENCE):>6} " \
                    f"{verdict(ratio, GOAL_AGAINST_REFERENCE)}"
        print(line, flush=True)
    for queue in queues.values():
        queue.close()


def compare_with_wgpu(rounds: int, quick: bool, rng: np.random.Generator) -> None:
    """Ours on the Vulkan device against wgpu on the same device: ratio = wgpu time / ours."""
    from wgpu_anchor import open_anchor

    print()
    anchor = open_anchor()
    if anchor is None:
        return
    queue = vg.Queue(device="vulkan")
    count = 1 << (20 if quick else 24)
    dim = 256 if quick else GEMM_DIM
    figures_run: list[tuple[str, str, float, Callable[[], None], Callable[[], None]]] = []

    x, y = rng.standard_normal(count, dtype=np.float32), rng.standard_normal(count, dtype=np.float32)
    dx, dy = vg.from_numpy(x, device="vulkan"), vg.from_numpy(y, device="vulkan")
    axpy_anchor, _ = anchor.axpy(x, y, 1e-3)

    def axpy_ours() -> None:
        ext.linalg.axpy(dx, dy, 1e-3, queue=queue)
        queue.sync()

    figures_run.append((f"linalg.axpy 2^{count.bit_length() - 1}", "wgpu, one element per invocation", 1.0,
                        axpy_ours, axpy_anchor))

    a, b = rng.standard_normal((dim, dim), dtype=np.float32), rng.standard_normal((dim, dim), dtype=np.float32)
    da, db = vg.from_numpy(a, device="vulkan"), vg.from_numpy(b, device="vulkan")
    dc = vg.empty([dim, dim], "float32", device="vulkan")
    gemm_anchor, gemm_result = anchor.gemm(a, b)

    def gemm_ours() -> None:
        ext.linalg.gemm(da, db, dc, queue=queue)
        queue.sync()

    gemm_anchor()
    gemm_ours()
    expected = a.astype(np.float64) @ b.astype(np.float64)
    for who, result in (("wgpu", gemm_result()), ("ours", np.asarray(dc.to_numpy()))):
        error = np.abs(result - expected).max() / np.abs(expected).max()
        if error > 1e-4:
            raise SystemExit(f"gemm check failed ({who}): relative error {error:.2e}")
    figures_run.append((f"linalg.gemm float32 {dim}^3", "wgpu, tiled WGSL (64x64, 4x4 each)", 1.0,
                        gemm_ours, gemm_anchor))

    small = vg.from_numpy(np.ones(TINY_ELEMENTS, np.float32), device="vulkan")
    small_y = vg.from_numpy(np.ones(TINY_ELEMENTS, np.float32), device="vulkan")
    one_submit, submit_each = anchor.tiny_dispatches(TINY_ELEMENTS, TINY_CALLS)
    axpy = ext.linalg.axpy

    def tiny_ours() -> None:
        for _ in range(TINY_CALLS):
            axpy(small, small_y, 1e-3, queue=queue)
        queue.sync()

    label = f"{TINY_CALLS} linalg.axpy of {TINY_ELEMENTS}"
    figures_run.append((label, "wgpu, one submit", 1.0, tiny_ours, one_submit))
    figures_run.append((label, "wgpu, one submit each", 1.0, tiny_ours, submit_each))

    print(f"seconds per round, median over {rounds} rounds; ratio = wgpu time / ours (of the medians; min and "
          f"max of single rounds)\n")
    header = f"{'figure':<28} {'anchor':<36} {'ours':>10} {'wgpu':>10} {'ratio (min-max)':>22} {'goal':>6}"
    print(header)
    print("-" * len(header))
    for name, anchor_name, goal, ours_run, anchor_run in figures_run:
        ours_run()
        anchor_run()
        ours_times: list[float] = []
        anchor_times: list[float] = []
        for round_index in range(rounds):
            pair = [(ours_times, ours_run), (anchor_times, anchor_run)]
            for times, run in pair if round_index % 2 == 0 else reversed(pair):
                times.append(timed(run))
        ratio, low, high = spread(ours_times, anchor_times)
        print(f"{name:<28} {anchor_name:<36} {statistics.median(ours_times):>10.6f} "
              f"{statistics.median(anchor_times):>10.6f} {ratio:>8.2f} ({low:>5.2f}-{high:>5.2f}) "
              f"{'>=' + str(goal):>6} {verdict(ratio, goal)}", flush=True)
    queue.close()


def main() -> None:
    options = OPTIONS
    assert options is not None
    n, dim = (1 << 18, 256) if options.quick else (1 << 22, 512)
    reps = 3

    backends = [name for name, report in ext.get_capabilities()["backends"].items() if report["available"]]
    if options.backends:
        backends = [name for name in backends if name in options.backends.split(",")]
    if REFERENCE not in backends:
        raise SystemExit(f"bench/backends.py compares with {REFERENCE}, which is not available here")
    devices = ", ".join(f"{name}: {ext.get_capabilities()['backends'][name]['device_name']}" for name in backends)
    print(f"devices: {devices}; CPUs: {len(os.sched_getaffinity(0))} "
          f"(LP_NUM_THREADS={os.environ.get('LP_NUM_THREADS', 'unset')}); load average: {load_average()}")
    rng = np.random.default_rng(0)
    compare_backends(make_inputs(n, dim, rng), backends, options.rounds, reps)
    if "vulkan" in backends and not options.no_wgpu:
        compare_with_wgpu(options.rounds, options.quick, rng)
    print(f"\nload average at end: {load_average()}")


if __name__ == "__main__":
    main()
