"""A worker process of a two-worker LocalCluster killed in the middle of a vorentil_gpu.dask
computation: Dask recomputes what the worker held and the result is still what pyarrow gives, and
the restarted worker takes its device from the plugin again."""

import os
import signal
import time
import warnings

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import vorentil_gpu as vg
import vorentil_gpu.dask as vd
from conftest import CLUSTER_TIMEOUT

PARTITIONS, ROWS_PER_PARTITION = 12, 20_000
# How long making each partition takes, so that the computation is still running when a worker
# is killed after the first results reach it.
PARTITION_SECONDS = 0.15
VICTIM = 1


def frame_parts(rng):
    return [pd.DataFrame({
        "key": pd.array(rng.integers(0, 300, ROWS_PER_PARTITION), dtype="Int64"),
        # float32: not every device has 64-bit floats.
        "value": pd.array(rng.normal(0.0, 1.0, ROWS_PER_PARTITION).astype(np.float32), dtype="Float32"),
        "whole": pd.array(rng.integers(-1000, 1000, ROWS_PER_PARTITION), dtype="Int64"),
    }) for _ in range(PARTITIONS)]


@pytest.fixture(scope="module")
def parts():
    return frame_parts(np.random.default_rng(20270105))


def slowly_made(parts):
    # A lambda travels by value, so the workers import nothing of this test module.
    return dd.from_map(lambda part: (time.sleep(PARTITION_SECONDS), part.copy())[1], parts, meta=parts[0].iloc[:0])


def worker_address(client, name):
    return next(address for address, worker in client.scheduler_info(n_workers=-1)["workers"].items()
                if worker["name"] == name)


def computed_with_a_worker_killed(client, collection):
    """Computes `collection`, killing the worker named VICTIM (SIGKILL to its process) as soon as it
    holds a result of the computation, and waits for its nanny to bring it back."""
    victim = worker_address(client, VICTIM)
    pid = client.run(os.getpid, workers=[victim])[victim]
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Sending large graph", UserWarning)
        future = client.compute(collection)
    deadline = time.monotonic() + CLUSTER_TIMEOUT
    while not client.has_what([victim]).get(victim):
        assert not future.done(), "the computation ended before the worker held any of its results"
        assert time.monotonic() < deadline, "the worker never held a result of the computation"
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    result = future.result(timeout=CLUSTER_TIMEOUT)
    client.wait_for_workers(2, timeout=CLUSTER_TIMEOUT)
    restarted = worker_address(client, VICTIM)
    assert client.run(os.getpid, workers=[restarted])[restarted] != pid
    return result


def in_order(frame):
    return frame.sort_values(list(frame.columns), na_position="last").reset_index(drop=True)


def arrow_frame(table):
    return table.to_pandas(types_mapper={pa.int64(): pd.Int64Dtype(), pa.float32(): pd.Float32Dtype(),
                                         pa.float64(): pd.Float64Dtype()}.get)


def test_a_group_by_survives_a_killed_worker(cluster_client, parts):
    # Integer sums and means: every device computes them (variances need 64-bit floats).
    aggregations = [("whole", "sum"), ("whole", "mean"), ("value", "min"), ("value", "count")]
    lazy = vd.group_by(slowly_made(parts), "key").aggregate(aggregations, split_every=3)
    result = computed_with_a_worker_killed(cluster_client, lazy)
    whole = pa.Table.from_pandas(pd.concat(parts, ignore_index=True))
    expected = arrow_frame(whole.group_by("key").aggregate(aggregations))
    pd.testing.assert_frame_equal(in_order(result), in_order(expected), check_exact=False, rtol=1e-5)


def test_a_join_survives_a_killed_worker(cluster_client, parts):
    right = pd.DataFrame({"key": pd.array(np.arange(0, 300, 3), dtype="Int64"),
                          "label": pd.array(np.arange(100), dtype="Int64")})
    lazy = vd.join(slowly_made(parts), dd.from_pandas(right, npartitions=2), "key", join_type="inner")
    result = computed_with_a_worker_killed(cluster_client, lazy)
    whole = pa.Table.from_pandas(pd.concat(parts, ignore_index=True))
    expected = arrow_frame(whole.join(pa.Table.from_pandas(right, preserve_index=False), "key", join_type="inner"))
    pd.testing.assert_frame_equal(in_order(result), in_order(expected))


def test_a_reduction_survives_a_killed_worker_and_the_new_worker_has_its_device(cluster_client, parts):
    lazy = slowly_made(parts)["key"]
    result = computed_with_a_worker_killed(cluster_client, vd.variance(lazy, split_every=3))
    assert result == pytest.approx(pd.concat(parts)["key"].var(ddof=0), rel=1e-12)
    assert set(cluster_client.run(vd.worker_device).values()) == {vg.Device("opencl", 0)}
