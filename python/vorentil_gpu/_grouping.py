"""Unique values, value counts, distinct counts, group-by aggregation and joins."""

from __future__ import annotations

__all__: list[str] = []


class GroupingMethods:
    """The Column's unique and value-count methods."""

    __slots__ = ()


class TableGrouping:
    """The Table's group-by and join methods."""

    __slots__ = ()
