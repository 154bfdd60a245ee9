#!/usr/bin/env bash
# Generates the training mixtures and trains velmor's three networks.
# Usage: [BALANCED="1 2"] [OCTAVE=octave] scripts/data/train.sh [smoke|full|recorded|large] [NETDIR]
#   smoke:    a handful of mixtures, seconds to a minute (checks the pipeline);
#   full:     the mixtures the shipped networks are trained on;
#   recorded: 2400 mixtures, half of them of recorded talkers of the training
#             split (scripts/data/SOURCES.md), for candidate networks;
#   large:    7200 mixtures made the same way (the shipped networks).
# Everything goes below data/<size>/ (ignored by git); the weight files are
# written to NETDIR (default data/<size>/net; give "net" to replace the
# shipped networks). The build folder is $VELMOR_BUILD (default build), the
# data folder $DATA (default data), the number of parallel jobs $JOBS.
set -euo pipefail
cd "$(dirname "$0")/../.."
size=${1:-full}
dest=${2:-data/$size/net}
build=${VELMOR_BUILD:-build}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
py=/usr/bin/python3
[ -x $py ] || py=python3
case $size in smoke|full|recorded|large) ;;
  *) echo "train.sh: size must be smoke, full, recorded or large" >&2; exit 2;;
esac

stamp() { echo "[$(date +%T)] $*"; }
# Stages listed in $BALANCED (default "1 2", the shipped networks) weigh their
# two classes equally; $OCTAVE=octave
# adds the single-unit inputs at twice and half the true lag as negatives.
# $FROM with $STAGES (e.g. FROM=net STAGES="2 3") retrains only some stages.
BALANCED=${BALANCED-1 2}
balanced() { case " $BALANCED " in *" $1 "*) echo balanced;; esac; }
# The multi-unit examples of the large set (about 96 million units along the
# true contours, 18 GB as read) are thinned to one in three, as many as the
# 2400 mixtures of "recorded" give, so that the fit fits in memory.
thinned() { [ "$size" = large ] && [ "$1" = 2 ] && echo every=3; true; }
root=$PWD
# The build and data folders may be given relative to the repository or absolute.
abs() { case $1 in /*) echo "$1";; *) echo "$root/$1";; esac; }
data=$(abs "${DATA:-data}")
work=$data/$size
sdir=$work/stage-$(basename "$dest")
rm -rf "$sdir"
mkdir -p "$sdir" "$dest"

stamp "building the tools in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target velmor trainNet idealMask >/dev/null
tools=$(abs "$build")/tools

# The mixtures are deterministic, so a complete earlier generation is reused.
if [ ! -f "$work/train/complete" ]; then
  rm -rf "$work/train"
  stamp "generating the training mixtures"
  $py scripts/data/gen.py --set train --size "$size" --out "$work/train" --jobs "$jobs"
  stamp "pitch truth (Praat) and ideal binary masks"
  for f in "$work"/train/*.tgt.wav; do echo "$f ${f%.tgt.wav}.lag.txt"; done > "$sdir/praat.txt"
  praat --run scripts/data/pitch.praat "$sdir/praat.txt"
  ls "$work"/train/*.mix.txt | sed 's/\.mix\.txt$//' |
    xargs -P "$jobs" -I{} "$tools/idealMask" {}.tgt.txt {}.itf.txt {}.ibm.txt
  touch "$work/train/complete"
fi

# One list line per item: number, mixture, pitch lags, ideal mask and, for a
# recorded item that went through a 16- or 8-kHz channel (its voice in
# items.tsv ends in /16k or /8k), the highest frequency it holds; in shards.
awk -F'\t' '{ b = 0; if ($4 ~ /\/16k$/) b = 8000; else if ($4 ~ /\/8k$/) b = 4000; print $1, b }' \
  "$work/train/items.tsv" > "$sdir/bands.txt"
ls "$work"/train/*.mix.txt | awk -v bands="$sdir/bands.txt" '
  BEGIN { while ((getline l < bands) > 0) { split(l, a, " "); band[a[1]] = a[2] } }
  { b = $0; sub(/\.mix\.txt$/, "", b); id = b; sub(/.*\//, "", id)
    print NR - 1, b ".mix.txt", b ".lag.txt", b ".ibm.txt", (id in band) ? band[id] : 0 }' \
  > "$sdir/items.txt"
split -n "r/$jobs" -d -a 3 "$sdir/items.txt" "$sdir/shard."

nets=$sdir/net
mkdir -p "$nets"
# $FROM: start from the weight files of that folder and train only $STAGES.
[ -n "${FROM:-}" ] && cp "$FROM"/MLP1.64.dat "$FROM"/MLP2.64.dat "$FROM"/MLP3.64.dat "$nets"/
todo=" ${STAGES:-1 2 3} "
fitStage() {
  stamp "stage $1: training"
  "$tools/trainNet" fit $1 "$nets" "$nets" $(($1 * 101)) $(balanced $1) $(thinned $1) \
    "$sdir"/shard.*.s$1.bin |
    tee "$sdir/fit$1.log" | tail -1
  [ -n "${KEEP:-}" ] || rm -f "$sdir"/shard.*.s$1.bin
}
if [[ $todo == *" 1 "* ]]; then
  stamp "stage 1: network inputs"
  ls "$sdir"/shard.??? | xargs -P "$jobs" -I{} \
    "$tools/trainNet" extract 1 "$nets" {} {}.s1.bin ${OCTAVE:-}
  fitStage 1
fi
# Stages 2 and 3 both build on the single-unit networks only, so their inputs
# come from one pass over the mixtures.
later=""
for s in 2 3; do [[ $todo == *" $s "* ]] && later=$later$s; done
if [ -n "$later" ]; then
  stamp "stages $later: network inputs"
  outs=""
  for s in $(echo "$later" | fold -w1); do outs="$outs {}.s$s.bin"; done
  ls "$sdir"/shard.??? | xargs -P "$jobs" -I{} sh -c "\"$tools/trainNet\" extract $later \"$nets\" {} $outs"
  for s in $(echo "$later" | fold -w1); do fitStage $s; done
fi
cp "$nets"/MLP1.64.dat "$nets"/MLP2.64.dat "$nets"/MLP3.64.dat "$dest"/
stamp "weight files written to $dest"
