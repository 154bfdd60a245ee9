#!/usr/bin/env bash
# Smoke run of the training and benchmark pipeline (a few minutes on two
# cores): generates a small training set, trains all three networks into
# data/smoke/net (or $DATA/smoke/net), then runs the quality benchmark on one
# mixture per interference kind, with those networks and with the shipped ones
# (net/). The networks trained here are far too weakly trained to ship, so the
# floors it checks are ones that any working pipeline clears by a wide margin:
#   - the single-unit and multi-unit networks trained here score a held-out
#     accuracy at least ACC_MARGIN (default 10) points above their
#     majority-class share, which a network that ignores its inputs cannot
#     exceed (measured: about 19 and 23 points above);
#   - the shipped networks reach an average P5 of at least P5_FLOOR (default
#     65 %) and an average gain of at least GAIN_FLOOR (default 4 dB) on the
#     benchmark set (measured: 80.6 % and 6.19 dB);
#   - both benchmark tables have a row for every kind;
#   - the recorded talkers' splits keep their rules (sources.py verify and
#     sourcesTest.py), a recorded set is the same byte for byte whatever the
#     number of worker processes, and the benchmark on the recorded
#     development sets (every kind, full band; the talker pairs, 8 kHz) gives
#     a row for every kind in every table, the scale-invariant SDR table
#     included.
# The candidate-comparison network's figure is printed but has no floor: the
# smoke set yields a few hundred of its examples, most from a handful of
# mixtures, and on its held-out part even the shipped network stays below the
# majority-class share.
# TRAINED_NET and SHIPPED_NET point the checks at other weight files in place of
# the ones trained here and of net/ (e.g. to see that untrained ones fail).
# Needs: scripts/deps.sh build tools data
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh build tools data
py=/usr/bin/python3
[ -x $py ] || py=python3
d=${DATA:-data}/smoke
build=${VELMOR_BUILD:-build}
trained=${TRAINED_NET:-$d/net}
shipped=${SHIPPED_NET:-net}

# The sample files of the three stages stay in the stage folder for scoring.
KEEP=1 scripts/data/train.sh smoke "$d/net"
stage=$d/stage-net
for s in 1 2 3; do
  "$build/tools/trainNet" score $s "$trained" "$stage"/shard.*.s$s.bin > "$d/score$s.txt"
done
rm -f "$stage"/shard.*.s?.bin
scripts/data/bench.sh smoke "$d/net" 0 > "$d/bench.md"
scripts/data/bench.sh smoke "$shipped" 0 > "$d/bench-shipped.md"
scripts/data/bench.sh smoke "$shipped" 0 rdev > "$d/bench-rdev.md"
scripts/data/bench.sh smoke "$shipped" 0 rdev-pairs 8k > "$d/bench-rdev-pairs.md"

fail=0
$py scripts/data/sourcesTest.py 2> "$d/sourcesTest.txt" || { cat "$d/sourcesTest.txt" >&2; fail=1; }
$py scripts/data/sources.py verify || fail=1
for j in 1 3; do
  rm -rf "$d/repro$j"
  $py scripts/data/gen.py --set rdev-pairs --size smoke --snr=0,-5 --band 8k \
    --out "$d/repro$j" --jobs $j > /dev/null
done
diff -r "$d/repro1" "$d/repro3" > /dev/null || {
  echo "smoke.sh: the recorded set differs between one and three worker processes" >&2
  fail=1
}
# Each recorded table: a row per kind (n = 1) and the average; the SI-SDR
# table's rows end in their item count.
for t in "$d/bench-rdev.md:9" "$d/bench-rdev-pairs.md:2"; do
  f=${t%:*} k=${t##*:}
  rows=$(grep -c '^| [a-z]* | 1 |' "$f" || true)
  si=$(grep -c '^| [a-z]* | [-0-9.]* | [-0-9.]* | [-0-9.]* | [-0-9.]* | [-0-9.]* | [-0-9.]* | [0-9.]* | [0-9.]* | 1 |$' "$f" || true)
  [ "$rows" -eq "$k" ] && [ "$si" -eq "$k" ] && grep -q '^| \*\*average\*\* | '"$k"' |' "$f" || {
    echo "smoke.sh: recorded benchmark table $f incomplete" >&2
    cat "$f" >&2
    fail=1
  }
done
# Every kind has a row and the average row shows figures.
for t in "$d/bench.md" "$d/bench-shipped.md"; do
  rows=$(grep -c '^| [a-z]* | 1 |' "$t" || true)
  grep -q '^| \*\*average\*\* | 10 |' "$t" && [ "$rows" -eq 10 ] || {
    echo "smoke.sh: benchmark table $t incomplete" >&2
    cat "$t" >&2
    fail=1
  }
done
echo "Networks trained here, held-out accuracy ($trained):"
$py scripts/data/bench.py accuracy "${ACC_MARGIN:-10}" "$d/score1.txt" "$d/score2.txt" || fail=1
tail -1 "$d/score3.txt"
echo
echo "Benchmark, networks trained here:"
cat "$d/bench.md"
echo
echo "Benchmark, shipped networks ($shipped):"
cat "$d/bench-shipped.md"
$py scripts/data/bench.py floors "$d/bench-shipped.md" "${P5_FLOOR:-65}" "${GAIN_FLOOR:-4}" || fail=1
echo
echo "Benchmark on the recorded development sets, shipped networks:"
for f in "$d/bench-rdev.md" "$d/bench-rdev-pairs.md"; do
  sed -n '/scale-invariant/,/average/p' "$f"
done
[ $fail -eq 0 ] || { echo "smoke.sh: FAILED" >&2; exit 1; }
