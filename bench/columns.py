"""Column methods against pyarrow.compute on the same data, and the fixed cost of a small call.

Prints, for each method, the median time on the device column and with pyarrow.compute on the host
array, and their ratio (device / pyarrow), then the time of one call on a 32-row column (the cost of
the launches, the small uploads and the private queue). PoCL runs on the CPU here, so the ratios
describe this machine's CPU device, not a GPU.

Run from the repository root after scripts/setup.sh:
    .venv/bin/python bench/columns.py
"""

import argparse
import os
import statistics
import time

# NumPy and pyarrow are the anchors: measure them with their own threading defaults.
for variable in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(variable, None)

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import vorentil_gpu as vg


def median_seconds(call, repeats):
    call()  # builds and caches the programs, warms the allocator
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=4_000_000)
    parser.add_argument("--repeats", type=int, default=7)
    options = parser.parse_args()

    rng = np.random.default_rng(1)
    rows = options.rows
    array = pa.array(rng.integers(-1000, 1000, rows).astype(np.int64), mask=rng.random(rows) < 0.1)
    mask = pa.array(rng.random(rows) < 0.5)
    indices = pa.array(rng.integers(0, rows, rows // 4))
    column = vg.Column.from_arrow(array)
    device_mask = vg.Column.from_arrow(mask)
    device_indices = vg.Column.from_arrow(indices)

    cases = {
        "sum": (lambda: column.sum(), lambda: pc.sum(array)),
        "min": (lambda: column.min(), lambda: pc.min(array)),
        "fill_null": (lambda: column.fill_null(0), lambda: pc.fill_null(array, 0)),
        "filter": (lambda: column.filter(device_mask), lambda: pc.filter(array, mask)),
        "take": (lambda: column.take(device_indices), lambda: pc.take(array, indices)),
        "cumulative_sum": (lambda: column.cumulative_sum(), lambda: pc.cumulative_sum(array)),
    }
    print(f"int64 column of {rows} rows, 10% nulls; median of {options.repeats}")
    print(f"{'method':<16}{'device ms':>12}{'pyarrow ms':>12}{'ratio':>8}")
    for name, (device, host) in cases.items():
        device_time = median_seconds(device, options.repeats)
        host_time = median_seconds(host, options.repeats)
        print(f"{name:<16}{device_time * 1e3:>12.2f}{host_time * 1e3:>12.2f}{device_time / host_time:>8.2f}")

    small = vg.Column.from_numpy(np.arange(32, dtype=np.int64))
    for name, call in {"sum (32 rows)": small.sum, "cumulative_sum (32 rows)": small.cumulative_sum}.items():
        print(f"{name:<28}{median_seconds(call, 200) * 1e6:>10.1f} us per call")


if __name__ == "__main__":
    main()
