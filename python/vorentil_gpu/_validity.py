"""Validity bitmaps on the host: row r is bit (r % 32) of uint32 word (r // 32), least significant first."""

from __future__ import annotations

from typing import Any

import numpy

from vorentil_gpu_ext import Tensor

BITS_PER_WORD = 32
_WORD_MAX = 2**32 - 1


def pack_validity(mask: Any) -> numpy.ndarray:
    """The uint32 validity words of a mask, the layout the ``dataframe`` operations take.

    Parameters
    ----------
    mask : array_like of bool
        One-dimensional; True marks a valid row.

    Returns
    -------
    numpy.ndarray of uint32
        ``ceil(len(mask) / 32)`` words; row r is bit ``r % 32`` of word ``r // 32``, least
        significant first, and bits past the last row are zero.

    Raises
    ------
    ValueError
        When ``mask`` is not one-dimensional.

    Example
    -------
    >>> import vorentil_gpu as vg
    >>> vg.pack_validity([True, False, True])
    array([5], dtype=uint32)
    """
    rows = numpy.asarray(mask, dtype=bool)
    if rows.ndim != 1:
        raise ValueError(f"pack_validity expects a one-dimensional mask, not {rows.ndim} dimensions")
    padded = numpy.zeros(-(-rows.size // BITS_PER_WORD) * BITS_PER_WORD, dtype=bool)
    padded[: rows.size] = rows
    return numpy.packbits(padded, bitorder="little").view("<u4").astype(numpy.uint32)


def unpack_validity(words: Any, count: int) -> numpy.ndarray:
    """The bool mask of the first ``count`` rows of validity words.

    Parameters
    ----------
    words : array_like of int or Tensor
        One-dimensional validity words in the uint32 range; a ``Tensor`` is copied to the host.
    count : int
        The number of rows, at most 32 per word.

    Returns
    -------
    numpy.ndarray of bool
        True for a valid row.

    Raises
    ------
    ValueError
        For words that are not one-dimensional integers in the uint32 range, or a ``count`` that
        is negative or beyond the words.

    Example
    -------
    >>> import vorentil_gpu as vg
    >>> vg.unpack_validity([5], 3)
    array([ True, False,  True])
    """
    if isinstance(words, Tensor):
        words = words.to_numpy()
    array = numpy.asarray(words)
    if array.ndim != 1 or array.dtype.kind not in "iu":
        raise ValueError(f"unpack_validity expects one-dimensional integer words, not {array.dtype} of {array.ndim} dimensions")
    if array.size and (array.min() < 0 or array.max() > _WORD_MAX):
        raise ValueError("unpack_validity words must lie in the uint32 range")
    if not 0 <= count <= array.size * BITS_PER_WORD:
        raise ValueError(f"unpack_validity count {count} does not fit {array.size} words of {BITS_PER_WORD} rows")
    as_bytes = array.astype("<u4").view(numpy.uint8)
    return numpy.unpackbits(as_bytes, bitorder="little", count=count).astype(bool)
