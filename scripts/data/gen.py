#!/usr/bin/python3
"""Generates the training or development mixtures for velmor, deterministically.

Every mixture is a voiced target sentence (flite or espeak-ng) plus one kind of
interference at a chosen SNR, at 20000 samples per second. For item <id> the
folder receives:
  <id>.mix.txt   the mixture, scaled to a root-mean-square value of 1000, as
                 velmor's text input (one sample per line)
  <id>.tgt.txt   the target part of the mixture, same scale
  <id>.itf.txt   the interference part of the mixture, same scale
  <id>.tgt.wav   the clean target (16-bit), for the pitch truth
  <id>.mix.wav   the mixture (16-bit), for the peer pitch trackers
  <id>.itf.wav   the interference (16-bit), for the interference's own pitch
and the folder gets one manifest line per item in items.tsv:
  id  kind  snr  voice  seconds  text

Item i of a set uses its own random stream (seed of the set plus i), so the
result does not depend on the number of worker processes. The training and
development sets draw their sentences from the two halves of the word list,
use different seeds and so different interference instances.

The test set holds talkers that neither the training nor the development set
hears: recorded prompts of the telephony prompt packages (one talker per
language, 8 kHz, resampled to 20 kHz). Its target is 2.5 to 4 s of prompts of
one talker with short pauses between them; its "speech" and "babble"
interference are prompts of the other talkers; it is mixed like the
development set (every kind in turn at each listed SNR).

The recorded sets hold talkers of the recorded-speech packages (sources.py
names them and fixes the split of each; SOURCES.md tells which is where):
  rdev, rtest              one recorded talker of the split's development or
                           test talkers with every interference kind but
                           "speech"; "babble" is 4-6 other talkers of the
                           same split;
  rdev-pairs, rtest-pairs  two talkers of the split: kind "diff" pairs a
                           male with a female talker, kind "same" two
                           talkers of one sex.
Each file of a recorded talker is cut to its sounding part (from the first to
the last 10-ms frame within 40 dB of its loudest) before the files are joined.
--band 16k or 8k passes the target and the interference through a resampler
to 16 or 8 kHz and back before they are mixed (the SNR is that of the
band-limited signals): the same recordings as the full-band set, as a
wideband or telephone channel carries them. items.tsv gains a seventh column
on every set, the number of voiced sources in the mixture: the talkers, plus
one for the harmonic complex.

Training size "recorded" (--set train --size recorded) holds 2400 items: the
even ones synthetic as in the full training set, the odd ones a recorded
talker of the training split (a random one, the folders of several voices
included) whose "speech" and "babble" interference are other training
talkers, through a full, 16-kHz or 8-kHz channel drawn at random. Size
"large" holds 7200 items made the same way; its first 2400 are those of
"recorded".

Usage: gen.py --set train|dev|test|rdev|rtest|rdev-pairs|rtest-pairs
              --size smoke|full|recorded|large --out DIR [--snr LIST] [--band full|16k|8k]
              [--jobs N]
"""
import argparse
import multiprocessing
import os
import struct
import subprocess
import sys
import tempfile
import wave

import numpy as np

import sources

FS = 20000
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
WORDS = "/usr/share/dict/american-english"

KINDS = ["white", "pink", "bursts", "tone", "complex", "siren", "ring",
         "babble", "music", "speech"]

FLITE_VOICES = ["kal", "awb", "rms", "slt"]
ESPEAK_LANGS = ["en-us", "en-gb", "en-gb-scotland", "de", "fr", "es", "it", "nl",
                "pt", "pl", "sv", "cs"]
ESPEAK_VARIANTS = ["m1", "m2", "m3", "m4", "m5", "m6", "m7",
                   "f1", "f2", "f3", "f4", "f5"]

# Set sizes: (number of items, SNR choice). Training items pick a random kind
# and a random SNR in -5..10 dB; development and test items take every kind in
# turn at each listed SNR.
SIZES = {
    ("train", "smoke"): 24,
    ("train", "full"): 400,
    ("train", "recorded"): 2400,
    ("train", "large"): 7200,
    ("dev", "smoke"): 1,   # items per kind and SNR
    ("dev", "full"): 20,
    ("test", "smoke"): 1,  # the test set is laid out like the development set
    ("test", "full"): 20,
    ("rdev", "smoke"): 1,
    ("rdev", "full"): 20,
    ("rtest", "smoke"): 1,
    ("rtest", "full"): 20,
    ("rdev-pairs", "smoke"): 1,
    ("rdev-pairs", "full"): 40,
    ("rtest-pairs", "smoke"): 1,
    ("rtest-pairs", "full"): 40,
}
SEEDS = {"train": 1000003, "dev": 7000001, "test": 9000011, "rdev": 7100003,
         "rtest": 9100019, "rdev-pairs": 7200007, "rtest-pairs": 9200017}
RECORDED_SETS = ("rdev", "rtest", "rdev-pairs", "rtest-pairs")
PAIR_KINDS = ["diff", "same"]
BANDS = {"full": None, "16k": 16000, "8k": 8000}

# Recorded talkers of the test set, one folder of prompts each.
PROMPTS = "/usr/share/asterisk/sounds"
RECORDED = ["en_US_f_Allison", "fr_CA_f_June", "it_IT_m_Carlo", "ru_RU_f_IvrvoiceRU"]


def prompt_files(talker):
    folder = os.path.join(PROMPTS, talker)
    files = []
    for root, _, names in os.walk(folder):
        files += [os.path.join(root, n) for n in names if n.endswith(".wav")]
    if not files:
        raise SystemExit("gen.py: no prompts in %s (scripts/deps.sh data installs them)" % folder)
    return sorted(files)


def recorded(rng, talker, tmpdir):
    """About 2.5 to 4 s of prompts of one recorded talker (each cut to at most
    1.5 s), with pauses of 50-150 ms, faded out at the end."""
    return joined(rng, prompt_files(talker), tmpdir, lambda x: x)


def joined(rng, files, tmpdir, cut):
    """About 2.5 to 4 s of files picked at random, each passed through cut
    and kept to at most 1.5 s, with pauses of 50-150 ms, faded out at the
    end."""
    length = int(rng.uniform(2.5, 4.0) * FS)
    parts, total = [], 0
    while total < length:
        p = cut(read_audio(files[int(rng.integers(len(files)))], tmpdir))[:int(1.5 * FS)]
        parts += [p, np.zeros(int(rng.uniform(0.05, 0.15) * FS))]
        total += len(parts[-2]) + len(parts[-1])
    x = np.concatenate(parts)[:length]
    fade = min(len(x), FS // 50)
    x[len(x) - fade:] *= np.linspace(1.0, 0.0, fade)
    return x


def sounding(x):
    """x from its first to its last 10-ms frame within 40 dB of its loudest."""
    n = FS // 100
    e = np.array([np.mean(x[i:i + n] ** 2) for i in range(0, len(x) - n + 1, n)])
    if len(e) == 0 or e.max() <= 0:
        return x
    on = np.nonzero(e >= e.max() * 1e-4)[0]
    return x[on[0] * n:(on[-1] + 1) * n]


def recorded_talker(rng, talker, tmpdir):
    """About 2.5 to 4 s of one talker of the recorded-speech packages: files
    picked at random, each cut to its sounding part and to at most 1.5 s,
    with pauses of 50-150 ms, faded out at the end."""
    return joined(rng, sources.files(talker), tmpdir, sounding)


def band_limit(x, rate, tmpdir):
    """x through a resampler to rate and back to FS (sox's default quality)."""
    if rate is None:
        return x
    src = os.path.join(tmpdir, "band.f32")
    dst = os.path.join(tmpdir, "band.out.f32")
    x.astype("<f4").tofile(src)
    for a, b, r0, r1 in ((src, dst, FS, rate), (dst, src, rate, FS)):
        subprocess.run(["sox", "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1",
                        "-r", str(r0), a, "-t", "raw", "-e", "floating-point", "-b", "32",
                        "-r", str(r1), b], check=True, stderr=subprocess.DEVNULL)
    y = np.fromfile(src, dtype="<f4").astype(np.float64)
    os.remove(src)
    os.remove(dst)
    y = y[:len(x)]
    return np.concatenate([y, np.zeros(len(x) - len(y))])


def load_words(half):
    words = []
    with open(WORDS, encoding="utf-8", errors="ignore") as f:
        for line in f:
            w = line.strip()
            if 3 <= len(w) <= 9 and w.isalpha() and w.islower() and w.isascii():
                words.append(w)
    words = sorted(set(words))
    return words[half::2]


def sentence(rng, words):
    n = int(rng.integers(4, 9))
    return " ".join(words[int(k)] for k in rng.integers(0, len(words), n))


def read_audio(path, tmpdir):
    """Any file sox reads -> mono float64 at FS."""
    raw = os.path.join(tmpdir, "conv.f32")
    subprocess.run(["sox", path, "-t", "raw", "-e", "floating-point", "-b", "32",
                    "-c", "1", "-r", str(FS), raw], check=True,
                   stderr=subprocess.DEVNULL)
    x = np.fromfile(raw, dtype="<f4").astype(np.float64)
    os.remove(raw)
    return x


def pick_voice(rng):
    if rng.random() < 0.4:
        return "flite:" + FLITE_VOICES[int(rng.integers(len(FLITE_VOICES)))]
    lang = ESPEAK_LANGS[int(rng.integers(len(ESPEAK_LANGS)))]
    var = ESPEAK_VARIANTS[int(rng.integers(len(ESPEAK_VARIANTS)))]
    pitch = int(rng.integers(25, 75))
    speed = int(rng.integers(130, 180))
    return "espeak:%s+%s:%d:%d" % (lang, var, pitch, speed)


def speak(voice, text, tmpdir):
    out = os.path.join(tmpdir, "speech.wav")
    parts = voice.split(":")
    if parts[0] == "flite":
        subprocess.run(["flite", "-voice", parts[1], "-t", text, "-o", out], check=True)
    else:
        subprocess.run(["espeak-ng", "-v", parts[1], "-p", parts[2], "-s", parts[3],
                        "-w", out, text], check=True)
    return read_audio(out, tmpdir)


def fit(x, n):
    """Loops or cuts x to n samples."""
    if len(x) == 0:
        return np.zeros(n)
    reps = n // len(x) + 1
    return np.tile(x, reps)[:n]


def pink(rng, n):
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(len(spectrum), dtype=np.float64)
    f[0] = 1.0
    return np.fft.irfft(spectrum / np.sqrt(f), n)


def smooth_gate(g, ramp):
    k = np.hanning(2 * ramp + 1)
    return np.convolve(g, k / k.sum(), mode="same")


def write_midi(path, rng, seconds):
    """A short random piece: a melody over chords, one General MIDI program each."""
    tpq = 480
    tempo = int(rng.integers(80, 160))
    us_per_q = 60000000 // tempo
    scale = [0, 2, 4, 5, 7, 9, 11]
    root = int(rng.integers(48, 60))
    events = []  # (tick, bytes)
    melodic = [0, 4, 11, 19, 24, 40, 41, 48, 56, 65, 68, 71, 73, 80]
    prog_m = melodic[int(rng.integers(len(melodic)))]
    prog_c = [0, 4, 19, 48, 52, 89][int(rng.integers(6))]
    events.append((0, bytes([0xC0, prog_m])))
    events.append((0, bytes([0xC1, prog_c])))
    total_q = int(seconds * tempo / 60) + 2
    t = 0
    while t < total_q * tpq:
        dur = [tpq // 2, tpq, tpq, 2 * tpq][int(rng.integers(4))]
        deg = int(rng.integers(0, 14))
        note = root + 12 + 12 * (deg // 7) + scale[deg % 7]
        vel = int(rng.integers(70, 110))
        events.append((t, bytes([0x90, note, vel])))
        events.append((t + dur, bytes([0x80, note, 0])))
        t += dur
    for bar in range(0, total_q, 4):
        deg = [0, 3, 4, 5][int(rng.integers(4))]
        for k in (0, 2, 4):
            d = deg + k
            note = root + 12 * (d // 7) + scale[d % 7]
            events.append((bar * tpq, bytes([0x91, note, 60])))
            events.append(((bar + 4) * tpq - 10, bytes([0x81, note, 0])))
    events.sort(key=lambda e: (e[0], e[1][0] & 0xF0 == 0x90))
    track = bytearray(b"\x00\xff\x51\x03" + us_per_q.to_bytes(3, "big"))
    last = 0
    for tick, msg in events:
        delta = tick - last
        last = tick
        vlq = [delta & 0x7F]
        delta >>= 7
        while delta:
            vlq.insert(0, (delta & 0x7F) | 0x80)
            delta >>= 7
        track += bytes(vlq) + msg
    track += b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, tpq))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)


def interference(kind, rng, n, words, tmpdir, others=None, info=None):
    """n samples of one kind of interference; info (a dict), if given,
    receives the number of talkers of a babble as "talkers"."""
    t = np.arange(n) / FS
    if kind == "white":
        return rng.standard_normal(n)
    if kind == "pink":
        return pink(rng, n)
    if kind == "bursts":
        g = np.zeros(n)
        pos = 0
        while pos < n:
            pos += int(rng.integers(FS // 20, FS // 3))
            ln = int(rng.integers(FS // 50, FS // 5))
            g[pos:pos + ln] = 1.0
            pos += ln
        base = pink(rng, n) if rng.random() < 0.5 else rng.standard_normal(n)
        return base * smooth_gate(g, 40)
    if kind == "tone":
        x = np.zeros(n)
        for _ in range(int(rng.integers(1, 3))):
            f = float(np.exp(rng.uniform(np.log(150), np.log(4000))))
            x += np.sin(2 * np.pi * f * t + rng.uniform(0, 2 * np.pi))
        return x
    if kind == "complex":
        f0 = float(np.exp(rng.uniform(np.log(80), np.log(320))))
        drift = f0 * (1 + 0.08 * np.sin(2 * np.pi * rng.uniform(0.2, 1.0) * t))
        phase = 2 * np.pi * np.cumsum(drift) / FS
        x = np.zeros(n)
        for h in range(1, int(4000 // f0) + 1):
            x += np.sin(h * phase + rng.uniform(0, 2 * np.pi)) / h ** rng.uniform(0.3, 1.0)
        return x
    if kind == "siren":
        lo = rng.uniform(400, 800)
        hi = lo * rng.uniform(1.5, 2.5)
        rate = rng.uniform(0.3, 2.0)
        f = lo + (hi - lo) * 0.5 * (1 + np.sin(2 * np.pi * rate * t))
        phase = 2 * np.pi * np.cumsum(f) / FS
        return np.sin(phase) + 0.3 * np.sin(2 * phase)
    if kind == "ring":
        # A bell-like ring: inharmonic partials struck repeatedly, each decaying.
        f = rng.uniform(500, 1500)
        ratios = [1.0, 2.76, 5.40, 8.93]
        x = np.zeros(n)
        period = int(rng.uniform(0.25, 0.6) * FS)
        for s in range(0, n, period):
            tt = np.arange(n - s) / FS
            for k, r in enumerate(ratios):
                x[s:] += np.exp(-tt * (4 + 3 * k)) * np.sin(2 * np.pi * f * r * tt) / (k + 1)
        return x
    if kind in ("babble", "speech"):
        count = int(rng.integers(4, 7)) if kind == "babble" else 1
        if info is not None:
            info["talkers"] = count
        x = np.zeros(n)
        for _ in range(count):
            if others and others[0] in sources.TALKERS:
                v = recorded_talker(rng, others[int(rng.integers(len(others)))], tmpdir)
            elif others:
                v = recorded(rng, others[int(rng.integers(len(others)))], tmpdir)
            else:
                v = speak(pick_voice(rng), sentence(rng, words), tmpdir)
            v = fit(v, n + FS)
            off = int(rng.integers(0, FS))
            seg = v[off:off + n]
            x += seg / (np.sqrt(np.mean(seg ** 2)) + 1e-9)
        return x
    if kind == "music":
        mid = os.path.join(tmpdir, "m.mid")
        wav = os.path.join(tmpdir, "m.wav")
        write_midi(mid, rng, n / FS + 1)
        subprocess.run(["fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-r", "44100",
                        "-F", wav, SOUNDFONT, mid], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return fit(read_audio(wav, tmpdir), n)
    raise ValueError(kind)


def write_text(path, x):
    np.savetxt(path, x, fmt="%.3f")


def write_wav(path, x):
    peak = np.max(np.abs(x)) + 1e-9
    y = np.round(x / peak * 30000).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(FS)
        w.writeframes(y.tobytes())


def recorded_split(set_name):
    """The talkers of a recorded set's split, as (male, female) lists."""
    talkers = sources.split("dev" if set_name.startswith("rdev") else "test")
    males = [t for t in talkers if sources.TALKERS[t][1] == "m"]
    females = [t for t in talkers if sources.TALKERS[t][1] == "f"]
    return males, females


def make_recorded(set_name, idx, kind, rng, tmpdir):
    """Target and interference of an item of a recorded set, and its voice."""
    males, females = recorded_split(set_name)
    talkers = males + females
    if kind in PAIR_KINDS:
        first = talkers[int(rng.integers(len(talkers)))]
        sex = sources.TALKERS[first][1]
        same = [t for t in (males if sex == "m" else females) if t != first]
        pool = same if kind == "same" else (females if sex == "m" else males)
        second = pool[int(rng.integers(len(pool)))]
        s = recorded_talker(rng, first, tmpdir)
        pad = int(0.15 * FS)
        s = np.concatenate([np.zeros(pad), s, np.zeros(pad)])
        v = recorded_talker(rng, second, tmpdir)
        v = fit(v, len(s) + FS)
        off = int(rng.integers(0, FS))
        return s, v[off:off + len(s)], "%s+%s" % (first, second), 2
    voice = talkers[idx % len(talkers)]
    s = recorded_talker(rng, voice, tmpdir)
    pad = int(0.15 * FS)
    s = np.concatenate([np.zeros(pad), s, np.zeros(pad)])
    others = [t for t in talkers if t != voice]
    info = {}
    v = interference(kind, rng, len(s), None, tmpdir, others, info)
    return s, v, voice, 1 + info["talkers"] if "talkers" in info else None


def make_recorded_training(rng, tmpdir):
    """Target, interference, kind, SNR, voice and voiced-source count of an
    item of recorded training talkers."""
    talkers = sources.split("train")
    voice = talkers[int(rng.integers(len(talkers)))]
    s = recorded_talker(rng, voice, tmpdir)
    pad = int(0.15 * FS)
    s = np.concatenate([np.zeros(pad), s, np.zeros(pad)])
    kind = KINDS[int(rng.integers(len(KINDS)))]
    snr = float(rng.uniform(-5, 10))
    band = sorted(BANDS)[int(rng.integers(len(BANDS)))]
    info = {}
    v = interference(kind, rng, len(s), None, tmpdir, [t for t in talkers if t != voice], info)
    s = band_limit(s, BANDS[band], tmpdir)
    v = band_limit(v, BANDS[band], tmpdir)
    count = 1 + info["talkers"] if "talkers" in info else None
    return s, v, kind, snr, "%s/%s" % (voice, band), count


def voiced_sources(kind, count):
    """The talkers of a mixture plus one for the harmonic complex."""
    if count is not None:
        return count
    return {"speech": 2, "complex": 2}.get(kind, 1)


def make_item(job):
    set_name, idx, kind, snr, words, out, band = job
    rng = np.random.default_rng(SEEDS[set_name] + idx)
    item = "%s%04d" % ({"rdev": "D", "rtest": "T", "rdev-pairs": "P",
                        "rtest-pairs": "Q"}.get(set_name, set_name[0]), idx)
    others = None
    count = None
    mixed = False  # target and interference made together
    with tempfile.TemporaryDirectory() as tmpdir:
        if set_name == "train" and kind == "recorded":
            text, mixed = "(recorded)", True
            s, v, kind, snr, voice, count = make_recorded_training(rng, tmpdir)
            n = len(s)
        elif set_name in RECORDED_SETS:
            text, mixed = "(recorded)", True
            s, v, voice, count = make_recorded(set_name, idx, kind, rng, tmpdir)
            s = band_limit(s, BANDS[band], tmpdir)
            v = band_limit(v, BANDS[band], tmpdir)
            n = len(s)
        elif set_name == "test":
            voice = RECORDED[idx % len(RECORDED)]
            others = [t for t in RECORDED if t != voice]
            text = "(recorded prompts)"
            s = recorded(rng, voice, tmpdir)
        else:
            voice = pick_voice(rng)
            text = sentence(rng, words)
            s = speak(voice, text, tmpdir)
        if not mixed:
            pad = int(0.15 * FS)
            s = np.concatenate([np.zeros(pad), s, np.zeros(pad)])
            n = len(s)
            if kind is None:
                kind = KINDS[int(rng.integers(len(KINDS)))]
            if snr is None:
                snr = float(rng.uniform(-5, 10))
            info = {}
            v = interference(kind, rng, n, words, tmpdir, others, info)
            if "talkers" in info:
                count = 1 + info["talkers"]
    es = np.sum(s ** 2)
    ev = np.sum(v ** 2) + 1e-12
    v = v * np.sqrt(es / ev / 10 ** (snr / 10))
    mix = s + v
    g = 1000.0 / np.sqrt(np.mean(mix ** 2))
    s, v, mix = s * g, v * g, mix * g
    base = os.path.join(out, item)
    write_text(base + ".mix.txt", mix)
    write_text(base + ".tgt.txt", s)
    write_text(base + ".itf.txt", v)
    write_wav(base + ".tgt.wav", s)
    write_wav(base + ".mix.wav", mix)
    write_wav(base + ".itf.wav", v)
    return "%s\t%s\t%.2f\t%s\t%.2f\t%s\t%d" % (item, kind, snr, voice, n / FS, text,
                                               voiced_sources(kind, count))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", choices=["train", "dev", "test"] + list(RECORDED_SETS),
                    required=True)
    ap.add_argument("--band", choices=sorted(BANDS), default="full")
    ap.add_argument("--size", choices=["smoke", "full", "recorded", "large"],
                    default="full")
    ap.add_argument("--out", required=True)
    ap.add_argument("--snr", default="0", help="dev SNRs in dB, comma separated")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    words = load_words(0 if a.set == "train" else 1)
    if (a.set, a.size) not in SIZES:
        raise SystemExit("gen.py: size %s is for the training set" % a.size)
    count = SIZES[(a.set, a.size)]
    if a.band != "full" and a.set not in RECORDED_SETS:
        raise SystemExit("gen.py: --band is for the recorded sets")
    if a.set in RECORDED_SETS:
        males, females = recorded_split(a.set)
        if len(males) < 2 or len(females) < 2:
            raise SystemExit("gen.py: the %s split needs two talkers of each sex" % a.set)
    if a.set.endswith("-pairs"):
        kinds = PAIR_KINDS
    elif a.set in RECORDED_SETS:
        kinds = [k for k in KINDS if k != "speech"]
    else:
        kinds = KINDS
    jobs = []
    if a.set == "train":
        for i in range(count):
            kind = "recorded" if a.size in ("recorded", "large") and i % 2 else None
            jobs.append((a.set, i, kind, None, words, a.out, a.band))
    else:
        i = 0
        for snr in [float(x) for x in a.snr.split(",")]:
            for s in range(count):
                for kind in kinds:
                    jobs.append((a.set, i, kind, snr, words, a.out, a.band))
                    i += 1
    with multiprocessing.Pool(a.jobs) as pool:
        lines = pool.map(make_item, jobs, chunksize=1)
    with open(os.path.join(a.out, "items.tsv"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("gen.py: %d %s items in %s" % (len(lines), a.set, a.out))


if __name__ == "__main__":
    sys.exit(main())
