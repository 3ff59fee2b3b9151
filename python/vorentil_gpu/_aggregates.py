"""Whole-column aggregates and cumulative functions of ``vorentil_gpu.compute``."""

from __future__ import annotations

__all__: list[str] = []


class AggregateMethods:
    """The Column's aggregate and cumulative methods."""

    __slots__ = ()
