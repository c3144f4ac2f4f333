#!/usr/bin/env bash
# Installs what is missing, builds every target with warnings as errors and the address and
# undefined-behaviour sanitizers, runs each decoder fuzz target for a short fixed-seed burst,
# and runs every test through CTest (its summary line comes last).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
scripts/fuzz-smoke.sh
ctest --preset ci --no-tests=error -j "$jobs"
