"""vorentil_gpu: a GPU compute runtime for Python.

Queues and events, device buffers and typed tensors, NumPy and DLPack exchange, user kernels
compiled and launched at run time, and device operations in the submodules ``linalg``,
``dataframe``, ``ml``, ``sparse`` and ``graph``. The compiled half is the extension module
``vorentil_gpu_ext``; this package adds Python-style conveniences over it.

Example
-------
>>> import numpy as np
>>> import vorentil_gpu as vg
>>> with vg.Queue("opencl") as queue:
...     x = vg.from_numpy(np.array([1.0, 2.0], dtype=np.float32), device="opencl", queue=queue)
...     y = vg.from_numpy(np.array([10.0, 20.0], dtype=np.float32), device="opencl", queue=queue)
...     vg.linalg.axpy(x, y, 3.0, queue=queue, sync=True).to_numpy(queue=queue)
array([13., 26.], dtype=float32)
"""

from vorentil_gpu_ext import Buffer, Tensor, get_capabilities
from vorentil_gpu_ext import dataframe, graph, kernels, linalg, ml, runtime

from . import exceptions
from ._exceptions import *  # noqa: F401,F403
from ._exceptions import __all__ as _exception_names
from ._objects import Device, Event, Queue, devices
from ._tensors import empty, from_dlpack, from_numpy
from ._validity import pack_validity, unpack_validity
from ._column import Column, coalesce
from ._expressions import Expression, field, scalar
from ._table import Table, concat_tables
from . import compute, metrics, sparse
from ._version import __version__ as __version__

__all__ = [
    "Buffer",
    "Column",
    "Device",
    "Event",
    "Expression",
    "Queue",
    "Table",
    "Tensor",
    "coalesce",
    "compute",
    "concat_tables",
    "dataframe",
    "devices",
    "empty",
    "exceptions",
    "field",
    "from_dlpack",
    "from_numpy",
    "get_capabilities",
    "graph",
    "kernels",
    "linalg",
    "metrics",
    "ml",
    "pack_validity",
    "runtime",
    "scalar",
    "sparse",
    "unpack_validity",
    *_exception_names,
]
