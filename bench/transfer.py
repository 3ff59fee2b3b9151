"""Host round trip of a 64 MiB float32 array: from_numpy then to_numpy, against a plain NumPy copy of
the same array measured in the same run.

    PYTHONPATH=build/dev/lib:python python bench/transfer.py [--repeat N] [--mib M]
"""

import argparse
import time

import numpy as np

import vorentil_gpu as vg


def best_time(function, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=10, help="runs per measurement; the best one counts")
    parser.add_argument("--mib", type=int, default=64, help="array size in MiB")
    options = parser.parse_args()

    host = np.random.default_rng(0).random(options.mib * 2**20 // 4, dtype=np.float32)
    nbytes = host.nbytes

    def round_trip():
        tensor = vg.from_numpy(host)
        back = tensor.to_numpy()
        tensor.close()
        return back

    def numpy_copy():
        return np.copy(host)

    back = round_trip()
    if not np.array_equal(back, host):
        raise SystemExit("round trip returned different data")
    numpy_copy()

    device_seconds = best_time(round_trip, options.repeat)
    numpy_seconds = best_time(numpy_copy, options.repeat)
    capabilities = vg.get_capabilities()["backends"]
    device = next((f"{name}: {report['device_name']}" for name, report in capabilities.items() if report["selected"]),
                  "none")

    # Throughput is the array's size over the time taken: the round trip moves it twice (upload and
    # download, each into newly allocated memory), the NumPy copy once.
    gib = 2**30
    print(f"device                   {device}")
    print(f"array                    {nbytes / 2**20:.0f} MiB float32, best of {options.repeat} runs")
    print(f"from_numpy + to_numpy    {device_seconds * 1e3:8.2f} ms  {nbytes / device_seconds / gib:7.2f} GiB/s")
    print(f"numpy.copy               {numpy_seconds * 1e3:8.2f} ms  {nbytes / numpy_seconds / gib:7.2f} GiB/s")
    print(f"ratio (round trip/copy)  {device_seconds / numpy_seconds:8.2f}x the time")


if __name__ == "__main__":
    main()
