#!/usr/bin/env bash
# Installs what is missing, checks that src/ includes follow the layer order, builds every
# target with warnings as errors and the address and undefined-behaviour sanitizers, runs each
# decoder fuzz target for a short fixed-seed burst, and runs every test through CTest (its
# summary line comes last).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check-layering.sh --self-test
scripts/check-layering.sh
jobs=$(nproc)
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
scripts/fuzz-smoke.sh
ctest --preset ci -j "$jobs"
