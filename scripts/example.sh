#!/usr/bin/env bash
# Builds velmor and runs it on the bundled example, a 3-second mixture of two
# synthetic talkers (examples/duet.txt, 20 kHz). Results go to build/example/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_TOOLS=OFF \
  -DVELMOR_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target velmor
mkdir -p build/example
# velmor finds its networks in net/ below the working directory.
build/velmor examples/duet.txt build/example/duet build/example/cross build/example/evCross \
  build/example/eng
echo "Results:"
ls -l build/example
head -c 400 build/example/duet.64.pitchT.dat; echo
