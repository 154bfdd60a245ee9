#!/usr/bin/env bash
# Fuzz runs of velmor: the input parser (parseInput) and the whole pipeline
# on signals of up to 3 s with the fixed test weights (wholeRun), each a
# libFuzzer program built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (fuzz/CMakeLists.txt). Each run starts from the
# kept corpus and crashers (fuzz/corpus/<target>, fuzz/crashers/<target>),
# which are first replayed, then mutates them for a fixed time.
# A failing input is copied into fuzz/crashers/<target>/ to be committed with
# its fix; the ordinary tests replay that folder (tests/fuzzReplayTest.cpp).
#
# Usage: scripts/fuzz.sh            fuzz each target for its default time, one
#                                   process each, with a fixed seed
#        scripts/fuzz.sh --long N   fuzz each target in turn for N minutes with
#                                   FUZZ_JOBS parallel processes, which share
#                                   the inputs they find
#        scripts/fuzz.sh --merge    fold the new inputs of the last run into
#                                   fuzz/corpus (minimised), to be committed
# Each run prints per target the inputs executed, the coverage (edges), the new
# inputs kept and the failing inputs found, and exits with status 1 after a
# failure.
# Environment: FUZZ_PARSE_SECONDS (default 20), FUZZ_RUN_SECONDS (default 60),
#   FUZZ_JOBS (processes of --long, default half the cores), FUZZ_BUILD (build
#   folder, default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${FUZZ_BUILD:-build-fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac
targets=(parseInput wholeRun)
declare -A seconds=([parseInput]=${FUZZ_PARSE_SECONDS:-20} [wholeRun]=${FUZZ_RUN_SECONDS:-60})
# The whole-run input: two header bytes and at most 4000 16-bit samples, or a
# segment description of up to 3 s of signal in far fewer bytes.
declare -A maxLen=([parseInput]=4096 [wholeRun]=8002)

mode=short
case "${1:-}" in
  "") ;;
  --merge) mode=merge ;;
  --long)
    mode=long
    minutes=${2:-}
    [[ $minutes =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: --long needs a number of minutes" >&2; exit 2; }
    ;;
  *) echo "usage: scripts/fuzz.sh [--long MINUTES | --merge]" >&2; exit 2 ;;
esac

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is missing (scripts/deps.sh build)" >&2; exit 1; }
cores=$(nproc 2>/dev/null || echo 2)
CXX=clang++ cmake -S fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$cores" >/dev/null

# The targets make their work folders below this one.
export TMPDIR=$build/tmp
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"

if [ "$mode" = merge ]; then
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

if [ "$mode" = long ]; then
  jobs=${FUZZ_JOBS:-$((cores / 2))}
  [ "$jobs" -ge 1 ] || jobs=1
  for t in "${targets[@]}"; do seconds[$t]=$((minutes * 60)); done
fi

status=0
for t in "${targets[@]}"; do
  rm -rf "$build/new/$t" "$build/artifacts/$t" "$build/logs/$t"
  mkdir -p "$build/new/$t" "$build/artifacts/$t" "$build/logs/$t" "fuzz/crashers/$t"
  common=(-max_total_time="${seconds[$t]}" -max_len="${maxLen[$t]}" -timeout=60 -rss_limit_mb=4096
          -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/"
          "$build/new/$t" "$root/fuzz/corpus/$t" "$root/fuzz/crashers/$t")
  set +e
  if [ "$mode" = long ]; then
    # libFuzzer writes the log of job J to fuzz-J.log in the current folder;
    # each job adds its finds to new/<target> and reloads the others' finds
    # from there. No seed: each job draws its own.
    (cd "$build/logs/$t" && "$build/${t}Fuzz" -jobs="$jobs" -workers="$jobs" "${common[@]}") \
      >"$build/logs/$t/main.log" 2>&1
  else
    "$build/${t}Fuzz" -seed=1 "${common[@]}" >"$build/logs/$t/fuzz-0.log" 2>&1
  fi
  rc=$?
  set -e
  runs=0 cov=0
  for log in "$build/logs/$t"/fuzz-*.log; do
    [ -e "$log" ] || continue
    # A job that failed prints no final figures; its last status line counts.
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    [ -n "$n" ] || n=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -1)
    c=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' "$log" | tail -1)
    runs=$((runs + ${n:-0}))
    [ "${c:-0}" -le "$cov" ] || cov=$c
  done
  added=$(find "$build/new/$t" -type f | wc -l)
  # Failing inputs: crashes, leaks, timeouts and inputs over the memory limit;
  # an input slower than 10 s (slow-unit-*) is only reported.
  crashes=$(find "$build/artifacts/$t" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l)
  slow=$(find "$build/artifacts/$t" -type f -name 'slow-unit-*' | wc -l)
  if [ "$mode" = long ]; then
    echo "fuzz $t: $runs inputs in ${minutes} min with $jobs processes, coverage $cov edges," \
      "$added new inputs, $crashes failing inputs, $slow slower than 10 s"
  else
    echo "fuzz $t: $runs inputs in ${seconds[$t]} s, coverage $cov edges, $added new inputs," \
      "$crashes failing inputs, $slow slower than 10 s"
  fi
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    status=1
    shown=0
    for log in "$build/logs/$t"/fuzz-*.log; do
      grep -qE 'ERROR|Test unit written' "$log" || continue
      shown=1
      echo "---- $log" >&2
      tail -n 60 "$log" >&2
    done
    [ "$shown" = 1 ] || tail -n 60 "$build/logs/$t"/*.log >&2
    for a in "$build/artifacts/$t"/*; do
      [ -e "$a" ] || continue
      case $(basename "$a") in slow-unit-*) continue ;; esac
      cp "$a" "fuzz/crashers/$t/"
      echo "fuzz $t: failing input kept as fuzz/crashers/$t/$(basename "$a")" >&2
    done
  fi
done
rm -rf "$TMPDIR"
exit "$status"
