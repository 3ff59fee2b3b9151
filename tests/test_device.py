"""The device argument: backend names, ordinals, and one fresh runtime context per created object."""

from types import SimpleNamespace

import numpy as np
import pytest

import vorentil_gpu as vg
import vorentil_gpu_ext as ext
from vorentil_gpu import _exceptions as errors

from failures import raises

rt = ext.runtime

# Every function that takes a device argument, called with it, with the label of its messages.
CREATORS = {
    "queue_create": lambda device: rt.queue_create(device),
    "event_create": lambda device: rt.event_create(device),
    "buffer_empty": lambda device: rt.buffer_empty(16, device),
    "tensor_empty": lambda device: rt.tensor_empty([4], "float32", device),
    "tensor_from_numpy": lambda device: rt.tensor_from_numpy(np.zeros(4, np.float32), device),
}


def device(backend=None, ordinal=None):
    return SimpleNamespace(backend=backend, ordinal=ordinal)


@pytest.mark.parametrize(
    "argument",
    [None, device(), device("opencl", 0), device("auto", None), device("", 0), vg.Device(), vg.Device("opencl", 0)],
    ids=["None", "both None", "opencl 0", "auto", "empty name", "package Device", "package Device opencl"],
)
def test_accepted_devices_resolve_to_the_opencl_device(argument):
    tensor = rt.tensor_empty([2], "float32", argument)
    assert tensor.device == "opencl"
    buffer = rt.buffer_empty(8, argument)
    assert buffer.device == "opencl"


@pytest.mark.parametrize("name", CREATORS)
@pytest.mark.parametrize("backend", ["OpenCL", "OPENCL", " opencl", "opencl ", "unknown", "cuda0", "gpu", "opencl\0"])
def test_unknown_backend_names(name, backend):
    with pytest.raises(errors.InvalidArgumentError) as caught:
        CREATORS[name](device(backend, 0))
    assert str(caught.value) == f"{name} failed: unknown backend: {backend}"


@pytest.mark.parametrize(
    "argument, cls",
    [
        (device("cuda"), errors.UnsupportedBackendError),
        (device("metal"), errors.UnsupportedBackendError),
        (device("opencl", 99), errors.NotFoundError),
        (device("opencl", -1), errors.NotFoundError),
    ],
    ids=["cuda", "metal", "ordinal 99", "ordinal -1"],
)
@pytest.mark.parametrize("name", CREATORS)
def test_runtime_refuses_the_context(name, argument, cls, live):
    contexts = live("contexts")
    with pytest.raises(cls) as caught:
        CREATORS[name](argument)
    assert str(caught.value) == f"{name} failed: vorentil_gpu_create_context"
    assert live("contexts") == contexts


class Unreadable:
    @property
    def ordinal(self):
        raise KeyError("ordinal getter failed")

    backend = "opencl"


@pytest.mark.parametrize("name", CREATORS)
@pytest.mark.parametrize(
    "argument, error, text",
    [
        (object(), AttributeError, "ordinal"),  # the ordinal is read first
        (SimpleNamespace(ordinal=0), AttributeError, "backend"),
        (Unreadable(), KeyError, "ordinal getter failed"),
        (device("opencl", "0"), RuntimeError, None),
        (device("opencl", 1.0), RuntimeError, None),
        (device("opencl", 2**31), RuntimeError, None),
        (device(3, 0), RuntimeError, None),
        (device(b"opencl", 0), RuntimeError, None),
        (device("nonsense", "nonsense"), RuntimeError, None),  # ordinal before backend
    ],
    ids=["no attributes", "no backend", "failing getter", "str ordinal", "float ordinal", "ordinal too large",
         "int backend", "bytes backend", "both bad"],
)
def test_unreadable_devices_raise_python_errors(name, argument, error, text):
    with pytest.raises(error, match=text) as caught:
        CREATORS[name](argument)
    assert not isinstance(caught.value, errors.VorentilGpuError)


def test_every_creation_makes_its_own_context(live):
    contexts = live("contexts")
    first, second = rt.queue_create(), rt.queue_create()
    tensor = rt.tensor_empty([1], "int8")
    assert live("contexts") == contexts + 3
    rt.queue_close(first)
    assert live("contexts") == contexts + 2
    rt.queue_close(second)
    tensor.close()
    assert live("contexts") == contexts


def test_format_is_checked_before_the_device():
    with pytest.raises(errors.InvalidArgumentError, match="unsupported Python buffer dtype format"):
        rt.tensor_from_numpy(np.zeros(2, bool), object())


def test_device_is_checked_before_dtype_and_size():
    with pytest.raises(AttributeError):
        rt.tensor_empty([2**40, 2**40], "no such dtype", object())


@pytest.mark.parametrize(
    "backend, ordinal, error",
    [
        (3, 0, TypeError),
        (b"opencl", None, TypeError),
        ("opencl", "0", TypeError),
        ("opencl", 1.0, TypeError),
        ("opencl", 2**31, ValueError),
        ("opencl", -(2**31) - 1, ValueError),
    ],
)
def test_package_device_refuses_values_of_the_wrong_type_when_made(backend, ordinal, error):
    with pytest.raises(error, match="Device (backend|ordinal)"):
        vg.Device(backend, ordinal)


def test_package_device_takes_integer_like_ordinals():
    device_ = vg.Device("opencl", np.int64(0))
    assert type(device_.ordinal) is int and device_.ordinal == 0
    assert rt.tensor_empty([1], "int8", device_).device == "opencl"
    # Names are checked by the extension when the device is used.
    with raises(errors.InvalidArgumentError, "tensor_empty failed: unknown backend: OpenCL"):
        rt.tensor_empty([1], "int8", vg.Device("OpenCL", -1))


def test_package_device_value_semantics():
    assert vg.Device("opencl", 0) == vg.Device("opencl", 0)
    assert vg.Device("opencl", 0) != vg.Device("opencl", 1)
    assert len({vg.Device(), vg.Device(None, None)}) == 1
    assert repr(vg.Device("opencl", 0)) == "Device(backend='opencl', ordinal=0)"
