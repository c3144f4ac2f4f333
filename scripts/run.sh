#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the main job: the
# fast-import exporter.
#
#   scripts/run.sh                 the demo: builds the demo repository from demo/demo.kvs,
#                                  exports it, imports the stream with git fast-import into a new
#                                  git repository and shows its history (build/demo/ keeps all)
#   scripts/run.sh ARGUMENTS...    runs the exporter with the arguments (see --help)
#
# Standard output carries the exporter's stream alone (or, for the demo, the history it shows):
# what the installation and the build print goes to standard error, so that
# `scripts/run.sh DATA REPO STREAM | git fast-import` reads nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."

exec 3>&1 1>&2
scripts/install-deps.sh
cmake --preset release >/dev/null
# Only the two programs the main job runs: the exporter and the demo's repository builder.
cmake --build --preset release -j "$(nproc)" --target korvan-fast-export korvan-build-repo

exporter=build/release/src/tools/fastexport/korvan-fast-export
if [ $# -gt 0 ]; then
  exec "$exporter" "$@" 1>&3 3>&-
fi

builder=build/release/tests/korvan-build-repo
demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/data"
echo "== Building the demo repository 'Demo' from demo/demo.kvs in $demo/data"
"$builder" "$demo/data" Demo demo/demo.kvs
echo "== Exporting the stream Development/Main and its branches to $demo/demo.fi"
"$exporter" "$demo/data" Demo Development/Main >"$demo/demo.fi"
echo "== Importing $demo/demo.fi with git fast-import into $demo/git"
git init -q "$demo/git"
git -C "$demo/git" fast-import --quiet <"$demo/demo.fi"
# HEAD on master when the export made one, else on the trunk's branch.
head=refs/heads/master
git -C "$demo/git" show-ref --verify --quiet "$head" || head=refs/heads/Main
git -C "$demo/git" symbolic-ref HEAD "$head"
git -C "$demo/git" fsck --strict --no-progress
echo "== git log --all --graph --oneline"
git -C "$demo/git" log --all --graph --oneline --decorate 1>&3
