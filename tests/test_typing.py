"""User code type-checks with mypy --strict against the installed package and the extension's stubs."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

USER_MODULE = '''
import numpy as np
import numpy.typing as npt

import vorentil_gpu as vg
from vorentil_gpu import testing


def scaled_sum(values: npt.NDArray[np.float32]) -> float:
    x = vg.from_numpy(values)
    y = vg.empty(values.shape[0], "float32")
    with vg.Queue() as queue:
        vg.dataframe.fill_constant(y, 1.0, len(values), queue=queue)
        result: vg.Tensor = vg.linalg.axpy(x, y, 2.0, queue=queue, sync=True)
        done: vg.Event = vg.Event().record(queue)
        done.sync()
    total = float(result.to_numpy().sum())
    x.close()
    y.close()
    return total


def build_log(source: str) -> str | None:
    with vg.Queue() as queue:
        try:
            vg.kernels.launch(source, "k", [], queue=queue, grid=[1], block=[1], sync=True)
        except vg.RuntimeFailureError as error:
            status: int | None = error.status
            return error.build_log if status == 7 else None
    return None


def describe() -> str:
    capabilities = vg.get_capabilities()
    testing.reset()
    return f"{vg.__version__} {capabilities['release_version']} {vg.Device('opencl', 0).backend}"
'''

# Mistakes that the stubs and annotations must catch, with the start of mypy's report on each.
MISTAKES = [
    ("vg.linalg.axpy(vg.empty(4), vg.empty(4), 'two')",
     'error: Argument 3 to "axpy" has incompatible type "str"; expected "float"'),
    ("vg.Queue(priority='high')",
     'error: Argument "priority" to "Queue" has incompatible type "str"; expected "int"'),
    ("vg.Event().is_complete() + 'x'",
     'error: Unsupported operand types for + ("bool" and "str")'),
    ("vg.kernels.launch('', 'k', [], queue=None, grid=5)",
     'error: Argument "grid" to "launch" has incompatible type "int"; expected "Sequence[int]"'),
]


EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def run_mypy(directory, source=None, paths=("user_module.py",)):
    if source is not None:
        (directory / "user_module.py").write_text(textwrap.dedent(source))
    # Run from the temporary folder so that only the installed package is found.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir", str(directory / "cache"),
         *map(str, paths)],
        capture_output=True, text=True, timeout=300, cwd=directory,
    )


def test_user_module_passes_strict_checking(tmp_path):
    result = run_mypy(tmp_path, USER_MODULE)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success: no issues found in 1 source file")


def test_examples_pass_strict_checking(tmp_path):
    result = run_mypy(tmp_path, paths=sorted(EXAMPLES.glob("*.py")))
    assert result.returncode == 0, result.stdout + result.stderr


def test_mistakes_are_reported(tmp_path):
    source = "import vorentil_gpu as vg\n\n\ndef mistakes() -> None:\n"
    source += "".join(f"    {line}\n" for line, _ in MISTAKES)
    result = run_mypy(tmp_path, source)
    assert result.returncode == 1, result.stdout + result.stderr
    reported = result.stdout.splitlines()
    first_line = 5
    for line, (_, report) in enumerate(MISTAKES, start=first_line):
        assert any(found.startswith(f"user_module.py:{line}: {report}") for found in reported), result.stdout
