#!/usr/bin/env bash
# Sets up a fresh machine and runs the test suite against the installed package. With --sanitize as
# the first argument, the suite runs against a build with the address and undefined-behaviour
# sanitizers instead (scripts/test_sanitized.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh
bash scripts/setup.sh
if [ "${1:-}" = "--sanitize" ]; then
  shift
  exec bash scripts/test_sanitized.sh "$@"
fi
# Run from the tests folder so that the installed package, not the source tree, is imported.
cd tests
start=$EPOCHREALTIME
status=0
../.venv/bin/python -m pytest -q -p no:cacheprovider "$@" || status=$?
# On standard error, so that the test runner's summary stays the last line of standard output.
printf '%-16s ... %s s\n' tests "$(phase_seconds "$start")" >&2
exit "$status"
