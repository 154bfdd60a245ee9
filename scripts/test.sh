#!/usr/bin/env bash
# Builds velmor and runs every test: a warnings-as-errors build and its suite,
# a valgrind memcheck of one end-to-end run, a short fuzz run, a smoke run of
# the training and quality pipeline, then the same
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build tools data
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELMOR_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
# One short end-to-end run under valgrind memcheck, failing on any error or leak.
scripts/memcheck.sh build
# Short fuzz run: the input parser and the whole pipeline (libFuzzer, ASan+UBSan).
scripts/fuzz.sh
# Smoke run of the training and quality pipeline: a small data set; the trained
# single- and multi-unit networks' held-out accuracy at least 10 points above
# their majority class, the shipped networks' P5 >= 65 % and gain >= 4 dB on
# the smoke set.
JOBS="$jobs" scripts/data/smoke.sh

# The Python module is left out here: an instrumented extension cannot be
# loaded into an uninstrumented interpreter.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_WERROR=ON -DVELMOR_SANITIZE=ON \
  -DVELMOR_BUILD_BENCH=OFF -DVELMOR_BUILD_PYTHON=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"
