#!/usr/bin/env bash
# Builds velmor and runs every test: a warnings-as-errors build and its suite
# (the Python module and its tests required: a missing pybind11, numpy, pytest
# or Dask stops the run), a valgrind memcheck of one end-to-end run, a short
# fuzz run, a smoke run of the training and quality pipeline, then the same
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
# JOBS=N runs the builds, the tests and the smoke run N at a time (default:
# all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "test.sh: JOBS must be a positive whole number, not '$jobs'" >&2; exit 2; }
# Each step is stamped with the time of day, so a slow step shows in the log.
stamp() { echo "[$(date +%T)] test.sh: $*"; }
stamp "installing what is missing"
scripts/deps.sh build tools data

stamp "release build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELMOR_WERROR=ON -DVELMOR_REQUIRE_PYTHON=ON >/dev/null
cmake --build build -j "$jobs"
stamp "release tests"
ctest --test-dir build --output-on-failure -j "$jobs"
stamp "memcheck"
# One short end-to-end run under valgrind memcheck, failing on any error or leak.
scripts/memcheck.sh build
stamp "fuzz"
# Short fuzz run: the input parser and the whole pipeline (libFuzzer, ASan+UBSan).
scripts/fuzz.sh
# Smoke run of the training and quality pipeline: a small data set; the trained
# single- and multi-unit networks' held-out accuracy at least 10 points above
# their majority class, the shipped networks' P5 >= 65 % and gain >= 4 dB on
# the smoke set.
stamp "smoke run"
JOBS="$jobs" scripts/data/smoke.sh

# The Python module is left out here: an instrumented extension cannot be
# loaded into an uninstrumented interpreter. Line tables alone (-g1) are
# enough for the sanitizers' reports and build in two thirds of the time of
# full debug information.
stamp "sanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DVELMOR_WERROR=ON -DVELMOR_SANITIZE=ON -DVELMOR_BUILD_BENCH=OFF -DVELMOR_BUILD_PYTHON=OFF >/dev/null
cmake --build build-asan -j "$jobs"
stamp "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"
stamp "all passed"
