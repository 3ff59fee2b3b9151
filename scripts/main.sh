#!/usr/bin/env bash
# Sets up a fresh machine and runs the main job: the capability report and a self-check (non-zero
# exit status when no backend is usable).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python -m vorentil_gpu "$@"
