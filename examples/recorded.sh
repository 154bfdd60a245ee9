#!/usr/bin/env bash
# Separates a mixture of two recorded talkers: a man (Bulgarian) and a woman
# (Belarusian) reading the descriptions of drawing stamps, from the Debian
# package tuxpaint-stamps-default. Their phrases are joined with short pauses,
# each talker brought to the same peak level, and the two mixed into 5 s of
# 44.1-kHz mono (16-bit WAV); the same files give the same mixture on every
# run. It then builds velmor-separate and runs it on the mixture.
#
#   examples/recorded.sh [OUT]      mixes, builds, separates into OUT
#                                   (default build-example/recorded) and
#                                   opens the listening page when it can
#   examples/recorded.sh --mix FILE only writes the mixture to FILE
#
# JOBS=N builds N at a time and runs the program on N threads (default: all
# cores).
set -euo pipefail
cd "$(dirname "$0")/.."
stamps=/usr/share/tuxpaint/stamps
# The man's phrases, then the woman's; she starts 0.4 s after him.
man=(animals/birds/adelaide-rosella_desc_bg.ogg animals/birds/albino_peahen_desc_bg.ogg
     animals/birds/cartoon/tux_desc_bg.ogg animals/amphibians/frog_desc_bg.ogg)
woman=(animals/birds/cuckoo_desc_be.ogg animals/birds/hen_desc_be.ogg animals/birds/guineafowl_desc_be.ogg)
seconds=5

die() { echo "recorded.sh: $*" >&2; exit 1; }

# The mixture, written to $1.
mix() {
  local out=$1 tmp f i
  command -v sox >/dev/null || die "sox is missing; install the Debian package sox (scripts/deps.sh recorded)"
  for f in "${man[@]}" "${woman[@]}"; do
    [ -f "$stamps/$f" ] ||
      die "$stamps/$f is missing; install the Debian package tuxpaint-stamps-default (scripts/deps.sh recorded)"
  done
  tmp=$(mktemp -d)
  # shellcheck disable=SC2064
  trap "rm -rf '$tmp'" RETURN
  # -D: no dither, so that the same files give the same samples.
  i=0
  for f in "${man[@]}"; do
    sox -D "$stamps/$f" -r 44100 -c 1 "$tmp/m$i.wav" remix - pad 0 0.2
    i=$((i + 1))
  done
  i=0
  for f in "${woman[@]}"; do
    sox -D "$stamps/$f" -r 44100 -c 1 "$tmp/w$i.wav" remix - pad 0 0.15
    i=$((i + 1))
  done
  # Each talker over exactly $seconds s (mixed with that much silence, then
  # cut), at a peak of -3 dB; each has 0.6 of it in the mixture.
  sox -D -n -r 44100 -c 1 "$tmp/silence.wav" trim 0 "$seconds"
  sox -D "$tmp"/m*.wav "$tmp/m.wav"
  sox -D "$tmp"/w*.wav "$tmp/w.wav" delay 0.4
  sox -D -m -v 1 "$tmp/m.wav" -v 1 "$tmp/silence.wav" "$tmp/man.wav" trim 0 "$seconds" norm -3
  sox -D -m -v 1 "$tmp/w.wav" -v 1 "$tmp/silence.wav" "$tmp/woman.wav" trim 0 "$seconds" norm -3
  sox -D -m -v 0.6 "$tmp/man.wav" -v 0.6 "$tmp/woman.wav" -b 16 "$out"
}

if [ "${1:-}" = "--mix" ]; then
  [ $# -eq 2 ] || die "usage: examples/recorded.sh --mix FILE"
  mix "$2"
  exit 0
fi
[ $# -le 1 ] || die "usage: examples/recorded.sh [OUT] | --mix FILE"
out=${1:-build-example/recorded}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "recorded.sh: JOBS must be a positive whole number, not '$jobs'" >&2; exit 2; }
export VELMOR_THREADS=$jobs
scripts/deps.sh build recorded
cmake -S . -B build-example -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_TESTS=OFF \
  -DVELMOR_BUILD_BENCH=OFF -DVELMOR_BUILD_PYTHON=OFF >/dev/null
cmake --build build-example -j "$jobs" --target velmor-separate
mkdir -p "$out"
mix "$out/recorded.wav"
echo "the mixture: $out/recorded.wav ($seconds s, 44.1 kHz)"
build-example/separate/velmor-separate -o "$out" "$out/recorded.wav"
echo "velmor-separate results, in $out/recorded:"
ls -l "$out/recorded"
page="$out/recorded/recorded.html"
if [ -f "$page" ]; then
  if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && command -v xdg-open >/dev/null; then
    echo "opening the listening page $page"
    xdg-open "$page" >/dev/null 2>&1 || echo "could not open it; open $page in a browser"
  else
    echo "the listening page: $page (open it in a browser)"
  fi
else
  echo "the picture: $out/recorded/recorded.png; the voices: $out/recorded/recorded.stream*.wav"
fi
