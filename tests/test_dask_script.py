"""The README's Dask example, saved as a script file and run: worker processes import the main
program's file, so a cluster started outside ``if __name__ == "__main__":`` fails there."""

import pathlib

from test_examples import CODE_BLOCK, ROOT, run_python, stated_output


def readme_dask_example():
    blocks = [block for block in CODE_BLOCK.findall((ROOT / "README.md").read_text()) if "LocalCluster(" in block]
    assert len(blocks) == 1, "the README has one example that starts a cluster"
    return blocks[0]


def test_the_readme_dask_example_runs_as_a_script(tmp_path: pathlib.Path):
    block = readme_dask_example()
    script = tmp_path / "dask_example.py"
    script.write_text(block)
    result = run_python([str(script)], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == stated_output(block)
