#!/usr/bin/env bash
# Prepares a fresh machine: the build tools, the OpenCL loader, headers and two CPU drivers (PoCL,
# and Mesa's rusticl for test runs on a second driver), the Vulkan loader, headers, Mesa's CPU
# device (lavapipe) and the validation layer from Debian, a virtual environment in .venv
# with the Python packages, and the package itself built and installed. Safe to run again; it skips
# what is already there. Prints one line per phase with its time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh

# Python packages of the build and the tests, installed into .venv.
pip_packages=("nanobind>=3,<4" "scikit-build-core>=0.10" "apache-tvm-ffi>=0.1" "numpy>=1.24" "pytest>=7" scipy "mypy>=1.8" pyarrow pandas scikit-learn "dask[dataframe]" distributed)

minimum_cmake=3.22
python=${PYTHON:-python3}

# The Debian packages still missing: the OpenCL and Vulkan pieces always, the build tools only when
# no usable one is on PATH (a cmake or compiler installed some other way is used as it is).
missing_system_packages() {
  local package packages=(pocl-opencl-icd mesa-opencl-icd ocl-icd-opencl-dev opencl-c-headers libvulkan-dev mesa-vulkan-drivers glslc vulkan-validationlayers libshaderc-dev glslang-dev spirv-tools libspirv-cross-c-shared-dev)
  if ! command -v cmake >/dev/null ||
     [ "$(printf '%s\n' "$minimum_cmake" "$(cmake --version | sed -n 's/^cmake version //p')" | sort -V | head -n1)" != "$minimum_cmake" ]; then
    packages+=(cmake)
  fi
  command -v "${CXX:-c++}" >/dev/null || packages+=(g++)
  command -v make >/dev/null || command -v ninja >/dev/null || packages+=(make)
  # Debian's own interpreter keeps its headers and its venv support in packages of their own.
  if [ "$(command -v "$python")" = "/usr/bin/$python" ]; then
    [ -f "$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')/Python.h" ] ||
      packages+=(python3-dev)
    "$python" -c 'import ensurepip' 2>/dev/null || packages+=(python3-venv)
  fi
  for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || echo "$package"
  done
}

install_system_packages() {
  local missing
  mapfile -t missing < <(missing_system_packages)
  if [ ${#missing[@]} -eq 0 ]; then
    phase_note "nothing to install"
    return
  fi
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  phase_note "installed ${missing[*]}"
}

prepare_environment() {
  [ -x .venv/bin/python ] || "$python" -m venv .venv
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q "${pip_packages[@]}"
}

# The build folder belongs to this environment, so that a `pip install .` with build isolation
# (which builds in build/{wheel_tag}) and this script never rebuild each other from scratch.
build_package() {
  .venv/bin/python -m pip install -q --no-build-isolation --config-settings=build-dir="build/venv-{wheel_tag}" .
}

run_phase "system packages" install_system_packages
run_phase "environment" prepare_environment
run_phase "build" build_package
