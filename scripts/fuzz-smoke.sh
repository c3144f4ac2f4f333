#!/usr/bin/env bash
# Builds the libFuzzer targets of the decoders (the fuzz preset by default) and runs each one for a short
# burst with a fixed seed over a copy of its committed seed corpus (fuzz/corpus/<target>/), so
# the corpus in the tree is never changed. The targets are those fuzz/CMakeLists.txt lists in
# <build>/fuzz/fuzz-targets.txt; a listed target without a binary or a corpus folder, or a
# corpus folder without a listed target, fails the script. A crash, a sanitizer report, a leak, a time-out or an
# oversized allocation fails the script; the failing input is kept under <build>/fuzz/findings/.
# connection_fuzz's burst is also the search of the places its denied user may not read or see
# (fuzz/DeniedPlaces.h): a planted name, text or digest sent to him aborts the input, and the
# search's own check (alice is shown every kind, bob none) runs before the first input.
#
# KORVAN_FUZZ_PRESET: configure preset (default fuzz; ci builds the targets beside the tests).
# KORVAN_FUZZ_BUILD_DIR: build folder (default build/<preset>, the preset's).
# KORVAN_FUZZ_RUNS: inputs per target (default 20000), unless the list names a count of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${KORVAN_FUZZ_PRESET:-fuzz}
build_dir=${KORVAN_FUZZ_BUILD_DIR:-build/$preset}
runs=${KORVAN_FUZZ_RUNS:-20000}
cmake --preset "$preset" -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target korvan_fuzz -j "$(nproc)"

# A smaller quarantine for freed memory than ASan's 256 MB keeps the bursts fast and well under
# the memory limit; options given by the caller come last and win.
export ASAN_OPTIONS="quarantine_size_mb=64${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$build_dir/fuzz/findings"
mkdir -p "$findings"

# The targets run side by side (the bursts are short and their memory is bounded), as many at a
# time as there are processors; each writes its own log.
list="$build_dir/fuzz/fuzz-targets.txt"
# Each line: a target's name, and optionally the input count of its burst (in place of $runs).
declare -A target_runs
listed=()
while read -r name count; do
  [ -z "$name" ] && continue
  listed+=("$name")
  target_runs[$name]=${count:-$runs}
done < <(cat "$list" 2>/dev/null || true)
if [ "${#listed[@]}" -eq 0 ]; then
  echo "fuzz-smoke: no fuzz targets listed in $list" >&2
  exit 1
fi
for corpus in fuzz/corpus/*/; do
  if ! printf '%s\n' "${listed[@]}" | grep -qxF "$(basename "$corpus")"; then
    echo "fuzz-smoke: no fuzz target for corpus $corpus" >&2
    exit 1
  fi
done
# Every check comes before the first burst starts, so that no burst is left running.
for target in "${listed[@]}"; do
  if [ ! -x "$build_dir/fuzz/$target" ]; then
    echo "fuzz-smoke: fuzz target $target was not built ($build_dir/fuzz/$target)" >&2
    exit 1
  fi
  if [ ! -d "fuzz/corpus/$target" ] || [ -z "$(ls -A "fuzz/corpus/$target")" ]; then
    echo "fuzz-smoke: fuzz target $target has no seed corpus in fuzz/corpus/$target/" >&2
    exit 1
  fi
done
# At most one burst a processor runs at a time. libFuzzer's per-input time-out is wall time, and a
# busy machine stretches it: the slowest inputs of the seed corpora take about 5 s of CPU, and at a
# load of 30 to 60 on two processors that became more than libFuzzer's usual 5 s of wall time. The
# time-out is there to catch a hang, which never ends whatever the load, so it stands far above
# any input's honest cost even on a loaded machine. Each burst's exit status goes to a file, read
# once all have ended.
slots=$(nproc)
per_input_timeout=600
for target in "${listed[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
  mkdir "$work/$target"
  cp "fuzz/corpus/$target/"* "$work/$target/"
  (
    status=0
    "$build_dir/fuzz/$target" -seed=1 -runs="${target_runs[$target]}" -rss_limit_mb=512 -timeout="$per_input_timeout" \
      -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/$target-" "$work/$target" \
      >"$work/$target.log" 2>&1 || status=$?
    echo "$status" >"$work/$target.status"
  ) &
done
wait

failed=0
for target in "${listed[@]}"; do
  if [ "$(cat "$work/$target.status" 2>/dev/null)" = 0 ]; then
    stats=$(grep -m1 -E '^stat::number_of_executed_units' "$work/$target.log" | awk '{print $2}')
    echo "fuzz-smoke: $target: ${stats:-?} inputs, no finding"
  else
    failed=1
    echo "fuzz-smoke: $target FAILED; its log ends:" >&2
    tail -n 40 "$work/$target.log" >&2
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz-smoke: failing inputs are in $findings" >&2
  exit 1
fi
