#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the main job: the
# fast-import exporter. Arguments are handed to the exporter.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

exporter=build/release/tools/fastexport/korvan-fastexport
if [ ! -x "$exporter" ]; then
  echo "Korvan built. The fast-import exporter is not there yet: only the server core's foundation is built so far." >&2
  exit 0
fi
exec "$exporter" "$@"
