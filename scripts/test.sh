#!/usr/bin/env bash
# Sets up a fresh machine and runs the test suite against the installed package.
#   --driver pocl|rusticl  runs it on that OpenCL driver alone; without it the loader's usual choice
#                          stands.
#   --sanitize             runs it against a build with the address and undefined-behaviour
#                          sanitizers instead (scripts/test_sanitized.sh).
#   --vulkan-validation    runs it with the Khronos validation layer (synchronisation checks
#                          included) on every Vulkan instance; any error or warning it reports
#                          fails the run.
# Remaining arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh

sanitize=0
validation=0
driver=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=1; shift ;;
    --vulkan-validation) validation=1; shift ;;
    --driver) driver=${2:?"--driver needs a name: pocl or rusticl"}; shift 2 ;;
    *) break ;;
  esac
done

bash scripts/setup.sh

if [ -n "$driver" ]; then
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

if [ "$validation" = 1 ]; then
  # The layer reads its settings from this folder and logs every message to a file there.
  layer_settings=$(mktemp -d)
  trap 'rm -rf "$layer_settings" ${vendors:+"$vendors"}' EXIT
  validation_log=$layer_settings/messages.txt
  cat >"$layer_settings/vk_layer_settings.txt" <<SETTINGS
khronos_validation.log_filename = $validation_log
khronos_validation.report_flags = error,warn
khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG
khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT
SETTINGS
  export VK_LAYER_SETTINGS_PATH=$layer_settings VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation
fi

if [ "$sanitize" = 1 ]; then
  bash scripts/test_sanitized.sh "$@"
  exit
fi

# Run from the tests folder so that the installed package, not the source tree, is imported.
cd tests
start=$EPOCHREALTIME
status=0
../.venv/bin/python -m pytest -q -p no:cacheprovider "$@" || status=$?
# On standard error, so that the test runner's summary stays the last line of standard output.
printf '%-16s ... %s s\n' tests "$(phase_seconds "$start")" >&2
if [ "$validation" = 1 ] && [ -s "$validation_log" ]; then
  echo "the Vulkan validation layer reported messages:" >&2
  cat "$validation_log" >&2
  status=1
fi
exit "$status"
