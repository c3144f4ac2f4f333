#!/usr/bin/env bash
# Installs what is missing, builds every target with warnings as errors and the address and
# undefined-behaviour sanitizers, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
scripts/fuzz-smoke.sh
ctest --preset ci -j "$jobs"
