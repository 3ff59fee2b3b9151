"""The exception classes of vorentil_gpu, one per runtime status code, and the DLPack errors.

The same classes are exported by the package itself: ``vorentil_gpu.exceptions.NotFoundError`` is
``vorentil_gpu.NotFoundError``.
"""

from ._exceptions import *  # noqa: F401,F403
from ._exceptions import __all__  # noqa: F401
