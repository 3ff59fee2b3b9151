"""The examples in the docstrings of the package's modules and in the reference's own pages, run as
doctests against the installed package, so that the reference never shows an example that fails."""

import doctest
import importlib
import pathlib

import pytest

# The modules whose docstrings follow the package's convention, examples included.
MODULES = [
    "vorentil_gpu",
    "vorentil_gpu.__main__",
    "vorentil_gpu._exceptions",
    "vorentil_gpu._objects",
    "vorentil_gpu._tensors",
    "vorentil_gpu._validity",
    "vorentil_gpu.testing",
]


REFERENCE_PAGES = sorted((pathlib.Path(__file__).resolve().parent.parent / "docs" / "reference").glob("*.rst"))
OPTIONS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def examples(module_name):
    module = importlib.import_module(module_name)
    return [test for test in doctest.DocTestFinder().find(module) if test.examples]


@pytest.mark.parametrize("module_name", MODULES)
def test_docstring_examples_run(module_name, capsys):
    found = examples(module_name)
    assert found, f"{module_name} has no examples"
    runner = doctest.DocTestRunner(optionflags=OPTIONS)
    for test in found:
        runner.run(test)
    report = capsys.readouterr().out
    assert runner.failures == 0, report


@pytest.mark.parametrize("page", REFERENCE_PAGES, ids=lambda page: page.name)
def test_reference_page_examples_run(page, capsys):
    result = doctest.testfile(str(page), module_relative=False, optionflags=OPTIONS)
    assert result.failed == 0, capsys.readouterr().out
