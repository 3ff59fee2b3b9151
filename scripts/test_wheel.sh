#!/usr/bin/env bash
# Tests the wheel that scripts/wheel.sh built: installs it (with its Arrow extra, from PyPI's wheels
# alone) into a new virtual environment, then runs tests_wheel/ there, with no compiler or cmake on
# PATH, so that nothing can be built from source on the way. Remaining arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh

root=$PWD/build/wheel-test
venv=$root/venv
mapfile -t wheels < <(ls build/wheel/*.whl 2>/dev/null)
if [ ${#wheels[@]} -ne 1 ]; then
  echo "expected one wheel in build/wheel (bash scripts/wheel.sh builds it), found ${#wheels[@]}" >&2
  exit 1
fi
wheel=$PWD/${wheels[0]}
# The interpreter .venv was made from: the wheel is built for its version.
base_python=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')

# PATH holds the new environment's scripts and links to the few tools the run needs, nothing else:
# PoCL, the CPU's OpenCL driver, links the kernels it compiles with the system's linker (ld, from
# binutils), which is no compiler. Its kernel cache starts empty, so that every kernel is built here.
tools=$root/tools
export POCL_CACHE_DIR=$root/pocl-cache
make_environment() {
  rm -rf "$root"
  mkdir -p "$tools"
  local tool
  for tool in sh uname ld; do ln -s "$(command -v "$tool")" "$tools/$tool"; done
  "$base_python" -m venv "$venv"
}

install_wheel() {
  PATH="$venv/bin:$tools" "$venv/bin/python" -m pip install -q --only-binary=:all: "$wheel[arrow]" pytest
}

run_phase "clean venv" make_environment
run_phase "install wheel" install_wheel

# From the tests' own folder, so that the installed package is imported, not the source tree.
cd tests_wheel
start=$EPOCHREALTIME
status=0
PATH="$venv/bin:$tools" "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" test_wheel.py || status=$?
printf '%-16s ... %s s\n' "wheel tests" "$(phase_seconds "$start")" >&2
exit "$status"
