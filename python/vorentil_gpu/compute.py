"""vorentil_gpu.compute: pyarrow.compute's functions over device columns and tables.

Names, arguments and semantics follow ``pyarrow.compute``; every function runs on the device of
its columns and returns a Column (aggregates return Python scalars, as ``Column.sum`` does).
"""

from __future__ import annotations

from ._aggregates import *  # noqa: F401,F403
from ._aggregates import __all__ as _aggregate_names
from ._elementwise import *  # noqa: F401,F403
from ._elementwise import __all__ as _elementwise_names
from ._grouping import *  # noqa: F401,F403
from ._grouping import __all__ as _grouping_names
from ._sorting import *  # noqa: F401,F403
from ._sorting import __all__ as _sorting_names

__all__ = sorted({*_elementwise_names, *_aggregate_names, *_sorting_names, *_grouping_names})
