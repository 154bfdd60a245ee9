#!/usr/bin/env bash
# Builds velmor, velmor-separate and the tools, and runs both programs on the
# bundled example, a 3-second mixture of two synthetic talkers
# (examples/duet.txt, 20 kHz). Results go to build-example/out/.
# JOBS=N builds N at a time and runs the programs on N threads (default: all
# cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "example.sh: JOBS must be a positive whole number, not '$jobs'" >&2; exit 2; }
export VELMOR_THREADS=$jobs
scripts/deps.sh build tools
cmake -S . -B build-example -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_TESTS=OFF \
  -DVELMOR_BUILD_BENCH=OFF -DVELMOR_BUILD_PYTHON=OFF >/dev/null
cmake --build build-example -j "$jobs"
mkdir -p build-example/out
# velmor finds its networks in net/ below the working directory.
build-example/velmor examples/duet.txt build-example/out/duet build-example/out/cross build-example/out/evCross \
  build-example/out/eng
echo "velmor results:"
ls -l build-example/out
head -c 400 build-example/out/duet.64.pitchT.dat; echo
# The voices, their pitch tracks, masks, summary and picture.
build-example/separate/velmor-separate -o build-example/out examples/duet.txt
echo "velmor-separate results:"
ls -l build-example/out/duet
