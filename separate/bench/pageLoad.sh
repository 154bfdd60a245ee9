#!/usr/bin/env bash
# Measures the listening page of a long recording: velmor-separate on the
# benchmarks' noisy two-talker mixture, MINUTES long (default 10), then
# headless Chromium opens NAME.html from its folder RUNS times (default 5).
# Prints the page's size and that of the picture it shows (what the page
# needs beside the sounds it links), the points of each voice's line, and
# per run the browser's wall time and the page's own time (performance.now()
# once the picture and every player have loaded, as its script records it).
# Usage: separate/bench/pageLoad.sh [MINUTES] [RUNS] [BUILD]   (BUILD default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
minutes=${1:-10}
runs=${2:-5}
build=${3:-build}
command -v chromium >/dev/null || { echo "pageLoad.sh: needs Debian's chromium" >&2; exit 1; }
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target velmor-separate longRecording >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/separate/longRecording" $((minutes * 60)) "$work/long.wav"
"$build/separate/velmor-separate" -q "$work/long.wav" -o "$work/out"
page="$work/out/long/long.html"
echo "recording: $minutes min, 44.1 kHz stereo; the page links $(du -cm "$work"/out/long/*.wav | tail -1 | cut -f1) MB of sound and $(du -m "$work/long.wav" | cut -f1) MB of input"
echo "page: $(stat -c %s "$page") bytes, picture: $(stat -c %s "$work/out/long/long.png") bytes"
echo "points per line: $(grep -o 'data-points="[0-9]*"' "$page" | tr -dc '0-9 \n' | tr '\n' ' ')"
for ((k = 1; k <= runs; k++)); do
  start=$(date +%s.%N)
  chromium --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir="$work/profile" \
    --virtual-time-budget=20000 --dump-dom "file://$page" 2>/dev/null >"$work/dom"
  end=$(date +%s.%N)
  status=$(grep -o '<p id="load-status"[^>]*>' "$work/dom" || true)
  ms=$(sed -n 's/.*data-ms="\([0-9.]*\)".*/\1/p' <<<"$status")
  failed=$(sed -n 's/.*data-failed="\([0-9]*\)".*/\1/p' <<<"$status")
  awk -v s="$start" -v e="$end" -v ms="${ms:-?}" -v f="${failed:-?}" -v k="$k" 'BEGIN {
    printf "run %d: browser %.2f s wall, page loaded in %s ms, %s failed\n", k, e - s, ms, f }'
done
