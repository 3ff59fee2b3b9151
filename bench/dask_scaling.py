"""Rows per second of vorentil_gpu.dask against plain Dask with pandas partitions, on a LocalCluster
of one and of two worker processes, each worker pinned to a CPU of its own and PoCL told to start
one thread: the sum of a nullable column, a group-by sum and mean on an int64 key of 1e3 values, an
inner join against a table of 1e6 rows (sent whole to every partition, and hash-partitioned by
Dask's shuffle), and the mean squared error.

Prints, for each size and worker count, the median rows per second of each computation and the
ratio (vorentil_gpu.dask / pandas) beside its goal, then the speed-up from one worker to two beside
its goal. The frames are made and kept on the workers first (persist), so that only the
computation is timed; each computation runs once before it is timed (the device programs are built
then).

The ratio against pandas is the CPU's OpenCL driver against NumPy on the same core, not a GPU
against a CPU.

Run from the repository root after scripts/setup.sh (16 partitions per frame):
    .venv/bin/python bench/dask_scaling.py --cpus 2 [--rows 16000000,160000000] [--repeats 3]
"""

import argparse
import logging
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cpus import pin_to_cpus  # noqa: E402

# NumPy and pandas are the anchors: measure them with their own threading defaults. The workers
# inherit this environment.
for variable in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(variable, None)

WORKER_COUNTS = (1, 2)
PARTITIONS = 16
KEYS = 1000
RIGHT_ROWS = 1_000_000
# Goals: each ratio against pandas, and two workers against one at the largest size.
RATIO_GOAL = 1.0
SCALING_GOAL = 1.8
# Seconds allowed for a cluster to start or stop, and for one computation.
CLUSTER_TIMEOUT = 300


def make_partition(seed, rows):
    """One partition, made on the worker: an int64 key of KEYS values, float64 values, a nullable
    int32 column, join ids into the right table, and float32 targets."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    value = pd.array(rng.integers(-1000, 1000, rows, dtype=np.int32), dtype="Int32")
    value[rng.random(rows) < 0.1] = pd.NA
    y_true = rng.normal(50.0, 10.0, rows).astype(np.float32)
    return pd.DataFrame({
        "key": rng.integers(0, KEYS, rows, dtype=np.int64), "x": rng.normal(0.0, 1.0, rows), "value": value,
        "id": rng.integers(0, 2 * RIGHT_ROWS, rows, dtype=np.int64), "y_true": y_true,
        "y_pred": (y_true + rng.normal(0.0, 3.0, rows)).astype(np.float32),
    })


def make_right(seed):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    return pd.DataFrame({"id": rng.permutation(2 * RIGHT_ROWS)[:RIGHT_ROWS].astype(np.int64),
                         "w": rng.uniform(0.0, 1.0, RIGHT_ROWS)})


def pin_workers(client, cpus):
    """Each worker process, every thread of it, on a CPU of its own (by worker name)."""
    pids = client.run(os.getpid)
    names = {address: worker["name"] for address, worker in client.scheduler_info(n_workers=-1)["workers"].items()}
    for address, pid in pids.items():
        cpu = cpus[int(names[address]) % len(cpus)]
        for thread in os.listdir(f"/proc/{pid}/task"):
            os.sched_setaffinity(int(thread), {cpu})


def scheduler_tasks(dask_scheduler):
    return len(dask_scheduler.tasks)


def settled(client, baseline):
    """Waits until the scheduler has forgotten the last computation's tasks: a graph of the same
    keys sent before that would be answered from results still held, and timed as nothing."""
    deadline = time.monotonic() + CLUSTER_TIMEOUT
    while client.run_on_scheduler(scheduler_tasks) > baseline and time.monotonic() < deadline:
        time.sleep(0.01)


def median_seconds(client, graph, repeats):
    import dask

    baseline = client.run_on_scheduler(scheduler_tasks)
    dask.compute(graph, scheduler=client)
    times = []
    for _ in range(repeats):
        settled(client, baseline)
        start = time.perf_counter()
        dask.compute(graph, scheduler=client)
        times.append(time.perf_counter() - start)
    settled(client, baseline)
    return statistics.median(times)


def graphs(frame, right, right_partitioned):
    import vorentil_gpu.dask as vd

    pairs = frame[["id", "x"]]
    return {
        "sum": (vd.sum(frame["value"]), frame["value"].sum()),
        "group-by sum, mean": (vd.group_by(frame[["key", "x"]], "key").aggregate([("x", "sum"), ("x", "mean")]),
                               frame.groupby("key")["x"].agg(["sum", "mean"])),
        "join, broadcast": (vd.join(pairs, right, "id", join_type="inner")["w"].sum(),
                            pairs.merge(right, on="id", how="inner")["w"].sum()),
        "join, shuffled": (vd.join(pairs, right_partitioned, "id", join_type="inner")["w"].sum(),
                           pairs.merge(right_partitioned, on="id", how="inner", shuffle_method="tasks")["w"].sum()),
        "mean_squared_error": (vd.mean_squared_error(frame["y_true"], frame["y_pred"]),
                               ((frame["y_true"] - frame["y_pred"]) ** 2).mean()),
    }


def measure(workers, rows, repeats, cpus):
    """Rows per second of each computation, ours and pandas', on `workers` pinned processes."""
    import dask.dataframe as dd
    from distributed import Client, LocalCluster, wait

    with LocalCluster(n_workers=workers, threads_per_worker=1, host="127.0.0.1", dashboard_address=None,
                      memory_limit=0, silence_logs=logging.CRITICAL) as cluster, \
            Client(cluster, timeout=CLUSTER_TIMEOUT) as client:
        client.wait_for_workers(workers, timeout=CLUSTER_TIMEOUT)
        pin_workers(client, cpus)
        per_partition = rows // PARTITIONS
        frame = dd.from_map(make_partition, range(PARTITIONS), rows=per_partition).persist()
        right = dd.from_map(make_right, [7]).persist()
        right_partitioned = right.repartition(npartitions=4).persist()
        wait([frame, right, right_partitioned])
        total_rows = per_partition * PARTITIONS
        rates = {}
        for name, (ours, theirs) in graphs(frame, right, right_partitioned).items():
            rates[name] = tuple(total_rows / median_seconds(client, graph, repeats) for graph in (ours, theirs))
        return rates


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", default="16000000", help="comma-separated sizes (rows in all)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cpus", type=int, default=2, help="CPUs for the cluster; each worker gets one")
    options = parser.parse_args()
    pin_to_cpus(parser, options.cpus, ("OMP_NUM_THREADS",))
    cpus = sorted(os.sched_getaffinity(0))
    # One driver thread per worker: a worker has one CPU.
    os.environ["POCL_MAX_PTHREAD_COUNT"] = "1"
    os.environ.pop("POCL_AFFINITY", None)
    sizes = [int(float(size)) for size in options.rows.split(",")]

    rates = {(rows, workers): measure(workers, rows, options.repeats, cpus) for rows in sizes for workers in WORKER_COUNTS}
    print(f"{PARTITIONS} partitions; workers pinned to one of CPUs {cpus} each; median of {options.repeats}; "
          f"load average {os.getloadavg()[0]:.1f}; million rows per second")
    print(f"{'computation':<22}{'rows':>12}{'workers':>8}{'vorentil_gpu':>14}{'pandas':>10}{'ratio':>8}{'goal':>6}")
    names = list(next(iter(rates.values())))
    for name in names:
        for rows in sizes:
            for workers in WORKER_COUNTS:
                ours, theirs = rates[(rows, workers)][name]
                print(f"{name:<22}{rows:>12}{workers:>8}{ours / 1e6:>14.1f}{theirs / 1e6:>10.1f}{ours / theirs:>8.2f}"
                      f"{RATIO_GOAL:>6.1f}")
    largest = sizes[-1]
    print(f"speed-up from 1 to 2 workers at {largest} rows (rows per second, 2 / 1; goal {SCALING_GOAL}):")
    for name in names:
        scaling = [rates[(largest, 2)][name][side] / rates[(largest, 1)][name][side] for side in (0, 1)]
        print(f"  {name:<22}vorentil_gpu {scaling[0]:>5.2f}   pandas {scaling[1]:>5.2f}")


if __name__ == "__main__":
    main()
