"""Every example in examples/ runs to completion against the installed package (each checks its own
results), so the documentation that points at them cannot rot."""

import os
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = sorted((pathlib.Path(__file__).resolve().parent.parent / "examples").glob("*.py"))


def test_examples_are_found():
    assert EXAMPLES, "no example found in examples/"


@pytest.mark.parametrize("example", EXAMPLES, ids=[path.stem for path in EXAMPLES])
def test_example_runs(example, tmp_path):
    # From a temporary folder, so that the installed package is imported, not the source tree.
    result = subprocess.run([sys.executable, str(example)], capture_output=True, text=True, timeout=300,
                            cwd=tmp_path, env=os.environ.copy())
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout
