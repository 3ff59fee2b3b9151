"""The exception classes of vorentil_gpu, one per runtime status code."""

from ._exceptions import *  # noqa: F401,F403
from ._exceptions import __all__  # noqa: F401
