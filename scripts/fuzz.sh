#!/usr/bin/env bash
# Short fuzz run of velmor: the input parser (parseInput) and the whole
# pipeline on short signals with the fixed test weights (wholeRun), each a
# libFuzzer program built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (fuzz/CMakeLists.txt). Each run starts from the
# kept corpus and crashers (fuzz/corpus/<target>, fuzz/crashers/<target>),
# which are first replayed, then mutates with a fixed seed for a fixed time.
# A failing input is copied into fuzz/crashers/<target>/ to be committed with
# its fix; the ordinary tests replay that folder (tests/fuzzReplayTest.cpp).
#
# Usage: scripts/fuzz.sh            fuzz each target for its default time
#        scripts/fuzz.sh --merge    fold the new inputs of the last run into
#                                   fuzz/corpus (minimised), to be committed
# Environment: FUZZ_PARSE_SECONDS (default 20), FUZZ_RUN_SECONDS (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-fuzz
targets=(parseInput wholeRun)
declare -A seconds=([parseInput]=${FUZZ_PARSE_SECONDS:-20} [wholeRun]=${FUZZ_RUN_SECONDS:-60})
# The whole-run input: two header bytes and at most 4000 16-bit samples.
declare -A maxLen=([parseInput]=4096 [wholeRun]=8002)

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is missing (scripts/deps.sh build)" >&2; exit 1; }
jobs=$(nproc 2>/dev/null || echo 2)
CXX=clang++ cmake -S fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

# The targets make their work folders below this one.
export TMPDIR=$build/tmp
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"

if [ "${1:-}" = "--merge" ]; then
  for t in "${targets[@]}"; do
    [ -d "$build/new/$t" ] || continue
    # Only inputs that reach new code are kept (not new hit counts), which
    # keeps the corpora small enough to replay in every test run.
    "$build/${t}Fuzz" -merge=1 -use_counters=0 -close_fd_mask=1 -max_len="${maxLen[$t]}" \
      "fuzz/corpus/$t" "$build/new/$t" 2>&1 | grep -E '^MERGE-OUTER: [0-9]+ new files' || true
  done
  rm -rf "$TMPDIR"
  exit 0
fi

status=0
for t in "${targets[@]}"; do
  rm -rf "$build/new/$t" "$build/artifacts/$t"
  mkdir -p "$build/new/$t" "$build/artifacts/$t" "fuzz/crashers/$t"
  log=$build/$t.log
  set +e
  "$build/${t}Fuzz" -seed=1 -max_total_time="${seconds[$t]}" -max_len="${maxLen[$t]}" \
    -timeout=60 -rss_limit_mb=4096 -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t/" \
    "$build/new/$t" "fuzz/corpus/$t" "fuzz/crashers/$t" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log")
  echo "fuzz $t: ${runs:-?} inputs in ${seconds[$t]} s, coverage ${cov:-?} edges, ${added:-?} new inputs"
  if [ "$rc" -ne 0 ]; then
    status=1
    tail -n 60 "$log" >&2
    for a in "$build/artifacts/$t"/*; do
      [ -e "$a" ] || continue
      cp "$a" "fuzz/crashers/$t/"
      echo "fuzz $t: failing input kept as fuzz/crashers/$t/$(basename "$a")" >&2
    done
  fi
done
rm -rf "$TMPDIR"
exit "$status"
