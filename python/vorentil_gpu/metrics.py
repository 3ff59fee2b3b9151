"""Regression metrics with scikit-learn's names and argument order, computed on the device.

Each takes ``y_true`` and ``y_pred`` as float32 tensors or array-likes (converted to float32) and
returns a Python float. An array-like beside a tensor goes to the tensor's device. The means that
``r2_score`` and ``explained_variance_score`` need are reduced on the device and handed to the
operations there; only the result is read back.

Inputs are refused as scikit-learn refuses them, with its messages (``ValueError``): targets of
different lengths, empty targets, and NaN or infinities ("Input contains NaN.", "Input contains
infinity or a value too large for dtype('float64')." naming the input's type; a float64 value too
large for float32 is refused naming float32). Array-likes are checked on the host before they are
uploaded; tensors are read back and checked only when a result is not finite, which any NaN or
infinity in them makes it.

``mean_absolute_percentage_error`` follows scikit-learn where ``y_true`` is 0: the row's error is
divided by float64's machine epsilon (2.220446049250313e-16) instead of ``|y_true|``, so an exact
prediction of 0 adds 0 and any other prediction adds ``|y_pred| / eps``. The device's float32 mean
is not finite exactly when such a row (or a quotient beyond float32's range) occurs; then the
targets are read back and the mean is taken on the host in float64.

Deliberate differences from scikit-learn, which follow IEEE-754 division instead of its special
cases: a nonzero ``y_true`` smaller than eps in magnitude divides its row by ``|y_true|``
(scikit-learn divides by eps there too), and a constant ``y_true`` makes ``r2_score`` and
``explained_variance_score`` -inf, or NaN for a perfect prediction (scikit-learn returns 0.0 or
1.0). Only one-dimensional targets are taken (no multi-output, no sample weights).
"""

from __future__ import annotations

import math
from typing import Any, Callable, Optional

import numpy

from vorentil_gpu_ext import Tensor, ml
from vorentil_gpu_ext import runtime as _runtime

from . import _engine
from ._objects import as_device
from ._tensors import from_numpy

__all__ = [
    "explained_variance_score",
    "mean_absolute_error",
    "mean_absolute_percentage_error",
    "mean_squared_error",
    "r2_score",
    "root_mean_squared_error",
]

# What scikit-learn divides by where y_true is 0 in the percentage error.
_PERCENTAGE_EPSILON = float(numpy.finfo(numpy.float64).eps)


def _assert_all_finite(values: numpy.ndarray) -> None:
    """scikit-learn's refusal of NaN and infinities, with its messages, for values of their own type."""
    if values.dtype.kind not in "fc" or numpy.isfinite(values).all():
        return
    if numpy.isnan(values).any():
        raise ValueError("Input contains NaN.")
    raise ValueError(f"Input contains infinity or a value too large for {values.dtype!r}.")


def _finite_float32(values: numpy.ndarray) -> numpy.ndarray:
    """`values` checked as scikit-learn checks them, then as float32; a finite value too large for
    float32 is refused as an infinity of float32."""
    _assert_all_finite(values)
    with numpy.errstate(over="ignore"):  # refused below, with scikit-learn's message
        narrowed = numpy.ascontiguousarray(values, dtype=numpy.float32)
    if values.dtype != numpy.float32:
        _assert_all_finite(narrowed)
    return narrowed


def _target(values: Any) -> Tensor | numpy.ndarray:
    """A tensor as it is (checked for type and rank), anything else as a one-dimensional array."""
    if isinstance(values, Tensor):
        if values.dtype != "float32" or len(values.shape) != 1:
            raise TypeError(f"metrics take rank-1 float32 tensors, not {values.dtype} of shape {values.shape}")
        return values
    array = numpy.asarray(values)
    if array.dtype.kind not in "biuf":
        array = numpy.asarray(values, dtype=numpy.float32)
    if array.ndim != 1:
        raise ValueError(f"metrics take one-dimensional targets, not shape {array.shape}")
    return array


def _targets_device(y_true: Any, y_pred: Any, device: Any) -> Any:
    """The device given, else that of the tensor among the targets (y_true's first)."""
    on_device = [(role, values.device) for role, values in (("y_true", y_true), ("y_pred", y_pred))
                 if isinstance(values, Tensor)]
    if len(on_device) == 2 and on_device[0][1] != on_device[1][1]:
        raise ValueError(f"y_true is on {on_device[0][1]} and y_pred on {on_device[1][1]}; "
                         "metrics take both targets on one device")
    device = as_device(device)
    if device is None and on_device:
        device = as_device(on_device[0][1])
    return device


def _host_values(target: Tensor | numpy.ndarray, q: Any) -> numpy.ndarray:
    return target.to_numpy(q) if isinstance(target, Tensor) else target


def _run(op: Callable[..., Any], y_true: Any, y_pred: Any, device: Any, queue: Any,
         means: Callable[[Tensor, Tensor, int, Any, Any], list[Tensor]] = lambda *_: [],
         host_result: Optional[Callable[[numpy.ndarray, numpy.ndarray], float]] = None) -> float:
    """`op` over the targets on the device; when its result is not finite, tensor targets are read
    back and checked, and `host_result` (if any) gives the result from the host values instead."""
    device = _targets_device(y_true, y_pred, device)
    true, pred = _target(y_true), _target(y_pred)
    rows, predicted = true.shape[0], pred.shape[0]
    if rows != predicted:
        raise ValueError(f"Found input variables with inconsistent numbers of samples: [{rows}, {predicted}]")
    if rows == 0:
        raise ValueError("Found array with 0 sample(s) (shape=(0,)) while a minimum of 1 is required.")
    true, pred = (t if isinstance(t, Tensor) else _finite_float32(t) for t in (true, pred))
    # Without a queue each step is complete when it returns, ordered after all earlier work.
    true_tensor, pred_tensor = (t if isinstance(t, Tensor) else from_numpy(t, device, queue) for t in (true, pred))
    result = _runtime.tensor_empty([], "float32", device if device is not None else as_device(true_tensor.device))
    op(true_tensor, pred_tensor, *means(true_tensor, pred_tensor, rows, device, queue), result, rows, queue=queue)
    value = float(result.to_numpy(queue).reshape(-1)[0])
    if math.isfinite(value):
        return value
    true_values, pred_values = _host_values(true, queue), _host_values(pred, queue)
    _assert_all_finite(true_values)
    _assert_all_finite(pred_values)
    return host_result(true_values, pred_values) if host_result is not None else value


def _percentage_error_on_host(true: numpy.ndarray, pred: numpy.ndarray) -> float:
    """The percentage error in float64, a zero y_true dividing by machine epsilon as in scikit-learn."""
    true64, pred64 = true.astype(numpy.float64), pred.astype(numpy.float64)
    divisor = numpy.where(true64 == 0, _PERCENTAGE_EPSILON, numpy.abs(true64))
    return float(numpy.mean(numpy.abs(pred64 - true64) / divisor))


def _mean(values: Tensor, rows: int, device: Any, q: Any, minus: Tensor | None = None) -> Tensor:
    """A float32 scalar tensor on the device: the mean of `values`, or of `values - minus`."""
    return _engine.float_mean(values, rows, minus, q)


def mean_squared_error(y_true: Any, y_pred: Any, *, device: Any = None, queue: Any = None) -> float:
    """The mean of (y_true - y_pred) ** 2."""
    return _run(ml.mean_squared_error, y_true, y_pred, device, queue)


def root_mean_squared_error(y_true: Any, y_pred: Any, *, device: Any = None, queue: Any = None) -> float:
    """The square root of the mean squared error."""
    return _run(ml.root_mean_squared_error, y_true, y_pred, device, queue)


def mean_absolute_error(y_true: Any, y_pred: Any, *, device: Any = None, queue: Any = None) -> float:
    """The mean of |y_true - y_pred|."""
    return _run(ml.mean_absolute_error, y_true, y_pred, device, queue)


def mean_absolute_percentage_error(y_true: Any, y_pred: Any, *, device: Any = None, queue: Any = None) -> float:
    """The mean of |y_true - y_pred| / |y_true| (a fraction, not a percentage, as in scikit-learn);
    where y_true is 0 the divisor is float64's machine epsilon, as in scikit-learn (such rows are
    summed on the host in float64, see the module's notes)."""
    return _run(ml.mean_absolute_percentage_error, y_true, y_pred, device, queue,
                host_result=_percentage_error_on_host)


def r2_score(y_true: Any, y_pred: Any, *, device: Any = None, queue: Any = None) -> float:
    """The coefficient of determination, 1 - SS_res / SS_tot."""
    return _run(ml.r2_score, y_true, y_pred, device, queue,
                lambda true, pred, rows, dev, q: [_mean(true, rows, dev, q)])


def explained_variance_score(y_true: Any, y_pred: Any, *, device: Any = None, queue: Any = None) -> float:
    """1 - Var(y_true - y_pred) / Var(y_true)."""
    return _run(ml.explained_variance_score, y_true, y_pred, device, queue,
                lambda true, pred, rows, dev, q: [_mean(true, rows, dev, q, minus=pred), _mean(true, rows, dev, q)])
