#!/usr/bin/env bash
# Sets up a fresh machine and runs the test suite against the installed package. With --sanitize as
# the first argument, the suite runs against a build with the address and undefined-behaviour
# sanitizers instead (scripts/test_sanitized.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ "${1:-}" = "--sanitize" ]; then
  shift
  exec bash scripts/test_sanitized.sh "$@"
fi
# Run from the tests folder so that the installed package, not the source tree, is imported.
cd tests
exec ../.venv/bin/python -m pytest -q -p no:cacheprovider "$@"
