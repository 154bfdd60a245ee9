#!/usr/bin/env bash
# Generates the training mixtures and trains velmor's three networks.
# Usage: scripts/data/train.sh [smoke|full] [NETDIR]
#   smoke: a handful of mixtures, seconds to a minute (checks the pipeline);
#   full:  the mixtures the shipped networks are trained on.
# Everything goes below data/<size>/ (ignored by git); the weight files are
# written to NETDIR (default data/<size>/net; give "net" to replace the
# shipped networks). The build folder is $VELMOR_BUILD (default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
size=${1:-full}
dest=${2:-data/$size/net}
build=${VELMOR_BUILD:-build}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
py=/usr/bin/python3
[ -x $py ] || py=python3
case $size in smoke|full) ;; *) echo "train.sh: size must be smoke or full" >&2; exit 2;; esac

stamp() { echo "[$(date +%T)] $*"; }
root=$PWD
work=$root/data/$size
sdir=$work/stage${OCTAVE:+-$OCTAVE}
rm -rf "$sdir"
mkdir -p "$sdir" "$dest"

stamp "building the tools in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target velmor trainNet idealMask >/dev/null
tools=$root/$build/tools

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

# One list line per item: number, mixture, pitch lags, ideal mask; in shards.
i=0
for f in "$work"/train/*.mix.txt; do
  b=${f%.mix.txt}
  echo "$i $b.mix.txt $b.lag.txt $b.ibm.txt"
  i=$((i + 1))
done > "$sdir/items.txt"
split -n "r/$jobs" -d -a 3 "$sdir/items.txt" "$sdir/shard."

nets=$sdir/net
mkdir -p "$nets"
for stage in 1 2 3; do
  stamp "stage $stage: network inputs"
  ls "$sdir"/shard.* | xargs -P "$jobs" -I{} \
    "$tools/trainNet" extract $stage "$nets" {} {}.s$stage.bin ${OCTAVE:-}
  stamp "stage $stage: training"
  "$tools/trainNet" fit $stage "$nets" "$nets" $((stage * 101)) "$sdir"/shard.*.s$stage.bin |
    tee "$sdir/fit$stage.log" | tail -1
  rm -f "$sdir"/shard.*.s$stage.bin
done
cp "$nets"/MLP1.64.dat "$nets"/MLP2.64.dat "$nets"/MLP3.64.dat "$dest"/
stamp "weight files written to $dest"
