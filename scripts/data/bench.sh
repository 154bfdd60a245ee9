#!/usr/bin/env bash
# Separation-quality benchmark: runs velmor on a generated development set
# (other sentences, seeds and interference instances than the training set,
# every interference kind) and prints pitch detection rates beside Praat's
# and aubio's yin, the HIT and FA of the target's final mask against the ideal
# binary mask, and the SNR of its resynthesis. The contours are grouped into
# streams (velmorStreams) and the headline table gives, for the stream that
# best follows the target, its coverage, purity, HIT - FA and SNR gain, beside
# three groupings of the same contours (each contour its own stream, all in
# one, the oracle).
# The stream table also gives scale-invariant SDR improvements against the
# clean target (picked stream, best stream, ideal mask, oracle grouping) and
# the share of mixtures with as many streams as voiced sources (a babble is
# background: the target is its only voice).
# Usage: scripts/data/bench.sh [smoke|full] [NETDIR] [SNRS] [SET] [BAND]
#   NETDIR: the weight files to use (default net); SNRS: comma separated dB
#   (default 0); SET: dev (default), the development set of synthetic
#   voices; test, the telephony prompts; rdev or rtest, a recorded talker of
#   the development or test split with every interference kind; rdev-pairs or
#   rtest-pairs, two recorded talkers (see scripts/data/SOURCES.md). BAND (the
#   recorded sets): full (default), 16k or 8k; a band-limited set is analysed
#   by velmor-separate told its band (--bandwidth 8000 or 4000). The build folder is
#   $VELMOR_BUILD (default build), the data folder $DATA (default data), the
#   number of parallel jobs $JOBS.
set -euo pipefail
cd "$(dirname "$0")/../.."
size=${1:-full}
netdir=$(cd "${2:-net}" && pwd)
snrs=${3:-0}
set=${4:-dev}
band=${5:-full}
build=${VELMOR_BUILD:-build}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
py=/usr/bin/python3
[ -x $py ] || py=python3
case $size in smoke|full) ;; *) echo "bench.sh: size must be smoke or full" >&2; exit 2;; esac
case $set in dev|test|rdev|rtest|rdev-pairs|rtest-pairs) ;;
  *) echo "bench.sh: set must be dev, test, rdev, rtest, rdev-pairs or rtest-pairs" >&2; exit 2;;
esac
case $band in full) ;; 16k|8k) case $set in r*) ;;
  *) echo "bench.sh: band $band is for the recorded sets" >&2; exit 2;; esac;;
  *) echo "bench.sh: band must be full, 16k or 8k" >&2; exit 2;;
esac
bandTag=
[ "$band" = full ] || bandTag=-$band
stamp() { echo "[$(date +%T)] $*" >&2; }
root=$PWD
# The build and data folders may be given relative to the repository or absolute.
abs() { case $1 in /*) echo "$1";; *) echo "$root/$1";; esac; }
data=$(abs "${DATA:-data}")
dev=$data/$size/$set-${snrs//,/_}$bandTag
if [ "$set" = dev ]; then
  run=$data/$size/bench-$(basename "$netdir")-${snrs//,/_}
else
  run=$data/$size/bench-$set-$(basename "$netdir")-${snrs//,/_}$bandTag
fi

stamp "building velmor and the tools in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target velmor velmor-separate idealMask evalSep velmorStreams \
  evalStreams >/dev/null
tools=$(abs "$build")/tools
velmor=$(abs "$build")/velmor
separate=$(abs "$build")/separate/velmor-separate

if [ ! -f "$dev/complete" ]; then
  rm -rf "$dev"
  stamp "generating the development mixtures"
  $py scripts/data/gen.py --set "$set" --size "$size" --snr="$snrs" --band "$band" --out "$dev" \
    --jobs "$jobs" >&2
  stamp "pitch of target, interference and mixture (Praat), yin, ideal masks"
  for f in "$dev"/*.mix.txt; do
    b=${f%.mix.txt}
    echo "$b.tgt.wav $b.lag.txt"
    echo "$b.itf.wav $b.itflag.txt"
    echo "$b.mix.wav $b.praat.txt"
  done > "$dev/praat.list"
  praat --run scripts/data/pitch.praat "$dev/praat.list"
  for f in "$dev"/*.mix.txt; do
    b=${f%.mix.txt}
    aubiopitch -i "$b.mix.wav" -p yin -r 20000 -B 800 -H 200 > "$b.aubio"
    $py scripts/data/bench.py yin "$b.aubio" "$(wc -l < "$f")" "$b.yin.txt"
  done
  ls "$dev"/*.mix.txt | sed 's/\.mix\.txt$//' |
    xargs -P "$jobs" -I{} "$tools/idealMask" {}.tgt.txt {}.itf.txt {}.ibm.txt
  touch "$dev/complete"
fi

if [ "${REGROUP:-0}" = 1 ] && [ -d "$run/out" ]; then
  stamp "keeping the velmor runs in $run"
else
  stamp "running velmor on $(ls "$dev"/*.mix.txt | wc -l) mixtures"
  rm -rf "$run"
  mkdir -p "$run/out"
  ln -s "$netdir" "$run/net"
  start=$(date +%s)
  if [ "$band" = full ]; then
    ls "$dev"/*.mix.txt | sed 's/\.mix\.txt$//' | xargs -P "$jobs" -I{} sh -c \
      'cd "$1" && b=out/$(basename "$3") && "$2" "$3.mix.txt" "$b" "$b.cross" "$b.evCross" "$b.eng" \
         > /dev/null && rm -f "$b.cross.64" "$b.evCross.64"' _ "$run" "$velmor" {}
  else
    # A band-limited set is analysed as what it is: velmor-separate is told the
    # band (half the rate of the channel it went through) and writes velmor's
    # own result files, which are moved to where velmor's would be.
    bandHz=$(( ${band%k} * 500 ))
    ls "$dev"/*.mix.txt | sed 's/\.mix\.txt$//' | xargs -P "$jobs" -I{} sh -c \
      'cd "$1" && id=$(basename "$3") && VELMOR_NET="$1/net" VELMOR_THREADS=1 "$2" -q --no-pictures --no-report \
         --velmor-files --bandwidth "$4" -o sep "$3.mix.txt" && s=sep/$id.mix/$id.mix &&
       for f in 64.pitch.dat 64.simul.dat 64.pitchT.dat 64.simulT.dat; do mv "$s.$f" "out/$id.$f"; done &&
       mv "$s.eng.64" "out/$id.eng.64" && rm -rf "sep/$id.mix"' _ "$run" "$separate" {} "$bandHz"
  fi
  stamp "velmor runs took $(( $(date +%s) - start )) s"
fi
# The unit energies (eng.64) feed the stream grouping; the cross-channel files
# written with them are not needed.
start=$(date +%s)
ls "$dev"/*.mix.txt | sed 's/\.mix\.txt$//' | xargs -P "$jobs" -I{} sh -c \
  'b=$1/out/$(basename "$2") && "$3/velmorStreams" $4 "$b" "$b.eng" "$b.streams" > /dev/null' \
  _ "$run" {} "$tools" "$(for v in ${STREAM_SET:-}; do printf -- '--set %s ' "$v"; done)"
stamp "stream grouping took $(( $(date +%s) - start )) s"

stamp "evaluating"
ls "$dev"/*.mix.txt | sed 's/\.mix\.txt$//' | xargs -P "$jobs" -I{} sh -c '
  id=$(basename "$1"); o=$2/out/$id.64
  { printf "%s\t" "$id"; "$3/evalSep" "$1.mix.txt" "$1.lag.txt" "$1.itflag.txt" "$1.ibm.txt" \
      "$o.pitchT.dat" "$o.simulT.dat" "$1.praat.txt" "$1.yin.txt"; } > "$2/out/$id.eval"' \
  _ {} "$run" "$tools"
ls "$dev"/*.mix.txt | sed 's/\.mix\.txt$//' | xargs -P "$jobs" -I{} sh -c '
  id=$(basename "$1"); o=$2/out/$id
  { printf "%s\t" "$id"; "$3/evalStreams" --target "$1.tgt.txt" "$1.mix.txt" "$1.lag.txt" "$1.ibm.txt" \
      "$o.64.pitchT.dat" "$o.64.simulT.dat" "$o.streams"; } > "$2/out/$id.seval"' \
  _ {} "$run" "$tools"
cat "$run"/out/*.eval > "$run/results.tsv"
cat "$run"/out/*.seval > "$run/streams.tsv"
$py scripts/data/bench.py streams "$dev/items.tsv" "$run/streams.tsv" "$run/results.tsv" |
  tee "$run/streams.md"
echo
echo "Contour figures: P5/P10/P20 are multi-pitch detection rates (some contour within 5/10/20 %"
echo "of the true lag); HIT, FA and the SNRs are those of the oracle-selected contours (the"
echo "union of the contours that mostly follow the target)."
$py scripts/data/bench.py table "$dev/items.tsv" "$run/results.tsv" | tee "$run/table.md"
