#!/usr/bin/env bash
# Smoke run of the training and benchmark pipeline (a few minutes on two
# cores): generates a small training set, trains all three networks into
# data/smoke/net (or $DATA/smoke/net), then runs the quality benchmark on one mixture per
# interference kind with those networks. Checks that every step works, not the
# quality: the networks trained here are far too weakly trained to ship.
# Needs: scripts/deps.sh build tools data
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh build tools data
d=${DATA:-data}/smoke
scripts/data/train.sh smoke "$d/net"
scripts/data/bench.sh smoke "$d/net" 0 > "$d/bench.md"
# Every kind has a row and the average row shows figures.
rows=$(grep -c '^| [a-z]* | 1 |' "$d/bench.md")
grep -q '^| \*\*average\*\* | 10 |' "$d/bench.md" && [ "$rows" -eq 10 ] || {
  echo "smoke.sh: benchmark table incomplete" >&2
  cat "$d/bench.md" >&2
  exit 1
}
cat "$d/bench.md"
