"""Element-wise compute functions (arithmetic, comparison, logic, selection, casts, temporal and
string functions) and the Column operators and methods that map onto them."""

from __future__ import annotations

__all__: list[str] = []


class ElementwiseMethods:
    """The Column's operators and element-wise methods."""

    __slots__ = ()
