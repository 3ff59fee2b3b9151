"""Cost of vorentil_gpu_create_context: the first call on a device (driver load, device
enumeration, driver context) against later calls, which only take a reference to the shared
device state.

    python bench/runtime_context.py [--backend 3] [--ordinal 0] [--repeat 10000]
"""

import argparse
import ctypes
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import runtime_lib  # noqa: E402


def create(lib, backend, ordinal):
    out = ctypes.c_void_p()
    start = time.perf_counter_ns()
    status = lib.vorentil_gpu_create_context(backend, ordinal, ctypes.byref(out))
    elapsed = time.perf_counter_ns() - start
    if status != 0:
        detail = lib.vorentil_gpu_last_error_detail().decode()
        raise SystemExit(f"vorentil_gpu_create_context failed with status {status}: {detail}")
    return out.value, elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--backend", type=int, default=runtime_lib.OPENCL)
    parser.add_argument("--ordinal", type=int, default=0)
    parser.add_argument("--repeat", type=int, default=10000)
    parser.add_argument("--library", type=Path, default=runtime_lib.library_path())
    args = parser.parse_args()

    lib = runtime_lib.load(args.library)
    first_context, first_ns = create(lib, args.backend, args.ordinal)

    later_ns = []
    live = []
    for _ in range(args.repeat):
        context, elapsed = create(lib, args.backend, args.ordinal)
        later_ns.append(elapsed)
        live.append(context)
    for context in live:
        lib.vorentil_gpu_destroy_context(context)
    lib.vorentil_gpu_destroy_context(first_context)

    later_ns.sort()
    mean_us = sum(later_ns) / len(later_ns) / 1000
    median_us = later_ns[len(later_ns) // 2] / 1000
    p99_us = later_ns[min(len(later_ns) - 1, len(later_ns) * 99 // 100)] / 1000
    record = runtime_lib.Capabilities()
    lib.vorentil_get_backend_capabilities(args.backend, args.ordinal, ctypes.byref(record))
    print(f"device: {record.device_name.decode(errors='replace')} (backend {args.backend}, ordinal {args.ordinal})")
    print(f"first create_context:  {first_ns / 1000:12.1f} us")
    print(f"later create_context:  {mean_us:12.3f} us mean, {median_us:.3f} us median, {p99_us:.3f} us p99 "
          f"over {len(later_ns)} calls")
    print(f"ratio first/later:     {first_ns / 1000 / mean_us:12.0f}x")


if __name__ == "__main__":
    main()
