"""Regression metrics with scikit-learn's names and argument order, computed on the device.

Each takes ``y_true`` and ``y_pred`` as float32 tensors or array-likes (converted to float32) and
returns a Python float. The means that ``r2_score`` and ``explained_variance_score`` need are
reduced on the device and handed to the operations there; only the result is read back.

Deliberate differences from scikit-learn, which follow IEEE-754 division instead of special cases:
a zero in ``y_true`` makes ``mean_absolute_percentage_error`` infinite (scikit-learn divides by
machine epsilon instead), and a constant ``y_true`` makes ``r2_score`` and
``explained_variance_score`` -inf, or NaN for a perfect prediction (scikit-learn returns 0.0 or 1.0).
Only one-dimensional targets are taken (no multi-output, no sample weights).
"""

from __future__ import annotations

from typing import Any, Callable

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


def _vector(values: Any, device: Any, queue: Any) -> Tensor:
    if isinstance(values, Tensor):
        if values.dtype != "float32" or len(values.shape) != 1:
            raise TypeError(f"metrics take rank-1 float32 tensors, not {values.dtype} of shape {values.shape}")
        return values
    array = numpy.asarray(values, dtype=numpy.float32)
    if array.ndim != 1:
        raise ValueError(f"metrics take one-dimensional targets, not shape {array.shape}")
    return from_numpy(array, device, queue)


def _run(op: Callable[..., Any], y_true: Any, y_pred: Any, device: Any, queue: Any,
         means: Callable[[Tensor, Tensor, int, Any, Any], list[Tensor]] = lambda *_: []) -> float:
    device = as_device(device)
    if device is None and isinstance(y_true, Tensor):
        device = as_device(y_true.device)
    # Without a queue each step is complete when it returns, ordered after all earlier work.
    true, pred = _vector(y_true, device, queue), _vector(y_pred, device, queue)
    rows, predicted = true.shape[0], pred.shape[0]
    if rows != predicted:
        raise ValueError(f"Found input variables with inconsistent numbers of samples: [{rows}, {predicted}]")
    if rows == 0:
        raise ValueError("Found array with 0 sample(s) (shape=(0,)) while a minimum of 1 is required.")
    result = _runtime.tensor_empty([], "float32", device if device is not None else as_device(true.device))
    op(true, pred, *means(true, pred, rows, device, queue), result, rows, queue=queue)
    return float(result.to_numpy(queue).reshape(-1)[0])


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
    """The mean of |y_true - y_pred| / |y_true| (a fraction, not a percentage, as in scikit-learn)."""
    return _run(ml.mean_absolute_percentage_error, y_true, y_pred, device, queue)


def r2_score(y_true: Any, y_pred: Any, *, device: Any = None, queue: Any = None) -> float:
    """The coefficient of determination, 1 - SS_res / SS_tot."""
    return _run(ml.r2_score, y_true, y_pred, device, queue,
                lambda true, pred, rows, dev, q: [_mean(true, rows, dev, q)])


def explained_variance_score(y_true: Any, y_pred: Any, *, device: Any = None, queue: Any = None) -> float:
    """1 - Var(y_true - y_pred) / Var(y_true)."""
    return _run(ml.explained_variance_score, y_true, y_pred, device, queue,
                lambda true, pred, rows, dev, q: [_mean(true, rows, dev, q, minus=pred), _mean(true, rows, dev, q)])
