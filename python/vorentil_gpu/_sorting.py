"""Sort indices, sorting of columns and tables, and select-k of ``vorentil_gpu.compute``."""

from __future__ import annotations

__all__: list[str] = []


class SortingMethods:
    """The Column's sorting methods."""

    __slots__ = ()


class TableSorting:
    """The Table's sorting methods."""

    __slots__ = ()
