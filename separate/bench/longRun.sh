#!/usr/bin/env bash
# Times velmor-separate on a long recording and prints its wall time and peak
# memory: the benchmarks' noisy two-talker mixture, MINUTES long (default 30),
# as a 44.1-kHz stereo WAV. Not part of the test suite (it takes minutes).
# Usage: separate/bench/longRun.sh [MINUTES] [BUILD]   (BUILD default: build)
# Extra options for velmor-separate may follow in SEPARATE_OPTIONS.
set -euo pipefail
cd "$(dirname "$0")/../.."
minutes=${1:-30}
build=${2:-build}
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target velmor-separate longRecording >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/separate/longRecording" $((minutes * 60)) "$work/long.wav"
echo "input: $minutes min, 44.1 kHz stereo, $(du -m "$work/long.wav" | cut -f1) MB"
# shellcheck disable=SC2086
/usr/bin/time -f "%e %M" -o "$work/time" "$build/separate/velmor-separate" -q ${SEPARATE_OPTIONS:-} \
  "$work/long.wav" -o "$work/out"
read -r wall peakKb <"$work/time"
awk -v w="$wall" -v k="$peakKb" -v m="$minutes" 'BEGIN {
  printf "velmor-separate: %.0f s wall (%.3f s per second of audio), peak memory %.0f MB\n",
         w, w / (m * 60), k / 1024 }'
echo "outputs: $(du -sm "$work/out" | cut -f1) MB"
python3 - "$work/out/long/long.summary.json" <<'PY' 2>/dev/null || true
import json, sys
j = json.load(open(sys.argv[1]))
print("blocks: %d, streams: %d, contours: %d, all-units SNR %.1f dB" % (
    len(j["analysis"]["blocks"]), len(j["streams"]), len(j["contours"]),
    j["resynthesis"]["all_units_snr_db"]))
PY
