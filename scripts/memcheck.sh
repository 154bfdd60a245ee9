#!/usr/bin/env bash
# Runs one short end-to-end case of velmor (0.3 s of a voice against a tone,
# all five result files) under valgrind's memcheck and fails on any memory
# error or on any definitely or indirectly lost block.
# Usage: scripts/memcheck.sh [build folder]   (default: build; built first when
#        it has no velmor program yet)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
command -v valgrind >/dev/null || { echo "memcheck.sh: valgrind is missing (scripts/deps.sh build)" >&2; exit 1; }
if [ ! -x "$build/velmor" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target velmor >/dev/null
fi
velmor=$(cd "$build" && pwd)/velmor

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r tests/data/conformance/net "$work/net"
head -n 6000 tests/data/conformance/c2.txt >"$work/in.txt"

set +e
(cd "$work" && valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
  --track-origins=yes --log-file=memcheck.log \
  "$velmor" in.txt out cross evCross eng >stdout.txt 2>stderr.txt)
rc=$?
set -e
if [ "$rc" -ne 0 ]; then
  cat "$work/memcheck.log" "$work/stderr.txt" >&2
  [ "$rc" -eq 99 ] && echo "memcheck: memory errors or leaks (see above)" >&2 ||
    echo "memcheck: velmor exited with status $rc" >&2
  exit 1
fi
for f in out.64.pitch.dat out.64.simul.dat out.64.pitchT.dat out.64.simulT.dat cross.64 evCross.64 eng.64; do
  [ -s "$work/$f" ] || { echo "memcheck: result file $f missing" >&2; exit 1; }
done
echo "memcheck: $(grep -o "ERROR SUMMARY: [0-9]* errors" "$work/memcheck.log"); $(grep -o "in use at exit: .*" "$work/memcheck.log")"
