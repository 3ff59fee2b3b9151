"""The extension module's surface: attributes, submodules, classes and registered signatures."""

import os
import subprocess
import sys

import pytest

import vorentil_gpu_ext as ext

SUBMODULES = ["runtime", "kernels", "linalg", "dataframe", "ml", "sparse", "graph"]

RUNTIME_FUNCTIONS = [
    "queue_create", "queue_sync", "queue_close",
    "event_create", "event_create_from_queue", "event_record", "event_wait", "event_sync",
    "event_is_complete", "event_close",
    "buffer_empty", "buffer_close",
    "tensor_empty", "tensor_from_numpy", "tensor_to_numpy", "tensor_to_dlpack", "tensor_dlpack_device",
    "tensor_from_dlpack", "tensor_close",
]

CAPSULE = "typing_extensions.CapsuleType"

# The signature text that the binding library generates for each function: parameter names, types,
# defaults, keyword-only markers and the result ("object | None" is how it renders an object parameter
# that accepts None). Nothing else may appear in the docstring.
SIGNATURES = {
    ext._get_abi_version: "_get_abi_version() -> int",
    ext.get_capabilities: "get_capabilities() -> dict",
    ext.runtime.queue_create: f"queue_create(device: object | None = None, priority: int = -1) -> {CAPSULE}",
    ext.runtime.queue_sync: "queue_sync(queue: object | None) -> None",
    ext.runtime.queue_close: "queue_close(queue_handle: object | None) -> None",
    ext.runtime.event_create: f"event_create(device: object | None = None) -> {CAPSULE}",
    ext.runtime.event_create_from_queue: f"event_create_from_queue(queue: object | None) -> {CAPSULE}",
    ext.runtime.event_record: "event_record(event: object | None, queue: object | None) -> None",
    ext.runtime.event_wait: "event_wait(queue: object | None, event: object | None) -> None",
    ext.runtime.event_sync: "event_sync(event: object | None) -> None",
    ext.runtime.event_is_complete: "event_is_complete(event: object | None) -> bool",
    ext.runtime.event_close: "event_close(event_handle: object | None) -> None",
    ext.runtime.buffer_empty: (
        "buffer_empty(bytes: int, device: object | None = None, queue: object | None = None)"
        " -> vorentil_gpu_ext.Buffer"
    ),
    ext.runtime.buffer_close: "buffer_close(buffer: vorentil_gpu_ext.Buffer) -> None",
    ext.runtime.tensor_empty: (
        "tensor_empty(shape: collections.abc.Sequence[int], dtype: str, device: object | None = None,"
        " queue: object | None = None) -> vorentil_gpu_ext.Tensor"
    ),
    ext.runtime.tensor_from_numpy: (
        "tensor_from_numpy(array: object | None, device: object | None = None, queue: object | None = None)"
        " -> vorentil_gpu_ext.Tensor"
    ),
    ext.runtime.tensor_to_numpy: (
        "tensor_to_numpy(tensor: vorentil_gpu_ext.Tensor, queue: object | None = None) -> object"
    ),
    ext.runtime.tensor_to_dlpack: (
        "tensor_to_dlpack(tensor: vorentil_gpu_ext.Tensor, stream: object | None = None,"
        f" max_version: object | None = None) -> {CAPSULE}"
    ),
    ext.runtime.tensor_dlpack_device: "tensor_dlpack_device(tensor: vorentil_gpu_ext.Tensor) -> tuple",
    ext.runtime.tensor_from_dlpack: (
        "tensor_from_dlpack(obj: object | None, device: object | None = None, queue: object | None = None)"
        " -> vorentil_gpu_ext.Tensor"
    ),
    ext.runtime.tensor_close: "tensor_close(tensor: vorentil_gpu_ext.Tensor) -> None",
    ext.Buffer.close: "close(self) -> None",
    ext.Tensor.close: "close(self) -> None",
    ext.Tensor.to_numpy: "to_numpy(self, queue: object | None = None) -> object",
    ext.Tensor.to_dlpack: (
        f"to_dlpack(self, stream: object | None = None, max_version: object | None = None) -> {CAPSULE}"
    ),
    ext.Tensor.__dlpack__: (
        f"__dlpack__(self, stream: object | None = None, max_version: object | None = None) -> {CAPSULE}"
    ),
    ext.Tensor.__dlpack_device__: "__dlpack_device__(self) -> tuple",
    ext.kernels.launch: (
        "launch(source: object | None, entry_point: str, args: collections.abc.Sequence, *,"
        " source_kind: str = 'opencl_c', queue: object | None, grid: collections.abc.Sequence[int] = [1, 1, 1],"
        " block: collections.abc.Sequence[int] = [1, 1, 1], sync: bool = False) -> None"
    ),
}

PROPERTIES = {
    ext.Buffer: {"nbytes": "int", "device": "str", "closed": "bool"},
    ext.Tensor: {"shape": "list[int]", "dtype": "str", "device": "str", "nbytes": "int", "readonly": "bool",
                 "closed": "bool"},
}


def test_module_attributes():
    assert ext.__doc__ == "Generated vorentil_gpu bindings"
    for name in ("__vorentil_ffi_abi_version__", "__vorentil_python_binding_abi_version__"):
        value = getattr(ext, name)
        assert value == 6 and type(value) is int
    assert ext._get_abi_version() == 6


def test_module_contents_in_registration_order():
    public = [name for name in vars(ext) if not name.startswith("__")]
    assert public == ["_get_abi_version", "get_capabilities", "runtime", "Buffer", "Tensor", "kernels",
                      "linalg", "dataframe", "ml", "sparse", "graph"]
    runtime = [name for name in vars(ext.runtime) if not name.startswith("__")]
    assert runtime == RUNTIME_FUNCTIONS
    assert not hasattr(ext.runtime, "queue_handle") and not hasattr(ext.runtime, "event_handle")


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodules_are_registered_under_their_full_names(name):
    submodule = getattr(ext, name)
    assert submodule.__name__ == f"vorentil_gpu_ext.{name}"
    assert sys.modules[f"vorentil_gpu_ext.{name}"] is submodule
    assert submodule.__doc__ is None


@pytest.mark.parametrize("cls", [ext.Buffer, ext.Tensor])
def test_classes_live_in_the_top_module_without_constructor(cls):
    assert cls.__module__ == "vorentil_gpu_ext"
    assert not hasattr(ext.runtime, cls.__name__)
    assert cls.__doc__ is None
    with pytest.raises(TypeError, match="no constructor"):
        cls()


@pytest.mark.parametrize("function", SIGNATURES, ids=lambda function: function.__name__)
def test_signature_is_the_only_docstring(function):
    assert function.__doc__ == SIGNATURES[function]


@pytest.mark.parametrize("cls", PROPERTIES, ids=lambda cls: cls.__name__)
def test_properties_are_read_only(cls):
    names = [name for name, value in vars(cls).items() if isinstance(value, property)]
    # The array conveniences come after every specified property.
    assert names == [*PROPERTIES[cls], "ndim", "size"]
    for name, result in PROPERTIES[cls].items():
        prop = vars(cls)[name]
        assert prop.fset is None
        assert prop.__doc__ == f"(self) -> {result}"


def test_keyword_only_queue_of_kernel_launch_is_required():
    with pytest.raises(TypeError):
        ext.kernels.launch("kernel void k() {}", "k", [])
    # The queue is keyword-only: given positionally it does not fit either.
    with pytest.raises(TypeError):
        ext.kernels.launch("kernel void k() {}", "k", [], "opencl_c", None)



SUB_INTERPRETER_IMPORT = """
import os
import subprocess
import sys
import _xxsubinterpreters as interpreters
import vorentil_gpu_ext as ext

tensor = ext.runtime.tensor_empty([4], "float32")
interpreter = interpreters.create()
try:
    interpreters.run_string(interpreter, "import sys; sys.path[:0] = %r; import vorentil_gpu_ext" % (sys.path,))
except interpreters.RunFailedError as error:
    print(error)
else:
    print("imported")
interpreters.destroy(interpreter)
print(tensor.shape, ext.runtime.tensor_empty([2], "int8").nbytes)
"""


def test_sub_interpreter_import_is_refused_and_leaves_the_module_working():
    pytest.importorskip("_xxsubinterpreters")
    result = subprocess.run([sys.executable, "-c", SUB_INTERPRETER_IMPORT], capture_output=True, text=True,
                            timeout=120, env=os.environ.copy())
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "<class 'ImportError'>: module vorentil_gpu_ext does not support loading in subinterpreters",
        "[4] 2",
    ]
