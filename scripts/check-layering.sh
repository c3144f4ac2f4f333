#!/usr/bin/env bash
# Checks that no folder of src/ includes a header of a folder above it in the layer order (the
# link graph of the libraries follows the same order). Includes are rooted at src/, so the first
# component of a quoted include names the folder; includes whose first component is not a layer
# folder (a header next to the including file, a system header) are not checked.
#
# Layers, lowest first. Folders joined by "|" are one layer of peers that must not include each
# other (the database back ends); folders joined by "+" are one layer whose folders may include
# each other. A folder of src/ missing from the list fails the check, so that a new library is
# placed in the order when it is added.
#
#   scripts/check-layering.sh [source root]   check <root>/src (default: this checkout)
#   scripts/check-layering.sh --self-test     check that a planted upward include (the export
#                                             reading the server objects among them), a peer
#                                             include and an unplaced folder fail, and that
#                                             downward includes pass
set -euo pipefail

layers=(
  platform
  vcm
  tdb
  vdb
  "vdb_sqlite|vdb_native|vdb_odbc"
  backends
  streams
  merge
  vdb_xml
  server
  issues
  repository
  reports
  xmlexport
  serverobjects
  tools
)

declare -A rank=()
declare -A peers=()
for i in "${!layers[@]}"; do
  layer=${layers[$i]}
  if [[ $layer == *"|"* ]]; then
    IFS='|' read -r -a folders <<<"$layer"
    for f in "${folders[@]}"; do peers[$f]=1; done
  else
    IFS='+' read -r -a folders <<<"$layer"
  fi
  for f in "${folders[@]}"; do rank[$f]=$i; done
done

# check <root>: prints each violation, returns 1 if there is any.
check() {
  local root=$1 bad=0 dir folder file line target
  for dir in "$root"/src/*/; do
    folder=$(basename "$dir")
    if [ -z "${rank[$folder]+x}" ]; then
      echo "check-layering: src/$folder is not in the layer order (scripts/check-layering.sh)" >&2
      bad=1
    fi
  done
  while IFS= read -r line; do
    file=${line%%:*}
    file=${file#"$root"/src/}
    folder=${file%%/*}
    [ -n "${rank[$folder]+x}" ] || continue
    [[ $line =~ ^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"/]+)/ ]] || continue
    target=${BASH_REMATCH[1]}
    [ -n "${rank[$target]+x}" ] || continue
    [ "$target" != "$folder" ] || continue
    if [ "${rank[$target]}" -gt "${rank[$folder]}" ]; then
      echo "check-layering: upward include: ${line#"$root"/}" >&2
      bad=1
    elif [ "${rank[$target]}" -eq "${rank[$folder]}" ] && [ -n "${peers[$folder]+x}" ]; then
      echo "check-layering: include between peer layers: ${line#"$root"/}" >&2
      bad=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$root/src" \
             --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.inc' || true)
  return $bad
}

self_test() {
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  mkdir -p "$work/src/platform" "$work/src/vcm" "$work/src/vdb/tables" "$work/src/vdb_sqlite" \
    "$work/src/vdb_native" "$work/src/xmlexport" "$work/src/serverobjects/view" \
    "$work/src/tools/fastexport"
  printf '#pragma once\n#include <string>\n' >"$work/src/platform/File.h"
  printf '#include "vcm/CBuffer.h"\n#include "platform/File.h"\n' >"$work/src/vcm/CBuffer.cpp"
  printf '#include "vdb/CTable.h"\n#include "vcm/CBuffer.h"\n' >"$work/src/vdb/tables/T.cpp"
  printf '#include "vdb_sqlite/Messages.h"\n#include "vdb/CTable.h"\n' >"$work/src/vdb_sqlite/A.cpp"
  printf '#include "vdb/CTable.h"\n' >"$work/src/xmlexport/CContext.cpp"
  printf '#include "xmlexport/CContext.h"\n' >"$work/src/serverobjects/CXMLGenerator.cpp"
  printf '#include "vdb/CTable.h"\n' >"$work/src/tools/fastexport/main.cpp"
  if ! check "$work" 2>/dev/null; then
    echo "check-layering self-test: downward includes were rejected" >&2
    return 1
  fi
  local name planted
  for name in upward export peer unplaced; do
    case $name in
      upward) planted="$work/src/platform/Up.cpp"
        printf '#include "platform/File.h"\n  #  include "vdb/CTable.h"\n' >"$planted" ;;
      export) planted="$work/src/xmlexport/View.cpp"
        printf '#include "serverobjects/view/CReposView.h"\n' >"$planted" ;;
      peer) planted="$work/src/vdb_native/B.h"
        printf '#pragma once\n#include "vdb_sqlite/A.h"\n' >"$planted" ;;
      unplaced) planted="$work/src/newfolder"; mkdir "$planted" ;;
    esac
    if check "$work" 2>/dev/null; then
      echo "check-layering self-test: a planted $name include was not found" >&2
      return 1
    fi
    rm -rf "$planted"
  done
  echo "check-layering self-test: passed"
}

if [ "${1:-}" = "--self-test" ]; then
  self_test
else
  root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
  check "$root"
  echo "check-layering: src/ includes follow the layer order"
fi
