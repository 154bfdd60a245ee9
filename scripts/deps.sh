#!/usr/bin/env bash
# Installs the Debian packages that velmor's build, tests and tools need.
# As root it runs apt-get; otherwise it prints the one command that would.
# Usage: scripts/deps.sh [group...]   groups: build (default), tools, data, recorded
set -euo pipefail

declare -A PKGS
# Compiler, build system and test frameworks; the audio front end
# velmor-separate (sound files, resampling, pictures, the summary, options).
# The Python module and its corpus runs (pybind11, numpy, Dask, pytest).
# A headless browser for the test of the listening page (chromium).
PKGS[build]="g++ cmake make pkg-config libgtest-dev libbenchmark-dev valgrind clang libclang-rt-14-dev libsndfile1-dev libsoxr-dev libcairo2-dev libfontconfig-dev nlohmann-json3-dev libcli11-dev pybind11-dev python3-dev python3-numpy python3-dask python3-distributed python3-pytest chromium"
# Audio file input/output and resampling for the audio tools.
PKGS[tools]="libsndfile1-dev libsamplerate0-dev"
# Training and evaluation data: speech synthesis, pitch truth, music, peers,
# the telephony test set's recorded talkers (prompts, one talker for each of
# four languages) and the recorded talkers of the recorded sets (phrases,
# letters and words of many languages; scripts/data/SOURCES.md).
PKGS[data]="flite espeak-ng praat fluidsynth fluid-soundfont-gm sox aubio-tools python3 python3-numpy wamerican asterisk-core-sounds-en-wav asterisk-core-sounds-fr-wav asterisk-core-sounds-it-wav asterisk-core-sounds-ru-wav tuxpaint-stamps-default klettres-data ktuberling-data"
# The example of recorded talkers (examples/recorded.sh): sox and the stamps'
# spoken descriptions.
PKGS[recorded]="sox tuxpaint-stamps-default"

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build)
want=()
for g in "${groups[@]}"; do
  [ -n "${PKGS[$g]+x}" ] || { echo "deps.sh: unknown group '$g'" >&2; exit 2; }
  for p in ${PKGS[$g]}; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || want+=("$p")
  done
done
[ ${#want[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${want[@]}" >/dev/null
else
  echo "Missing packages; install them with:" >&2
  echo "  sudo apt-get install -y ${want[*]}" >&2
  exit 1
fi
