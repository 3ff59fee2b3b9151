"""Kernel launch timings: a new source, the same source again and again, a source that changes every call.

Run from the repository root with the built extension on the path, for example
    PYTHONPATH=build/dev/lib:python python bench/launch.py
"""

import argparse
import statistics
import time
import uuid

import numpy as np

import vorentil_gpu_ext as ext

SOURCE = """
__kernel void add_one(__global float* data) {
    size_t i = get_global_id(0);
    data[i] = data[i] + 1.0f;
}
"""


def fresh_source():
    # A comment that no earlier run has seen, so no build cache of any layer can answer it.
    return f"// {uuid.uuid4().hex}\n{SOURCE}"


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--elements", type=int, default=1024)
    parser.add_argument("--repeats", type=int, default=2000)
    parser.add_argument("--changing", type=int, default=10, help="launches with a new source each")
    options = parser.parse_args()

    queue = ext.runtime.queue_create()
    data = ext.runtime.tensor_from_numpy(np.zeros(options.elements, dtype=np.float32))
    groups = max(1, options.elements // 64)
    block = options.elements // groups

    def launch(source, sync=False):
        ext.kernels.launch(source, "add_one", [data], queue=queue, grid=[groups], block=[block], sync=sync)

    first = fresh_source()
    first_launch = timed(lambda: launch(first, sync=True))

    # Warm the repeated path once, then time launches that only enqueue, and enqueue + wait.
    launch(first, sync=True)
    enqueue_only = [timed(lambda: launch(first)) for _ in range(options.repeats)]
    ext.runtime.queue_sync(queue)
    with_sync = [timed(lambda: launch(first, sync=True)) for _ in range(options.repeats)]

    changing = [timed(lambda: launch(fresh_source(), sync=True)) for _ in range(options.changing)]

    expected = 2 + 2 * options.repeats + options.changing
    result = data.to_numpy(queue=queue)
    assert np.all(result == expected), f"wrong result: {result[:4]} != {expected}"

    def ms(seconds):
        return f"{seconds * 1e3:10.4f} ms"

    rows = [
        ("first launch of a new source (build + run)", first_launch),
        (f"same source again, enqueue only (median of {options.repeats})", statistics.median(enqueue_only)),
        ("same source again, enqueue only (mean)", statistics.fmean(enqueue_only)),
        (f"same source again with sync=True (median of {options.repeats})", statistics.median(with_sync)),
        (f"new source every call, sync=True (median of {options.changing})", statistics.median(changing)),
    ]
    print(f"kernel launch, {options.elements} float32 elements, grid {groups} x block {block}")
    width = max(len(label) for label, _ in rows)
    for label, seconds in rows:
        print(f"  {label.ljust(width)}  {ms(seconds)}")
    ext.runtime.queue_close(queue)


if __name__ == "__main__":
    main()
