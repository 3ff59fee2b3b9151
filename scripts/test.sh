#!/usr/bin/env bash
# Sets up a fresh machine and runs the test suite against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Run from the tests folder so that the installed package, not the source tree, is imported.
cd tests
exec ../.venv/bin/python -m pytest -q -p no:cacheprovider "$@"
