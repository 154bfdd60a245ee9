#!/usr/bin/env bash
# Results of an earlier revision beside the current tree on the development
# set of the separation-quality benchmark (the set scripts/data/bench.sh full
# uses: 200 mixtures at 0 dB, every interference kind). Both velmor programs
# are built in Release and run on every mixture with the shipped weights,
# one thread each and JOBS mixtures at a time, writing all seven result
# files. Prints a markdown report: per result file, the mixtures whose file is
# byte-identical, the pitch lags, mask units and printed reals that differ
# (compared as text: how many, how many by one unit in the last place, the
# largest absolute difference and the most trailing digits that differ), the
# mixtures whose contour count differs and those with any file that differs,
# and the benchmark's average figures for both builds side by side.
#
# Only velmor comes from REV: the ideal masks and the evaluation (idealMask,
# evalSep, scripts/data/bench.py) are the current tree's for both builds, so
# that a figure that differs comes from velmor alone. When the development
# set does not exist yet, scripts/data/bench.sh full makes it (it then also
# runs the current tree on it, with its own output in WORK/bench.sh.md).
#
# Usage: bench/devCompare.sh REV              e.g. bench/devCompare.sh HEAD~5
# Environment: JOBS (default the number of cores), WEIGHTS (default net),
# DATA (default data; the set is DATA/full/dev-0), WORK (default
# build-devcompare: the builds, runs/old/ID/ and runs/new/ID/ with each
# mixture's result files and figures, and the two benchmark tables), NEW
# (default the current tree: a revision whose velmor and tools are built as
# the new side instead, so that edits not yet committed take no part).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rev=${1:?usage: bench/devCompare.sh REV}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
weights=$(realpath "${WEIGHTS:-net}")
data=$(realpath -m "${DATA:-data}")
work=$(realpath -m "${WORK:-build-devcompare}")
dev=$data/full/dev-0
py=/usr/bin/python3
[ -x $py ] || py=python3
stamp() { echo "[$(date +%T)] $*" >&2; }
. bench/revisionBuild.sh

# The earlier revision's velmor; the new side's velmor and evaluation tools
# (the current tree's, or those of revision NEW).
oldRev=$(git rev-parse --short "$rev^{commit}")
newRev=$(git rev-parse --short "${NEW:-HEAD}^{commit}")
newName="the current tree at $newRev"
mkdir -p "$work"
rm -rf "$work/old" "$work/runs"
newSrc=$root
if [ -n "${NEW:-}" ]; then
  newName=$newRev
  exportRevision "$newRev" "$work/new-src"
  newSrc=$work/new-src
fi
stamp "building velmor of $oldRev in $work/old"
exportRevision "$oldRev" "$work/old-src"
buildTargets "$work/old-src" "$work/old" "$jobs" velmor -DVELMOR_WERROR=ON
stamp "building velmor, idealMask and evalSep of $newName in $work/new"
buildTargets "$newSrc" "$work/new" "$jobs" "velmor idealMask evalSep" \
  -DVELMOR_BUILD_TOOLS=ON -DVELMOR_WERROR=ON

if [ ! -f "$dev/complete" ]; then
  stamp "no development set in $dev yet: scripts/data/bench.sh full makes it"
  VELMOR_BUILD=$work/new DATA=$data JOBS=$jobs \
    "$newSrc/scripts/data/bench.sh" full "$weights" 0 > "$work/bench.sh.md"
fi
ls "$dev"/*.mix.txt | sed 's/\.mix\.txt$//' > "$work/mixtures"
count=$(wc -l < "$work/mixtures")
[ "$count" -gt 0 ] || { echo "devCompare.sh: no mixtures in $dev" >&2; exit 1; }

# Every mixture once for each build, one "SIDE PATH" line each.
bothSides() {
  while read -r b; do
    echo "old $b"
    echo "new $b"
  done < "$work/mixtures"
}

# Both builds on every mixture, interleaved so that they share the machine
# alike: runs/SIDE/ID holds the seven result files and the run's wall time.
stamp "running both builds on $count mixtures, $jobs at a time"
bothSides |
  xargs -P "$jobs" -L 1 sh -c '
    work=$1 side=$3 b=$4 d=$1/runs/$3/$(basename "$4")
    mkdir -p "$d" && ln -s "$2" "$d/net" && cd "$d" &&
      VELMOR_THREADS=1 /usr/bin/time -f %e -o time.txt \
        "$work/$side/velmor" "$b.mix.txt" out cross evCross eng > /dev/null ||
      { echo "devCompare.sh: velmor ($side) failed on $b" >&2; exit 1; }' \
    _ "$work" "$weights"

# The benchmark's figures of each run and its table per build, as bench.sh
# computes them from the final pitch and mask files.
stamp "evaluating"
bothSides |
  xargs -P "$jobs" -L 1 sh -c '
    b=$3 id=$(basename "$3") o=$1/runs/$2/$(basename "$3")
    { printf "%s\t" "$id"; "$1/new/tools/evalSep" "$b.mix.txt" "$b.lag.txt" "$b.itflag.txt" \
        "$b.ibm.txt" "$o/out.64.pitchT.dat" "$o/out.64.simulT.dat" "$b.praat.txt" \
        "$b.yin.txt"; } > "$o/eval"' _ "$work"
for side in old new; do
  cat "$work/runs/$side"/*/eval > "$work/results-$side.tsv"
  $py scripts/data/bench.py table "$dev/items.tsv" "$work/results-$side.tsv" \
    > "$work/table-$side.md"
done

echo "# velmor $oldRev (old) against $newName (new)"
echo
echo "Development set ${dev#"$root"/}: $count mixtures; weights ${weights#"$root"/};" \
  "each run on one thread, $jobs at a time."
$py bench/devCompare.py "$dev/items.tsv" "$work/runs/old" "$work/runs/new" \
  "$work/table-old.md" "$work/table-new.md"
