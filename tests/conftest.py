"""Fixtures shared by the test suite.

Every test starts and ends with the runtime's testing hooks reset, so injected failures, native
stream overrides and simulated backends never leak into the next test. When the session ends
the runtime's live-object counts must be back where they were when the session began: every
context, queue, event, buffer and program the tests created has been released (checked when every
test passed).
"""

import gc
import os

import pytest

import vorentil_gpu_ext as ext
from vorentil_gpu import testing

# The runtime's code of the cuda backend.
CUDA = 0

# The backends with a usable device on this machine, in the runtime's fixed order ("opencl", and
# "vulkan" where a Vulkan device is present).
AVAILABLE_BACKENDS = [name for name, report in ext.get_capabilities()["backends"].items() if report["available"]]


def pytest_collection_finish(session):
    """Moves what collection made (test items, their parameters) out of the garbage collector's
    sight: leak checks collect garbage before they count, and every full collection would walk
    those objects again, which made later tests of a large run many times slower. Then takes the
    live-object counts the session must come back to."""
    gc.collect()
    gc.freeze()
    session.stash[_LIVE_AT_START] = _live_objects()


def _live_objects():
    gc.collect()
    return testing.live_objects()


_LIVE_AT_START = pytest.StashKey[dict]()


def pytest_sessionfinish(session, exitstatus):
    """The leak check, made once pytest has dropped every test's fixture values (the last test's are
    still held while session-scoped fixtures are torn down)."""
    before = session.stash.get(_LIVE_AT_START, None)
    # A failed test's traceback keeps its objects alive, so the count is only meaningful when all passed.
    if before is None or exitstatus != pytest.ExitCode.OK or session.testsfailed:
        return
    testing.reset()
    after = _live_objects()
    if after != before:
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        message = f"runtime objects leaked by the session: before {before}, after {after}"
        if reporter is not None:
            reporter.ensure_newline()
            reporter.write_line(message, red=True, bold=True)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture(autouse=True)
def reset_testing_hooks():
    testing.reset()
    yield
    testing.reset()


@pytest.fixture
def live():
    """The runtime's live-object count of one kind (all kinds when none is named), after a garbage
    collection."""

    def count(kind=None):
        gc.collect()
        return testing.live_objects(kind)

    return count


@pytest.fixture
def queue():
    """A runtime queue capsule on the default device, closed after the test."""
    capsule = ext.runtime.queue_create()
    yield capsule
    ext.runtime.queue_close(capsule)


@pytest.fixture(params=AVAILABLE_BACKENDS)
def available_backend(request):
    """The name of each available backend in turn, for tests that every real backend must pass."""
    return request.param


@pytest.fixture(params=AVAILABLE_BACKENDS)
def operation_backend(request):
    """The name of each available backend in turn, for tests that run the built-in operations."""
    return request.param


@pytest.fixture
def operation_device(operation_backend):
    """The package device of each available backend in turn."""
    import vorentil_gpu

    return vorentil_gpu.Device(operation_backend)


@pytest.fixture
def operation_queue(operation_device):
    """A runtime queue capsule on `operation_device`, closed after the test."""
    capsule = ext.runtime.queue_create(operation_device)
    yield capsule
    ext.runtime.queue_close(capsule)


@pytest.fixture
def driverless_env(tmp_path):
    """The environment of a child process that finds no device driver: an empty OpenCL vendor
    folder, and a Vulkan driver list naming a file that does not exist."""
    missing = str(tmp_path / "no-driver.json")
    return dict(os.environ, OCL_ICD_VENDORS=str(tmp_path), VK_DRIVER_FILES=missing, VK_ICD_FILENAMES=missing)


@pytest.fixture
def simulated_cuda():
    """The simulated cuda backend on the host's OpenCL device, for one test (the hooks are reset
    after every test); its backend code is the value."""
    try:
        testing.simulate_backend("cuda")
    except RuntimeError as error:
        pytest.skip(f"no simulated backend: {error}")
    return CUDA


@pytest.fixture
def rng():
    """A seeded NumPy generator, so that data-driven tests are repeatable."""
    import numpy

    return numpy.random.default_rng(20261215)


@pytest.fixture
def float_pair_sums(monkeypatch):
    """The package's float sums built as for a device without double, accumulating float pairs, for
    one test (whatever the device offers)."""
    from vorentil_gpu import _engine

    _engine.set_float_pairs(True)
    yield
    _engine.set_float_pairs(False)


# Seconds allowed for a test cluster of Dask workers to start, stop, and for one computation on it.
CLUSTER_TIMEOUT = 120


@pytest.fixture(scope="module")
def cluster_client():
    """A Dask LocalCluster of two worker processes with one thread each on the loopback address,
    every worker told its device by a DevicePlugin; started once for the module, closed at its end."""
    import logging

    import dask
    import distributed

    import vorentil_gpu.dask as vd

    with dask.config.set({"distributed.comm.timeouts.connect": f"{CLUSTER_TIMEOUT}s"}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                           dashboard_address=None, memory_limit=0, silence_logs=logging.ERROR,
                                           death_timeout=CLUSTER_TIMEOUT)
        try:
            client = distributed.Client(cluster, timeout=CLUSTER_TIMEOUT, set_as_default=False)
            try:
                client.wait_for_workers(2, timeout=CLUSTER_TIMEOUT)
                client.register_plugin(vd.DevicePlugin("opencl:0"))
                yield client
            finally:
                client.close(timeout=CLUSTER_TIMEOUT)
        finally:
            cluster.close(timeout=CLUSTER_TIMEOUT)


@pytest.fixture(scope="module", params=["threads", "cluster"])
def compute(request):
    """Computes Dask collections with the threaded scheduler or on the module's cluster."""
    import warnings

    import dask

    if request.param == "threads":
        return lambda *collections: dask.compute(*collections, scheduler="threads")
    client = request.getfixturevalue("cluster_client")

    def on_cluster(*collections):
        # The frame's partitions travel inside the graph, once: that is the point of this set-up.
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "Sending large graph", UserWarning)
            return [future.result(timeout=CLUSTER_TIMEOUT) for future in client.compute(list(collections))]

    return on_cluster
