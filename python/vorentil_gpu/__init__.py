"""vorentil_gpu: a GPU compute runtime for Python.

Queues and events, device buffers and typed tensors, NumPy and DLPack exchange, user kernels
compiled and launched at run time, and device operations in the submodules ``linalg``,
``dataframe``, ``ml``, ``sparse`` and ``graph``. The compiled half is the extension module
``vorentil_gpu_ext``; this package adds Python-style conveniences over it.
"""

from vorentil_gpu_ext import Buffer, Tensor, get_capabilities
from vorentil_gpu_ext import dataframe, graph, kernels, linalg, ml, runtime, sparse

from . import exceptions
from ._exceptions import *  # noqa: F401,F403
from ._exceptions import __all__ as _exception_names
from ._objects import Device, Event, Queue
from ._tensors import empty, from_dlpack, from_numpy
from ._version import __version__ as __version__

__all__ = [
    "Buffer",
    "Device",
    "Event",
    "Queue",
    "Tensor",
    "dataframe",
    "empty",
    "exceptions",
    "from_dlpack",
    "from_numpy",
    "get_capabilities",
    "graph",
    "kernels",
    "linalg",
    "ml",
    "runtime",
    "sparse",
    *_exception_names,
]
