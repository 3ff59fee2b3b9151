"""Speed of the runtime's built-in operations.

For each operation on `--rows` rows: the time of one call with the null queue (which returns once
the work has finished), the time per call of `--repeat` calls enqueued on a queue and then
synchronised, the effective memory bandwidth of the queued calls, and the time NumPy takes for the
same result on the host. Then gemm in GFLOP/s for a few square sizes, and the fixed cost of a call
on a single row.

    python bench/runtime_ops.py [--rows 16777216] [--repeat 20] [--only gemm,reduce]
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import operations_lib  # noqa: E402
import runtime_lib  # noqa: E402
from operations_lib import pack_bits, words_for  # noqa: E402


class Case:
    """One operation call: `args` (buffers uploaded), the bytes it moves and a NumPy equivalent."""

    def __init__(self, name, args, bytes_moved, host):
        self.name, self.args, self.bytes_moved, self.host = name, args, bytes_moved, host


def cases(session, rows, rng):
    """The benchmarked calls on `rows` rows, keyed by a short label."""
    up = session.upload
    data = rng.standard_normal(rows).astype(np.float32)
    other = rng.standard_normal(rows).astype(np.float32)
    ints = rng.integers(-1000, 1000, rows).astype(np.int32)
    flags = rng.random(rows) < 0.9
    valid = pack_bits(flags)
    words = words_for(rows)
    f, i, v = up(data), up(ints), up(valid)
    out_f, out_i, out_l = up(np.zeros(rows, np.float32)), up(np.zeros(rows, np.int32)), up(np.zeros(rows, np.int64))
    out_v, scalar, scalar8 = up(np.zeros(words, np.uint32)), up(np.zeros(1, np.float32)), up(np.zeros(1, np.int64))
    word = up(np.zeros(1, np.uint32))
    permutation = rng.permutation(rows).astype(np.int32)
    indices = up(permutation)
    mask = (rng.random(rows) < 0.5).astype(np.uint32)
    prefix = up((np.cumsum(mask) - 1).clip(0).astype(np.uint32))
    mask_buffer = up(mask)
    g = up(other)
    bitmap_bytes = 4 * words
    nnz_per_row = 16
    sparse_rows = rows // nnz_per_row
    offsets = up(np.arange(0, sparse_rows + 1, dtype=np.uint32) * nnz_per_row)
    columns = up(rng.integers(0, sparse_rows, sparse_rows * nnz_per_row).astype(np.uint32))
    host_valid = flags
    return {
        "axpy": Case("vorentil_gpu_axpy_f32", (f, out_f, rows, 2.0), 12 * rows, lambda: 2 * data + other),
        "nrm2": Case("vorentil_gpu_nrm2_f32", (f, scalar, rows), 4 * rows, lambda: np.linalg.norm(data)),
        "reduce_sum_f32": Case("vorentil_gpu_dataframe_reduce_sum_f32", (f, v, scalar, word, rows),
                               4 * rows + bitmap_bytes, lambda: data[host_valid].sum()),
        "reduce_sum_i32_to_i64": Case("vorentil_gpu_dataframe_reduce_sum_i32_to_i64", (i, v, scalar8, word, rows),
                                      4 * rows + bitmap_bytes, lambda: ints[host_valid].astype(np.int64).sum()),
        "reduce_min_i32": Case("vorentil_gpu_dataframe_reduce_min_i32", (i, v, scalar, word, rows),
                               4 * rows + bitmap_bytes, lambda: ints[host_valid].min()),
        "count_valid": Case("vorentil_gpu_dataframe_count_valid_u32", (v, word, rows), bitmap_bytes,
                            lambda: np.count_nonzero(host_valid)),
        "fill_null_f32": Case("vorentil_gpu_dataframe_fill_null_f32", (f, v, out_f, out_v, rows, 0.0),
                              8 * rows + 2 * bitmap_bytes, lambda: np.where(host_valid, data, 0)),
        "fill_constant_f32": Case("vorentil_gpu_dataframe_fill_constant_f32", (out_f, rows, 1.5), 4 * rows,
                                  lambda: np.full(rows, 1.5, np.float32)),
        "fill_range_i32": Case("vorentil_gpu_dataframe_fill_range_i32", (out_i, 0, rows), 4 * rows,
                               lambda: np.arange(rows, dtype=np.int32)),
        "is_valid": Case("vorentil_gpu_dataframe_is_valid_u8", (v, out_i, rows), rows + bitmap_bytes,
                         lambda: host_valid.astype(np.uint8)),
        "gather_f32": Case("vorentil_gpu_dataframe_gather_f32", (f, v, indices, out_f, out_v, rows, rows),
                           12 * rows + 2 * bitmap_bytes, lambda: data[permutation]),
        "scatter_f32": Case("vorentil_gpu_dataframe_scatter_f32", (f, v, indices, out_f, out_v, rows, rows),
                            12 * rows + 2 * bitmap_bytes, lambda: np.put(np.empty_like(data), permutation, data)),
        "compact_by_mask_f32": Case("vorentil_gpu_dataframe_compact_by_mask_f32",
                                    (f, v, mask_buffer, prefix, out_f, out_v, rows, rows), 16 * rows + 2 * bitmap_bytes,
                                    lambda: data[mask == 1]),
        "coalesce_f32": Case("vorentil_gpu_dataframe_coalesce_f32", (f, v, g, v, out_f, out_v, rows),
                             12 * rows + 3 * bitmap_bytes, lambda: np.where(host_valid, data, other)),
        "copy_if_valid_f32": Case("vorentil_gpu_dataframe_copy_if_valid_f32", (f, v, v, out_f, out_v, rows),
                                  8 * rows + 3 * bitmap_bytes, lambda: np.copyto(np.empty_like(data), data,
                                                                                 where=host_valid)),
        "inclusive_scan_sum_f32": Case("vorentil_gpu_dataframe_inclusive_scan_sum_f32", (f, v, out_f, out_v, rows),
                                       8 * rows + 2 * bitmap_bytes, lambda: np.cumsum(np.where(host_valid, data, 0))),
        "inclusive_scan_i32_to_i64": Case("vorentil_gpu_dataframe_inclusive_scan_sum_i32_to_i64_skip_nulls",
                                          (i, v, out_l, out_v, rows), 12 * rows + 2 * bitmap_bytes,
                                          lambda: np.cumsum(np.where(host_valid, ints, 0), dtype=np.int64)),
        "mse": Case("vorentil_gpu_ml_mse_f32", (f, g, scalar, rows), 8 * rows,
                    lambda: np.mean((data.astype(np.float64) - other) ** 2)),
        "r2_score": Case("vorentil_gpu_ml_r2_score_f32", (f, g, scalar, scalar, rows), 8 * rows,
                         lambda: 1 - np.sum((data - other) ** 2) / np.sum((data - data.mean()) ** 2)),
        "csr_spmv": Case("vorentil_gpu_csr_spmv_f32", (offsets, columns, f, g, out_f, sparse_rows, sparse_rows,
                                                       sparse_rows * nnz_per_row),
                         12 * sparse_rows * nnz_per_row + 8 * sparse_rows, lambda: None),
        "out_degree": Case("vorentil_gpu_graph_out_degree_u32", (offsets, out_i, sparse_rows), 8 * sparse_rows,
                           lambda: np.diff(np.arange(sparse_rows + 1) * nnz_per_row)),
    }


def seconds(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def bench_operations(lib, rows, repeat, only):
    rng = np.random.default_rng(1)
    sync_session = operations_lib.Session(lib)
    queued = operations_lib.Session(lib, use_queue=True)
    table = cases(sync_session, rows, rng)
    print(f"{'operation':28s} {'null queue':>12s} {'queued':>12s} {'GB/s':>8s} {'numpy':>12s}   ({rows} rows)")
    for label, case in table.items():
        if only and not any(word in label for word in only):
            continue
        sync_session.run(case.name, *case.args)  # builds the kernels
        null_queue = seconds(lambda: sync_session.run(case.name, *case.args), repeat)

        def enqueue_all():
            for _ in range(repeat):
                queued.run(case.name, *case.args)
            queued.sync()

        per_call = seconds(enqueue_all, 3) / repeat
        host = "" if case.host() is None else f"{seconds(case.host, 3) * 1e3:10.2f}ms"
        print(f"{label:28s} {null_queue * 1e3:10.2f}ms {per_call * 1e3:10.2f}ms "
              f"{case.bytes_moved / per_call / 1e9:8.2f} {host:>12s}")
    queued.close()
    sync_session.close()


def bench_gemm(lib, sizes, repeat):
    session = operations_lib.Session(lib)
    rng = np.random.default_rng(2)
    print(f"\n{'gemm':28s} {'time':>12s} {'GFLOP/s':>8s} {'numpy GFLOP/s':>14s}")
    for size in sizes:
        a = rng.standard_normal((size, size)).astype(np.float32)
        b = rng.standard_normal((size, size)).astype(np.float32)
        buffers = [session.upload(m) for m in (a, b, np.zeros((size, size), np.float32))]
        call = lambda: session.run("vorentil_gpu_gemm_f32", *buffers, size, size, size, 1.0, 0.0)  # noqa: E731
        call()
        elapsed = seconds(call, repeat)
        host = seconds(lambda: a @ b, repeat)
        flops = 2 * size**3
        print(f"{f'{size} x {size} x {size}':28s} {elapsed * 1e3:10.2f}ms {flops / elapsed / 1e9:8.2f} "
              f"{flops / host / 1e9:14.2f}")
    session.close()


def bench_call_cost(lib, repeat):
    print(f"\n{'one-row call':28s} {'null queue':>12s} {'queued':>12s}")
    for use_queue in (False, True):
        session = operations_lib.Session(lib, use_queue=use_queue)
        x, y = session.upload(np.ones(1, np.float32)), session.upload(np.ones(1, np.float32))
        values, valid = session.upload(np.ones(1, np.float32)), session.upload(np.ones(1, np.uint32))
        result, word = session.upload(np.zeros(1, np.float32)), session.upload(np.zeros(1, np.uint32))
        calls = {
            "axpy (one kernel)": lambda: session.run("vorentil_gpu_axpy_f32", x, y, 1, 1.0),
            "reduce_sum_f32 (two kernels)": lambda: session.run("vorentil_gpu_dataframe_reduce_sum_f32", values,
                                                                valid, result, word, 1),
        }
        for label, call in calls.items():
            call()
            start = time.perf_counter()
            for _ in range(repeat):
                call()
            session.sync()
            per_call = (time.perf_counter() - start) / repeat
            column = 0 if not use_queue else 1
            print(f"{label:28s} " + " " * 13 * column + f"{per_call * 1e6:10.1f}us")
        session.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1 << 24)
    parser.add_argument("--repeat", type=int, default=20)
    parser.add_argument("--gemm", type=str, default="256,512,1024")
    parser.add_argument("--only", type=str, default="", help="comma-separated parts of operation labels")
    parser.add_argument("--library", type=Path, default=runtime_lib.library_path())
    args = parser.parse_args()

    lib = operations_lib.declare(runtime_lib.load(args.library))
    record = runtime_lib.Runtime(lib).capabilities(runtime_lib.OPENCL)[1]
    print(f"device: {record.device_name.decode(errors='replace')}, {record.compute_units} compute units\n")
    only = [word for word in args.only.split(",") if word]
    bench_operations(lib, args.rows, args.repeat, only)
    if not only or any("gemm" in word for word in only):
        bench_gemm(lib, [int(size) for size in args.gemm.split(",") if size], max(3, args.repeat // 4))
    bench_call_cost(lib, 2000)


if __name__ == "__main__":
    main()
