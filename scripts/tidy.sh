#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the given sources, or over every source of src/.
# It reads the compile commands of a tree configured without precompiled headers (build/tidy,
# configured only, never built): clang cannot read GCC's precompiled headers.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset debug -B build/tidy -DKORVAN_PCH=OFF >/dev/null
if [ $# -eq 0 ]; then
  mapfile -t files < <(git ls-files 'src/*.cpp')
else
  files=("$@")
fi
clang-tidy-14 -p build/tidy --quiet "${files[@]}"
