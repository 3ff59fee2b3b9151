"""vorentil_gpu.metrics against scikit-learn, and the deliberate IEEE-754 differences."""

import numpy as np
import pytest

sklearn_metrics = pytest.importorskip("sklearn.metrics")

import vorentil_gpu as vg

METRICS = ["mean_squared_error", "root_mean_squared_error", "mean_absolute_error",
           "mean_absolute_percentage_error", "r2_score", "explained_variance_score"]


@pytest.mark.parametrize("name", METRICS)
@pytest.mark.parametrize("length", [2, 7, 1000, 100_003])
@pytest.mark.parametrize("sums", ["device", "float pair"])
def test_metrics_match_scikit_learn(request, rng, name, length, sums, operation_device):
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


def _as_given(values, form, device):
    """`values` as a list (float64 to scikit-learn), a float32 array or a float32 tensor on `device`."""
    if form == "list":
        return list(values)
    array = np.array(values, np.float32)
    return array if form == "float32 array" else vg.from_numpy(array, device)


def _scikit_learn_view(values):
    return values.to_numpy() if isinstance(values, vg.Tensor) else values


NAN, INF = float("nan"), float("inf")
NON_FINITE = [
    ([0.0, 1.0], [NAN, 1.0]),
    ([NAN, 1.0], [0.0, 1.0]),
    ([INF, 1.0], [0.0, 1.0]),
    ([0.0, 1.0], [1.0, -INF]),
    ([INF, 1.0], [NAN, 1.0]),  # y_true is checked first
    ([0.0, 0.0, NAN], [0.0, INF, 0.0]),  # a zero in y_true as well (the percentage error's other path)
]


@pytest.mark.parametrize("name", METRICS)
@pytest.mark.parametrize("y_true,y_pred", NON_FINITE)
@pytest.mark.parametrize("form", ["list", "float32 array", "tensor"])
def test_non_finite_inputs_are_refused_as_scikit_learn_refuses_them(name, y_true, y_pred, form, operation_device):
    y_true, y_pred = _as_given(y_true, form, operation_device), _as_given(y_pred, form, operation_device)
    with pytest.raises(ValueError) as expected:
        getattr(sklearn_metrics, name)(_scikit_learn_view(y_true), _scikit_learn_view(y_pred))
    with pytest.raises(ValueError) as raised:
        getattr(vg.metrics, name)(y_true, y_pred, device=operation_device)
    assert type(raised.value) is ValueError and str(raised.value) == str(expected.value)


def test_a_float64_value_beyond_float32_is_refused_as_an_infinity_of_float32():
    # scikit-learn computes in float64 and accepts it; here it would become inf on the way to the device.
    with pytest.raises(ValueError) as raised:
        vg.metrics.mean_squared_error([1.0, 2.0], [1e300, 2.0])
    assert str(raised.value) == "Input contains infinity or a value too large for dtype('float32')."


@pytest.mark.parametrize("y_true,y_pred", [
    ([0.0, 1.0], [0.0, 1.0]),  # an exactly predicted zero adds nothing
    ([0.0, 1.0], [1.0, 1.0]),  # any other prediction of a zero adds |y_pred| / eps
    ([0.0, -2.0, 0.0, 4.0], [-3.0, -1.0, 0.0, 5.0]),
    ([0.0], [0.0]),
])
@pytest.mark.parametrize("form", ["list", "tensor"])
def test_percentage_error_of_zero_targets_follows_scikit_learn(y_true, y_pred, form, operation_device):
    expected = sklearn_metrics.mean_absolute_percentage_error(np.float32(y_true), np.float32(y_pred))
    y_true, y_pred = _as_given(y_true, form, operation_device), _as_given(y_pred, form, operation_device)
    got = vg.metrics.mean_absolute_percentage_error(y_true, y_pred, device=operation_device)
    assert type(got) is float and got == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize("y_true,y_pred", [
    ([1e-30, 1.0], [1.0, 1.0]),  # below eps but not 0: divided by itself (scikit-learn clamps it to eps)
    ([1e-37, 1.0], [100.0, 1.0]),  # a quotient beyond float32's range: the mean is taken in float64
])
@pytest.mark.parametrize("form", ["list", "tensor"])
def test_percentage_error_of_tiny_targets_divides_by_them(y_true, y_pred, form, operation_device):
    true, pred = np.float32(y_true).astype(np.float64), np.float32(y_pred).astype(np.float64)
    expected = float(np.mean(np.abs(true - pred) / np.abs(true)))
    y_true, y_pred = _as_given(y_true, form, operation_device), _as_given(y_pred, form, operation_device)
    assert vg.metrics.mean_absolute_percentage_error(y_true, y_pred) == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize("name", METRICS)
@pytest.mark.parametrize("tensor_side", ["y_true", "y_pred"])
def test_an_array_beside_a_tensor_goes_to_the_tensor_device(rng, name, tensor_side, operation_device):
    y_true = (rng.standard_normal(50) * 10 + 3).astype(np.float32)
    y_pred = (y_true + rng.standard_normal(50)).astype(np.float32)
    expected = getattr(sklearn_metrics, name)(y_true, y_pred)
    if tensor_side == "y_true":
        got = getattr(vg.metrics, name)(vg.from_numpy(y_true, operation_device), y_pred)
    else:
        got = getattr(vg.metrics, name)(y_true, vg.from_numpy(y_pred, operation_device))
    assert got == pytest.approx(expected, rel=1e-5)


def test_tensors_on_two_devices_are_refused_naming_both():
    backends = [name for name, report in vg.get_capabilities()["backends"].items() if report["available"]]
    if len(backends) < 2:
        pytest.skip("one backend only on this machine")
    first, second = (vg.from_numpy(np.ones(2, np.float32), vg.Device(name)) for name in backends[:2])
    with pytest.raises(ValueError) as raised:
        vg.metrics.r2_score(first, second)
    assert str(raised.value) == (f"y_true is on {first.device} and y_pred on {second.device}; "
                                 "metrics take both targets on one device")


def _repeated(values, times):
    return np.tile(np.array(values, np.float32), times)


# Finite means whose float32 sums pass FLT_MAX (a device without double once made them inf or 1.0).
LARGE_SUMS = [
    ("mean_squared_error", np.full(70_000, 1.5e17, np.float32), np.zeros(70_000, np.float32)),
    ("root_mean_squared_error", np.full(70_000, 1.5e17, np.float32), np.zeros(70_000, np.float32)),
    ("mean_squared_error", np.array([2e19, 0.0], np.float32), np.zeros(2, np.float32)),  # a square beyond FLT_MAX
    ("mean_absolute_error", np.array([3e38, 0, 0, 0], np.float32), np.array([-3e38, 0, 0, 0], np.float32)),
    ("mean_absolute_error", np.full(100_003, 3e38, np.float32), np.full(100_003, -3e37, np.float32)),
    ("r2_score", _repeated([3e18, -3e18, 1e18, 0], 5000), _repeated([2.9e18, -3e18, 1.1e18, 0], 5000)),
    ("explained_variance_score", _repeated([3e18, -3e18, 1e18, 0], 5000), _repeated([2.9e18, -3e18, 1.1e18, 0], 5000)),
]


@pytest.mark.parametrize("name,y_true,y_pred", LARGE_SUMS)
@pytest.mark.parametrize("sums", ["device", "float pair"])
def test_sums_beyond_float32_give_finite_means(request, name, y_true, y_pred, sums, operation_device):
    if sums == "float pair":
        request.getfixturevalue("float_pair_sums")
    expected = getattr(sklearn_metrics, name)(y_true.astype(np.float64), y_pred.astype(np.float64))
    assert getattr(vg.metrics, name)(y_true, y_pred, device=operation_device) == pytest.approx(expected, rel=1e-5)
