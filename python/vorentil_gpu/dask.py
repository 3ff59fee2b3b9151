"""Column reductions, null filling and regression metrics over dask.dataframe Series, one device per worker.

Every function builds a Dask graph and returns a lazy Dask object; nothing runs until ``compute()``.
Each partition is turned into a ``Column`` (or handed to ``metrics``) inside the task, on the
worker's device, and only pandas partitions and Python or NumPy scalars travel between processes:
no device object is ever pickled. Partial results are combined with Dask's own tree reduction
(``Series.reduction``), integer sums exactly as Python integers and float sums with ``math.fsum``.

The device a task uses is the one a ``DevicePlugin`` registered on its worker chose, else the one
named by the environment variable ``VORENTIL_GPU_DASK_DEVICE`` in the worker's process (for example
"opencl:1"), else the default device.
"""

# dask.dataframe's functions are not annotated.
# mypy: disable-error-code="no-untyped-call"

from __future__ import annotations

import builtins  # this module's sum, min and max shadow the built-ins it also uses
import math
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
    "count",
    "explained_variance_score",
    "fill_null",
    "max",
    "mean",
    "mean_absolute_error",
    "mean_squared_error",
    "min",
    "r2_score",
    "root_mean_squared_error",
    "stddev",
    "sum",
    "variance",
    "worker_device",
]

DEVICE_VARIABLE = "VORENTIL_GPU_DASK_DEVICE"

# pandas dtype name -> Column value type; plain and nullable dtypes alike.
_COLUMN_TYPES = {
    "int32": "int32", "Int32": "int32", "int64": "int64", "Int64": "int64",
    "float32": "float32", "Float32": "float32", "bool": "bool", "boolean": "bool",
}
_SUPPORTED = "int32, int64, float32 and bool, plain or nullable"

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


def _column_type(dtype: Any, what: str) -> str:
    type_name = _COLUMN_TYPES.get(str(dtype))
    if type_name is None:
        raise TypeError(f"{what} has dtype {dtype}, which vorentil_gpu.dask does not support ({_SUPPORTED}); "
                        f"cast first, for example .astype('{_suggested_cast(dtype)}')")
    return type_name


def _checked_series(series: Any, function: str) -> Any:
    if not isinstance(series, _dd.Series):
        raise TypeError(f"{function} takes a dask.dataframe Series, not {type(series).__name__}")
    _column_type(series.dtype, f"{function}: the series")
    return series


# ---- reductions ------------------------------------------------------------------------------------

def _column(part: Any) -> Column:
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
    if dtype.kind == "i":
        bits = 8 * dtype.itemsize
        value = (int(value) + 2 ** (bits - 1)) % 2**bits - 2 ** (bits - 1)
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
    _column_type(values.dtype, f"{function}: {role}")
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

