#!/usr/bin/env bash
# The recorded example's mixture: examples/recorded.sh --mix writes 5 s of
# 44.1-kHz mono, the same bytes on every run, in which velmor-separate finds
# at least one voice. Missing packages fail it with the package named.
# Usage: recordedExample.sh SOURCE_DIR VELMOR_SEPARATE
set -euo pipefail
src=$1
separate=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "recordedExample: $*" >&2; exit 1; }

"$src/examples/recorded.sh" --mix "$work/recorded.wav"
"$src/examples/recorded.sh" --mix "$work/again.wav"
cmp -s "$work/recorded.wav" "$work/again.wav" || fail "two runs gave different mixtures"
rate=$(soxi -r "$work/recorded.wav")
samples=$(soxi -s "$work/recorded.wav")
channels=$(soxi -c "$work/recorded.wav")
[ "$rate" = 44100 ] || fail "the mixture is at $rate Hz, not 44100"
[ "$samples" = 220500 ] || fail "the mixture holds $samples samples, not 5 s (220500)"
[ "$channels" = 1 ] || fail "the mixture has $channels channels, not 1"

VELMOR_NET="$src/net/" "$separate" -q -o "$work/out" "$work/recorded.wav"
python3 - "$work/out/recorded/recorded.summary.json" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
found = len(j["streams"])
if found < 1:
    sys.exit("recordedExample: velmor-separate found no voice in the mixture")
# A man near 116 Hz and a woman near 205 Hz lie well inside the pitch range:
# the contours dropped at their harmonics are no voice beyond it.
edge = [w for w in j["warnings"] if "the range" in w]
if edge:
    sys.exit("recordedExample: a range warning for voices inside the range: %s" % edge[0])
print("recordedExample: %d voices, mean F0 %s Hz" % (found, ", ".join("%.0f" % s["mean_f0_hz"] for s in j["streams"])))
PY
