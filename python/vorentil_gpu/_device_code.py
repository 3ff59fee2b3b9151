"""The package's own device code: columns.cl (OpenCL C) or columns.glsl (Vulkan) built per value type
and launched through kernels.launch."""

from __future__ import annotations

import contextlib
import functools
from importlib import resources
from typing import Any, Iterator, Optional, Sequence

import numpy

from vorentil_gpu_ext import Tensor
from vorentil_gpu_ext import kernels as _kernels
from vorentil_gpu_ext import runtime as _runtime

from ._exceptions import UnsupportedBackendError
from ._objects import Queue, as_device
from ._tensors import from_numpy

WORK_GROUP = 256
SCAN_ITEMS = 8
SCAN_SPAN = WORK_GROUP * SCAN_ITEMS
# The reduction's first stage uses at most this many work-groups, so its second stage is one group.
REDUCE_GROUPS = 1024
# What `take_indices` and `first_null` start from: no row found.
NO_ROW = 0xFFFFFFFF
# What a private queue's ordering copy uploads.
_ORDER_MARK = numpy.zeros(1, dtype=numpy.uint8)
# Reduction partials are at most 8 bytes: long, double or a float pair.
_PARTIAL_BYTES = 8

# Value type name -> (OpenCL C type, the type in which it adds).
_C_TYPES = {
    "int32": ("int", "uint"),
    "int64": ("long", "ulong"),
    "float32": ("float", "float"),
    "uint8": ("uchar", "uchar"),
    "uint32": ("uint", "uint"),
}

# Float sums accumulate in double where the device has it, else as a float pair (columns.cl).
_DOUBLE_SUMS = "#if defined(cl_khr_fp64)\n#define DOUBLE_SUMS\n#endif\n"

# (value type, reduction) -> (result type R, COMBINE(a, b), IDENTITY). Integer sums add unsigned so
# that they wrap as Arrow's unchecked sums do.
_REDUCERS = {
    ("int64", "sum"): ("long", "((long)((ulong)(a) + (ulong)(b)))", "0"),
    ("uint8", "sum"): ("ulong", "((a) + (b))", "0"),
    ("float32", "sum"): ("FLOAT_ACC", "FLOAT_ACC_ADD(a, b)", "0"),
    ("int32", "min"): ("int", "min(a, b)", "INT_MAX"),
    ("int32", "max"): ("int", "max(a, b)", "INT_MIN"),
    ("int64", "min"): ("long", "min(a, b)", "LONG_MAX"),
    ("int64", "max"): ("long", "max(a, b)", "LONG_MIN"),
    # fmin/fmax skip a NaN operand, and NaN as the identity keeps an all-NaN column NaN.
    ("float32", "min"): ("float", "fmin(a, b)", "NAN"),
    ("float32", "max"): ("float", "fmax(a, b)", "NAN"),
    ("uint8", "min"): ("uchar", "min(a, b)", "1"),
    ("uint8", "max"): ("uchar", "max(a, b)", "0"),
}


# The same for columns.glsl: value type name -> (the type it computes in T, the type it is stored as
# TS, the type in which it adds UT). Bytes compute as uint: the device is asked for 8-bit storage only.
_GLSL_TYPES = {
    "int32": ("int", "int", "uint"),
    "int64": ("int64_t", "int64_t", "uint64_t"),
    "float32": ("float", "float", "float"),
    "uint8": ("uint", "uint8_t", "uint"),
    "uint32": ("uint", "uint", "uint"),
}

# (value type, reduction) -> (R, the type R is stored as, COMBINE(a, b), IDENTITY) in columns.glsl.
_GLSL_REDUCERS = {
    ("int64", "sum"): ("int64_t", "int64_t", "int64_t(uint64_t(a) + uint64_t(b))", "0"),
    ("uint8", "sum"): ("uint64_t", "uint64_t", "((a) + (b))", "0"),
    ("float32", "sum"): ("FLOAT_ACC", "FLOAT_ACC", "FLOAT_ACC_ADD(a, b)", "0"),
    ("int32", "min"): ("int", "int", "min(a, b)", "2147483647"),
    ("int32", "max"): ("int", "int", "max(a, b)", "(-2147483647 - 1)"),
    ("int64", "min"): ("int64_t", "int64_t", "min(a, b)", "9223372036854775807l"),
    ("int64", "max"): ("int64_t", "int64_t", "max(a, b)", "(-9223372036854775807l - 1l)"),
    ("float32", "min"): ("float", "float", "fmin_skip_nan(a, b)", "QUIET_NAN"),
    ("float32", "max"): ("float", "float", "fmax_skip_nan(a, b)", "QUIET_NAN"),
    ("uint8", "min"): ("uint", "uint8_t", "min(a, b)", "1"),
    ("uint8", "max"): ("uint", "uint8_t", "max(a, b)", "0"),
}

# Extensions come before the definitions, which may hold 64-bit literals.
_GLSL_PREAMBLE = ("#version 460\n#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require\n"
                  "#extension GL_EXT_shader_8bit_storage : require\n")

# Work-groups per grid dimension every Vulkan device offers; larger grids are folded into two.
_VULKAN_GROUPS_PER_DIMENSION = 65535

# A module that needs 64-bit floats: the device is refused it when it lacks them.
_DOUBLE_PROBE = """#version 460
layout(local_size_x_id = 0) in;
layout(set = 0, binding = 0, std430) buffer Out { float out_value[]; };
void main() { out_value[0] = float(double(out_value[0]) * 2.0lf); }
"""


@functools.cache
def _file_text(name: str = "columns.cl") -> str:
    return resources.files(__package__).joinpath("device_code", name).read_text(encoding="utf-8")


@functools.cache
def source(dtype: str, reduction: Optional[str] = None) -> str:
    """columns.cl built for values of `dtype`, with the reduction named (if any) as R/COMBINE."""
    c_type, add_type = _C_TYPES[dtype]
    result, combine, identity = _REDUCERS[(dtype, reduction)] if reduction else (c_type, "ADD(a, b)", "0")
    header = (
        _DOUBLE_SUMS
        + ("#define SUM_OF_FLOATS\n" if (dtype, reduction) == ("float32", "sum") else "")
        + f"#define T {c_type}\n#define UT {add_type}\n#define R {result}\n"
        + f"#define COMBINE(a, b) {combine}\n#define IDENTITY (({result}){identity})\n"
        + f"#define WG {WORK_GROUP}\n#define SCAN_ITEMS {SCAN_ITEMS}\n"
    )
    return header + _file_text()


@functools.cache
def glsl_source(entry: str, dtype: str, reduction: Optional[str], doubles: bool) -> str:
    """The module of columns.glsl holding kernel `entry` for values of `dtype`, with the reduction
    named (if any) as R/COMBINE; float sums in double when `doubles`, else in float pairs."""
    value, stored, add_type = _GLSL_TYPES[dtype]
    result, result_stored, combine, identity = (
        _GLSL_REDUCERS[(dtype, reduction)] if reduction else (value, stored, "ADD(a, b)", "0"))
    header = (
        _GLSL_PREAMBLE
        + ("#define DOUBLE_SUMS\n" if doubles else "")
        + ("#define SUM_OF_FLOATS\n" if (dtype, reduction) == ("float32", "sum") else "")
        + f"#define KERNEL_{entry}\n"
        + f"#define T {value}\n#define TS {stored}\n#define UT {add_type}\n"
        + f"#define R {result}\n#define RS {result_stored}\n"
        + f"#define COMBINE(a, b) {combine}\n#define IDENTITY R({identity})\n"
        + f"#define WG {WORK_GROUP}\n#define SCAN_ITEMS {SCAN_ITEMS}\n"
    )
    return header + _file_text("columns.glsl")


@functools.cache
def _has_doubles(device_name: str) -> bool:
    """Whether the Vulkan device takes modules with 64-bit floats (probed once per device)."""
    device = as_device(device_name)
    with work_queue(None, device) as queue:
        probe = from_numpy(numpy.ones(1, dtype=numpy.float32), device, queue)
        try:
            _kernels.launch(_DOUBLE_PROBE, "main", [probe], queue=queue, grid=[1], block=[1], source_kind="glsl")
        except UnsupportedBackendError:
            return False
    return True


def launch(entry: str, dtype: str, args: Sequence[Any], rows: int, queue: Any, *,
           reduction: Optional[str] = None, rows_per_item: int = 1, groups: Optional[int] = None) -> None:
    """Runs `entry` over `rows` items of work (each covering `rows_per_item` rows), in whole groups."""
    if groups is None:
        groups = max(1, -(-rows // (WORK_GROUP * rows_per_item)))
    device_name = args[0].device
    if device_name.partition(":")[0] == "vulkan":
        _launch_vulkan(entry, dtype, list(args), groups, queue, reduction, device_name)
        return
    _kernels.launch(source(dtype, reduction), entry, list(args), queue=queue, grid=[groups], block=[WORK_GROUP])


def _launch_vulkan(entry: str, dtype: str, args: list[Any], groups: int, queue: Any, reduction: Optional[str],
                   device_name: str) -> None:
    # Vulkan binds no empty buffer. A 0-byte argument is one whose counts keep the kernel from
    # touching it, so a small stand-in takes its binding.
    if any(arg.nbytes == 0 for arg in args):
        stand_in = empty(_PARTIAL_BYTES, "uint8", as_device(device_name))
        args = [stand_in if arg.nbytes == 0 else arg for arg in args]
    doubles = bool(_DOUBLE_SUMS) and _has_doubles(device_name)
    grid = [groups]
    if groups > _VULKAN_GROUPS_PER_DIMENSION:
        grid = [_VULKAN_GROUPS_PER_DIMENSION, -(-groups // _VULKAN_GROUPS_PER_DIMENSION)]
    _kernels.launch(glsl_source(entry, dtype, reduction, doubles), "main", args, queue=queue, grid=grid,
                    block=[WORK_GROUP], source_kind="glsl")


def words(rows: int) -> int:
    """Validity bitmap words for `rows` rows."""
    return (rows + 31) // 32


def upload(values: Any, dtype: str, device: Any, queue: Any) -> Tensor:
    """A new device tensor holding `values` as `dtype` (a small host array: counts, scalars)."""
    return from_numpy(numpy.ascontiguousarray(values, dtype=dtype), device, queue)


def params(device: Any, queue: Any, *values: int) -> Tensor:
    """The `params` buffer of a kernel: its counts as ulong."""
    return upload(numpy.array(values, dtype=numpy.uint64), "uint64", device, queue)


def empty(extent: int, dtype: str, device: Any) -> Tensor:
    return _runtime.tensor_empty([extent], dtype, device)


def scalar(dtype: str, device: Any) -> Tensor:
    """A new rank-0 tensor, as the reductions write their result."""
    return _runtime.tensor_empty([], dtype, device)


def read_scalar(tensor: Tensor, queue: Any) -> Any:
    """The first element of `tensor`, copied to the host in order on `queue`."""
    return tensor.to_numpy(queue).reshape(-1)[0]


@contextlib.contextmanager
def work_queue(queue: Any, device: Any) -> Iterator[Any]:
    """The caller's queue, or a private one on `device` whose work is complete when the block ends
    (so calls without a queue finish before they return, as the operations without one do)."""
    if queue is not None:
        yield queue
        return
    own = Queue(device)
    # A copy without a queue starts after all work enqueued so far on the device's queues, so the
    # private queue's work is ordered after that work too, as an operation without a queue is.
    _runtime.tensor_from_numpy(_ORDER_MARK, device, None)
    try:
        yield own
    finally:
        own.close()


def prefix_sum(values: Tensor, dtype: str, rows: int, device: Any, queue: Any, *,
               validity: Optional[Tensor] = None, exclusive: bool = False) -> tuple[Tensor, Tensor]:
    """The inclusive (or exclusive) prefix sum of `rows` values, nulls counting 0 when `validity` is
    given, for any row count; returns it and a one-element tensor holding the grand total."""
    out = empty(rows, dtype, device)
    return out, _scan_level(values, validity, out, rows, dtype, device, queue, exclusive)


def _scan_level(values: Tensor, validity: Optional[Tensor], out: Tensor, rows: int, dtype: str,
                device: Any, queue: Any, exclusive: bool) -> Tensor:
    blocks = max(1, -(-rows // SCAN_SPAN))
    block_sums = empty(blocks, dtype, device)
    if rows == 0:
        # Nothing to scan: the total is zero.
        return upload(numpy.zeros(1), dtype, device, queue)
    args = [values, validity if validity is not None else block_sums, out, block_sums,
            params(device, queue, rows, validity is not None, exclusive)]
    launch("scan_blocks", dtype, args, rows, queue, rows_per_item=SCAN_ITEMS)
    if blocks == 1:
        return block_sums
    total = _scan_level(block_sums, None, block_sums, blocks, dtype, device, queue, False)
    launch("scan_add", dtype, [out, block_sums, params(device, queue, rows)], rows, queue)
    return total


def reduce(values: Tensor, validity: Optional[Tensor], dtype: str, reduction: str, rows: int, device: Any,
           queue: Any) -> tuple[Tensor, Tensor]:
    """Folds the rows (the valid ones when `validity` is given) with `reduction`; returns a tensor
    whose leading bytes hold the result, of the reduction's result type, and a one-element uint64
    tensor with the number of rows folded."""
    groups = min(REDUCE_GROUPS, max(1, -(-rows // WORK_GROUP)))
    chunk = max(1, -(-rows // groups))
    partials = empty(groups * _PARTIAL_BYTES, "uint8", device)
    counts = empty(groups, "uint32", device)
    args = [values, validity if validity is not None else counts, partials, counts,
            params(device, queue, rows, chunk, validity is not None)]
    launch("reduce_partials", dtype, args,
           rows, queue, reduction=reduction, groups=groups)
    result = empty(_PARTIAL_BYTES, "uint8", device)
    total = empty(1, "uint64", device)
    launch("reduce_final", dtype, [partials, counts, result, total, params(device, queue, groups)], 0, queue,
           reduction=reduction, groups=1)
    return result, total
