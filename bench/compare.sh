#!/usr/bin/env bash
# Speed and memory of an earlier revision beside the current tree, measured in
# one session on this machine: both velmor programs are built in Release, then
# run alternately on the benchmark mixture of each length with each thread
# count (VELMOR_THREADS; a build without threads runs on one). Prints wall
# time and peak memory per second of audio for both, the ratio, and which of
# the seven result files of the two runs differ ("identical" when none).
#
# Usage: bench/compare.sh REV [SECONDS...]      e.g. bench/compare.sh HEAD~5 5 20 60
# Environment: THREADS (default "1 2 4 all"), WEIGHTS (default the test
# weights tests/data/conformance/net), WORK (default build-compare), REPEAT
# (default 1: with more, the old and the new program run that many times in
# turn, and the fastest time and the largest peak of each are printed), NEW
# (default the current tree: a revision to build as the new program instead,
# so that edits not yet committed take no part), JOBS (default all cores: the
# parallel jobs of the builds, on a machine shared with other builds).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rev=${1:?usage: bench/compare.sh REV [SECONDS...]}
shift
newRev=${NEW:-}
lengths=("$@")
[ ${#lengths[@]} -eq 0 ] && lengths=(5 20 60)
threads=${THREADS:-1 2 4 all}
repeat=${REPEAT:-1}
weights=$(realpath "${WEIGHTS:-tests/data/conformance/net}")
work=$(realpath -m "${WORK:-build-compare}")
cores=$(nproc 2>/dev/null || echo 2)
jobs=${JOBS:-$cores}

# The earlier revision, exported from git, and the current tree.
rm -rf "$work"
mkdir -p "$work/runs"
. bench/revisionBuild.sh
exportRevision "$rev" "$work/old-src"
buildTargets "$work/old-src" "$work/old" "$jobs" velmor
newSrc=$root
if [ -n "$newRev" ]; then
  exportRevision "$newRev" "$work/new-src"
  newSrc=$work/new-src
fi
buildTargets "$newSrc" "$work/new" "$jobs" velmor
buildTargets "$root" "$work/bench" "$jobs" benchInput -DVELMOR_BUILD_BENCH=ON

files="out.64.pitch.dat out.64.simul.dat out.64.pitchT.dat out.64.simulT.dat cross.64 evCross.64 eng.64"
# One run: program, folder, threads; prints "wall_seconds peak_kB".
runOne() {
  local prog=$1 dir=$2 t=$3
  rm -rf "$dir" && mkdir -p "$dir" && ln -s "$weights" "$dir/net" && ln -s ../in.txt "$dir/in.txt"
  (cd "$dir" && VELMOR_THREADS=$t /usr/bin/time -f "%e %M" -o time.txt \
    "$prog" in.txt out cross evCross eng >/dev/null)
  cat "$dir/time.txt"
}

echo "velmor: $rev (old) against ${newRev:-the current tree} (new), $cores cores"
echo
echo "| seconds | threads | old s/s | new s/s | speed-up | old MB/s | new MB/s | files |"
echo "|---|---|---|---|---|---|---|---|"
for s in "${lengths[@]}"; do
  "$work/bench/bench/benchInput" "$s" > "$work/runs/in.txt"
  for t in $threads; do
    n=$t
    [ "$t" = all ] && n=$cores
    oldT="" newT="" oldM=0 newM=0
    for ((r = 0; r < repeat; r++)); do
      read -r t1 m1 < <(runOne "$work/old/velmor" "$work/runs/old" "$n")
      read -r t2 m2 < <(runOne "$work/new/velmor" "$work/runs/new" "$n")
      read -r oldT oldM < <(awk -v a="$oldT" -v b="$t1" -v c="$oldM" -v d="$m1" \
        'BEGIN { print (a == "" || b < a) ? b : a, (d > c) ? d : c }')
      read -r newT newM < <(awk -v a="$newT" -v b="$t2" -v c="$newM" -v d="$m2" \
        'BEGIN { print (a == "" || b < a) ? b : a, (d > c) ? d : c }')
    done
    same=""
    for f in $files; do
      cmp -s "$work/runs/old/$f" "$work/runs/new/$f" || same="$same $f"
    done
    same=${same:-" identical"}
    awk -v s="$s" -v t="$n" -v ot="$oldT" -v nt="$newT" -v om="$oldM" -v nm="$newM" -v f="$same" \
      'BEGIN { printf "| %d | %d | %.3f | %.3f | %.2fx | %.1f | %.1f |%s |\n",
               s, t, ot / s, nt / s, ot / nt, om / 1024 / s, nm / 1024 / s, f }'
  done
done
rm -rf "$work/runs"
