"""Every example in examples/ and every Python code block of the README and the user guide runs to
completion against the installed package, so the documentation cannot rot. The examples check their
own results; a code block's printed lines are compared with the comments that state them."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))
DOCUMENTS = [ROOT / "README.md", ROOT / "docs" / "guide.md"]
CODE_BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
# A mention of an example program in a document.
EXAMPLE_MENTION = re.compile(r"\bexamples/(\w+\.py)\b")
# The line of the README's example that chooses the device, which every backend must run unchanged.
DEVICE_CHOICE = 'device = "auto"'
# A line of a code block that prints, and the output its comment states ("print(x)   # output").
STATED_OUTPUT = re.compile(r"^\s*print\(.*\)\s+# (.*)$")


def code_blocks():
    return [pytest.param(block, id=f"{document.name}-{index}")
            for document in DOCUMENTS for index, block in enumerate(CODE_BLOCK.findall(document.read_text()))]


def readme_example():
    blocks = [block for block in CODE_BLOCK.findall((ROOT / "README.md").read_text()) if DEVICE_CHOICE in block]
    assert len(blocks) == 1, "the README has one example that chooses its device"
    return blocks[0]


def stated_output(block):
    return [match.group(1).strip() for line in block.splitlines() if (match := STATED_OUTPUT.match(line))]


def run_python(arguments, directory):
    # From a temporary folder, so that the installed package is imported, not the source tree.
    return subprocess.run([sys.executable, *arguments], capture_output=True, text=True, timeout=300,
                          cwd=directory, env=os.environ.copy())


def test_examples_are_found():
    assert EXAMPLES, "no example found in examples/"


def test_guide_names_every_example_and_no_missing_one():
    # An example the guide does not name reaches no reader; a mentioned file that is gone is a dead reference.
    existing = {path.name for path in EXAMPLES}
    mentioned = {document.name: set(EXAMPLE_MENTION.findall(document.read_text())) for document in DOCUMENTS}
    assert existing - mentioned["guide.md"] == set()
    for document, names in mentioned.items():
        assert names - existing == set(), document


@pytest.mark.parametrize("example", EXAMPLES, ids=[path.stem for path in EXAMPLES])
def test_example_runs(example, tmp_path):
    result = run_python([str(example)], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout


@pytest.mark.parametrize("block", code_blocks())
def test_documented_code_runs_as_stated(block, tmp_path):
    result = run_python(["-c", block], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == stated_output(block)


def test_readme_example_runs_unchanged_on_every_backend(available_backend, tmp_path):
    block = readme_example()
    result = run_python(["-c", block.replace(DEVICE_CHOICE, f'device = "{available_backend}"', 1)], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == stated_output(block)
