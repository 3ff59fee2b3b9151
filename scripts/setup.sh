#!/usr/bin/env bash
# Prepares a fresh machine: the OpenCL loader, headers and two CPU drivers (PoCL, and Mesa's rusticl
# for test runs on a second driver) from Debian, a virtual
# environment in .venv with the Python packages, and the package itself built and installed.
# Safe to run again; it skips what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(pocl-opencl-icd mesa-opencl-icd ocl-icd-opencl-dev opencl-c-headers)
missing=()
for package in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  # Without recommends: mesa-opencl-icd would otherwise pull in a desktop's graphics stack.
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$python" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q "nanobind>=2.4" "scikit-build-core>=0.10" "apache-tvm-ffi>=0.1" "numpy>=1.24" "pytest>=7" scipy
.venv/bin/python -m pip install -q --no-build-isolation .
