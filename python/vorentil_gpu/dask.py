"""dask.dataframe on the device, one per worker: reductions, fill_null, metrics, filter, select, group-by, join.

Every function builds a Dask graph and returns a lazy Dask object; nothing runs until ``compute()``.
Each partition is turned into a ``Column`` or a ``Table`` (or handed to ``metrics``) inside the
task, on the worker's device, and only pandas partitions and Python or NumPy scalars travel between
processes: no device object is ever pickled. Partial results are combined with Dask's own tree
reduction (``Series.reduction``, ``DataFrame.reduction``), integer sums exactly as Python integers
and float sums with ``math.fsum``; rows that must meet (count_distinct's groups, a join's keys) meet
through Dask's own shuffle. Nothing here schedules.

The device a task uses is the one a ``DevicePlugin`` registered on its worker chose, else the one
named by the environment variable ``VORENTIL_GPU_DASK_DEVICE`` in the worker's process (for example
"opencl:1"), else the default device.
"""

# dask.dataframe's functions are not annotated.
# mypy: disable-error-code="no-untyped-call"

from __future__ import annotations

import builtins  # this module's sum, min and max shadow the built-ins it also uses
import math
import re
import os
from fractions import Fraction
from typing import Any, Callable, Optional, Union

import numpy

try:
    import dask.array as _da
    import dask.dataframe as _dd
    import pandas as _pd  # type: ignore[import-untyped]
    from distributed import WorkerPlugin as _WorkerPlugin
except ImportError:  # pragma: no cover - depends on the environment
    raise ImportError(
        "vorentil_gpu.dask needs dask[dataframe] and distributed: pip install 'vorentil_gpu[dask]'") from None

from . import metrics as _metrics
from ._column import Column, _convert_scalar
from ._exceptions import VorentilGpuError
from ._objects import Device, Queue, as_device

__all__ = [
    "DEVICE_VARIABLE",
    "DevicePlugin",
    "GroupBy",
    "count",
    "explained_variance_score",
    "fill_null",
    "filter",
    "group_by",
    "join",
    "max",
    "mean",
    "mean_absolute_error",
    "mean_squared_error",
    "min",
    "r2_score",
    "root_mean_squared_error",
    "select",
    "stddev",
    "sum",
    "variance",
    "worker_device",
]

DEVICE_VARIABLE = "VORENTIL_GPU_DASK_DEVICE"

# pandas dtype name -> Column value type; plain and nullable dtypes alike. The metrics take the
# types of their device kernels; the Series reductions every numeric type a Column holds.
_METRIC_TYPES = {
    "int32": "int32", "Int32": "int32", "int64": "int64", "Int64": "int64",
    "float32": "float32", "Float32": "float32", "bool": "bool", "boolean": "bool",
}
_METRIC_SUPPORTED = "int32, int64, float32 and bool, plain or nullable"
_SERIES_TYPES = {
    "bool": "bool", "boolean": "bool",
    **{name: name for name in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
                               "float32", "float64")},
    **{name.capitalize().replace("Uint", "UInt"): name for name in (
        "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float32", "float64")},
}
_SERIES_SUPPORTED = "bool, int8 to int64, uint8 to uint64, float32 and float64, plain or nullable"

# The device chosen by a DevicePlugin in this process; it takes precedence over the environment.
_plugin_device: Optional[str] = None


# ---- worker devices ---------------------------------------------------------------------------------

def worker_device() -> Optional[Device]:
    """The device tasks in this process use: the plugin's choice, else ``VORENTIL_GPU_DASK_DEVICE``,
    else None (the default device)."""
    device_name = _plugin_device or os.environ.get(DEVICE_VARIABLE) or None
    return as_device(device_name) if device_name is not None else None


class DevicePlugin(_WorkerPlugin):
    """Chooses the device of each worker it is registered on (``client.register_plugin(plugin)``).

    ``device`` is a device string ("opencl", "opencl:1") for every worker, or a function of the
    ``distributed.Worker`` returning one, for example ``lambda worker: f"opencl:{worker.name}"`` on a
    LocalCluster whose workers are named 0, 1, ... Each worker opens its device when the plugin is
    set up, so that ``client.register_plugin`` raises, naming the worker and the device, when a
    worker has no such device (with the runtime's error class, such as ``NotFoundError``), rather
    than the first task failing there later."""

    name = "vorentil_gpu-device"

    def __init__(self, device: Union[str, Callable[[Any], str]]) -> None:
        if not isinstance(device, str) and not callable(device):
            raise TypeError(f"DevicePlugin takes a device string or a function of the worker, not {type(device).__name__}")
        if isinstance(device, str):
            as_device(device)
        self.device = device

    def setup(self, worker: Any) -> None:
        global _plugin_device
        device_name = self.device if isinstance(self.device, str) else self.device(worker)
        if not isinstance(device_name, str):
            raise TypeError(f"DevicePlugin's function must return a device string, not {type(device_name).__name__}")
        _check_opens(worker, device_name)
        _plugin_device = device_name

    def teardown(self, worker: Any) -> None:
        global _plugin_device
        _plugin_device = None


def _check_opens(worker: Any, device_name: str) -> None:
    """Opens and closes a queue on the device, so that a device this worker lacks is reported now,
    by the worker, with the runtime's own error class."""
    try:
        with Queue(as_device(device_name)) as queue:
            queue.sync()
    except VorentilGpuError as error:
        raise type(error)(f"DevicePlugin: worker {worker.name} ({worker.address}) cannot open device "
                          f"{device_name!r}: {error}") from None


# ---- checks at graph construction ----------------------------------------------------------------------

def _suggested_cast(dtype: Any) -> str:
    """The supported dtype to cast `dtype` to: int64 for integers, float32 for everything else,
    nullable when `dtype` is."""
    nullable = isinstance(dtype, _pd.api.extensions.ExtensionDtype)
    kind = getattr(getattr(dtype, "numpy_dtype", dtype), "kind", "O")
    if kind in "iu":
        return "Int64" if nullable else "int64"
    return "Float32" if nullable else "float32"


def _metric_type(dtype: Any, what: str) -> str:
    type_name = _METRIC_TYPES.get(str(dtype))
    if type_name is None:
        raise TypeError(f"{what} has dtype {dtype}, which vorentil_gpu.dask does not support ({_METRIC_SUPPORTED}); "
                        f"cast first, for example .astype('{_suggested_cast(dtype)}')")
    return type_name


def _column_type(dtype: Any, what: str) -> str:
    # No cast is suggested: every narrower type would change values.
    type_name = _SERIES_TYPES.get(str(dtype))
    if type_name is None:
        raise TypeError(f"{what} has dtype {dtype}, which vorentil_gpu.dask does not support ({_SERIES_SUPPORTED})")
    return type_name


def _checked_series(series: Any, function: str) -> Any:
    if not isinstance(series, _dd.Series):
        raise TypeError(f"{function} takes a dask.dataframe Series, not {type(series).__name__}")
    _column_type(series.dtype, f"{function}: the series")
    return series


# ---- reductions ------------------------------------------------------------------------------------

def _column(part: Any) -> Column:
    """A partition as a Column on this worker's device, as ``Column.from_pandas`` makes it. The
    values and the mask of a nullable (masked) array are uploaded as they are, and a plain float's
    NaNs become the mask, rather than going through pyarrow's conversion first: that conversion
    took longer than the reduction itself."""
    array = part.array
    values, mask = getattr(array, "_data", None), getattr(array, "_mask", None)
    if isinstance(values, numpy.ndarray) and isinstance(mask, numpy.ndarray) and values.shape == mask.shape:
        return Column.from_numpy(values, mask=mask, device=worker_device())
    if isinstance(part.dtype, numpy.dtype) and part.dtype.kind in "iub":
        return Column.from_numpy(part.to_numpy(), device=worker_device())
    if isinstance(part.dtype, numpy.dtype) and part.dtype.kind == "f":
        values = part.to_numpy()
        return Column.from_numpy(values, mask=numpy.isnan(values), device=worker_device())
    return Column.from_pandas(part, device=worker_device())


def _partial(valid: int, value: Any, rows: int = 0) -> Any:
    """One partition's reduction result: its valid rows, the value (0 when none) and, for min and
    max, its rows; kept as Python objects so that integers stay exact when Dask concatenates them."""
    return _pd.Series({"valid": valid, "value": value, "rows": rows}, dtype=object)


def _sum_chunk(part: Any) -> Any:
    if len(part) == 0:
        return _partial(0, 0)
    column = _column(part)
    total = column.sum()
    return _partial(len(column) - column.null_count, 0 if total is None else total)


def _exact_total(values: Any) -> Any:
    items = list(values)
    if any(isinstance(item, float) for item in items):
        return math.fsum(items)
    return builtins.sum(int(item) for item in items)


def _sum_combine(partials: Any) -> Any:
    return _partial(int(builtins.sum(partials["valid"])), _exact_total(partials["value"]))


def _min_max_chunk(part: Any, which: str) -> Any:
    if len(part) == 0:
        return _partial(0, 0)
    value = getattr(_column(part), which)()
    return _partial(0, 0, len(part)) if value is None else _partial(1, value, len(part))


def _min_max_combine(partials: Any, which: str) -> Any:
    rows = int(builtins.sum(partials["rows"]))
    values = [value for valid, value in zip(partials["valid"], partials["value"]) if valid]
    if not values:
        return _partial(0, 0, rows)
    pick = builtins.min if which == "min" else builtins.max
    return _partial(1, pick(values), rows)


def _count_chunk(part: Any) -> int:
    return 0 if len(part) == 0 else _column(part).count()


def _count_combine(counts: Any) -> int:
    return int(builtins.sum(int(count) for count in counts))


def _wrapped(value: Any, dtype: numpy.dtype[Any]) -> Any:
    """`value` as a NumPy scalar of `dtype`; integers wrap to its width, as the device's sums do."""
    bits = 8 * dtype.itemsize
    if dtype.kind == "i":
        value = (int(value) + 2 ** (bits - 1)) % 2**bits - 2 ** (bits - 1)
    elif dtype.kind == "u":
        value = int(value) % 2**bits
    return dtype.type(value)


def _missing(nullable: bool, dtype: numpy.dtype[Any], rows: int) -> Any:
    """What pandas gives for a min or max over no valid row: NA for nullable dtypes; for plain ones
    NaN of the series' type when it has rows (all NaN), a Python NaN when it has none."""
    if nullable:
        return _pd.NA
    return dtype.type(numpy.nan) if rows and dtype.kind == "f" else math.nan


def sum(series: Any, split_every: Optional[int] = None) -> Any:
    """The sum of the valid rows as a lazy Dask scalar, of pandas' type (int64 for integers and bool,
    float32 for float32); 0 when no row is valid, as pandas gives."""
    series = _checked_series(series, "sum")
    dtype = numpy.asarray(series._meta.sum()).dtype

    def aggregate(partials: Any) -> Any:
        return _wrapped(_sum_combine(partials)["value"], dtype)

    return series.reduction(_sum_chunk, aggregate=aggregate, combine=_sum_combine, meta=dtype.type(0),
                            token="vorentil_gpu-sum", split_every=split_every)


def _min_max(series: Any, which: str, split_every: Optional[int]) -> Any:
    series = _checked_series(series, which)
    dtype = numpy.dtype(getattr(series.dtype, "numpy_dtype", series.dtype))
    nullable = isinstance(series.dtype, _pd.api.extensions.ExtensionDtype)

    def aggregate(partials: Any) -> Any:
        combined = _min_max_combine(partials, which)
        return dtype.type(combined["value"]) if combined["valid"] else _missing(nullable, dtype, combined["rows"])

    return series.reduction(_min_max_chunk, aggregate=aggregate, combine=_min_max_combine, meta=dtype.type(0),
                            token=f"vorentil_gpu-{which}", split_every=split_every,
                            chunk_kwargs={"which": which}, combine_kwargs={"which": which})


def min(series: Any, split_every: Optional[int] = None) -> Any:
    """The smallest valid value as a lazy Dask scalar; NA (nullable dtypes) or NaN when none is valid."""
    return _min_max(series, "min", split_every)


def max(series: Any, split_every: Optional[int] = None) -> Any:
    """The largest valid value as a lazy Dask scalar; NA (nullable dtypes) or NaN when none is valid."""
    return _min_max(series, "max", split_every)


def count(series: Any, split_every: Optional[int] = None) -> Any:
    """The number of valid rows as a lazy Dask scalar (int64)."""
    series = _checked_series(series, "count")
    return series.reduction(_count_chunk, aggregate=lambda counts: numpy.int64(_count_combine(counts)),
                            combine=_count_combine, meta=numpy.int64(0), token="vorentil_gpu-count",
                            split_every=split_every)


# ---- moments ---------------------------------------------------------------------------------------

def _moments(valid: int, total: Any, m2: float) -> Any:
    """One partition's (or several merged partitions') valid rows, exact sum and sum of squared
    deviations from their own mean (M2); Python objects, so that integer sums stay exact."""
    return _pd.Series({"valid": valid, "sum": total, "m2": m2}, dtype=object)


def _moments_chunk(part: Any, spread: bool) -> Any:
    if len(part) == 0:
        return _moments(0, 0, 0.0)
    column = _column(part)
    valid = len(column) - column.null_count
    if valid == 0:
        return _moments(0, 0, 0.0)
    total = column.sum()
    if not spread:
        return _moments(valid, total, 0.0)
    # Deviations from the partition's own mean, in double: sums of squares minus the squared sum
    # would cancel catastrophically for data far from zero. The values are first shifted by one of
    # them (exactly, for values of like magnitude), and the mean with them, from the exact sum.
    values = part.to_numpy(dtype=numpy.float64, na_value=numpy.nan)
    values = values[~numpy.isnan(values)]
    shift = float(values[0])
    shifted_mean = float(Fraction(total) / valid - Fraction(shift))
    return _moments(valid, total, float(numpy.square((values - shift) - shifted_mean).sum()))


def _merge_moments(partials: Any) -> Any:
    """Chan's pairwise update, one partial at a time: the M2 of a union is the two M2s plus the
    squared distance of the means weighted by na * nb / n."""
    valid, total, m2 = 0, 0, 0.0
    for count, part_sum, part_m2 in zip(partials["valid"], partials["sum"], partials["m2"]):
        count = int(count)
        if count == 0:
            continue
        if valid:
            # The difference of the means is taken exactly: both are near each other and far from
            # zero in the cases that matter, where rounding each mean first loses the difference.
            delta = float(Fraction(part_sum) / count - Fraction(total) / valid)
            m2 += part_m2 + delta * delta * valid * count / (valid + count)
        else:
            m2 = part_m2
        valid += count
        total = _exact_total([total, part_sum])
    return _moments(valid, total, float(m2))


def _moment(series: Any, function: str, finish: Callable[[Any], float], spread: bool,
            split_every: Optional[int]) -> Any:
    series = _checked_series(series, function)
    dtype = numpy.dtype(numpy.float32 if _column_type(series.dtype, function) == "float32" else numpy.float64)
    nullable = isinstance(series.dtype, _pd.api.extensions.ExtensionDtype)

    def aggregate(partials: Any) -> Any:
        value = finish(_merge_moments(partials))
        if math.isnan(value):
            return _pd.NA if nullable else dtype.type(numpy.nan)
        return dtype.type(value)

    return series.reduction(_moments_chunk, aggregate=aggregate, combine=_merge_moments, meta=dtype.type(0),
                            token=f"vorentil_gpu-{function}", split_every=split_every,
                            chunk_kwargs={"spread": spread})


def _checked_ddof(ddof: Any, function: str) -> int:
    if not isinstance(ddof, (int, numpy.integer)) or isinstance(ddof, bool):
        raise TypeError(f"{function}: ddof must be an integer, not {type(ddof).__name__}")
    if ddof < 0:
        raise ValueError(f"{function}: ddof must be at least 0, not {ddof}")
    return int(ddof)


def _variance_of(moments: Any, ddof: int) -> float:
    """M2 / (n - ddof); NaN (a null) when n <= ddof, as pandas and pyarrow give."""
    valid = moments["valid"]
    return math.nan if valid <= ddof else builtins.max(moments["m2"], 0.0) / (valid - ddof)


def mean(series: Any, split_every: Optional[int] = None) -> Any:
    """The mean of the valid rows as a lazy Dask scalar: float32 for float32 series, float64 for the
    others, as pandas gives; NA (nullable dtypes) or NaN when no row is valid. Integer sums are
    exact before the one division."""
    return _moment(series, "mean", lambda m: m["sum"] / m["valid"] if m["valid"] else math.nan, False, split_every)


def variance(series: Any, ddof: int = 0, split_every: Optional[int] = None) -> Any:
    """The variance of the valid rows, sum of squared deviations over (valid rows - ddof), as a lazy
    Dask scalar; ``ddof`` 0 by default, as ``pyarrow.compute.variance`` (pandas' ``var`` defaults
    to 1). NA or NaN, as ``mean``, when there are no more valid rows than ``ddof``."""
    ddof = _checked_ddof(ddof, "variance")
    return _moment(series, "variance", lambda m: _variance_of(m, ddof), True, split_every)


def stddev(series: Any, ddof: int = 0, split_every: Optional[int] = None) -> Any:
    """The square root of ``variance(series, ddof)``, as a lazy Dask scalar."""
    ddof = _checked_ddof(ddof, "stddev")
    return _moment(series, "stddev", lambda m: math.sqrt(_variance_of(m, ddof)), True, split_every)


# ---- element-wise ------------------------------------------------------------------------------------

def _fill_partition(part: Any, value: Any) -> Any:
    if len(part) == 0:
        return part
    filled = _column(part).fill_null(value).to_pandas()
    # The column comes back nullable; the partition keeps the input's dtype, index and name.
    filled = filled.astype(part.dtype)
    filled.index = part.index
    filled.name = part.name
    return filled


def fill_null(series: Any, value: Any) -> Any:
    """A lazy Series with every null replaced by ``value``, of the input's dtype. The value is checked
    here: one that does not fit the type raises ``ValueError``, one of another kind ``TypeError``."""
    series = _checked_series(series, "fill_null")
    if value is None:
        return series
    _convert_scalar(value, _column_type(series.dtype, "fill_null: the series"))
    return series.map_partitions(_fill_partition, value, meta=series._meta, token="vorentil_gpu-fill_null")


# ---- metrics -------------------------------------------------------------------------------------------

def _checked_target(values: Any, function: str, role: str) -> Any:
    if isinstance(values, _da.Array):
        if values.ndim != 1:
            raise ValueError(f"{function}: {role} must be one-dimensional, not of shape {values.shape}")
    elif not isinstance(values, _dd.Series):
        raise TypeError(f"{function}: {role} must be a dask.dataframe Series or a Dask array, not {type(values).__name__}")
    _metric_type(values.dtype, f"{function}: {role}")
    return values


def _targets(y_true: Any, y_pred: Any, function: str) -> tuple[Any, Any]:
    """Both targets as dask.dataframe Series split alike. Dask arrays become Series along y_true's
    chunks (y_pred is rechunked to them), so their partitions pair up row for row."""
    true, pred = _checked_target(y_true, function, "y_true"), _checked_target(y_pred, function, "y_pred")
    arrays = isinstance(true, _da.Array), isinstance(pred, _da.Array)
    if arrays[0] != arrays[1]:
        raise TypeError(f"{function}: y_true and y_pred must both be Series or both be Dask arrays")
    if not arrays[0]:
        # Checked before anything runs: Dask would realign Series split differently, and the rows
        # of a partition pair would no longer be the same rows.
        if true.npartitions != pred.npartitions:
            raise ValueError(f"y_true and y_pred must be partitioned alike: y_true has {true.npartitions} "
                             f"partitions and y_pred {pred.npartitions}")
        return true, pred
    lengths = [true.shape[0], pred.shape[0]]
    if any(map(math.isnan, lengths)):
        raise ValueError(f"{function}: Dask arrays of unknown length cannot be paired; call compute_chunk_sizes() first")
    if lengths[0] != lengths[1]:
        raise ValueError(f"Found input variables with inconsistent numbers of samples: {lengths}")
    return _dd.from_dask_array(true), _dd.from_dask_array(pred.rechunk(true.chunks))


def _float32(part: Any) -> numpy.ndarray:
    """A partition as float32, refusing NaN (nulls included) and infinities as ``vorentil_gpu.metrics``
    does, naming the partition's own float type as scikit-learn would."""
    dtype = numpy.dtype(getattr(part.dtype, "numpy_dtype", part.dtype))
    wide = dtype if dtype.kind == "f" else numpy.dtype(numpy.float64)
    return _metrics._finite_float32(numpy.asarray(part.to_numpy(dtype=wide, na_value=numpy.nan)))


def _pair(true: Any, pred: Any) -> tuple[numpy.ndarray, numpy.ndarray]:
    if len(true) != len(pred):
        raise ValueError(f"y_true and y_pred must be partitioned alike: a partition has {len(true)} rows of "
                         f"y_true and {len(pred)} of y_pred")
    return _float32(true), _float32(pred)


def _sums_frame(rows: int, **sums: float) -> Any:
    return _pd.DataFrame({"rows": [rows], **{name: [float(value)] for name, value in sums.items()}})


def _mean_sum(true: numpy.ndarray, pred: numpy.ndarray, metric: Callable[..., float]) -> float:
    """The sum over the partition that `metric` (a mean) is taken of."""
    return metric(true, pred, device=worker_device()) * true.shape[0] if true.shape[0] else 0.0


def _error_sums(true_part: Any, pred_part: Any) -> Any:
    true, pred = _pair(true_part, pred_part)
    return _sums_frame(true.shape[0], squared=_mean_sum(true, pred, _metrics.mean_squared_error),
                       absolute=_mean_sum(true, pred, _metrics.mean_absolute_error))


def _target_sums(true_part: Any, pred_part: Any) -> Any:
    true, pred = _pair(true_part, pred_part)
    if true.shape[0] == 0:
        return _sums_frame(0, true=0.0, pred=0.0)
    device = worker_device()
    return _sums_frame(true.shape[0], true=Column.from_numpy(true, device=device).sum(),
                       pred=Column.from_numpy(pred, device=device).sum())


def _spread_sums(true_part: Any, pred_part: Any, mean_true: float, mean_difference: float) -> Any:
    """Squared residuals, squared deviations of y_true from its global mean, and squared deviations
    of the residuals from theirs."""
    true, pred = _pair(true_part, pred_part)
    rows = true.shape[0]
    difference = true - pred

    def around(values: numpy.ndarray, mean: float) -> float:
        return _mean_sum(values, numpy.full(rows, mean, dtype=numpy.float32), _metrics.mean_squared_error)

    return _sums_frame(rows, squared=_mean_sum(true, pred, _metrics.mean_squared_error),
                       total=around(true, mean_true), residual=around(difference, mean_difference))


def _combine_sums(frames: Any) -> Any:
    """Partition sums added exactly: row counts as integers, float sums with math.fsum."""
    return _pd.DataFrame({name: [int(frames[name].sum()) if name == "rows" else math.fsum(frames[name])]
                          for name in frames.columns})


def _sums_meta(*names: str) -> Any:
    return _sums_frame(0, **{name: 0.0 for name in names}).iloc[:0]


def _reduce_sums(sums: Any, finish: Callable[[Any], float], token: str) -> Any:
    def aggregate(frames: Any) -> float:
        totals = _combine_sums(frames).iloc[0]
        if totals["rows"] == 0:
            raise ValueError("Found array with 0 sample(s) (shape=(0,)) while a minimum of 1 is required.")
        return float(finish(totals))

    return sums.reduction(lambda frame: frame, aggregate=aggregate, combine=_combine_sums, meta=0.0, token=token)


def _error_metric(y_true: Any, y_pred: Any, function: str, finish: Callable[[Any], float]) -> Any:
    true, pred = _targets(y_true, y_pred, function)
    sums = _dd.map_partitions(_error_sums, true, pred, meta=_sums_meta("squared", "absolute"))
    return _reduce_sums(sums, finish, f"vorentil_gpu-{function}")


def mean_squared_error(y_true: Any, y_pred: Any) -> Any:
    """The mean of (y_true - y_pred) ** 2, as a lazy Dask scalar."""
    return _error_metric(y_true, y_pred, "mean_squared_error", lambda t: t["squared"] / t["rows"])


def root_mean_squared_error(y_true: Any, y_pred: Any) -> Any:
    """The square root of the mean squared error, as a lazy Dask scalar."""
    return _error_metric(y_true, y_pred, "root_mean_squared_error", lambda t: math.sqrt(t["squared"] / t["rows"]))


def mean_absolute_error(y_true: Any, y_pred: Any) -> Any:
    """The mean of |y_true - y_pred|, as a lazy Dask scalar."""
    return _error_metric(y_true, y_pred, "mean_absolute_error", lambda t: t["absolute"] / t["rows"])


def _spread_metric(y_true: Any, y_pred: Any, function: str, finish: Callable[[Any], float]) -> Any:
    """Two passes: the global means of y_true and of the residuals first, then the squared deviations
    from them, so that no partition's own mean stands in for the global one."""
    true, pred = _targets(y_true, y_pred, function)
    target_sums = _dd.map_partitions(_target_sums, true, pred, meta=_sums_meta("true", "pred"))
    mean_true = _reduce_sums(target_sums, lambda t: t["true"] / t["rows"], f"vorentil_gpu-{function}-mean")
    mean_difference = _reduce_sums(target_sums, lambda t: (t["true"] - t["pred"]) / t["rows"],
                                   f"vorentil_gpu-{function}-mean-residual")
    spreads = _dd.map_partitions(_spread_sums, true, pred, mean_true, mean_difference,
                                 meta=_sums_meta("squared", "total", "residual"))
    return _reduce_sums(spreads, finish, f"vorentil_gpu-{function}")


def r2_score(y_true: Any, y_pred: Any) -> Any:
    """The coefficient of determination, 1 - SS_res / SS_tot, as a lazy Dask scalar (a constant
    y_true gives -inf, or NaN for a perfect prediction, as ``vorentil_gpu.metrics`` does)."""
    return _spread_metric(y_true, y_pred, "r2_score", lambda t: 1.0 - _ratio(t["squared"], t["total"]))


def explained_variance_score(y_true: Any, y_pred: Any) -> Any:
    """1 - Var(y_true - y_pred) / Var(y_true), as a lazy Dask scalar."""
    return _spread_metric(y_true, y_pred, "explained_variance_score",
                          lambda t: 1.0 - _ratio(t["residual"], t["total"]))


def _ratio(numerator: float, denominator: float) -> float:
    """IEEE-754 division, as the device's metrics do: x / 0 is inf (or NaN for 0 / 0)."""
    with numpy.errstate(divide="ignore", invalid="ignore"):
        return float(numpy.float64(numerator) / numpy.float64(denominator))



# ---- tables: partitions through Table ----------------------------------------------------------------

def _table_of(part: Any) -> Any:
    """A pandas partition as a device Table on this worker's device, converted as
    ``Table.from_pandas`` converts it, each column as ``_column`` uploads it (without pyarrow's
    conversion where it can). The pandas index stays on the host: results that keep rows take it
    back from the partition."""
    from ._table import Table

    names = list(part.columns)
    if not names or len(set(names)) != len(names) or not all(isinstance(name, str) for name in names):
        return Table.from_pandas(part, preserve_index=False, device=worker_device())
    return Table._from_columns(names, [_column(part[name]) for name in names])


def _pandas_type(arrow_type: Any) -> Any:
    """The pandas dtype a column of `arrow_type` becomes: a nullable one for every type, so that a
    partition's dtypes do not depend on whether it happens to hold a null (pyarrow's own conversion
    makes an int64 column with a null float64)."""
    import pyarrow  # type: ignore[import-untyped]

    types = pyarrow.types
    if types.is_string(arrow_type) or types.is_large_string(arrow_type):
        return _pd.StringDtype(na_value=numpy.nan)
    if types.is_integer(arrow_type) or types.is_floating(arrow_type) or types.is_boolean(arrow_type):
        return _pd.api.types.pandas_dtype(_NULLABLE_NAMES[str(arrow_type)])
    return None  # timestamps, dates and durations convert as pyarrow converts them


_NULLABLE_NAMES = {
    **{f"{sign}int{bits}": f"{sign.upper()}Int{bits}" for sign in ("", "u") for bits in (8, 16, 32, 64)},
    "float": "Float32", "double": "Float64", "bool": "boolean", "halffloat": "Float32",
}


def _frame_of(table: Any, index: Any = None) -> Any:
    """A device Table's rows as a pandas DataFrame of nullable dtypes (dictionary-encoded strings
    decoded), with `index` when given and a default range index otherwise."""
    arrow = table.to_arrow()
    columns = []
    for column in arrow.columns:
        if _is_dictionary(column.type):
            column = column.cast(column.type.value_type)
        columns.append(column.to_pandas(types_mapper=_pandas_type))
    # Built from a list, as names may repeat (pyarrow names two counts of a column alike).
    frame = _pd.concat(columns, axis=1) if columns else _pd.DataFrame(index=_pd.RangeIndex(arrow.num_rows))
    frame.columns = arrow.column_names
    if index is not None:
        frame.index = index
    return frame


def _is_dictionary(arrow_type: Any) -> bool:
    import pyarrow

    return bool(pyarrow.types.is_dictionary(arrow_type))


def _checked_frame(frame: Any, function: str) -> Any:
    if not isinstance(frame, _dd.DataFrame):
        raise TypeError(f"{function} takes a dask.dataframe DataFrame, not {type(frame).__name__}")
    return frame


def _checked_names(names: Any, frame: Any, function: str, what: str) -> list[str]:
    """`names` (one column name or a sequence of them) as a list, each a column of `frame`."""
    listed = [names] if isinstance(names, str) else list(names) if isinstance(names, (list, tuple)) else None
    if listed is None or not all(isinstance(name, str) for name in listed):
        raise TypeError(f"{function}: {what} must be a column name or a list of column names, "
                        f"not {type(names).__name__}")
    if not listed:
        raise ValueError(f"{function}: {what} must name at least one column")
    missing = [name for name in listed if name not in frame.columns]
    if missing:
        raise KeyError(f"{function}: no column named {missing[0]!r}; the columns are {list(frame.columns)}")
    return listed


# ---- filter and select ----------------------------------------------------------------------------

def _fields_of(expressions: Any) -> Optional[list[str]]:
    """The column names the expressions read, in first-use order, or None when one of them is not
    an expression tree this walk knows."""
    names: dict[str, None] = {}
    pending = list(expressions)
    while pending:
        node = pending.pop()
        operation, arguments = getattr(node, "_op", None), getattr(node, "_args", None)
        if not isinstance(operation, str) or not isinstance(arguments, tuple):
            return None
        if operation == "field":
            names[arguments[0]] = None
        pending.extend(argument for argument in arguments if hasattr(argument, "_op"))
    return list(names)


def _read_columns(part: Any, expressions: Any) -> Any:
    """The columns of the partition that the expressions read: only those go to the device (the
    others may be of types the device does not hold). When one names no column of the partition,
    all of them go, so that the Table reports the unknown name against the whole schema."""
    fields = _fields_of(expressions)
    if fields is None or not all(name in part.columns for name in fields):
        return part
    return part[fields]


def _predicate(part: Any, expression: Any) -> numpy.ndarray:
    """Where `expression` is true in the partition, evaluated on the device; null counts as false,
    as pyarrow's filter drops such rows."""
    table = _table_of(_read_columns(part, [expression]))
    projected = table.select({"keep": expression})
    if projected.column("keep").type != "bool":
        table.filter(expression)  # raises Table.filter's own refusal
        raise TypeError(f"filter expression must evaluate to bool, not {projected.column('keep').type}")
    return numpy.asarray(_frame_of(projected)["keep"].fillna(False).to_numpy(dtype=bool))


def _kept_rows(part: Any, expression: Any) -> Any:
    """The partition's rows where `expression` is true, index and dtypes as they were: the device
    evaluates the predicate, the host keeps the rows."""
    if len(part) == 0:
        return part
    return part[_predicate(part, expression)]


def _projected(part: Any, columns: Any) -> Any:
    return _frame_of(_table_of(_read_columns(part, columns.values())).select(columns), index=part.index)


def filter(frame: Any, expression: Any) -> Any:
    """A lazy DataFrame of the rows of `frame` where `expression` (made with ``vorentil_gpu.field``)
    is true, evaluated per partition on the worker's device; rows where it is null are dropped, as
    ``Table.filter`` drops them. The rows keep their index and dtypes, so the result's meta is the
    input's, and the divisions stay valid. The expression is checked against an empty partition on
    this process's device when the graph is built."""
    frame = _checked_frame(frame, "filter")
    _predicate(frame._meta, expression)  # an unknown column or a type error is reported now
    return frame.map_partitions(_kept_rows, expression, meta=frame._meta, token="vorentil_gpu-filter",
                                enforce_metadata=False)


def select(frame: Any, columns: Any, meta: Any = None) -> Any:
    """A lazy DataFrame of the columns that `columns` names: a list of column names, or a mapping of
    result names to expressions (``vorentil_gpu.field``), evaluated per partition on the worker's
    device, in nullable pandas dtypes. The meta is worked out from an empty partition on this
    process's device unless given. Rows keep their index."""
    frame = _checked_frame(frame, "select")
    if isinstance(columns, (list, tuple)):
        return frame[_checked_names(columns, frame, "select", "columns")]
    if not isinstance(columns, dict):
        raise TypeError(f"select takes a list of column names or a mapping of names to expressions, "
                        f"not {type(columns).__name__}")
    if meta is None:
        meta = _projected(frame._meta, columns)
    return frame.map_partitions(_projected, columns, meta=meta, token="vorentil_gpu-select",
                                enforce_metadata=False)


# ---- group-by -------------------------------------------------------------------------------------

# Each decomposable aggregation and the per-partition aggregations it is combined from. variance
# and stddev keep M2 (the sum of squared deviations from the group's mean in the partition), made
# from the partition's ddof-0 variance, so that partitions merge exactly as Chan's update merges.
_PARTIALS = {
    "sum": ("sum",), "count": ("count",), "count_all": ("count_all",), "min": ("min",), "max": ("max",),
    "mean": ("sum", "count"), "variance": ("sum", "count", "variance"), "stddev": ("sum", "count", "variance"),
}
# Aggregations that need all of a group's rows in one partition: they run after a shuffle on the keys.
_WHOLE_GROUP = ("count_distinct",)
_AGGREGATIONS = (*_PARTIALS, *_WHOLE_GROUP)
# The options an aggregation may take, by pyarrow's class name.
_OPTION_CLASSES = {"variance": "VarianceOptions", "stddev": "VarianceOptions", "count": "CountOptions",
                   "count_distinct": "CountOptions"}
# pyarrow's function options show their settings only in their text form, such as
# "VarianceOptions(ddof=1, skip_nulls=true, min_count=0)".
_DDOF_SETTING = re.compile(r"\bddof=(\d+)")


class _Aggregation:
    """One requested aggregation: its column (None for count_all), function and options."""

    __slots__ = ("column", "function", "options", "ddof")

    def __init__(self, column: Optional[str], function: str, options: Any) -> None:
        self.column, self.function, self.options = column, function, options
        text = str(options) if options is not None else ""
        ddof = _DDOF_SETTING.search(text)
        self.ddof = int(ddof.group(1)) if ddof else 0

    def __reduce__(self) -> tuple[Any, ...]:
        # pyarrow's options objects do not pickle; their own serialized form travels instead.
        serialized = None if self.options is None else self.options.serialize().to_pybytes()
        return _restored_aggregation, (self.column, self.function, serialized)

    def __dask_tokenize__(self) -> tuple[Any, ...]:
        return (_Aggregation, self.column, self.function, str(self.options))

    @property
    def name(self) -> str:
        """The result column's name, as Table.group_by names it."""
        return self.function if self.column is None else f"{self.column}_{self.function}"

    def device_form(self) -> tuple[Any, ...]:
        column: Any = [] if self.column is None else self.column
        return (column, self.function) if self.options is None else (column, self.function, self.options)


def _restored_aggregation(column: Optional[str], function: str, serialized: Optional[bytes]) -> _Aggregation:
    import pyarrow
    import pyarrow.compute  # type: ignore[import-untyped]

    options = None if serialized is None else pyarrow.compute.FunctionOptions.deserialize(pyarrow.py_buffer(serialized))
    return _Aggregation(column, function, options)


def _parsed_aggregation(item: Any, frame: Any, keys: list[str]) -> _Aggregation:
    if not isinstance(item, tuple) or len(item) not in (2, 3):
        raise TypeError(f"aggregate: each aggregation must be a tuple (column, function) or (column, function, "
                        f"options), not {item!r}")
    column, function, options = (*item, None) if len(item) == 2 else item
    if not isinstance(function, str) or function not in _AGGREGATIONS:
        raise ValueError(f"aggregate: unknown aggregation {function!r}; vorentil_gpu.dask combines "
                         f"{', '.join(_AGGREGATIONS)}")
    if function == "count_all":
        if column not in ([], (), None):
            raise ValueError(f"aggregate: count_all counts rows and takes no column, not {column!r}")
        column = None
    elif not isinstance(column, str):
        raise TypeError(f"aggregate: the column of {function} must be a column name, not {type(column).__name__}")
    elif column not in frame.columns:
        raise KeyError(f"aggregate: no column named {column!r}; the columns are {list(frame.columns)}")
    elif column in keys:
        raise ValueError(f"aggregate: {column!r} is a key of the group-by and cannot also be aggregated")
    if options is not None and type(options).__name__ != _OPTION_CLASSES.get(function):
        expected = _OPTION_CLASSES.get(function)
        raise TypeError(f"aggregate: {function} takes " + (f"pyarrow.compute.{expected}" if expected else "no options")
                        + f", not {type(options).__name__}")
    return _Aggregation(column, function, options)


def _sum_dtype(dtype: Any) -> Any:
    """What pyarrow sums a column of `dtype` to: int64 for signed integers, uint64 for unsigned ones
    and bool, double for floats; as nullable pandas dtypes (a group with no valid value sums to null)."""
    kind = numpy.dtype(getattr(dtype, "numpy_dtype", dtype)).kind if dtype != "str" else "O"
    return {"i": "Int64", "u": "UInt64", "b": "UInt64", "f": "Float64"}.get(kind, "Float64")


def _nullable(dtype: Any) -> Any:
    """The nullable pandas dtype of the values of `dtype` (int64 -> Int64, bool -> boolean)."""
    if isinstance(dtype, _pd.api.extensions.ExtensionDtype):
        return dtype
    numpy_dtype = numpy.dtype(dtype)
    return _NULLABLE_NAMES.get({"b": "bool", "f": {4: "float", 8: "double"}.get(numpy_dtype.itemsize, "double")}
                               .get(numpy_dtype.kind, str(numpy_dtype)), dtype)


def _result_dtype(aggregation: _Aggregation, frame: Any) -> Any:
    function = aggregation.function
    if function in ("count", "count_all", "count_distinct"):
        return "Int64"
    if function in ("mean", "variance", "stddev"):
        return "Float64"
    dtype = frame.dtypes[aggregation.column]
    return _sum_dtype(dtype) if function == "sum" else _nullable(dtype)


class GroupBy:
    """``group_by(frame, keys)``: a grouping of a Dask DataFrame whose ``aggregate`` takes the
    aggregations of ``Table.group_by``."""

    def __init__(self, frame: Any, keys: Any) -> None:
        self._frame = _checked_frame(frame, "group_by")
        self._keys = _checked_names(keys, frame, "group_by", "keys")

    def aggregate(self, aggregations: Any, split_every: Optional[int] = None) -> Any:
        """A lazy DataFrame with one row per group (null keys form a group, as in Table.group_by):
        the key columns, then one column per aggregation named ``"{column}_{function}"`` (pyarrow's
        names), in nullable pandas dtypes. Rows come in no particular order.

        Aggregations are tuples ``(column, function)`` or ``(column, function, options)`` with
        ``function`` one of sum, count, count_all (column ``[]``), min, max, mean, variance, stddev
        (``pyarrow.compute.VarianceOptions`` for ddof; 0 by default) and count_distinct
        (``pyarrow.compute.CountOptions`` for its mode). Each partition is aggregated on its worker's
        device and the partial results are combined with Dask's tree reduction (``split_every``
        partials at a time) into one partition; with count_distinct, the rows are shuffled on the
        keys instead, so that every group is whole in one partition, and each partition is
        aggregated once."""
        if not isinstance(aggregations, list) or not aggregations:
            raise TypeError("aggregate takes a non-empty list of aggregations, such as [('value', 'sum')]")
        parsed = [_parsed_aggregation(item, self._frame, self._keys) for item in aggregations]
        frame = self._frame[self._keys + list(dict.fromkeys(a.column for a in parsed if a.column is not None))]
        meta = _result_meta(frame, self._keys, parsed)
        if any(a.function in _WHOLE_GROUP for a in parsed):
            _whole_groups(frame._meta, self._keys, parsed, meta, check=True)
            shuffled = frame.shuffle(on=self._keys)
            return shuffled.map_partitions(_whole_groups, self._keys, parsed, meta, meta=meta, enforce_metadata=False,
                                           token="vorentil_gpu-group_by")
        partials = _partial_list(parsed)
        _partial_chunk(frame._meta, self._keys, partials, check=True)
        return frame.reduction(_partial_chunk, combine=_combine_partials, aggregate=_finish_partials, meta=meta,
                               token="vorentil_gpu-group_by", split_every=split_every,
                               chunk_kwargs={"keys": self._keys, "partials": partials},
                               combine_kwargs={"keys": self._keys, "partials": partials},
                               aggregate_kwargs={"keys": self._keys, "partials": partials,
                                                 "aggregations": parsed, "meta": meta})


def group_by(frame: Any, keys: Any) -> GroupBy:
    """Groups a dask.dataframe DataFrame by the columns `keys` (a name or a list of names), as
    ``Table.group_by`` does; ``.aggregate([...])`` gives the lazy result."""
    return GroupBy(frame, keys)


def _result_meta(frame: Any, keys: list[str], aggregations: list[_Aggregation]) -> Any:
    parts = [*(_pd.Series([], dtype=_nullable(frame._meta[key].dtype), name=key) for key in keys), *(_pd.Series([], dtype=_result_dtype(a, frame), name=a.name) for a in aggregations)]
    return _pd.concat(parts, axis=1).reset_index(drop=True)


def _partial_list(aggregations: list[_Aggregation]) -> list[_Aggregation]:
    """The distinct per-partition aggregations the requested ones are combined from."""
    needed: dict[tuple[Any, ...], _Aggregation] = {}
    for aggregation in aggregations:
        for function in _PARTIALS[aggregation.function]:
            options = aggregation.options if function == "count" and aggregation.function == "count" else None
            partial = _Aggregation(aggregation.column, function, options)
            needed.setdefault((partial.column, function, str(options)), partial)
    return list(needed.values())


def _device_group_by(part: Any, keys: list[str], aggregations: list[_Aggregation]) -> Any:
    """The device's group-by of one partition: key columns (in the partition's dtypes) first, then
    one column per aggregation, labelled by its position (so that no label can meet a key's)."""
    result = _frame_of(_table_of(part).group_by(keys).aggregate([a.device_form() for a in aggregations]))
    frame = result[keys].copy()
    # Taken by position: two aggregations may share a name (count with different modes).
    for position in range(len(aggregations)):
        frame[position] = result.iloc[:, len(keys) + position]
    return frame


def _partial_dtype(partial: _Aggregation, part: Any) -> Any:
    return "Float64" if partial.function == "variance" else _result_dtype(partial, part)


def _partial_chunk(part: Any, keys: list[str], partials: list[_Aggregation], check: bool = False) -> Any:
    """One partition's partial aggregates; variance partials become M2 (variance x count)."""
    if len(part) == 0 and not check:
        frame = part[keys].iloc[:0].reset_index(drop=True)
        frame = frame.astype({key: _nullable(frame[key].dtype) for key in keys})
        for position in range(len(partials)):
            frame[position] = _pd.Series([], dtype=_partial_dtype(partials[position], part))
        return frame
    frame = _device_group_by(part, keys, partials)
    for position, partial in enumerate(partials):
        frame[position] = frame[position].astype(_partial_dtype(partial, part))
        if partial.function == "variance":
            count = frame[_position_of(partials, partial.column, "count")]
            frame[position] = (frame[position] * count).fillna(0.0)
    return frame


def _position_of(partials: list[_Aggregation], column: Optional[str], function: str) -> int:
    return next(position for position, partial in enumerate(partials)
                if partial.column == column and partial.function == function and partial.options is None)


def _combine_partials(frames: Any, keys: list[str], partials: list[_Aggregation]) -> Any:
    """Partials of several partitions merged per group: sums and counts added, extremes taken, M2s
    merged with the squared distances of the partitions' means from the group's."""
    groups = frames.groupby(keys, dropna=False, sort=False, observed=True)
    merged = {}
    for position, partial in enumerate(partials):
        function = partial.function
        if function == "variance":
            continue
        values = groups[position]
        merged[position] = (values.sum(min_count=1) if function == "sum" else values.sum() if function.startswith("count")
                            else getattr(values, function)())
    for position, partial in enumerate(partials):
        if partial.function == "variance":
            merged[position] = _merged_m2(frames, groups, partials, partial.column, position)
    result = _pd.DataFrame(merged).reset_index()
    return result[[*keys, *range(len(partials))]]


def _merged_m2(frames: Any, groups: Any, partials: list[_Aggregation], column: Optional[str], position: int) -> Any:
    count = frames[_position_of(partials, column, "count")].astype("Float64")
    total = frames[_position_of(partials, column, "sum")].astype("Float64")
    part_mean = total / count
    group_mean = groups[_position_of(partials, column, "sum")].transform("sum").astype("Float64") / \
        groups[_position_of(partials, column, "count")].transform("sum").astype("Float64")
    spread = (count * (part_mean - group_mean) ** 2).fillna(0.0)
    keys = [label for label in frames.columns if not isinstance(label, int)]
    return (frames[position] + spread).groupby([frames[key] for key in keys], dropna=False,
                                               sort=False, observed=True).sum()


def _finish_partials(frames: Any, keys: list[str], partials: list[_Aggregation], aggregations: list[_Aggregation],
                     meta: Any) -> Any:
    combined = _combine_partials(frames, keys, partials)
    columns = [combined[key] for key in keys]
    for aggregation in aggregations:
        columns.append(_final_column(combined, partials, aggregation).rename(aggregation.name))
    return _as_meta(_pd.concat(columns, axis=1), meta).reset_index(drop=True)


def _final_column(combined: Any, partials: list[_Aggregation], aggregation: _Aggregation) -> Any:
    function, column = aggregation.function, aggregation.column
    if function in ("mean", "variance", "stddev"):
        count = combined[_position_of(partials, column, "count")].astype("Float64")
        if function == "mean":
            return combined[_position_of(partials, column, "sum")].astype("Float64") / count.where(count > 0)
        m2 = combined[_position_of(partials, column, "variance")]
        variance = m2.clip(lower=0.0) / (count - aggregation.ddof).where(count > aggregation.ddof)
        return variance if function == "variance" else variance ** 0.5
    options = aggregation.options if function == "count" else None
    return combined[next(position for position, partial in enumerate(partials)
                         if partial.column == column and partial.function == function
                         and str(partial.options) == str(options))]


def _whole_groups(part: Any, keys: list[str], aggregations: list[_Aggregation], meta: Any,
                  check: bool = False) -> Any:
    """Every aggregation of a partition that holds whole groups, in the result's dtypes."""
    if len(part) == 0 and not check:
        return meta
    return _as_meta(_device_group_by(part, keys, aggregations), meta)


def _as_meta(frame: Any, meta: Any) -> Any:
    """`frame`'s columns, by position, in the names and dtypes of `meta` (names may repeat)."""
    columns = [frame.iloc[:, position].astype(dtype) for position, dtype in enumerate(meta.dtypes)]
    result = _pd.concat(columns, axis=1) if columns else _pd.DataFrame(index=frame.index)
    result.columns = meta.columns
    return result


# ---- joins -----------------------------------------------------------------------------------------

_JOIN_TYPES = ("left semi", "right semi", "left anti", "right anti", "inner", "left outer", "right outer",
               "full outer")
# The side whose unmatched rows a join type may drop or keep only through the other: a one-partition
# side can be sent whole to every partition of the other side (broadcast) only when the join never
# emits that side's unmatched rows, else each partition would emit them once more.
_BROADCASTABLE = {
    "inner": ("left", "right"), "left semi": ("right",), "left anti": ("right",), "left outer": ("right",),
    "right semi": ("left",), "right anti": ("left",), "right outer": ("left",), "full outer": (),
}


def _joined_pair(left: Any, right: Any, options: dict[str, Any], meta: Any) -> Any:
    """The device join of one partition of each side, in the result's dtypes."""
    if len(left) == 0 and len(right) == 0:
        return meta
    joined = _table_of(left).join(_table_of(right), **options)
    return _as_meta(_frame_of(joined), meta)


def _common_key_dtypes(left: Any, right: Any, left_keys: list[str], right_keys: list[str]) -> tuple[Any, Any]:
    """Both sides with each key pair cast to one dtype where they differ, so that Dask's shuffle
    hashes equal keys alike on both sides and sends them to the same partition number."""
    left_casts, right_casts = {}, {}
    for left_key, right_key in zip(left_keys, right_keys):
        left_dtype, right_dtype = left.dtypes[left_key], right.dtypes[right_key]
        if left_dtype == right_dtype:
            continue
        common = _nullable(_pd.api.types.pandas_dtype(numpy.result_type(
            getattr(left_dtype, "numpy_dtype", left_dtype), getattr(right_dtype, "numpy_dtype", right_dtype))))
        left_casts[left_key], right_casts[right_key] = common, common
    return (left.astype(left_casts) if left_casts else left), (right.astype(right_casts) if right_casts else right)


def join(left: Any, right: Any, keys: Any, right_keys: Any = None, join_type: str = "left outer",
         left_suffix: Optional[str] = None, right_suffix: Optional[str] = None, coalesce_keys: bool = True,
         npartitions: Optional[int] = None) -> Any:
    """A lazy DataFrame of the join of two dask.dataframe DataFrames, with the join types, column
    names and null-key rule of ``Table.join`` (a null key matches nothing), in nullable pandas
    dtypes; rows come in no particular order.

    When the side that the join type never emits unmatched rows of has one partition, it is sent
    whole to every partition of the other side (a broadcast join). Otherwise both sides are shuffled
    with Dask's own shuffle, hash-partitioned on the keys into ``npartitions`` partitions (by default
    as many as the larger side has), and each pair of partitions is joined on its worker's device."""
    left, right = _checked_frame(left, "join"), _checked_frame(right, "join")
    if join_type not in _JOIN_TYPES:
        raise ValueError(f"join: unknown join type {join_type!r}; it must be one of {', '.join(_JOIN_TYPES)}")
    left_keys = _checked_names(keys, left, "join", "keys")
    right_keys = left_keys if right_keys is None else _checked_names(right_keys, right, "join", "right_keys")
    if len(right_keys) != len(left_keys):
        raise ValueError(f"join: keys and right_keys must name as many columns: {len(left_keys)} and {len(right_keys)}")
    missing = [name for name in right_keys if name not in right.columns]
    if missing:
        raise KeyError(f"join: no column named {missing[0]!r} on the right; the columns are {list(right.columns)}")
    options = {"keys": left_keys, "right_keys": right_keys, "join_type": join_type, "left_suffix": left_suffix,
               "right_suffix": right_suffix, "coalesce_keys": coalesce_keys}
    left, right = _common_key_dtypes(left, right, left_keys, right_keys)
    # The device names and types the result; an empty pair of partitions shows how.
    meta = _frame_of(_table_of(left._meta).join(_table_of(right._meta), **options))
    broadcast = _BROADCASTABLE[join_type]
    if "right" in broadcast and right.npartitions == 1:
        return _dd.map_partitions(_joined_pair, left, right, options, meta, meta=meta, align_dataframes=False,
                                  enforce_metadata=False, token="vorentil_gpu-join")
    if "left" in broadcast and left.npartitions == 1:
        return _dd.map_partitions(_joined_pair, left, right, options, meta, meta=meta, align_dataframes=False,
                                  enforce_metadata=False, token="vorentil_gpu-join")
    partitions = npartitions or builtins.max(left.npartitions, right.npartitions)
    left = left.shuffle(on=left_keys, npartitions=partitions)
    right = right.shuffle(on=right_keys, npartitions=partitions)
    return _dd.map_partitions(_joined_pair, left, right, options, meta, meta=meta, align_dataframes=False,
                              enforce_metadata=False, token="vorentil_gpu-join")
