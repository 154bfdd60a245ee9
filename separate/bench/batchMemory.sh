#!/usr/bin/env bash
# Runs velmor-separate on a batch under an address-space limit (ulimit -v) and
# prints how many files were written, the exit status, the wall time, the peak
# resident memory and the peak address space: FILES copies of the benchmarks'
# noisy two-talker mixture, SECONDS long, 44.1-kHz stereo, with --jobs JOBS,
# under LIMIT MB. Not part of the test suite (it takes a minute or more).
# Usage: separate/bench/batchMemory.sh [FILES] [SECONDS] [JOBS] [LIMIT_MB] [BUILD]
#        (defaults 40 30 15 1200 build; LIMIT_MB 0 runs without a limit)
set -euo pipefail
cd "$(dirname "$0")/../.."
files=${1:-40}
seconds=${2:-30}
jobs=${3:-15}
limit=${4:-1200}
build=${5:-build}
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target velmor-separate longRecording >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/separate/longRecording" "$seconds" "$work/one.wav"
for i in $(seq 1 "$files"); do ln "$work/one.wav" "$work/f$i.wav"; done
rm "$work/one.wav"
program=$(realpath "$build/separate/velmor-separate")
(
  cd "$work"
  [ "$limit" -gt 0 ] && ulimit -v $((limit * 1024))
  /usr/bin/time -f "%e %M" -o time "$program" -q --no-pictures --jobs "$jobs" -o out f*.wav 2>err &
  pid=$!
  peak=0
  while kill -0 "$pid" 2>/dev/null; do
    vm=$(awk '/^VmSize/ {print $2}' /proc/"$(pgrep -P "$pid" | head -1)"/status 2>/dev/null || true)
    [ -n "$vm" ] && [ "$vm" -gt "$peak" ] && peak=$vm
    sleep 0.2
  done
  wait "$pid" && echo 0 >status || echo $? >status
  echo "$peak" >vmpeak
)
read -r wall rssKb < <(tail -1 "$work/time")
written=$(find "$work/out" -name '*.summary.json' 2>/dev/null | wc -l)
echo "batch: $files files of $seconds s, --jobs $jobs, ulimit -v ${limit} MB (0: none)"
echo "written $written of $files, exit status $(cat "$work/status"), $wall s wall," \
     "peak resident $((rssKb / 1024)) MB, peak address space $(($(cat "$work/vmpeak") / 1024)) MB"
sort "$work/err" | sed 's/^velmor-separate: [^:]*: /  /' | sort | uniq -c | head -5
