#!/usr/bin/env bash
# The stream count on clean recordings of one talker: velmor and velmorStreams
# run on the clean target of every mixture of a generated set (ID.tgt.txt,
# each a recorded utterance of one talker alone), and the share of them that
# come out as exactly one voiced stream is printed, with the spread of counts.
# Usage: scripts/data/cleanStreams.sh SETDIR [NETDIR]
#   SETDIR  a set made by bench.sh (data/full/rdev-0_-5, ...); NETDIR the
#           weight files (default net)
# The build folder is $VELMOR_BUILD (default build), the number of parallel
# jobs $JOBS; STREAM_SET="NAME=VALUE ..." hands decision values to the
# grouping (velmorStreams --set). The runs go to SETDIR/clean.
set -euo pipefail
cd "$(dirname "$0")/../.."
set=$(realpath "${1:?usage: cleanStreams.sh SETDIR [NETDIR]}")
netdir=$(realpath "${2:-net}")
build=$(realpath "${VELMOR_BUILD:-build}")
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake --build "$build" -j "$jobs" --target velmor velmorStreams >/dev/null
run=$set/clean
mkdir -p "$run"
[ -e "$run/net" ] || ln -s "$netdir" "$run/net"
ls "$set"/*.tgt.txt | sed 's/\.tgt\.txt$//' | xargs -P "$jobs" -I{} sh -c '
  id=$(basename "$1"); cd "$2" && b=$id
  [ -f "$b.eng.64" ] || { "$3/velmor" "$1.tgt.txt" "$b" "$b.cross" "$b.evCross" "$b.eng" > /dev/null &&
    rm -f "$b.cross.64" "$b.evCross.64" "$b.64.pitch.dat" "$b.64.simul.dat"; }
  "$3/tools/velmorStreams" $4 "$b" "$b.eng" "$b.streams" | sed "s/^/$id /"' \
  _ {} "$run" "$build" "$(for v in ${STREAM_SET:-}; do printf -- '--set %s ' "$v"; done)" > "$run/counts.txt"
awk '{n[$4]++; t++} END {printf "%d clean utterances: one stream %.1f %%;", t, 100 * n[1] / t;
  for (k in n) printf " %s streams: %d", k, n[k]; printf "\n"}' "$run/counts.txt"
