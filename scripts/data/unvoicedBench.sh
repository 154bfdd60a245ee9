#!/usr/bin/env bash
# What the joining of unvoiced parts brings: runs velmor-separate on a set of
# mixtures with a known target twice, as it is and with --voiced-only, and
# prints for the stream that best follows the target (evalMasks) the HIT and
# FA of its mask against the ideal binary mask in the frames where the target
# has a pitch (V) and in the other frames (U), and the scale-invariant SDR
# improvement of its resynthesis over the mixture against the clean target,
# per interference kind, per SNR and on average, and how long each run of
# velmor-separate took.
# Usage: scripts/data/unvoicedBench.sh SET [OUT]
#   SET: a folder of mixtures as scripts/data/gen.py writes them (ID.mix.wav,
#   ID.tgt.wav, ID.lag.txt, ID.ibm.txt and items.tsv: ID, kind, SNR, ...),
#   for example data/full/rdev-0_-5; OUT: where the outputs go (default a
#   temporary folder, removed at the end). The build folder is $VELMOR_BUILD
#   (default build), the number of parallel jobs $JOBS.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: unvoicedBench.sh SET [OUT]" >&2; exit 2; }
set=$(cd "$1" && pwd)
cd "$(dirname "$0")/../.."
build=${VELMOR_BUILD:-build}
case $build in /*) ;; *) build=$PWD/$build;; esac
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ -f "$set/items.tsv" ] || { echo "unvoicedBench.sh: $set has no items.tsv" >&2; exit 2; }
if [ $# -ge 2 ]; then
  out=$2
  mkdir -p "$out"
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
stamp() { echo "[$(date +%T)] $*" >&2; }

stamp "building velmor-separate and evalMasks in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target velmor-separate evalMasks >/dev/null

ids=$(cut -f1 "$set/items.tsv")
rm -f "$out/seconds"
for mode in joined voiced; do
  flag=
  [ $mode = voiced ] && flag=--voiced-only
  # The warnings (voices at the edge of the pitch range) are left out.
  stamp "velmor-separate $flag on $(echo "$ids" | wc -w) mixtures"
  start=$(date +%s.%N)
  for id in $ids; do echo "$set/$id.mix.wav"; done |
    xargs "$build/separate/velmor-separate" -q --no-pictures --no-report $flag --jobs "$jobs" -o "$out/$mode" \
      2> >(grep -v ': warning: ' >&2)
  echo "$mode $(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$(date +%s.%N)")" >> "$out/seconds"
  stamp "scoring the $mode masks"
  for id in $ids; do echo "$id"; done |
    xargs -P "$jobs" -I{} sh -c '
      r=$("$0" "$1/{}.mix.wav" "$1/{}.tgt.wav" "$1/{}.lag.txt" "$1/{}.ibm.txt" \
          "$2/{}.mix/{}.mix.masks.npy" "$2/{}.mix/{}.mix.pitch.tsv") && printf "%s\t%s\n" {} "$r"' \
      "$build/tools/evalMasks" "$set" "$out/$mode" > "$out/$mode.tsv"
done

python3 - "$set/items.tsv" "$out/voiced.tsv" "$out/joined.tsv" "$out/seconds" "$jobs" <<'EOF'
import sys
items = {}
for line in open(sys.argv[1]):
    f = line.rstrip("\n").split("\t")
    items[f[0]] = (f[1], "%g dB" % float(f[2]))
def scores(name):
    s = {}
    for line in open(name):
        f = line.rstrip("\n").split("\t")
        hv, fv, hu, fu, mix, est = map(float, f[2:8])
        s[f[0]] = (hv, fv, hu, fu, est - mix)
    return s
voiced, joined = scores(sys.argv[2]), scores(sys.argv[3])
ids = sorted(set(voiced) & set(joined))
groups = {}
for i in ids:
    kind, snr = items[i]
    for g in (kind, snr, "all"):
        groups.setdefault(g, []).append(i)
head = "%-9s %4s  %s" % ("group", "n", "  ".join(
    "%-34s" % t for t in ("voiced only: hitV faV hitU faU dSI", "joined:      hitV faV hitU faU dSI")))
print(head)
def row(g):
    L = groups[g]
    cells = []
    for s in (voiced, joined):
        m = [sum(s[i][k] for i in L) / len(L) for k in range(5)]
        cells.append("%.3f %.3f %.3f %.3f %6.2f" % tuple(m))
    print("%-9s %4d  %s" % (g, len(L), "   ".join(cells)))
for g in sorted(k for k in groups if not k.endswith("dB") and k != "all"):
    row(g)
for g in sorted(k for k in groups if k.endswith("dB")):
    row(g)
row("all")
print("mixtures scored: %d of %d" % (len(ids), len(items)))
took = dict(line.split() for line in open(sys.argv[4]))
print("velmor-separate with --jobs %s: %.1f s voiced only, %.1f s joined" %
      (sys.argv[5], float(took["voiced"]), float(took["joined"])))
EOF
