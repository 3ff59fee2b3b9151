"""``python -m vorentil_gpu``: the capability report as a table, then a short self-check of each
usable backend's first device (allocate, upload, download and compare; an operation when one is
built).

``--json`` prints the report as JSON instead, without the self-check. The exit status is 0 only
when a backend is usable (and, without ``--json``, every self-check passed), so scripts and CI jobs
can tell a broken set-up from a good one; the reason for a failure goes to standard error. A backend
that is compiled but finds no loader, driver or device is reported with the system packages that
provide them.
"""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence
from typing import Any

from ._runtime_library import backend_probe_failure

_BACKEND_CODES = {"cuda": 0, "hip": 1, "metal": 2, "opencl": 3, "vulkan": 4}

# What the system must provide for a backend whose loader, driver or device is missing (the probe's
# "not_found"): the runtime opens the loaders at run time and a wheel does not carry them.
_SYSTEM_PACKAGES = {
    "opencl": ("an OpenCL ICD loader and a driver (Debian and Ubuntu: apt-get install ocl-icd-libopencl1, "
               "and pocl-opencl-icd for the CPU or the GPU maker's OpenCL driver)"),
    "vulkan": ("the Vulkan loader (1.2 or newer) and a driver (Debian and Ubuntu: apt-get install libvulkan1, "
               "and mesa-vulkan-drivers or the GPU maker's Vulkan driver)"),
}


def _format_bytes(count: int) -> str:
    value = float(count)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if value < 1024 or unit == "TiB":
            return f"{value:.0f} {unit}" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    return f"{count} B"


def _yes(flag: bool) -> str:
    return "yes" if flag else "no"


def print_report(capabilities: dict[str, Any]) -> None:
    """Prints the capability report as a table, with the reason each unusable backend gives.

    Parameters
    ----------
    capabilities : dict
        The report of :func:`vorentil_gpu.get_capabilities`.

    Example
    -------
    >>> import vorentil_gpu as vg
    >>> from vorentil_gpu.__main__ import print_report
    >>> print_report(vg.get_capabilities())  # doctest: +ELLIPSIS
    vorentil_gpu capability report
    ...
    """
    print("vorentil_gpu capability report")
    for label, key in (("release version", "release_version"), ("runtime mode", "runtime_mode"),
                       ("FFI ABI version", "ffi_abi_version"), ("live DLPack exports", "live_dlpack_exports")):
        print(f"  {label:<20}{capabilities.get(key)}")
    print()
    header = ("backend", "compiled", "available", "initialised", "selected", "probe", "memory", "device")
    rows = [header]
    for name, report in capabilities["backends"].items():
        memory = report["memory"]
        if memory["total_bytes"]:
            free = _format_bytes(memory["free_bytes"]) if memory["supported"] else "?"
            memory_text = f"{free} free / {_format_bytes(memory['total_bytes'])}"
        else:
            memory_text = memory["error_code"]
        rows.append((
            name,
            _yes(report["compiled"]),
            _yes(report["available"]),
            _yes(report["initialized"]),
            _yes(report["selected"]),
            report["probe_error_code"],
            memory_text,
            report["device_name"] or "-",
        ))
    widths = [max(len(row[column]) for row in rows) for column in range(len(header))]
    for index, row in enumerate(rows):
        print("  " + "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
        if index == 0:
            print("  " + "  ".join("-" * width for width in widths))
    # A backend that is built but unusable is usually a missing driver or device: say which.
    for name, report in capabilities["backends"].items():
        if report["compiled"] and not report["available"] and name in _BACKEND_CODES:
            reason = backend_probe_failure(_BACKEND_CODES[name]) or report["probe_error_code"]
            print(f"  {name} unavailable: {reason}")
            if report["probe_error_code"] == "not_found" and name in _SYSTEM_PACKAGES:
                print(f"    to use {name}, install {_SYSTEM_PACKAGES[name]}")
    operations = capabilities.get("linked_operation_support", {})
    print()
    print(f"  {'linked operations':<20}{len(operations)}")


def self_check(device: Any = None) -> bool:
    """Round-trips data through a device and runs ``linalg.axpy`` there if it is built, printing one
    line per step.

    Parameters
    ----------
    device : Device, str or None
        The device to check; None checks the default device.

    Returns
    -------
    bool
        Whether every step gave the expected data.

    Example
    -------
    >>> from vorentil_gpu.__main__ import self_check
    >>> self_check("opencl")  # doctest: +ELLIPSIS
    <BLANKLINE>
    self-check on opencl
    ...
    True
    """
    import numpy as np

    import vorentil_gpu as vg

    print()
    print(f"self-check on {'the default device' if device is None else device}")
    host = np.linspace(-1.0, 1.0, 1024, dtype=np.float32)
    tensors: list[Any] = []
    try:
        with vg.Queue(device) as queue:
            x = vg.from_numpy(host, device=device, queue=queue)
            tensors.append(x)
            print(f"  upload            {x.nbytes} bytes to {x.device}")
            back = x.to_numpy(queue=queue)
            if not np.array_equal(back, host):
                print("  round trip        FAILED: the downloaded data differ")
                return False
            print("  round trip        ok")
            axpy = getattr(vg.linalg, "axpy", None)
            if axpy is None:
                print("  linalg.axpy       not built in this version; skipped")
                return True
            y = vg.from_numpy(np.ones_like(host), device=device, queue=queue)
            tensors.append(y)
            axpy(x, y, 2.0, queue=queue, sync=True)
            result = y.to_numpy(queue=queue)
            expected = 2.0 * host + 1.0
            if not np.allclose(result, expected, rtol=1e-6, atol=1e-6):
                print("  linalg.axpy       FAILED: wrong result")
                return False
            print("  linalg.axpy       ok")
            return True
    except vg.VorentilGpuError as error:
        print(f"  FAILED: {type(error).__name__}: {error}")
        for note in getattr(error, "__notes__", ()):
            print(f"    {note}")
        return False
    finally:
        for tensor in tensors:
            tensor.close()


def usable_backends(capabilities: dict[str, Any]) -> list[str]:
    """The backends of a capability report whose first device can be used, in the report's order.

    Parameters
    ----------
    capabilities : dict
        The report of :func:`vorentil_gpu.get_capabilities`.

    Returns
    -------
    list of str
        Backend names, such as ``["opencl", "vulkan"]``.

    Example
    -------
    >>> from vorentil_gpu.__main__ import usable_backends
    >>> usable_backends({"backends": {"cuda": {"available": False}, "opencl": {"available": True}}})
    ['opencl']
    """
    return [name for name, report in capabilities["backends"].items() if report["available"]]


def unusable_reason(capabilities: dict[str, Any]) -> str | None:
    """Why no backend can be used.

    Parameters
    ----------
    capabilities : dict
        The report of :func:`vorentil_gpu.get_capabilities`.

    Returns
    -------
    str or None
        The reason, with each compiled backend's own; None when a backend can be used.

    Example
    -------
    >>> from vorentil_gpu.__main__ import unusable_reason
    >>> unusable_reason({"backends": {"opencl": {"compiled": False, "available": False}}})
    'no backend is compiled into this build (it was built without the OpenCL headers)'
    """
    backends: dict[str, Any] = capabilities["backends"]
    compiled = [name for name, report in backends.items() if report["compiled"]]
    if not compiled:
        return "no backend is compiled into this build (it was built without the OpenCL headers)"
    if any(backends[name]["available"] for name in compiled):
        return None
    reasons = []
    for name in compiled:
        reason = ""
        if name in _BACKEND_CODES:
            reason = backend_probe_failure(_BACKEND_CODES[name])
        reasons.append(f"{name}: {reason or backends[name]['probe_error_code']}")
    return "no backend is available on this machine (" + "; ".join(reasons) + ")"


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command: the report (or ``--json``), then the self-check of every usable backend.

    Parameters
    ----------
    argv : sequence of str, optional
        The command-line arguments; None reads ``sys.argv``.

    Returns
    -------
    int
        The exit status: 0 when a backend is usable and every self-check passed, else 1.
    """
    parser = argparse.ArgumentParser(
        prog="python -m vorentil_gpu",
        description="Print the capability report of vorentil_gpu and check the default device.")
    parser.add_argument("--json", action="store_true",
                        help="print the capability report as JSON, without the self-check")
    arguments = parser.parse_args(argv)
    try:
        import vorentil_gpu
    except ImportError as error:
        print(f"vorentil_gpu cannot be imported: {error}", file=sys.stderr)
        return 1
    capabilities = vorentil_gpu.get_capabilities()
    if arguments.json:
        print(json.dumps(capabilities, indent=2))
    else:
        print_report(capabilities)
    reason = unusable_reason(capabilities)
    if reason is not None:
        print(f"vorentil_gpu: {reason}", file=sys.stderr)
        return 1
    if arguments.json:
        return 0
    # Every backend is checked, so a broken second backend is not hidden by a good first one.
    results = [self_check(name) for name in usable_backends(capabilities)]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
