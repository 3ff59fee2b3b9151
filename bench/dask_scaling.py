"""Rows per second of vorentil_gpu.dask's sum and mean_squared_error on a LocalCluster of one and of
two worker processes, against plain Dask with pandas on the same cluster and the same data.

Prints, for each worker count, the median rows per second of each computation and the ratio
(vorentil_gpu.dask / plain Dask), then how each scales from one worker to two. The frame is made
and kept on the workers first (persist), so that only the computation is timed.

What two CPU cores can show: PoCL spreads each kernel over every core of the machine, so one worker
already uses both, and a second worker shares the same two cores instead of bringing a device of
its own; pandas' reductions run on one core per worker. The scaling figures therefore say how much
a second process on the same cores costs or gains here, not what a second GPU would add. The ratio
against pandas is the CPU driver against NumPy, not a GPU against a CPU.

Run from the repository root after scripts/setup.sh:
    .venv/bin/python bench/dask_scaling.py
"""

import argparse
import logging
import os
import statistics
import time

# NumPy and pandas are the anchors: measure them with their own threading defaults. The workers
# inherit this environment.
for variable in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(variable, None)

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
from distributed import Client, LocalCluster

import vorentil_gpu.dask as vd

WORKER_COUNTS = (1, 2)
# Seconds allowed for a cluster to start or stop.
CLUSTER_TIMEOUT = 120


def make_partition(seed, rows):
    """One partition, made on the worker: nullable int32 values and float32 targets."""
    rng = np.random.default_rng(seed)
    values = pd.array(rng.integers(-1000, 1000, rows, dtype=np.int32), dtype="Int32")
    values[rng.random(rows) < 0.1] = pd.NA
    y_true = rng.normal(50.0, 10.0, rows).astype(np.float32)
    return pd.DataFrame({"value": values, "y_true": y_true,
                         "y_pred": (y_true + rng.normal(0.0, 3.0, rows)).astype(np.float32)})


def median_seconds(client, graph, repeats):
    dask.compute(graph, scheduler=client)  # builds the device programs on every worker
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        dask.compute(graph, scheduler=client)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def measure(workers, rows, partitions, repeats):
    """Rows per second of each computation on a cluster of `workers` processes."""
    with LocalCluster(n_workers=workers, threads_per_worker=1, host="127.0.0.1", dashboard_address=None,
                      memory_limit=0, silence_logs=logging.CRITICAL) as cluster, \
            Client(cluster, timeout=CLUSTER_TIMEOUT) as client:
        client.wait_for_workers(workers, timeout=CLUSTER_TIMEOUT)
        per_partition = rows // partitions
        frame = dd.from_map(make_partition, range(partitions), rows=per_partition).persist()
        total_rows = per_partition * partitions
        graphs = {
            ("sum", "vorentil_gpu"): vd.sum(frame["value"]),
            ("sum", "pandas"): frame["value"].sum(),
            ("mean_squared_error", "vorentil_gpu"): vd.mean_squared_error(frame["y_true"], frame["y_pred"]),
            ("mean_squared_error", "pandas"): ((frame["y_true"] - frame["y_pred"]) ** 2).mean(),
        }
        return {key: total_rows / median_seconds(client, graph, repeats) for key, graph in graphs.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=8_000_000)
    parser.add_argument("--partitions", type=int, default=16)
    parser.add_argument("--repeats", type=int, default=5)
    options = parser.parse_args()

    rates = {workers: measure(workers, options.rows, options.partitions, options.repeats) for workers in WORKER_COUNTS}
    print(f"{options.rows} rows in {options.partitions} partitions, {os.cpu_count()} CPU cores; "
          f"median of {options.repeats}; million rows per second")
    print(f"{'computation':<20}{'workers':>8}{'vorentil_gpu':>14}{'pandas':>10}{'ratio':>8}")
    for name in ("sum", "mean_squared_error"):
        for workers in WORKER_COUNTS:
            ours, theirs = rates[workers][(name, "vorentil_gpu")], rates[workers][(name, "pandas")]
            print(f"{name:<20}{workers:>8}{ours / 1e6:>14.1f}{theirs / 1e6:>10.1f}{ours / theirs:>8.2f}")
    print("scaling from 1 to 2 workers (rows per second, 2 / 1):")
    for name in ("sum", "mean_squared_error"):
        for library in ("vorentil_gpu", "pandas"):
            print(f"  {name:<20}{library:<14}{rates[2][(name, library)] / rates[1][(name, library)]:>6.2f}")


if __name__ == "__main__":
    main()
