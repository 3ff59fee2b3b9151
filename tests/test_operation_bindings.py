"""The 37 operation bindings: signatures, docstrings, the linked-operation table, every check in its
order, runtime failures, keep-alive on queues and the returned tensor.

One table describes every binding (its parameters, a valid call and the faults that its checks
catch, in the order in which they are checked); the tests are driven by it.
"""

from __future__ import annotations

import dataclasses
import gc
import re
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np
import pytest

import vorentil_gpu
import vorentil_gpu_ext as ext
from vorentil_gpu import _exceptions, testing

import dlpack_capsules as dl
from dlpack_capsules import HostProducer

runtime = ext.runtime

UINT32_MAX = 2**32 - 1
UINT64_MAX = 2**64 - 1
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
BACKENDS_IN_DOCS = ["cuda", "hip", "opencl", "vulkan", "metal"]
ENQUEUE_NOTE = "The binding returns after enqueue unless the caller requests synchronization."
NEVER_SYNC_NOTE = "Host synchronization is never inserted by default."


def words(rows: int) -> int:
    return (rows + 31) // 32


# ---- describing arguments --------------------------------------------------------------------


@dataclass(frozen=True)
class TensorArg:
    shape: tuple
    dtype: str
    closed: bool = False
    elsewhere: bool = False  # on the simulated "cuda" backend instead of the default device


def t(shape, dtype: str) -> TensorArg:
    return TensorArg(tuple(shape), dtype)


def make_tensor(arg: TensorArg):
    device = vorentil_gpu.Device("cuda") if arg.elsewhere else None
    tensor = runtime.tensor_empty(list(arg.shape), arg.dtype, device)
    if arg.closed:
        tensor.close()
    return tensor


def materialize(args: dict) -> dict:
    return {name: make_tensor(v) if isinstance(v, TensorArg) else v for name, v in args.items()}


Mutation = Callable[[dict], None]


def closed(name: str) -> Mutation:
    return lambda a: a.__setitem__(name, dataclasses.replace(a[name], closed=True))


def dtype(name: str, new: str) -> Mutation:
    return lambda a: a.__setitem__(name, dataclasses.replace(a[name], dtype=new))


def shape(name: str, new) -> Mutation:
    return lambda a: a.__setitem__(name, dataclasses.replace(a[name], shape=tuple(new)))


def elsewhere(name: str) -> Mutation:
    return lambda a: a.__setitem__(name, dataclasses.replace(a[name], elsewhere=True))


def value(name: str, new) -> Mutation:
    return lambda a: a.__setitem__(name, new)


def sync_without_queue(a: dict) -> None:
    a["sync"] = True
    a["queue"] = None


@dataclass
class Fault:
    what: str
    mutate: Mutation
    error: str  # class name in vorentil_gpu._exceptions
    message: str  # the text after "<label> failed: "


@dataclass
class Binding:
    name: str  # qualified: "linalg.axpy"
    signature: str  # "x:T y:T alpha:float=1.0"; the common tail is implied
    output: str
    dtypes: list
    function: str  # exported runtime function name
    summary: str
    detail: str
    valid: dict
    faults: list  # the binding's own checks, in order; the common ones are appended
    enqueue_note: str = NEVER_SYNC_NOTE
    label: str = ""  # error label, when it differs from the name

    def __post_init__(self):
        self.label = self.label or self.name
        short = self.label.split(".", 1)[1]
        tensors = [n for n, v in self.valid.items() if isinstance(v, TensorArg)]
        common = []
        if len(tensors) > 1:
            common.append(Fault("other backend", elsewhere(tensors[-1]), "InvalidArgumentError",
                                f"{short} requires tensors on the same backend"))
        common += [
            Fault("requested backend", value("backend", "cuda"), "InvalidArgumentError",
                  "requested backend does not match tensor backend"),
            Fault("sync without queue", sync_without_queue, "InvalidArgumentError",
                  "sync=True requires an explicit Queue"),
            Fault("queue without handle", value("queue", object()), "InvalidHandleError",
                  "queue has no runtime handle"),
        ]
        self.faults = [Fault(f.what, f.mutate, f.error, f"{short} {f.message}") for f in self.faults] + common

    @property
    def function_object(self):
        submodule, name = self.name.split(".")
        return getattr(getattr(ext, submodule), name)

    @property
    def tensor_names(self):
        return [n for n, v in self.valid.items() if isinstance(v, TensorArg)]

    def parameters(self):
        """(name, python type, default or NO_DEFAULT) of the parameters before the common tail."""
        params = []
        for item in self.signature.split():
            name, rest = item.split(":")
            kind, _, default = rest.partition("=")
            params.append((name, {"T": "vorentil_gpu_ext.Tensor"}.get(kind, kind),
                           eval(default) if default else NO_DEFAULT))
        return params


NO_DEFAULT = object()


def closed_faults(*names):
    return [Fault(f"{n} closed", closed(n), "InvalidHandleError", "tensor is closed") for n in names]


def fault(what, mutate, message, error="InvalidArgumentError"):
    return Fault(what, mutate, error, message)


def overflow(what, mutate, message):
    return Fault(what, mutate, "InvalidShapeError", message)


# ---- the table ---------------------------------------------------------------------------------

ROWS = 33  # two bitmap words: one more row than a whole word

AXPY_VALID = {"x": t([2, 3], "float32"), "y": t([2, 3], "float32"), "alpha": 2.0}
AXPY_FAULTS_AFTER_X_DTYPE = [
    fault("y int32", dtype("y", "int32"), "requires float32 tensors"),
    fault("y of another shape", shape("y", [6]), "requires x and y to have identical shape"),
]

LINALG = [
    Binding(
        "linalg.axpy", "x:T y:T alpha:float=1.0", "y", ["float32"], "vorentil_gpu_axpy_f32",
        "Compute y = alpha * x + y on the selected GPU backend.",
        "The Python binding accepts DLPack-compatible tensors and returns the updated y tensor.",
        AXPY_VALID,
        closed_faults("x", "y")
        + [fault("x float64", dtype("x", "float64"), "requires float32 tensors"),
           fault("x alias Float32", dtype("x", "Float32"), "requires float32 tensors")]
        + AXPY_FAULTS_AFTER_X_DTYPE,
        enqueue_note=ENQUEUE_NOTE,
    ),
    Binding(
        "linalg.axpy_dispatch", "x:T y:T alpha:float=1.0", "y", ["float32"], "vorentil_gpu_axpy_f32",
        "Compute y = alpha * x + y through a dtype-dispatched binding group.",
        "The Python binding validates dispatch-group dtype routing before invoking the concrete AXPY "
        "implementation.",
        AXPY_VALID,
        # A non-float32 x is routed away before any check (see the dispatch tests).
        closed_faults("x", "y") + AXPY_FAULTS_AFTER_X_DTYPE,
        enqueue_note=ENQUEUE_NOTE,
        label="linalg.axpy",
    ),
    Binding(
        "linalg.gemm", "a:T b:T c:T alpha:float=1.0 beta:float=0.0", "c", ["float32"], "vorentil_gpu_gemm_f32",
        "Compute C = alpha * A @ B + beta * C on the selected GPU backend.",
        "The Python binding validates rank-2 tensors and backend dtype support before dispatch.",
        {"a": t([4, 3], "float32"), "b": t([3, 5], "float32"), "c": t([4, 5], "float32"), "alpha": 1.5, "beta": 0.5},
        closed_faults("a", "c")
        + [fault("b float64", dtype("b", "float64"), "requires float32 tensors"),
           fault("c int32", dtype("c", "int32"), "requires float32 tensors"),
           fault("a rank 3", shape("a", [4, 3, 1]), "requires rank-2 tensors"),
           fault("c rank 1", shape("c", [20]), "requires rank-2 tensors"),
           fault("b rows differ from a columns", shape("b", [4, 5]), "shape mismatch: A[m,k] * B[k,n] -> C[m,n]"),
           fault("c transposed", shape("c", [5, 4]), "shape mismatch: A[m,k] * B[k,n] -> C[m,n]")],
    ),
    Binding(
        "linalg.nrm2", "x:T result:T", "result", ["float32"], "vorentil_gpu_nrm2_f32",
        "Compute result[0] = ||x||_2 on the selected GPU backend.",
        "The result argument is an explicit scalar float32 Tensor, keeping output allocation visible to the caller.",
        {"x": t([3, 4], "float32"), "result": t([], "float32")},
        closed_faults("x", "result")
        + [fault("x int32", dtype("x", "int32"), "requires float32 tensors"),
           fault("result float64", dtype("result", "float64"), "requires float32 tensors"),
           fault("result of shape [1]", shape("result", [1]), "result must be a scalar tensor")],
    ),
]

VALIDITY_NOTE = "The input_valid bitmap uses uint32 words with one bit per row."


def reduction(name, data_dtype, output_dtype, dtype_message, function, summary, detail, dtypes):
    wrong = "float32" if data_dtype != "float32" else "int32"
    return Binding(
        f"dataframe.{name}", "data:T input_valid:T output:T output_valid:T count:int", "output", dtypes, function,
        summary, detail,
        {"data": t([ROWS], data_dtype), "input_valid": t([2], "uint32"), "output": t([], output_dtype),
         "output_valid": t([1], "uint32"), "count": ROWS},
        closed_faults("data", "output_valid")
        + [fault("data dtype", dtype("data", wrong), dtype_message),
           fault("output dtype", dtype("output", "float64"), dtype_message),
           fault("input_valid int32", dtype("input_valid", "int32"), "requires uint32 validity tensors"),
           fault("output_valid uint8", dtype("output_valid", "uint8"), "requires uint32 validity tensors"),
           fault("output of shape [1]", shape("output", [1]), RANK_REDUCTION),
           fault("data of rank 2", shape("data", [ROWS, 1]), RANK_REDUCTION),
           fault("output_valid scalar", shape("output_valid", []), RANK_REDUCTION),
           overflow("count 2**32", value("count", 2**32), "count exceeds uint32 index range"),
           fault("data too long", shape("data", [ROWS + 1]), LENGTHS_BITMAP),
           fault("input_valid of 1 word", shape("input_valid", [1]), LENGTHS_BITMAP),
           fault("input_valid of 3 words", shape("input_valid", [3]), LENGTHS_BITMAP),
           fault("output_valid of 2 words", shape("output_valid", [2]), LENGTHS_BITMAP)],
    )


RANK_REDUCTION = "expects rank-1 data/validity, scalar output, and rank-1 output_valid"
LENGTHS_BITMAP = "shape mismatch for count and validity bitmap"
LENGTHS_BITMAPS = "shape mismatch for count and validity bitmaps"


def null_fill(name, value_dtype, fill_value, dtype_message, rank_message, lengths_message, function, summary,
              value_faults, dtypes):
    wrong = "float32" if value_dtype != "float32" else "int32"
    kind = "float" if value_dtype == "float32" else "int"
    return Binding(
        f"dataframe.{name}", f"data:T input_valid:T output:T output_valid:T fill_value:{kind} count:int", "output",
        dtypes, function, summary,
        f"{VALIDITY_NOTE} output_valid is overwritten so every row in [0, count) is valid.",
        {"data": t([ROWS], value_dtype), "input_valid": t([2], "uint32"), "output": t([ROWS], value_dtype),
         "output_valid": t([2], "uint32"), "fill_value": fill_value, "count": ROWS},
        closed_faults("data", "output")
        + [fault("data dtype", dtype("data", wrong), dtype_message),
           fault("output dtype", dtype("output", wrong), dtype_message),
           fault("input_valid int32", dtype("input_valid", "int32"), "requires uint32 validity tensors"),
           fault("output_valid float32", dtype("output_valid", "float32"), "requires uint32 validity tensors"),
           fault("output scalar", shape("output", []), rank_message),
           fault("input_valid rank 2", shape("input_valid", [2, 1]), rank_message),
           overflow("count 2**32", value("count", 2**32), "count exceeds uint32 index range"),
           fault("output too short", shape("output", [ROWS - 1]), lengths_message),
           fault("output_valid of 1 word", shape("output_valid", [1]), lengths_message),
           fault("input_valid of 3 words", shape("input_valid", [3]), lengths_message)]
        + value_faults,
    )


def bitmap_conversion(name, output_dtype, output_shape, dtype_message, rank_message, function, summary, detail,
                      dtypes, output_length_fault):
    return Binding(
        f"dataframe.{name}", "input_valid:T output:T count:int", "output", dtypes, function, summary, detail,
        {"input_valid": t([2], "uint32"), "output": t(output_shape, output_dtype), "count": ROWS},
        closed_faults("input_valid", "output")
        + [fault("input_valid int32", dtype("input_valid", "int32"), dtype_message),
           fault("output float32", dtype("output", "float32"), dtype_message),
           fault("input_valid scalar", shape("input_valid", []), rank_message),
           fault("output rank", shape("output", [1, 1]), rank_message),
           overflow("count 2**32", value("count", 2**32), "count exceeds uint32 index range"),
           fault("input_valid of 1 word", shape("input_valid", [1]), LENGTHS_BITMAP)]
        + output_length_fault,
    )


def single_output(name, signature, output_dtype, output_length, valid_scalars, dtype_message, length_message,
                  function, summary, detail, extra_faults):
    return Binding(
        f"dataframe.{name}", signature, "output", [output_dtype], function, summary, detail,
        {"output": t([output_length], output_dtype), **valid_scalars},
        closed_faults("output")
        + [fault("output dtype", dtype("output", "float64"), dtype_message),
           fault("output scalar", shape("output", []), "expects a rank-1 output tensor"),
           overflow("count 2**32", value("count", 2**32), "count exceeds uint32 index range"),
           fault("output too long", shape("output", [output_length + 1]), length_message)]
        + extra_faults,
    )


def row_movement(name, value_dtype, function, summary, detail, dtypes, indexed_by_input):
    wrong = "float32" if value_dtype != "float32" else "int32"
    lengths = "shape mismatch for counts and validity bitmaps"
    return Binding(
        f"dataframe.{name}",
        "data:T input_valid:T indices:T output:T output_valid:T input_count:int output_count:int", "output", dtypes,
        function, summary, detail,
        {"data": t([100], value_dtype), "input_valid": t([4], "uint32"),
         "indices": t([100 if indexed_by_input else 40], "int32"), "output": t([40], value_dtype),
         "output_valid": t([2], "uint32"), "input_count": 100, "output_count": 40},
        closed_faults("data", "output_valid")
        + [fault("data dtype", dtype("data", wrong), f"requires {value_dtype} data and output tensors"),
           fault("output dtype", dtype("output", wrong), f"requires {value_dtype} data and output tensors"),
           fault("input_valid int32", dtype("input_valid", "int32"), "requires uint32 validity tensors"),
           fault("output_valid int32", dtype("output_valid", "int32"), "requires uint32 validity tensors"),
           fault("indices uint32", dtype("indices", "uint32"), "requires int32 indices"),
           fault("indices rank 2", shape("indices", [1, 40]), "expects rank-1 data, indices, output, and validity tensors"),
           fault("output scalar", shape("output", []), "expects rank-1 data, indices, output, and validity tensors"),
           overflow("output_count 2**32", value("output_count", 2**32), "counts exceed uint32 index range"),
           overflow("input_count 2**32", value("input_count", 2**32), "counts exceed uint32 index range"),
           fault("indices sized by the other count", shape("indices", [40 if indexed_by_input else 100]), lengths),
           fault("input_valid of 3 words", shape("input_valid", [3]), lengths),
           fault("output too long", shape("output", [41]), lengths),
           fault("output_valid of 1 word", shape("output_valid", [1]), lengths)],
    )


def compaction(name, value_dtype, function, summary, dtypes):
    wrong = "float32" if value_dtype != "float32" else "int32"
    return Binding(
        f"dataframe.{name}", "data:T input_valid:T mask:T prefix_sum:T output:T output_valid:T count:int", "output",
        dtypes, function, summary,
        "Rows with mask[i] == 1 are copied to output[prefix_sum[i]]. Source validity bits are propagated to "
        "output_valid, which is overwritten.",
        {"data": t([10], value_dtype), "input_valid": t([1], "uint32"), "mask": t([10], "uint32"),
         "prefix_sum": t([10], "uint32"), "output": t([3], value_dtype), "output_valid": t([1], "uint32"), "count": 10},
        closed_faults("data", "output_valid")
        + [fault("output dtype", dtype("output", wrong), f"requires {value_dtype} data and output tensors"),
           fault("mask int32", dtype("mask", "int32"), "requires uint32 validity, mask, and prefix-sum tensors"),
           fault("prefix_sum uint8", dtype("prefix_sum", "uint8"), "requires uint32 validity, mask, and prefix-sum tensors"),
           fault("mask rank 2", shape("mask", [10, 1]), "expects rank-1 data, mask, prefix_sum, output, and validity tensors"),
           overflow("count 2**32", value("count", 2**32), "counts exceed uint32 index range"),
           fault("prefix_sum too short", shape("prefix_sum", [9]), "shape mismatch for count and validity bitmaps"),
           fault("output_valid sized by count", shape("output_valid", [2]), "shape mismatch for count and validity bitmaps")],
    )


def scan(name, data_dtype, output_dtype, dtype_message, function, summary, detail, dtypes):
    return Binding(
        f"dataframe.{name}", "data:T input_valid:T output:T output_valid:T count:int", "output", dtypes, function,
        summary, detail,
        {"data": t([ROWS], data_dtype), "input_valid": t([2], "uint32"), "output": t([ROWS], output_dtype),
         "output_valid": t([2], "uint32"), "count": ROWS},
        closed_faults("data", "output_valid")
        + [fault("data float64", dtype("data", "float64"), dtype_message),
           fault("output int8", dtype("output", "int8"), dtype_message),
           fault("output_valid int32", dtype("output_valid", "int32"), "requires uint32 validity tensors"),
           fault("data scalar", shape("data", []), "expects rank-1 data/output and validity tensors"),
           fault("count 257", value("count", 257), "count exceeds formal single-workgroup limit of 256"),
           fault("count 2**64-1", value("count", UINT64_MAX), "count exceeds formal single-workgroup limit of 256"),
           fault("output too short", shape("output", [ROWS - 1]), LENGTHS_BITMAPS),
           fault("input_valid of 1 word", shape("input_valid", [1]), LENGTHS_BITMAPS)],
    )


DATAFRAME = [
    reduction("reduce_sum", "float32", "float32", "requires float32 data and output tensors",
              "vorentil_gpu_dataframe_reduce_sum_f32", "Compute a null-aware float32 column sum.",
              f"{VALIDITY_NOTE} output is a scalar float32 tensor; output_valid bit 0 is set when at least one "
              "element is valid.", ["float32", "uint32"]),
    reduction("reduce_sum_i32_to_i64", "int32", "int64", "requires int32 data and int64 output tensors",
              "vorentil_gpu_dataframe_reduce_sum_i32_to_i64", "Compute a null-aware int32 column sum widened to int64.",
              f"{VALIDITY_NOTE} output is a scalar int64 tensor; output_valid bit 0 is set when at least one element "
              "is valid. Nulls are skipped and values are widened before accumulation.", ["int32", "int64", "uint32"]),
    reduction("reduce_min_i32", "int32", "int32", "requires int32 data and output tensors",
              "vorentil_gpu_dataframe_reduce_min_i32", "Compute a null-aware int32 column minimum.",
              f"{VALIDITY_NOTE} output is a scalar int32 tensor; output_valid bit 0 is set when at least one element "
              "is valid.", ["int32", "uint32"]),
    reduction("reduce_max_i32", "int32", "int32", "requires int32 data and output tensors",
              "vorentil_gpu_dataframe_reduce_max_i32", "Compute a null-aware int32 column maximum.",
              f"{VALIDITY_NOTE} output is a scalar int32 tensor; output_valid bit 0 is set when at least one element "
              "is valid.", ["int32", "uint32"]),
    null_fill("fill_null", "float32", 1.5, "requires float32 data and output tensors",
              "expects rank-1 data/output and validity tensors", LENGTHS_BITMAP,
              "vorentil_gpu_dataframe_fill_null_f32", "Replace null float32 column entries with a scalar fill value.",
              [], ["float32", "uint32"]),
    null_fill("fill_null_i32", "int32", -7, "requires int32 data and output tensors",
              "expects rank-1 data, output, and validity tensors", LENGTHS_BITMAPS,
              "vorentil_gpu_dataframe_fill_null_i32", "Replace null int32 column entries with a scalar fill value.",
              [overflow("fill_value 2**31", value("fill_value", 2**31), "fill_value is outside int32 range"),
               overflow("fill_value below int32", value("fill_value", INT32_MIN - 1), "fill_value is outside int32 range")],
              ["int32", "uint32"]),
    row_movement("gather", "float32", "vorentil_gpu_dataframe_gather_f32",
                 "Gather float32 DataFrame values by int32 row indices.",
                 "Invalid or out-of-range source rows become null output rows. output_valid is overwritten with "
                 "ceil(output_count / 32) uint32 words.", ["float32", "uint32", "int32"], indexed_by_input=False),
    row_movement("gather_i32", "int32", "vorentil_gpu_dataframe_gather_i32",
                 "Gather int32 DataFrame values by int32 row indices.",
                 "Out-of-range indices and null source rows produce output value 0 and clear the corresponding output "
                 "validity bit.", ["int32", "uint32"], indexed_by_input=False),
    row_movement("scatter", "float32", "vorentil_gpu_dataframe_scatter_f32",
                 "Scatter float32 DataFrame values by int32 destination indices.", None, ["float32", "uint32", "int32"],
                 indexed_by_input=True),
    row_movement("scatter_i32", "int32", "vorentil_gpu_dataframe_scatter_i32",
                 "Scatter int32 DataFrame values by int32 destination indices.", None, ["int32", "uint32"],
                 indexed_by_input=True),
    compaction("compact_by_mask", "float32", "vorentil_gpu_dataframe_compact_by_mask_f32",
               "Compact float32 DataFrame values by a uint32 selection mask.", ["float32", "uint32"]),
    compaction("compact_by_mask_i32", "int32", "vorentil_gpu_dataframe_compact_by_mask_i32",
               "Compact int32 DataFrame values by a uint32 selection mask.", ["int32", "uint32"]),
    Binding(
        "dataframe.coalesce", "col1:T col1_valid:T col2:T col2_valid:T output:T output_valid:T count:int", "output",
        ["float32", "uint32"], "vorentil_gpu_dataframe_coalesce_f32",
        "Select the first non-null value from two float32 DataFrame columns.",
        "Rows prefer col1 when col1_valid is set; otherwise they use col2 when col2_valid is set. output_valid is "
        "overwritten with ceil(count / 32) uint32 words.",
        {"col1": t([ROWS], "float32"), "col1_valid": t([2], "uint32"), "col2": t([ROWS], "float32"),
         "col2_valid": t([2], "uint32"), "output": t([ROWS], "float32"), "output_valid": t([2], "uint32"),
         "count": ROWS},
        closed_faults("col1", "output_valid")
        + [fault("col2 int32", dtype("col2", "int32"), "requires float32 input and output tensors"),
           fault("col1_valid float32", dtype("col1_valid", "float32"), "requires uint32 validity tensors"),
           fault("col2_valid scalar", shape("col2_valid", []), "expects rank-1 columns and validity tensors"),
           overflow("count 2**32", value("count", 2**32), "count exceeds uint32 index range"),
           fault("col2 too short", shape("col2", [ROWS - 1]), LENGTHS_BITMAPS),
           fault("col2_valid of 1 word", shape("col2_valid", [1]), LENGTHS_BITMAPS)],
    ),
    Binding(
        "dataframe.copy_if_valid", "src:T src_valid:T dst_valid:T dst:T out_valid:T count:int", "dst",
        ["float32", "uint32"], "vorentil_gpu_dataframe_copy_if_valid_f32",
        "Copy float32 values where source and destination rows are both valid.",
        "dst is updated in place only at the intersection of src_valid and dst_valid; other dst rows are unchanged. "
        "out_valid is overwritten with that intersection bitmap.",
        {"src": t([ROWS], "float32"), "src_valid": t([2], "uint32"), "dst_valid": t([2], "uint32"),
         "dst": t([ROWS], "float32"), "out_valid": t([2], "uint32"), "count": ROWS},
        closed_faults("src", "out_valid")
        + [fault("dst uint32 (dst and dst_valid swapped)", dtype("dst", "uint32"),
                 "requires float32 source and destination tensors"),
           fault("dst_valid float32", dtype("dst_valid", "float32"), "requires uint32 validity tensors"),
           fault("out_valid rank 2", shape("out_valid", [2, 1]), "expects rank-1 columns and validity tensors"),
           overflow("count 2**32", value("count", 2**32), "count exceeds uint32 index range"),
           fault("dst too long", shape("dst", [ROWS + 1]), LENGTHS_BITMAPS),
           fault("out_valid of 3 words", shape("out_valid", [3]), LENGTHS_BITMAPS)],
    ),
    scan("inclusive_scan_sum_valid_prefix", "float32", "float32", "requires float32 data and output tensors",
         "vorentil_gpu_dataframe_inclusive_scan_sum_f32",
         "Compute a nullable float32 inclusive prefix sum with prefix-valid null propagation for up to 256 rows.",
         "Null rows contribute zero to the running sum. output_valid is set only for prefixes where every input row "
         "up to that point is valid.", ["float32", "uint32"]),
    scan("inclusive_scan_sum_i32_to_i64_skip_nulls", "int32", "int64", "requires int32 data and int64 output tensors",
         "vorentil_gpu_dataframe_inclusive_scan_sum_i32_to_i64_skip_nulls",
         "Compute a skip-null int32 inclusive prefix sum widened to int64 for up to 256 rows.",
         "Null rows contribute zero to the running sum and output_valid follows input_valid. output uses int64 "
         "values to avoid int32 cumulative-sum overflow.", ["int32", "int64", "uint32"]),
    bitmap_conversion("count_valid", "uint32", [], "requires uint32 validity and output tensors",
                      "expects rank-1 validity and scalar output tensors", "vorentil_gpu_dataframe_count_valid_u32",
                      "Count valid rows in a uint32 validity bitmap.",
                      f"{VALIDITY_NOTE} output is a scalar uint32 tensor.", ["uint32"], []),
    bitmap_conversion("is_valid", "uint8", [ROWS], "requires uint32 validity and uint8 output tensors",
                      "expects rank-1 validity and output tensors", "vorentil_gpu_dataframe_is_valid_u8",
                      "Expand a validity bitmap into a uint8 valid mask.",
                      "input_valid is a rank-1 uint32 bitmap with ceil(count / 32) words. output is a rank-1 uint8 "
                      "tensor of length count where 1 means valid.", ["uint32", "uint8"],
                      [fault("output too short", shape("output", [ROWS - 1]), LENGTHS_BITMAP)]),
    bitmap_conversion("is_null", "uint8", [ROWS], "requires uint32 validity and uint8 output tensors",
                      "expects rank-1 validity and output tensors", "vorentil_gpu_dataframe_is_null_u8",
                      "Expand a validity bitmap into a uint8 null mask.",
                      "input_valid is a rank-1 uint32 bitmap with ceil(count / 32) words. output is a rank-1 uint8 "
                      "tensor of length count where 1 means null.", ["uint32", "uint8"],
                      [fault("output too long", shape("output", [ROWS + 1]), LENGTHS_BITMAP)]),
    single_output("fill_constant", "output:T value:float count:int", "float32", ROWS, {"value": 2.5, "count": ROWS},
                  "requires a float32 output tensor", "output length must equal count",
                  "vorentil_gpu_dataframe_fill_constant_f32", "Fill a float32 output tensor with a scalar value.",
                  "output is a rank-1 float32 tensor with length count. value is converted to float32 by the runtime "
                  "ABI.", []),
    single_output("fill_constant_i32", "output:T value:int count:int", "int32", ROWS, {"value": -3, "count": ROWS},
                  "requires an int32 output tensor", "output length must equal count",
                  "vorentil_gpu_dataframe_fill_constant_i32", "Fill an int32 output tensor with a scalar value.",
                  "output is a rank-1 int32 tensor with length count. value must fit in the int32 range.",
                  [overflow("value below int32", value("value", INT32_MIN - 1), "value is outside int32 range"),
                   overflow("value 2**31", value("value", 2**31), "value is outside int32 range")]),
    single_output("fill_range", "output:T count:int start:int=0", "int32", ROWS, {"count": ROWS, "start": 5},
                  "requires an int32 output tensor", "output length must equal count",
                  "vorentil_gpu_dataframe_fill_range_i32", "Fill an int32 DataFrame column with a sequential range.",
                  "output[i] = start + i for count rows. The binding rejects ranges that cannot be represented as "
                  "int32 values.",
                  [overflow("start 2**31", value("start", 2**31), "start is outside int32 range"),
                   overflow("start below int32", value("start", INT32_MIN - 1), "start is outside int32 range"),
                   overflow("last value 2**31", value("start", INT32_MAX - ROWS + 2), "output values exceed int32 range")]),
    single_output("fill_validity_all_valid", "output:T count:int", "uint32", 2, {"count": ROWS},
                  "requires a uint32 output tensor", "output length must equal ceil(count / 32)",
                  "vorentil_gpu_dataframe_fill_validity_all_valid_u32",
                  "Fill a uint32 validity bitmap so all rows are valid.",
                  "output is a rank-1 uint32 tensor with ceil(count / 32) words. Unused trailing bits are zero.",
                  [fault("output of 1 word", shape("output", [1]), "output length must equal ceil(count / 32)")]),
    single_output("fill_validity_all_null", "output:T count:int", "uint32", 2, {"count": ROWS},
                  "requires a uint32 output tensor", "output length must equal ceil(count / 32)",
                  "vorentil_gpu_dataframe_fill_validity_all_null_u32",
                  "Fill a uint32 validity bitmap so all rows are null.",
                  "output is a rank-1 uint32 tensor with ceil(count / 32) words.", []),
]

# The scatter detail paragraph is shared.
SCATTER_DETAIL = ("For every in-range index, output[indices[i]] receives data[i]. Valid source rows set the destination "
                  "validity bit; invalid source rows leave validity unchanged. Duplicate destination indices have "
                  "contract-level undefined ordering.")
for _binding in DATAFRAME:
    if _binding.detail is None:
        _binding.detail = SCATTER_DETAIL

METRIC_DETAIL = ("y_true and y_pred are rank-1 float32 tensors with length count. result is an explicit scalar float32 "
                 "tensor.")


def metric(name, means, rank_message, function, summary, detail):
    signature = " ".join(["y_true:T", "y_pred:T", *(f"{m}:T" for m in means), "result:T", "count:int"])
    valid = {"y_true": t([5], "float32"), "y_pred": t([5], "float32"), **{m: t([], "float32") for m in means},
             "result": t([], "float32"), "count": 5}
    scalar_faults = [fault(f"{m} of shape [1]", shape(m, [1]), rank_message) for m in means]
    count_message = "requires a non-empty uint32-sized count"
    return Binding(
        f"ml.{name}", signature, "result", ["float32"], function, summary, detail, valid,
        closed_faults("y_true", "result")
        + [fault("y_pred float64", dtype("y_pred", "float64"), "requires float32 tensors"),
           *[fault(f"{m} int32", dtype(m, "int32"), "requires float32 tensors") for m in means],
           fault("result of shape [1]", shape("result", [1]), rank_message),
           *scalar_faults,
           fault("y_true scalar", shape("y_true", []), rank_message),
           fault("count 0", value("count", 0), count_message),
           fault("count 2**32", value("count", 2**32), count_message),
           fault("y_pred too short", shape("y_pred", [4]), "shape mismatch for count")],
    )


ML = [
    metric("mean_squared_error", [], "expects rank-1 inputs and scalar output", "vorentil_gpu_ml_mse_f32",
           "Compute float32 mean squared error.", METRIC_DETAIL),
    metric("root_mean_squared_error", [], "expects rank-1 inputs and scalar output", "vorentil_gpu_ml_rmse_f32",
           "Compute float32 root mean squared error.", METRIC_DETAIL),
    metric("mean_absolute_error", [], "expects rank-1 inputs and scalar output", "vorentil_gpu_ml_mae_f32",
           "Compute float32 mean absolute error.", METRIC_DETAIL),
    metric("mean_absolute_percentage_error", [], "expects rank-1 inputs and scalar output", "vorentil_gpu_ml_mape_f32",
           "Compute float32 mean absolute percentage error.",
           f"{METRIC_DETAIL} y_true == 0 follows IEEE-754 division semantics."),
    metric("r2_score", ["y_mean"], "expects rank-1 inputs plus scalar y_mean/result tensors",
           "vorentil_gpu_ml_r2_score_f32", "Compute float32 R2 score.",
           "y_true and y_pred are rank-1 float32 tensors with length count. y_mean is an explicit scalar float32 tensor "
           "containing the precomputed mean of y_true; result is an explicit scalar float32 tensor. Constant y_true "
           "inputs follow IEEE-754 division semantics."),
    metric("explained_variance_score", ["mean_residuals", "mean_true"],
           "expects rank-1 inputs plus scalar mean/result tensors", "vorentil_gpu_ml_explained_variance_score_f32",
           "Compute float32 explained variance score.",
           "y_true and y_pred are rank-1 float32 tensors with length count. mean_residuals and mean_true are explicit "
           "scalar float32 tensors; result is an explicit scalar float32 tensor. Constant y_true inputs follow "
           "IEEE-754 division semantics."),
]


def degree(name, offsets, function, summary, detail):
    return Binding(
        f"graph.{name}", f"{offsets}:T degrees:T vertex_count:int", "degrees", ["uint32"], function, summary, detail,
        {offsets: t([6], "uint32"), "degrees": t([5], "uint32"), "vertex_count": 5},
        closed_faults(offsets, "degrees")
        + [fault("degrees int32", dtype("degrees", "int32"), "requires uint32 tensors"),
           fault(f"{offsets} float32", dtype(offsets, "float32"), "requires uint32 tensors"),
           fault("degrees scalar", shape("degrees", []), "requires rank-1 tensors"),
           overflow("vertex_count 2**64-1", value("vertex_count", UINT64_MAX),
                    f"vertex_count overflows {offsets} length"),
           fault(f"{offsets} as long as degrees", shape(offsets, [5]), "shape mismatch for vertex_count"),
           fault("degrees too long", shape("degrees", [6]), "shape mismatch for vertex_count")],
    )


SPARSE_GRAPH = [
    Binding(
        "sparse.csr_spmv", "row_offsets:T col_indices:T values:T x:T y:T rows:int cols:int nnz:int", "y",
        ["float32", "uint32"], "vorentil_gpu_csr_spmv_f32", "Compute y = A * x for a float32 CSR sparse matrix.",
        "The CSR descriptor uses uint32 row_offsets/col_indices and float32 values. rows, cols, and nnz make the "
        "descriptor contract explicit at the Python boundary.",
        {"row_offsets": t([4], "uint32"), "col_indices": t([5], "uint32"), "values": t([5], "float32"),
         "x": t([4], "float32"), "y": t([3], "float32"), "rows": 3, "cols": 4, "nnz": 5},
        closed_faults("row_offsets", "y")
        + [fault("col_indices int32", dtype("col_indices", "int32"), "requires uint32 row_offsets and col_indices"),
           fault("values float64", dtype("values", "float64"), "requires float32 values, x, and y"),
           fault("y uint32", dtype("y", "uint32"), "requires float32 values, x, and y"),
           fault("x rank 2", shape("x", [4, 1]), "requires rank-1 CSR buffers and vectors"),
           overflow("rows 2**64-1", value("rows", UINT64_MAX), "rows overflow row_offsets length"),
           fault("rows and cols swapped", lambda a: a.update(rows=4, cols=3), "shape mismatch for rows/cols/nnz"),
           fault("nnz off by one", value("nnz", 4), "shape mismatch for rows/cols/nnz"),
           fault("rows 2**32", value("rows", 2**32), "shape mismatch for rows/cols/nnz")],
    ),
    degree("out_degree", "row_offsets", "vorentil_gpu_graph_out_degree_u32",
           "Compute per-vertex out-degree from CSR row offsets.",
           "The graph descriptor uses uint32 row_offsets with length vertex_count + 1. The output degrees tensor has "
           "length vertex_count."),
    degree("in_degree", "col_offsets", "vorentil_gpu_graph_in_degree_u32",
           "Compute per-vertex in-degree from CSC column offsets.",
           "The graph descriptor uses uint32 CSC/transposed-CSR col_offsets with length vertex_count + 1. The output "
           "degrees tensor has length vertex_count."),
]

BINDINGS = LINALG + DATAFRAME + ML + SPARSE_GRAPH
BY_NAME = {b.name: b for b in BINDINGS}

FAULT_CASES = [pytest.param(b, i, id=f"{b.name}-{f.what}") for b in BINDINGS for i, f in enumerate(b.faults)]
ALL = [pytest.param(b, id=b.name) for b in BINDINGS]


# ---- fixtures and helpers ----------------------------------------------------------------------


@pytest.fixture(autouse=True)
def clean_runtime():
    testing.reset()
    yield
    gc.collect()
    testing.reset()


def call(binding: Binding, args: dict, **tail):
    return binding.function_object(**{**args, **tail})


def live_buffers() -> int:
    gc.collect()
    return testing.live_objects("buffers")


def expect_failure(binding: Binding, args: dict, error: str, message: str):
    with pytest.raises(getattr(_exceptions, error)) as raised:
        call(binding, materialize(args))
    assert str(raised.value) == f"{binding.label} failed: {message}"


# ---- registration, signatures, docstrings, capability table ---------------------------------------


def test_bindings_are_registered_in_order():
    registered = []
    for submodule in ["linalg", "dataframe", "ml", "sparse", "graph"]:
        module = getattr(ext, submodule)
        assert module.__name__ == f"vorentil_gpu_ext.{submodule}"
        assert module.__doc__ is None
        registered += [f"{submodule}.{name}" for name in vars(module) if not name.startswith("__")]
    assert registered == [b.name for b in BINDINGS]
    assert list(ext.get_capabilities()["linked_operation_support"]) == registered


@pytest.mark.parametrize("binding", ALL)
def test_signature(binding):
    (text, _doc, defaults), = binding.function_object.__nb_signature__
    match = re.fullmatch(r"def (\w+)\((.*)\) -> vorentil_gpu_ext\.Tensor", text)
    assert match and match[1] == binding.name.split(".")[1]
    rendered = match[2].split(", ")
    expected = [f"{n}: {kind}" + (" = \\" if d is not NO_DEFAULT else "") for n, kind, d in binding.parameters()]
    expected += ["backend: str = \\", "*", "queue: object | None = \\", "sync: bool = \\"]
    assert [re.sub(r"\\\d+$", "\\\\", p) for p in rendered] == expected
    expected_defaults = [d for _, _, d in binding.parameters() if d is not NO_DEFAULT] + ["auto", None, False]
    assert list(defaults) == expected_defaults
    assert [type(d) for d in defaults] == [type(d) for d in expected_defaults]


@pytest.mark.parametrize("binding", ALL)
def test_positional_parameters_and_keyword_only_tail(binding, queue):
    args = materialize(binding.valid)
    positional = list(args.values())
    result = binding.function_object(*positional, "auto", queue=queue, sync=True)
    assert isinstance(result, ext.Tensor)
    with pytest.raises(TypeError):
        binding.function_object(*positional, "auto", queue)
    with pytest.raises(TypeError):
        binding.function_object(*positional, queue=queue, sync=1)


@pytest.mark.parametrize("binding", ALL)
def test_docstring(binding):
    doc = binding.function_object.__nb_signature__[0][1]
    support = ext.get_capabilities()["linked_operation_support"][binding.name]
    assert list(support) == BACKENDS_IN_DOCS
    assert all(dtypes == binding.dtypes for dtypes in support.values())
    paragraphs = doc.split("\n\n")
    assert paragraphs == [
        binding.summary,
        binding.detail,
        "Maturity: experimental",
        "\n".join(["Supported backend/dtype pairs:"]
                  + [f"- {backend}: {', '.join(dtypes)}" for backend, dtypes in support.items()]),
        f"Synchronization:\n{binding.enqueue_note}",
    ]


def test_linked_operation_table_is_new_on_every_call():
    first = ext.get_capabilities()["linked_operation_support"]
    first["linalg.axpy"]["cuda"].append("int8")
    first["dataframe.gather"].clear()
    second = ext.get_capabilities()["linked_operation_support"]
    assert second["linalg.axpy"]["cuda"] == ["float32"]
    assert second["dataframe.gather"]["metal"] == ["float32", "uint32", "int32"]
    assert second["linalg.axpy"]["cuda"] is not second["linalg.axpy"]["hip"]


# ---- checks in order ----------------------------------------------------------------------------


@pytest.mark.parametrize("binding, index", FAULT_CASES)
def test_check_reports_its_fault_before_every_later_one(binding, index, simulated_cuda, queue):
    """Each fault alone is reported with its message; combined with every fault checked after it,
    it is still the one reported."""
    fault = binding.faults[index]
    alone = dict(binding.valid)
    fault.mutate(alone)
    expect_failure(binding, alone, fault.error, fault.message)

    combined = dict(binding.valid)
    for later in binding.faults[index + 1:]:
        later.mutate(combined)
    fault.mutate(combined)
    expect_failure(binding, combined, fault.error, fault.message)


# Every tensor a binding writes: its output, and the validity bitmap written beside it.
WRITTEN = [pytest.param(b, name, id=f"{b.name}-{name}") for b in BINDINGS
           for name in [b.output] + [n for n in b.tensor_names if n in ("output_valid", "out_valid")]]


def read_only_tensor(arg: TensorArg):
    """A tensor on the simulated cuda backend over host memory that its producer marks read-only,
    filled with 7."""
    producer = HostProducer(np.full(arg.shape, 7, dtype=arg.dtype), versioned=True, flags=dl.READ_ONLY,
                            shape=arg.shape)
    return producer, runtime.tensor_from_dlpack(producer.capsule)


def on_simulated_cuda(args: dict) -> dict:
    return {n: dataclasses.replace(v, elsewhere=True) if isinstance(v, TensorArg) else v for n, v in args.items()}


@pytest.mark.parametrize("binding, name", WRITTEN)
def test_read_only_written_tensor_is_refused(binding, name, simulated_cuda):
    args = materialize(on_simulated_cuda(binding.valid))
    producer, args[name] = read_only_tensor(binding.valid[name])
    what = "output" if name == binding.output else name
    short = binding.label.split(".", 1)[1]
    with pytest.raises(_exceptions.InvalidArgumentError) as raised:
        call(binding, args)
    assert str(raised.value) == f"{binding.label} failed: {short} {what} tensor is read-only"
    # The checks that come first still report their own failures.
    with pytest.raises(_exceptions.InvalidArgumentError) as raised:
        call(binding, args, sync=True)
    assert str(raised.value) == f"{binding.label} failed: sync=True requires an explicit Queue"
    with pytest.raises(_exceptions.InvalidArgumentError) as raised:
        call(binding, args, backend="opencl")
    assert str(raised.value) == f"{binding.label} failed: requested backend does not match tensor backend"
    np.testing.assert_array_equal(producer.array, np.full(producer.array.shape, 7, dtype=producer.array.dtype))


def test_read_only_inputs_are_read(simulated_cuda):
    binding = BY_NAME["linalg.gemm"]
    args = materialize(on_simulated_cuda(binding.valid))
    (a_producer, args["a"]), (b_producer, args["b"]) = (read_only_tensor(binding.valid[n]) for n in "ab")
    result = call(binding, args, alpha=1.0, beta=0.0)
    expected = a_producer.array @ b_producer.array
    np.testing.assert_allclose(result.to_numpy(), expected, rtol=1e-6)


@pytest.mark.parametrize("binding", ALL)
def test_failed_check_leaves_no_trace(binding, queue):
    base = live_buffers()
    args = materialize({**binding.valid, "backend": "not-a-backend"})
    with pytest.raises(_exceptions.InvalidArgumentError) as raised:
        call(binding, args, queue=queue)
    del args, raised  # the traceback holds the arguments
    assert live_buffers() == base


@pytest.mark.parametrize("backend", ["", "auto", "opencl"])
def test_requested_backend_that_fits(backend):
    binding = BY_NAME["linalg.axpy"]
    result = call(binding, materialize(binding.valid), backend=backend)
    assert result.device == "opencl"


@pytest.mark.parametrize("backend", ["OPENCL", "opencl ", "cuda", "unknown"])
def test_requested_backend_is_compared_not_parsed(backend):
    binding = BY_NAME["dataframe.fill_range"]
    expect_failure(binding, {**binding.valid, "backend": backend}, "InvalidArgumentError",
                   "requested backend does not match tensor backend")


def test_requested_backend_is_compared_with_the_output_tensor(simulated_cuda):
    binding = BY_NAME["linalg.nrm2"]
    args = {**binding.valid, "x": dataclasses.replace(binding.valid["x"], elsewhere=True)}
    # x on cuda, result on opencl: the same-backend check fails first...
    expect_failure(binding, {**args, "backend": "opencl"}, "InvalidArgumentError",
                   "nrm2 requires tensors on the same backend")
    # ...and with both on cuda, "cuda" is accepted while "opencl" is not.
    both = {**args, "result": dataclasses.replace(binding.valid["result"], elsewhere=True)}
    assert call(binding, materialize(both), backend="cuda").device == "cuda"
    expect_failure(binding, {**both, "backend": "opencl"}, "InvalidArgumentError",
                   "requested backend does not match tensor backend")


# ---- the dispatch group --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "x_dtype, backend, closed_x, expected_backend",
    [("int32", "auto", False, "opencl"), ("int32", "", False, "opencl"), ("float64", "hip", False, "hip"),
     ("Float32", "auto", False, "opencl"), ("int32", "auto", True, "opencl")],
)
def test_dispatch_without_variant_raises_not_implemented(x_dtype, backend, closed_x, expected_backend):
    x = runtime.tensor_empty([4], x_dtype)
    if closed_x:
        x.close()
    y = runtime.tensor_empty([4], "float32")
    with pytest.raises(NotImplementedError) as raised:
        ext.linalg.axpy_dispatch(x, y, backend=backend, sync=True)
    assert str(raised.value) == f"no dispatch variant is linked for dtype={x_dtype}, backend={expected_backend}"


def test_dispatch_routes_on_x_only():
    x = runtime.tensor_empty([4], "float32")
    y = runtime.tensor_empty([4], "int32")
    with pytest.raises(_exceptions.InvalidArgumentError, match=r"^linalg\.axpy failed: axpy requires float32 tensors$"):
        ext.linalg.axpy_dispatch(x, y)


# ---- argument conversion ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "binding_name, override",
    [("dataframe.fill_range", {"count": -1}), ("dataframe.fill_range", {"count": 33.0}),
     ("dataframe.fill_range", {"count": 2**64}), ("dataframe.fill_range", {"start": 2**63}),
     ("dataframe.fill_constant_i32", {"value": 1.5}), ("linalg.axpy", {"alpha": "2"}),
     ("linalg.axpy", {"y": None}), ("linalg.axpy", {"x": np.zeros((2, 3), np.float32)}),
     ("linalg.axpy", {"backend": None}), ("linalg.axpy", {"backend": b"opencl"}),
     ("linalg.axpy", {"sync": None}), ("linalg.axpy", {"sync": 0})],
)
def test_conversion_refuses(binding_name, override):
    binding = BY_NAME[binding_name]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(binding, {**materialize(binding.valid), **override})


def test_integer_alpha_and_index_counts_are_converted():
    axpy = BY_NAME["linalg.axpy"]
    assert call(axpy, {**materialize(axpy.valid), "alpha": 2}).shape == [2, 3]
    fill = BY_NAME["dataframe.fill_range"]
    assert call(fill, {**materialize(fill.valid), "count": np.uint64(ROWS), "start": np.int64(-4)}).shape == [ROWS]


# ---- valid edge cases ----------------------------------------------------------------------------

EDGE_CALLS = [
    ("linalg.axpy", {"x": t([], "float32"), "y": t([], "float32")}),
    ("linalg.axpy", {"x": t([0], "float32"), "y": t([0], "float32")}),
    ("linalg.axpy", {"x": t([2, 1, 3, 1, 2], "float32"), "y": t([2, 1, 3, 1, 2], "float32")}),
    ("linalg.gemm", {"a": t([0, 3], "float32"), "b": t([3, 0], "float32"), "c": t([0, 0], "float32")}),
    ("linalg.gemm", {"a": t([2, 0], "float32"), "b": t([0, 2], "float32"), "c": t([2, 2], "float32")}),
    ("linalg.nrm2", {"x": t([0], "float32")}),
    ("dataframe.reduce_sum", {"data": t([0], "float32"), "input_valid": t([0], "uint32"), "count": 0}),
    ("dataframe.count_valid", {"input_valid": t([1], "uint32"), "count": 32}),
    ("dataframe.fill_validity_all_null", {"output": t([0], "uint32"), "count": 0}),
    ("dataframe.fill_range", {"output": t([1], "int32"), "count": 1, "start": INT32_MAX}),
    ("dataframe.fill_range", {"output": t([0], "int32"), "count": 0, "start": INT32_MAX}),
    ("dataframe.fill_range", {"output": t([4], "int32"), "count": 4, "start": INT32_MIN}),
    ("dataframe.fill_constant_i32", {"value": INT32_MIN}),
    ("dataframe.fill_null_i32", {"fill_value": INT32_MAX}),
    ("dataframe.compact_by_mask", {"output": t([0], "float32"), "output_valid": t([0], "uint32")}),
    ("dataframe.compact_by_mask_i32", {"output": t([40], "int32"), "output_valid": t([2], "uint32")}),
    ("dataframe.inclusive_scan_sum_valid_prefix",
     {"data": t([256], "float32"), "input_valid": t([8], "uint32"), "output": t([256], "float32"),
      "output_valid": t([8], "uint32"), "count": 256}),
    ("dataframe.inclusive_scan_sum_i32_to_i64_skip_nulls",
     {"data": t([0], "int32"), "input_valid": t([0], "uint32"), "output": t([0], "int64"),
      "output_valid": t([0], "uint32"), "count": 0}),
    ("dataframe.gather", {"data": t([0], "float32"), "input_valid": t([0], "uint32"), "input_count": 0}),
    ("sparse.csr_spmv", {"row_offsets": t([1], "uint32"), "y": t([0], "float32"), "rows": 0}),
    ("sparse.csr_spmv", {"col_indices": t([0], "uint32"), "values": t([0], "float32"), "nnz": 0}),
    ("graph.out_degree", {"row_offsets": t([1], "uint32"), "degrees": t([0], "uint32"), "vertex_count": 0}),
]


@pytest.mark.parametrize("binding_name, override", EDGE_CALLS)
def test_valid_edge_cases(binding_name, override):
    binding = BY_NAME[binding_name]
    args = {**binding.valid, **override}
    result = call(binding, materialize(args))
    assert result.shape == list(args[binding.output].shape)


def test_same_tensor_as_x_and_y():
    y = runtime.tensor_empty([3], "float32")
    assert ext.linalg.axpy(y, y).shape == [3]


# ---- runtime failures ----------------------------------------------------------------------------

STATUS_CLASSES = [(3, "GpuRuntimeError"), (4, "OutOfMemoryError"), (5, "UnsupportedBackendError"),
                  (8, "InvalidShapeError"), (99, "VorentilInternalError"), (42, "RuntimeFailureError"),
                  (-1, "RuntimeFailureError")]


@pytest.mark.parametrize("binding", ALL)
def test_runtime_failure_names_the_runtime_function_and_retains_nothing(binding, queue):
    status, error = STATUS_CLASSES[BINDINGS.index(binding) % len(STATUS_CLASSES)]
    base = live_buffers()
    args = materialize(binding.valid)
    testing.inject_status(binding.function, status)
    with pytest.raises(getattr(_exceptions, error)) as raised:
        call(binding, args, queue=queue)
    assert str(raised.value) == f"{binding.label} failed: {binding.function}"
    del args, raised  # the traceback holds the arguments
    assert live_buffers() == base


def test_failed_synchronisation_keeps_buffers_until_the_next_sync(queue):
    binding = BY_NAME["linalg.gemm"]
    base = live_buffers()
    args = materialize(binding.valid)
    testing.inject_status("vorentil_gpu_queue_sync", 9)
    with pytest.raises(_exceptions.TimeoutGpuError) as raised:
        call(binding, args, queue=queue, sync=True)
    assert str(raised.value) == "linalg.gemm failed: vorentil_gpu_queue_sync"
    del args, raised  # the traceback holds the arguments
    assert live_buffers() == base + 3
    runtime.queue_sync(queue)
    assert live_buffers() == base


# ---- queues, keep-alive and the result -----------------------------------------------------------


@pytest.mark.parametrize("mode", ["queue", "queue+sync", "no queue"])
@pytest.mark.parametrize("binding", ALL)
def test_buffers_live_until_the_queue_is_synchronised(binding, mode, queue):
    base = live_buffers()
    args = materialize(binding.valid)
    tail = {"no queue": {}, "queue": {"queue": queue}, "queue+sync": {"queue": queue, "sync": True}}[mode]
    call(binding, args, **tail)
    del args
    retained = len(binding.tensor_names) if mode == "queue" else 0
    assert live_buffers() == base + retained
    runtime.queue_sync(queue)
    assert live_buffers() == base


@pytest.mark.parametrize("binding", ALL)
def test_result_is_a_new_tensor_sharing_the_output_buffer(binding):
    args = materialize(binding.valid)
    output = args[binding.output]
    before = live_buffers()
    result = call(binding, args)
    assert live_buffers() == before  # no new device memory
    assert result is not output
    assert (result.shape, result.dtype, result.device, result.readonly, result.nbytes) == (
        output.shape, output.dtype, output.device, output.readonly, output.nbytes)
    # The result alone keeps the output's buffer alive; closing it releases the buffer.
    del args, output
    assert live_buffers() == before - len(binding.tensor_names) + 1
    result.close()
    assert live_buffers() == before - len(binding.tensor_names)


def test_closing_the_result_leaves_the_output_open():
    output = runtime.tensor_empty([4], "int32")
    result = ext.dataframe.fill_range(output, 4)
    result.close()
    assert not output.closed and result.closed


class WrapperQueue:
    """A queue object of the package's kind: a capsule in ``_handle``, created lazily."""

    def __init__(self, capsule=None, error=None):
        self.ensure_calls = 0
        self._capsule = capsule
        self._error = error
        self._handle = None

    def _ensure_handle(self):
        self.ensure_calls += 1
        if self._error:
            raise self._error
        self._handle = self._capsule


def test_queue_errors(queue):
    binding = BY_NAME["linalg.nrm2"]
    valid = materialize(binding.valid)
    closed_queue = runtime.queue_create()
    runtime.queue_close(closed_queue)
    event = runtime.event_create()
    cases = [
        (closed_queue, "InvalidHandleError", "queue is closed or invalid"),
        (event, "InvalidHandleError", "queue is closed or invalid"),
        (WrapperQueue(capsule=None), "InvalidHandleError", "queue has no runtime handle"),
        (WrapperQueue(capsule=42), "InvalidArgumentError", "queue handle is not a PyCapsule"),
        (7, "InvalidHandleError", "queue has no runtime handle"),
    ]
    for bad_queue, error, message in cases:
        with pytest.raises(getattr(_exceptions, error)) as raised:
            call(binding, valid, queue=bad_queue, sync=True)
        assert str(raised.value) == f"linalg.nrm2 failed: {message}"
    # An exception of the queue object's own passes through unchanged.
    with pytest.raises(KeyError, match="lazy creation failed"):
        call(binding, valid, queue=WrapperQueue(error=KeyError("lazy creation failed")))
    runtime.event_close(event)


def test_wrapper_queue_keeps_buffers_alive(queue):
    binding = BY_NAME["dataframe.coalesce"]
    wrapper = WrapperQueue(capsule=queue)
    base = live_buffers()
    args = materialize(binding.valid)
    call(binding, args, queue=wrapper)
    del args
    assert live_buffers() == base + 6
    assert wrapper.ensure_calls >= 1
    runtime.queue_sync(queue)
    assert live_buffers() == base


def test_tensors_closed_by_the_queue_wrapper_still_serve_the_call(queue):
    """The queue wrapper runs after the checks; tensors it closes keep the storage the call found,
    which the work uses and the returned output holds."""
    x = runtime.tensor_from_numpy(np.arange(4, dtype=np.float32))
    y = runtime.tensor_from_numpy(np.ones(4, dtype=np.float32))

    class ClosingQueue(WrapperQueue):
        def _ensure_handle(self):
            x.close()
            y.close()
            super()._ensure_handle()

    result = ext.linalg.axpy(x, y, 2.0, queue=ClosingQueue(capsule=queue))
    runtime.queue_sync(queue)
    assert x.closed and y.closed and not result.closed
    assert (result.shape, result.dtype, result.device) == ([4], "float32", "opencl")
    np.testing.assert_array_equal(result.to_numpy(), 1 + 2 * np.arange(4, dtype=np.float32))


# ---- the runtime receives the arguments in the right order (one smoke test per family) ------------


class On:
    """New tensors on one device."""

    def __init__(self, device):
        self.device = device

    def put(self, array):
        return runtime.tensor_from_numpy(np.array(array, order="C"), self.device)  # keeps 0-d arrays 0-d

    def empty(self, shape, dtype):
        return runtime.tensor_empty(shape, dtype, self.device)


@pytest.fixture
def on(operation_device):
    """Tensors on each available backend's device in turn."""
    return On(operation_device)


def bitmap(valid_rows) -> np.ndarray:
    """Validity bitmap: row r is bit r % 32 of word r // 32."""
    valid_rows = np.asarray(valid_rows, dtype=bool)
    words_ = np.zeros(words(len(valid_rows)), np.uint32)
    for row in np.flatnonzero(valid_rows):
        words_[row // 32] |= np.uint32(1 << (row % 32))
    return words_


@pytest.mark.parametrize("queued", [False, True])
def test_linalg_passes_dimensions_and_scalars_in_order(queued, on, operation_queue):
    tail = {"queue": operation_queue, "sync": True} if queued else {}
    rng = np.random.default_rng(1)
    a, b, c = (rng.standard_normal(s, dtype=np.float32) for s in [(2, 3), (3, 4), (2, 4)])
    result = ext.linalg.gemm(on.put(a), on.put(b), on.put(c), 2.0, -0.5, **tail).to_numpy()
    np.testing.assert_allclose(result, 2.0 * a @ b - 0.5 * c, rtol=1e-5, atol=1e-5)

    x, y = rng.standard_normal((2, 3), dtype=np.float32), rng.standard_normal((2, 3), dtype=np.float32)
    np.testing.assert_allclose(ext.linalg.axpy(on.put(x), on.put(y), 3, **tail).to_numpy(), 3 * x + y, rtol=1e-6)
    norm = ext.linalg.nrm2(on.put(x), on.empty([], "float32"), **tail).to_numpy()
    np.testing.assert_allclose(norm, np.linalg.norm(x), rtol=1e-5)


def test_column_fills_pass_value_and_count_in_order(on):
    valid = np.arange(ROWS) % 3 != 0
    data = np.arange(ROWS, dtype=np.int32) * 10
    out = ext.dataframe.fill_null_i32(on.put(data), on.put(bitmap(valid)), on.empty([ROWS], "int32"),
                                      on.empty([2], "uint32"), -7, ROWS)
    np.testing.assert_array_equal(out.to_numpy(), np.where(valid, data, -7))

    fdata = data.astype(np.float32)
    out_valid = on.empty([2], "uint32")
    out = ext.dataframe.fill_null(on.put(fdata), on.put(bitmap(valid)), on.empty([ROWS], "float32"),
                                  out_valid, 0.25, ROWS)
    np.testing.assert_array_equal(out.to_numpy(), np.where(valid, fdata, 0.25))
    np.testing.assert_array_equal(out_valid.to_numpy(), bitmap(np.ones(ROWS, bool)))

    np.testing.assert_array_equal(ext.dataframe.fill_constant(on.empty([5], "float32"), 1.5, 5).to_numpy(),
                                  np.full(5, 1.5, np.float32))
    np.testing.assert_array_equal(ext.dataframe.fill_constant_i32(on.empty([5], "int32"), -9, 5).to_numpy(),
                                  np.full(5, -9, np.int32))
    np.testing.assert_array_equal(ext.dataframe.fill_range(on.empty([5], "int32"), 5, start=-2).to_numpy(),
                                  np.arange(-2, 3, dtype=np.int32))

    total = ext.dataframe.reduce_sum_i32_to_i64(on.put(data), on.put(bitmap(valid)), on.empty([], "int64"),
                                                on.empty([1], "uint32"), ROWS)
    assert total.to_numpy() == data[valid].sum()
    counted = ext.dataframe.count_valid(on.put(bitmap(valid)), on.empty([], "uint32"), ROWS)
    assert counted.to_numpy() == valid.sum()


def test_row_movement_passes_both_row_counts(on):
    data = np.arange(100, dtype=np.float32)
    indices = np.array([99, 0, 5, 200, -1] + [7] * 35, np.int32)
    out_valid = on.empty([2], "uint32")
    out = ext.dataframe.gather(on.put(data), on.put(bitmap(np.ones(100, bool))), on.put(indices),
                               on.empty([40], "float32"), out_valid, 100, 40)
    in_range = (indices >= 0) & (indices < 100)
    np.testing.assert_array_equal(out.to_numpy(), np.where(in_range, data[np.clip(indices, 0, 99)], 0))
    np.testing.assert_array_equal(out_valid.to_numpy(), bitmap(in_range))


def test_compaction_passes_the_output_length_after_the_count(on):
    mask = np.array([1, 0, 1, 1, 0, 1, 1, 0, 1, 1], np.uint32)
    prefix = (np.cumsum(mask) - mask).astype(np.uint32)  # exclusive prefix sum: 0 1 1 2 3 3 4 5 5 6
    data = np.arange(10, dtype=np.int32) + 100
    output = on.put(np.full(3, -1, np.int32))
    out_valid = on.empty([1], "uint32")
    result = ext.dataframe.compact_by_mask_i32(on.put(data), on.put(bitmap(np.ones(10, bool))), on.put(mask),
                                               on.put(prefix), output, out_valid, 10)
    # Only the first three selected rows fit into an output of length 3.
    np.testing.assert_array_equal(result.to_numpy(), [100, 102, 103])
    np.testing.assert_array_equal(out_valid.to_numpy(), [0b111])


def test_metrics_pass_the_means_in_order(on):
    rng = np.random.default_rng(2)
    y_true = rng.standard_normal(50).astype(np.float32)
    y_pred = (y_true + 0.1 * rng.standard_normal(50)).astype(np.float32)
    t64, p64 = y_true.astype(np.float64), y_pred.astype(np.float64)

    def scalar(v):
        return on.put(np.float32(v))

    mse = ext.ml.mean_squared_error(on.put(y_true), on.put(y_pred), on.empty([], "float32"), 50)
    np.testing.assert_allclose(mse.to_numpy(), np.mean((t64 - p64) ** 2), rtol=1e-5)
    residuals = t64 - p64
    ev = ext.ml.explained_variance_score(on.put(y_true), on.put(y_pred), scalar(residuals.mean()), scalar(t64.mean()),
                                         on.empty([], "float32"), 50)
    expected = 1 - np.mean((residuals - residuals.mean()) ** 2) / np.mean((t64 - t64.mean()) ** 2)
    np.testing.assert_allclose(ev.to_numpy(), expected, rtol=1e-4)


def test_sparse_and_graph_pass_rows_cols_and_nnz_in_order(on):
    scipy_sparse = pytest.importorskip("scipy.sparse")
    matrix = scipy_sparse.random(3, 5, density=0.5, format="csr", dtype=np.float32, random_state=3)
    x = np.arange(5, dtype=np.float32) + 1
    y = ext.sparse.csr_spmv(on.put(matrix.indptr.astype(np.uint32)), on.put(matrix.indices.astype(np.uint32)),
                            on.put(matrix.data), on.put(x), on.empty([3], "float32"), 3, 5, matrix.nnz)
    np.testing.assert_allclose(y.to_numpy(), matrix @ x, rtol=1e-5)
    offsets = matrix.indptr.astype(np.uint32)
    degrees = ext.graph.out_degree(on.put(offsets), on.empty([3], "uint32"), 3)
    np.testing.assert_array_equal(degrees.to_numpy(), np.diff(offsets))


def test_result_reads_what_a_later_operation_writes_into_the_output(on):
    output = on.empty([4], "int32")
    result = ext.dataframe.fill_range(output, 4)
    ext.dataframe.fill_constant_i32(output, 8, 4)
    np.testing.assert_array_equal(result.to_numpy(), np.full(4, 8, np.int32))
