#!/usr/bin/env bash
# Smoke run of the training and benchmark pipeline (a few minutes on two
# cores): generates a small training set, trains all three networks into
# data/smoke/net, then runs the quality benchmark on one mixture per
# interference kind with those networks. Checks that every step works, not the
# quality: the networks trained here are far too weakly trained to ship.
# Needs: scripts/deps.sh build tools data
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/data/train.sh smoke data/smoke/net
scripts/data/bench.sh smoke data/smoke/net 0 > data/smoke/bench.md
# Every kind has a row and the average row shows figures.
rows=$(grep -c '^| [a-z]' data/smoke/bench.md)
grep -q '^| \*\*average\*\* | 10 |' data/smoke/bench.md && [ "$rows" -eq 10 ] || {
  echo "smoke.sh: benchmark table incomplete" >&2
  cat data/smoke/bench.md >&2
  exit 1
}
cat data/smoke/bench.md
