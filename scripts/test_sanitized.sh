#!/usr/bin/env bash
# Builds the runtime and the extension with AddressSanitizer and UndefinedBehaviorSanitizer into their
# own build folder and virtual environment (.venv-sanitize), then runs the whole test suite under
# them. Any sanitizer report fails the run. Expects the machine and .venv prepared by scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh

sanitize_flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
venv=.venv-sanitize
python=${PYTHON:-python3}

# The interpreter is not instrumented, so the compiler's ASan runtime must be loaded before anything
# else, and the C++ library with it: ASan intercepts C++ throws and finds the real ones only in
# libraries loaded when it starts. Leaks are not reported: the interpreter and the OpenCL driver keep
# memory until exit by design. ASan's own signal stacks are off: the driver's compiler replaces a
# thread's signal stack with a heap block when ASan's is smaller than it wants, and ASan would then
# unmap that block when the thread exits and abort (seen on threads that build kernels, e.g. Dask's).
preload=()
for library in libasan.so libstdc++.so; do
  path=$("${CXX:-g++}" -print-file-name="$library")
  [ -f "$path" ] || { echo "$library not found for ${CXX:-g++}" >&2; exit 1; }
  preload+=("$path")
done
sanitizer_environment=(
  "LD_PRELOAD=${preload[*]}"
  "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:use_sigaltstack=0"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
)

# The same Python packages as the normal environment, whose list scripts/setup.sh owns.
prepare_environment() {
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  .venv/bin/python -m pip freeze --exclude vorentil_gpu >"$venv/requirements.txt"
  "$venv/bin/python" -m pip install -q -r "$venv/requirements.txt"
}

# The build imports the built module (the stub generator), so it runs with the sanitizers loaded.
build_package() {
  env "${sanitizer_environment[@]}" "$venv/bin/python" -m pip install -q --no-build-isolation \
    -C build-dir=build/sanitize \
    -C cmake.build-type=RelWithDebInfo \
    -C "cmake.define.CMAKE_C_FLAGS=$sanitize_flags" \
    -C "cmake.define.CMAKE_CXX_FLAGS=$sanitize_flags" \
    -C "cmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" \
    -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined" \
    .
}

run_phase "sanitized env" prepare_environment
run_phase "sanitized build" build_package

cd tests
start=$EPOCHREALTIME
status=0
env "${sanitizer_environment[@]}" "../$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" || status=$?
printf '%-16s ... %s s\n' "sanitized tests" "$(phase_seconds "$start")" >&2
exit "$status"
