"""Checking an exception's class and its whole message.

pytest's ``match`` also sees exception notes, and runtime failures carry the runtime's detail as a
note, so anchored patterns cannot state a message exactly; ``raises`` compares ``str()`` instead.
"""

import contextlib

import pytest


@contextlib.contextmanager
def raises(cls, message):
    """Expects exactly the class ``cls`` (not a subclass) with exactly ``message`` as its text."""
    with pytest.raises(cls) as caught:
        yield caught
    assert type(caught.value) is cls, f"{type(caught.value).__name__} raised instead of {cls.__name__}"
    assert str(caught.value) == message
