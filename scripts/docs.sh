#!/usr/bin/env bash
# Builds the API reference into build/docs/ (HTML) from the installed package's and extension's
# docstrings and the pages of docs/reference/, with every Sphinx warning an error, then checks
# that every public name of the documented modules has an entry.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh

bash scripts/setup.sh

install_tools() {
  # Sphinx 9's class-based autodoc, which the reference's documenter of nanobind functions uses.
  .venv/bin/python -m pip install -q "sphinx>=9,<10"
}

build_reference() {
  rm -rf build/docs build/docs-doctrees
  .venv/bin/python -m sphinx -W --keep-going -q -b html -d build/docs-doctrees docs/reference build/docs
}

check_coverage() {
  .venv/bin/python docs/reference/coverage.py build/docs/objects.inv
}

run_phase "docs tools" install_tools
run_phase "reference" build_reference
run_phase "coverage" check_coverage
