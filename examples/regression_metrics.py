"""Regression metrics on the device, with scikit-learn's names and argument order.

Each metric takes y_true and y_pred as NumPy arrays (converted to float32 and uploaded) or as
float32 tensors already on the device, and returns a Python float. Tensors avoid the upload when
the same targets are scored more than once.
"""

import numpy as np
import numpy.typing as npt

import vorentil_gpu as vg

METRICS = {
    "mean_squared_error": vg.metrics.mean_squared_error,
    "root_mean_squared_error": vg.metrics.root_mean_squared_error,
    "mean_absolute_error": vg.metrics.mean_absolute_error,
    "mean_absolute_percentage_error": vg.metrics.mean_absolute_percentage_error,
    "r2_score": vg.metrics.r2_score,
    "explained_variance_score": vg.metrics.explained_variance_score,
}


def expected(name: str, y_true: npt.NDArray[np.float32], y_pred: npt.NDArray[np.float32]) -> float:
    """The same metric computed in double precision on the host."""
    true, pred = y_true.astype(np.float64), y_pred.astype(np.float64)
    error = true - pred
    results = {
        "mean_squared_error": np.mean(error**2),
        "root_mean_squared_error": np.sqrt(np.mean(error**2)),
        "mean_absolute_error": np.mean(np.abs(error)),
        "mean_absolute_percentage_error": np.mean(np.abs(error) / np.abs(true)),
        "r2_score": 1 - np.sum(error**2) / np.sum((true - true.mean()) ** 2),
        "explained_variance_score": 1 - np.var(error) / np.var(true),
    }
    return float(results[name])


def from_arrays() -> None:
    y_true = np.array([3.0, -0.5, 2.0, 7.0], dtype=np.float32)
    y_pred = np.array([2.5, 0.0, 2.0, 8.0], dtype=np.float32)
    for name, metric in METRICS.items():
        score = metric(y_true, y_pred)
        print(f"{name}: {score:.4f}")
        assert abs(score - expected(name, y_true, y_pred)) < 1e-5


def from_tensors() -> None:
    # One upload of the targets, scored against several predictions.
    rng = np.random.default_rng(7)
    y_true_host = rng.uniform(1.0, 2.0, 100_000).astype(np.float32)
    y_true = vg.from_numpy(y_true_host)
    for noise in (0.01, 0.1):
        y_pred_host = y_true_host + rng.normal(0.0, noise, y_true_host.size).astype(np.float32)
        score = vg.metrics.r2_score(y_true, vg.from_numpy(y_pred_host))
        print(f"r2_score with noise {noise}: {score:.4f}")
        assert abs(score - expected("r2_score", y_true_host, y_pred_host)) < 1e-4


if __name__ == "__main__":
    from_arrays()
    from_tensors()
