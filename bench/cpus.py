"""The --cpus option of the bench scripts: the process and the drivers' threads on the first N CPUs."""

from __future__ import annotations

import argparse
import os


def pin_to_cpus(parser: argparse.ArgumentParser, cpus: int, extra_threads: tuple[str, ...] = ()) -> None:
    """Runs the process on the first `cpus` allowed CPUs (none: all) and tells the CPU drivers, which
    count the machine's cores rather than the process's, to start that many threads; `extra_threads`
    names further environment variables that size a library's thread pool. Call before NumPy, the
    anchors and the drivers start their threads."""
    if not cpus:
        return
    allowed = sorted(os.sched_getaffinity(0))
    if not 0 < cpus <= len(allowed):
        parser.error(f"--cpus must be between 1 and {len(allowed)}")
    chosen = allowed[:cpus]
    os.sched_setaffinity(0, chosen)
    threads = str(cpus)
    os.environ["POCL_MAX_PTHREAD_COUNT"] = threads
    os.environ["LP_NUM_THREADS"] = threads  # lavapipe's rasterizer threads run its compute work
    for name in extra_threads:
        os.environ[name] = threads
    # PoCL pins its workers to the first CPUs, which is only right when those are the chosen ones.
    if chosen == list(range(cpus)):
        os.environ.setdefault("POCL_AFFINITY", "1")
