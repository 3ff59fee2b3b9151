#!/usr/bin/env bash
# Installs what the benchmarks use beyond the package's own set-up (scripts/setup.sh first):
# PyOpenCL, for the anchor of bench/figures.py that enqueues a pre-built kernel directly; polars and
# DuckDB, the dataframe anchors of bench/engine.py beside pyarrow and pandas.
set -euo pipefail
cd "$(dirname "$0")/.."
.venv/bin/python -m pip install -q pyopencl polars duckdb
