#!/usr/bin/env bash
# Builds the runtime and the extension with AddressSanitizer and UndefinedBehaviorSanitizer into their
# own build folder and virtual environment (.venv-sanitize), then runs the whole test suite under
# them. Any sanitizer report fails the run. Expects the machine prepared by scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize_flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
venv=.venv-sanitize
python=${PYTHON:-python3}

[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q "nanobind>=3,<4" "scikit-build-core>=0.10" "apache-tvm-ffi>=0.1" "numpy>=1.24" \
  "pytest>=7" scipy
"$venv/bin/python" -m pip install -q --no-build-isolation \
  -C build-dir=build/sanitize \
  -C cmake.build-type=RelWithDebInfo \
  -C "cmake.define.CMAKE_C_FLAGS=$sanitize_flags" \
  -C "cmake.define.CMAKE_CXX_FLAGS=$sanitize_flags" \
  -C "cmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" \
  -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined" \
  .

# The interpreter is not instrumented, so the compiler's ASan runtime must be loaded before anything
# else, and the C++ library with it: ASan intercepts C++ throws and finds the real ones only in
# libraries loaded when it starts. Leaks are not reported: the interpreter and the OpenCL driver keep
# memory until exit by design.
preload=()
for library in libasan.so libstdc++.so; do
  path=$("${CXX:-g++}" -print-file-name="$library")
  [ -f "$path" ] || { echo "$library not found for ${CXX:-g++}" >&2; exit 1; }
  preload+=("$path")
done
export LD_PRELOAD="${preload[*]}"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

cd tests
exec "../$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
