"""vorentil_gpu.metrics against scikit-learn, and the deliberate IEEE-754 differences."""

import numpy as np
import pytest

sklearn_metrics = pytest.importorskip("sklearn.metrics")

import vorentil_gpu as vg

METRICS = ["mean_squared_error", "root_mean_squared_error", "mean_absolute_error",
           "mean_absolute_percentage_error", "r2_score", "explained_variance_score"]
# Metrics whose means the package computes with its own device code. On lavapipe their runs late in
# the whole suite have crashed the driver's queue thread now and then (not reproduced alone).
MEANS_FROM_DEVICE_CODE = {"r2_score", "explained_variance_score"}


@pytest.mark.parametrize("name", METRICS)
@pytest.mark.parametrize("length", [2, 7, 1000, 100_003])
@pytest.mark.parametrize("sums", ["device", "float pair"])
def test_metrics_match_scikit_learn(request, rng, name, length, sums, operation_backend, operation_device):
    if operation_backend == "vulkan" and name in MEANS_FROM_DEVICE_CODE:
        pytest.skip("lavapipe's queue thread has crashed intermittently on these in the whole suite")
    if sums == "float pair":
        # The means as a device without double computes them.
        request.getfixturevalue("float_pair_sums")
    y_true = (rng.standard_normal(length) * 10 + 3).astype(np.float32)
    y_pred = (y_true + rng.standard_normal(length)).astype(np.float32)
    expected = getattr(sklearn_metrics, name)(y_true, y_pred)
    got = getattr(vg.metrics, name)(y_true, y_pred, device=operation_device)
    assert type(got) is float
    assert got == pytest.approx(expected, rel=1e-5)
    # Tensors in: the same result, with the means computed beside them on the device.
    on_device = getattr(vg.metrics, name)(vg.from_numpy(y_true, operation_device),
                                          vg.from_numpy(y_pred, operation_device))
    assert on_device == pytest.approx(expected, rel=1e-5)


def test_lists_and_an_explicit_queue(rng):
    with vg.Queue() as queue:
        got = vg.metrics.r2_score([1.0, 2.0, 3.5], [1.1, 2.0, 3.0], queue=queue)
    assert got == pytest.approx(sklearn_metrics.r2_score([1.0, 2.0, 3.5], [1.1, 2.0, 3.0]), rel=1e-5)


@pytest.mark.parametrize("name,y_true,y_pred,check", [
    # scikit-learn divides by machine epsilon for a zero true value; IEEE-754 division gives inf.
    ("mean_absolute_percentage_error", [0.0, 1.0], [1.0, 1.0], np.isposinf),
    # A constant y_true: scikit-learn returns 0.0 (or 1.0 when perfect); here SS_tot is 0.
    ("r2_score", [1.0, 1.0, 1.0], [1.0, 2.0, 1.0], np.isneginf),
    ("r2_score", [1.0, 1.0, 1.0], [1.0, 1.0, 1.0], np.isnan),
    ("explained_variance_score", [1.0, 1.0, 1.0], [1.0, 2.0, 1.0], np.isneginf),
])
def test_division_by_zero_follows_ieee(name, y_true, y_pred, check):
    assert check(getattr(vg.metrics, name)(y_true, y_pred))


@pytest.mark.parametrize("y_true,y_pred,error,message", [
    ([1.0, 2.0, 3.0], [1.0, 2.0], ValueError, "Found input variables with inconsistent numbers of samples: [3, 2]"),
    ([], [], ValueError, "Found array with 0 sample(s) (shape=(0,)) while a minimum of 1 is required."),
    ([[1.0], [2.0]], [[1.0], [2.0]], ValueError, "metrics take one-dimensional targets, not shape (2, 1)"),
    ("int32-tensor", [1.0], TypeError, "metrics take rank-1 float32 tensors, not int32 of shape [1]"),
])
def test_input_errors(y_true, y_pred, error, message):
    if y_true == "int32-tensor":
        y_true = vg.from_numpy(np.array([1], np.int32))
    with pytest.raises(error) as raised:
        vg.metrics.mean_squared_error(y_true, y_pred)
    assert str(raised.value) == message
