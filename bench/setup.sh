#!/usr/bin/env bash
# Installs what the benchmarks use beyond the package's own set-up (scripts/setup.sh first):
# PyOpenCL, for the anchor of bench/figures.py that enqueues a pre-built kernel directly; polars and
# DuckDB, the dataframe anchors of bench/engine.py beside pyarrow and pandas; and wgpu, the anchor of
# bench/backends.py on the Vulkan device. A package that cannot be installed here only skips the
# figures that use it (each script says so when it runs).
set -euo pipefail
cd "$(dirname "$0")/.."
.venv/bin/python -m pip install -q pyopencl polars duckdb
.venv/bin/python -m pip install -q wgpu || echo "wgpu could not be installed: bench/backends.py skips its wgpu figures"
