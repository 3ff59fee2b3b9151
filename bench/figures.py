"""The performance figures of the project beside their anchors, each ratio printed with its goal.

Usage: .venv/bin/python bench/figures.py [--rounds 7] [--only gemm,spmv] [--cpus 2]
(bash bench/setup.sh first installs PyOpenCL into .venv for the small-call anchor; without it that
figure is skipped.)

The goals are set for a 2-core machine. On a larger one, `--cpus 2` runs the whole figure set on the
first two CPUs the process may use: the process is pinned to them (OpenBLAS and the native anchors
then start one thread per CPU) and the OpenCL CPU driver is told to start as many worker threads,
since PoCL counts the machine's cores rather than the process's. The threads that can be pinned are
pinned one to a CPU: the OpenMP anchors' always, PoCL's workers when the chosen CPUs are the
machine's first ones (PoCL pins worker i to CPU i whatever the process's affinity). Unpinned, the
scheduler often wakes both workers on one CPU after a pause and a round runs at half speed until it
moves one, which made rounds of the same figure differ by two times.

Anchors: native C/OpenMP loops built now from bench/native_anchors.c with the system compiler
(`cc -O3 -march=native -fopenmp`, one thread per CPU), NumPy and SciPy from this environment, and
PyOpenCL enqueueing a pre-built kernel on the same OpenCL device. Every figure alternates rounds of
ours and of its anchor (ours first in even rounds, the anchor first in odd ones) and compares their
medians: ratio = anchor time / our time, so above 1 means this project is ahead. Every round starts
after a short pause, so that threads still spinning from the previous round (OpenBLAS's) do not
slow it. Device work runs on a queue: a round enqueues its calls and synchronises once.
"""

from __future__ import annotations

import argparse
import os

from cpus import pin_to_cpus

# This machine may set these for older OpenBLAS builds; they slow the NumPy bundled here. They must
# be gone before NumPy (and its OpenBLAS) is loaded. Idle OpenMP threads of the native anchors must
# sleep rather than spin, or they would take the CPUs from the device's worker threads.
for _name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(_name, None)
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

GROUPS = ("small", "reduce", "gemm", "spmv", "axpy")


def parse_options() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7, help="timed rounds of ours and of the anchor per figure")
    parser.add_argument("--only", default="", help=f"comma-separated groups: {','.join(GROUPS)}")
    parser.add_argument("--cpus", type=int, default=0, help="run on this many CPUs only (default: all allowed)")
    options = parser.parse_args()
    chosen = set(options.only.split(",")) if options.only else set(GROUPS)
    if not chosen <= set(GROUPS):
        parser.error(f"unknown groups: {', '.join(sorted(chosen - set(GROUPS)))}")
    options.groups = chosen
    if options.cpus:
        os.environ.setdefault("OMP_PROC_BIND", "close")
        os.environ.setdefault("OMP_PLACES", "cores")
    pin_to_cpus(parser, options.cpus)
    return options


# Before NumPy, OpenBLAS and the OpenCL driver start their threads.
OPTIONS = parse_options() if __name__ == "__main__" else None

import ctypes  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from collections.abc import Callable  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

import vorentil_gpu_ext as ext  # noqa: E402

runtime = ext.runtime
HERE = Path(__file__).resolve().parent
THREADS = len(os.sched_getaffinity(0))  # the CPUs this process may run on (taskset narrows them)
SMALL_CALLS = 2000  # queued calls per round of the small-call figure
# Pause before every timed round: OpenBLAS's worker threads keep spinning for a while after a call
# (about 0.1 s), and would otherwise take the CPUs from whatever is timed next.
SETTLE_SECONDS = 0.15
SMALL_ELEMENTS = 16

AXPY_SOURCE = """
__kernel void axpy(__global const float* x, __global float* y, ulong count, float alpha) {
    const ulong i = get_global_id(0);
    if (i < count) y[i] = alpha * x[i] + y[i];
}
"""


@dataclass
class Figure:
    name: str
    anchor_name: str
    goal: float  # the ratio to reach (anchor time / our time)
    ours: Callable[[], None]  # one round on the device, synchronised
    anchor: Callable[[], None]  # the same work by the anchor


def timed(run: Callable[[], None]) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def measure(figure: Figure, rounds: int) -> tuple[float, float]:
    """Median round times (ours, anchor), after one untimed warm-up round of each."""
    figure.ours()
    figure.anchor()
    ours: list[float] = []
    anchor: list[float] = []
    for round_index in range(rounds):
        pair = [(ours, figure.ours), (anchor, figure.anchor)]
        for times, run in pair if round_index % 2 == 0 else reversed(pair):
            time.sleep(SETTLE_SECONDS)
            times.append(timed(run))
    return statistics.median(ours), statistics.median(anchor)


def load_native_anchors(folder: Path) -> ctypes.CDLL:
    library = folder / "native_anchors.so"
    subprocess.run(["cc", "-O3", "-march=native", "-fopenmp", "-shared", "-fPIC", "-o", str(library),
                    str(HERE / "native_anchors.c")], check=True)
    native = ctypes.CDLL(str(library))
    native.anchor_sum.restype = ctypes.c_double
    native.anchor_sum.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int]
    native.anchor_axpy.restype = None
    native.anchor_axpy.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_float, ctypes.c_int]
    return native


def device(array: np.ndarray):
    return runtime.tensor_from_numpy(np.ascontiguousarray(array))


def on_queue(queue, call: Callable[..., object], reps: int = 1) -> Callable[[], None]:
    def run() -> None:
        for _ in range(reps):
            call(queue=queue)
        runtime.queue_sync(queue)

    return run


def repeated(call: Callable[[], object], reps: int = 1) -> Callable[[], None]:
    def run() -> None:
        for _ in range(reps):
            call()

    return run


def small_call_figure(queue) -> Figure | None:
    try:
        import pyopencl as cl
    except ImportError:
        print("PyOpenCL is not importable (bash bench/setup.sh installs it): small-call figure skipped")
        return None
    name = ext.get_capabilities()["backends"]["opencl"]["device_name"]
    matches = [d for p in cl.get_platforms() for d in p.get_devices() if d.name == name]
    if not matches:
        print(f"PyOpenCL does not see the device {name!r}: small-call figure skipped")
        return None
    context = cl.Context([matches[0]])
    cl_queue = cl.CommandQueue(context)
    kernel = cl.Program(context, AXPY_SOURCE).build().axpy
    host = np.ones(SMALL_ELEMENTS, np.float32)
    flags = cl.mem_flags.READ_WRITE | cl.mem_flags.COPY_HOST_PTR
    cl_x, cl_y = cl.Buffer(context, flags, hostbuf=host), cl.Buffer(context, flags, hostbuf=host)
    kernel.set_args(cl_x, cl_y, np.uint64(SMALL_ELEMENTS), np.float32(1e-3))
    global_size = (SMALL_ELEMENTS,)
    kept = (cl_x, cl_y)  # the kernel holds its arguments without a Python reference to them

    # Both loops call their function through a local name with the same arguments each time, so that
    # the figure compares the calls and not the loops around them.
    enqueue = cl.enqueue_nd_range_kernel

    def anchor() -> None:
        assert kept
        for _ in range(SMALL_CALLS):
            enqueue(cl_queue, kernel, global_size, None)
        cl_queue.finish()

    x, y = device(host), device(host)
    axpy = ext.linalg.axpy

    def ours() -> None:
        for _ in range(SMALL_CALLS):
            axpy(x, y, 1e-3, queue=queue)
        runtime.queue_sync(queue)

    return Figure(f"{SMALL_CALLS} queued linalg.axpy of {SMALL_ELEMENTS} elements, one sync",
                  "PyOpenCL, pre-built kernel", 1.0, ours, anchor)


def all_valid_bitmap(rows: int) -> np.ndarray:
    return np.full((rows + 31) // 32, 0xFFFFFFFF, dtype=np.uint32)


def reduce_sum_figures(queue, native: ctypes.CDLL, rng: np.random.Generator) -> list[Figure]:
    rows = 1 << 26
    x = rng.standard_normal(rows, dtype=np.float32)
    dx, dvalid = device(x), device(all_valid_bitmap(rows))
    total, total_valid = runtime.tensor_empty([], "float32"), runtime.tensor_empty([1], "uint32")
    ours = on_queue(queue, lambda **q: ext.dataframe.reduce_sum(dx, dvalid, total, total_valid, rows, **q))
    address = x.ctypes.data
    return [
        Figure("dataframe.reduce_sum, 2^26 valid float32 rows", f"C/OpenMP sum, {THREADS} threads", 0.8, ours,
               lambda: native.anchor_sum(address, rows, THREADS)),
        Figure("dataframe.reduce_sum, 2^26 valid float32 rows", "NumPy x.sum()", 1.5, ours, lambda: x.sum()),
    ]


def gemm_figure(queue, rng: np.random.Generator, dim: int) -> Figure:
    a = rng.standard_normal((dim, dim), dtype=np.float32)
    b = rng.standard_normal((dim, dim), dtype=np.float32)
    da, db, dc = device(a), device(b), runtime.tensor_empty([dim, dim], "float32")
    return Figure(f"linalg.gemm float32 {dim}^3", "NumPy a @ b (OpenBLAS)", 1.0,
                  on_queue(queue, lambda **q: ext.linalg.gemm(da, db, dc, **q)), lambda: a @ b)


def csr_figure(queue, rng: np.random.Generator, rows: int, lengths: np.ndarray, label: str, goal: float,
               reps: int) -> Figure:
    import scipy.sparse as sparse

    indptr = np.zeros(rows + 1, dtype=np.int64)
    np.cumsum(lengths, out=indptr[1:])
    nnz = int(indptr[-1])
    columns = rng.integers(0, rows, nnz, dtype=np.int32)
    matrix = sparse.csr_matrix((rng.standard_normal(nnz, dtype=np.float32), columns, indptr), shape=(rows, rows))
    matrix.sort_indices()
    vector = rng.standard_normal(rows, dtype=np.float32)
    drow, dcol = device(matrix.indptr.astype(np.uint32)), device(matrix.indices.astype(np.uint32))
    dval, dvec = device(matrix.data), device(vector)
    product = runtime.tensor_empty([rows], "float32")
    ours = on_queue(queue, lambda **q: ext.sparse.csr_spmv(drow, dcol, dval, dvec, product, rows, rows, nnz, **q),
                    reps)
    return Figure(f"sparse.csr_spmv, {label}", "SciPy A @ x", goal, ours, repeated(lambda: matrix @ vector, reps))


def spmv_figures(queue, rng: np.random.Generator) -> list[Figure]:
    try:
        import scipy.sparse  # noqa: F401
    except ImportError:
        print("SciPy is not installed: csr_spmv figures skipped")
        return []
    figures = []
    for log_rows, goal, reps in ((20, 1.8, 1), (16, 1.5, 16)):
        rows = 1 << log_rows
        figures.append(csr_figure(queue, rng, rows, np.full(rows, 16), f"2^{log_rows} rows, 16 nonzeros each", goal,
                                  reps))
    # Power-law row lengths (a few very long rows, most short), about 16 nonzeros per row on average.
    rows = 1 << 20
    lengths = np.minimum(np.floor(3.2 * (1 - rng.random(rows)) ** -0.8), rows).astype(np.int64)
    figures.append(csr_figure(queue, rng, rows, lengths, f"2^20 rows, power-law lengths (mean {lengths.mean():.0f})",
                              0.0, 1))
    return figures


def axpy_figure(queue, native: ctypes.CDLL, rng: np.random.Generator) -> Figure:
    count = 1 << 26
    x, y = rng.standard_normal(count, dtype=np.float32), rng.standard_normal(count, dtype=np.float32)
    dx, dy = device(x), device(y)
    return Figure("linalg.axpy, 2^26 float32", f"C/OpenMP axpy, {THREADS} threads", 0.9,
                  on_queue(queue, lambda **q: ext.linalg.axpy(dx, dy, 1e-3, **q)),
                  lambda: native.anchor_axpy(x.ctypes.data, y.ctypes.data, count, 1e-3, THREADS))


def load_average() -> str:
    return ", ".join(f"{value:.2f}" for value in os.getloadavg())


def main(options: argparse.Namespace) -> None:
    chosen = options.groups

    rng = np.random.default_rng(0)
    queue = runtime.queue_create()
    device_name = ext.get_capabilities()["backends"]["opencl"]["device_name"] or "none"
    pinned = "pinned" if os.environ.get("POCL_AFFINITY") == "1" else "not pinned"
    print(f"device: {device_name} (PoCL workers {pinned}); CPUs: {THREADS}; NumPy {np.__version__}; "
          f"rounds per figure: {options.rounds}")
    print(f"load average at start: {load_average()}\n")
    header = f"{'figure':<58} {'anchor':<30} {'ours':>10} {'anchor':>10} {'ratio':>6} {'goal':>6}"
    print(header)
    print("-" * len(header))
    started = time.perf_counter()
    with tempfile.TemporaryDirectory() as folder:
        native = load_native_anchors(Path(folder))
        builders: list[tuple[str, Callable[[], list[Figure]]]] = [
            ("small", lambda: [f for f in [small_call_figure(queue)] if f is not None]),
            ("reduce", lambda: reduce_sum_figures(queue, native, rng)),
            ("gemm", lambda: [gemm_figure(queue, rng, 1024), gemm_figure(queue, rng, 2048)]),
            ("spmv", lambda: spmv_figures(queue, rng)),
            ("axpy", lambda: [axpy_figure(queue, native, rng)]),
        ]
        met = missed = 0
        for group, build in builders:
            if group not in chosen:
                continue
            for figure in build():
                ours, anchor = measure(figure, options.rounds)
                ratio = anchor / ours
                verdict = "" if figure.goal == 0 else ("  met" if ratio >= figure.goal else "  MISSED")
                met += verdict == "  met"
                missed += verdict == "  MISSED"
                goal = f">={figure.goal:.1f}" if figure.goal else "-"
                print(f"{figure.name:<58} {figure.anchor_name:<30} {ours * 1e3:>8.2f}ms {anchor * 1e3:>8.2f}ms "
                      f"{ratio:>6.2f} {goal:>6}{verdict}", flush=True)
    runtime.queue_close(queue)
    print(f"\ntimes are medians per round; goals met: {met}, missed: {missed}")
    print(f"load average at end: {load_average()}; total time: {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    assert OPTIONS is not None
    main(OPTIONS)
