#!/usr/bin/env bash
# Sets up a fresh machine and runs the test suite against the installed package.
# `--driver rusticl` runs it on Mesa's rusticl alone; without it the loader's usual choice stands.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ "${1:-}" = "--driver" ]; then
  driver=${2:?"--driver needs a name: pocl or rusticl"}
  shift 2
  case "$driver" in
    pocl | rusticl) ;;
    *) echo "unknown driver $driver (pocl or rusticl)" >&2; exit 2 ;;
  esac
  # The loader reads only the vendor files in this folder, so the run sees that one driver.
  vendors=$(mktemp -d)
  trap 'rm -rf "$vendors"' EXIT
  cp "/etc/OpenCL/vendors/$driver.icd" "$vendors/"
  export OCL_ICD_VENDORS=$vendors
  if [ "$driver" = rusticl ]; then export RUSTICL_ENABLE=llvmpipe; fi
fi
# Run from the tests folder so that the installed package, not the source tree, is imported.
cd tests
../.venv/bin/python -m pytest -q -p no:cacheprovider "$@"
