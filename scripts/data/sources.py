#!/usr/bin/python3
"""Recorded talkers for velmor's data sets: where their files are, which split
each talker belongs to, and a check of a sample of every talker's files.

A talker is one voice of one package (for the packages with one voice per
language, one language). Its files are listed sorted, so every use of them is
reproducible. The split of every talker is fixed in TALKERS below; training
never hears a development or test talker, and the development set never
hears a test talker (see SOURCES.md).

  sources.py list [SPLIT]
      talker, split, sex, package, language, native rate, file count
  sources.py check [TALKER...]
      for a sample of each talker's files (every k-th of the sorted list, at
      most SAMPLE): native rate, mean duration, share of clipped samples,
      share of silent 20-ms frames, bandwidth (the highest frequency where
      the mean spectrum is within 50 dB of its peak), median F0 of the voiced
      frames (autocorrelation), and the total duration of all the files.
  sources.py verify
      fails (exit status 1, one line per fault) unless the splits keep their
      rules: no language of the educational packages in two splits, at least
      two talkers of each sex in the development and the test split, no
      talker of a package that the sets must never use, and files for every
      talker of a split.
"""
import glob
import os
import subprocess
import sys

import numpy as np

ASTERISK = "/usr/share/asterisk/sounds"
TUXPAINT = "/usr/share/tuxpaint/stamps"
KLETTRES = "/usr/share/klettres"
KTUBERLING = "/usr/share/ktuberling/sounds"

# name: (split, sex, package, language, locator). The sex comes from the
# median F0 of a sample of files ("check"; below 165 Hz: m); "x" marks a
# folder whose files clearly hold several voices. Splits: train, dev, test;
# "none" for talkers left out of every set (a folder of several voices, or of
# 8-kHz files, in a language of the development or test split); "old-test"
# for the telephony test split that the grouping was tuned on, kept apart from
# all three. The volunteers who recorded the educational packages may have
# recorded one language for several of them, so every talker of one language
# of these packages is in one split.
T, K, B = "tuxpaint-stamps-default", "klettres-data", "ktuberling-data"
TALKERS = {
    # Test: ru, el, en, hu, nb, uk.
    "tux-ru": ("test", "m", T, "ru", ("tux", "ru")),
    "tux-el": ("test", "f", T, "el", ("tux", "el")),
    "klt-en": ("test", "m", K, "en", ("klt", "en")),
    "klt-en_GB": ("test", "f", K, "en", ("klt", "en_GB")),
    "klt-hu": ("test", "m", K, "hu", ("klt", "hu")),
    "klt-nb": ("test", "f", K, "nb", ("klt", "nb")),
    "klt-ru": ("test", "f", K, "ru", ("klt", "ru")),
    "klt-uk": ("test", "f", K, "uk", ("klt", "uk")),
    "ktb-el": ("test", "m", B, "el", ("ktb", "el")),
    "ktb-uk": ("test", "f", B, "uk", ("ktb", "uk")),
    "ktb-en": ("none", "x", B, "en", ("ktb", "en")),
    "ktb-ru": ("none", "x", B, "ru", ("ktb", "ru")),
    # Development: bg, be, it, ar, lt, nds, wa.
    "tux-bg": ("dev", "m", T, "bg", ("tux", "bg")),
    "tux-be": ("dev", "f", T, "be", ("tux", "be")),
    "tux-lt": ("dev", "m", T, "lt", ("tux", "lt")),
    "klt-ar": ("dev", "f", K, "ar", ("klt", "ar")),
    "klt-it": ("dev", "f", K, "it", ("klt", "it")),
    "klt-lt": ("dev", "m", K, "lt", ("klt", "lt")),
    "klt-nds": ("dev", "m", K, "nds", ("klt", "nds")),
    "ktb-wa": ("dev", "m", B, "wa", ("ktb", "wa")),
    "ktb-it": ("none", "f", B, "it", ("ktb", "it")),
    "ktb-lt": ("none", "x", B, "lt", ("ktb", "lt")),
    "ktb-nds": ("none", "m", B, "nds", ("ktb", "nds")),
    # Training: every other language.
    "tux-ca": ("train", "m", T, "ca", ("tux", "ca")),
    "tux-da": ("train", "x", T, "da", ("tux", "da")),
    "tux-es": ("train", "f", T, "es", ("tux", "es")),
    "tux-fr": ("train", "m", T, "fr", ("tux", "fr")),
    "tux-nl": ("train", "m", T, "nl", ("tux", "nl")),
    "tux-ro": ("train", "f", T, "ro", ("tux", "ro")),
    "klt-cs": ("train", "f", K, "cs", ("klt", "cs")),
    "klt-da": ("train", "m", K, "da", ("klt", "da")),
    "klt-de": ("train", "x", K, "de", ("klt", "de")),
    "klt-es": ("train", "f", K, "es", ("klt", "es")),
    "klt-fr": ("train", "m", K, "fr", ("klt", "fr")),
    "klt-he": ("train", "f", K, "he", ("klt", "he")),
    "klt-ml": ("train", "m", K, "ml", ("klt", "ml")),
    "klt-nl": ("train", "f", K, "nl", ("klt", "nl")),
    "klt-pt_BR": ("train", "f", K, "pt", ("klt", "pt_BR")),
    "klt-tn": ("train", "f", K, "tn", ("klt", "tn")),
    "ktb-ca": ("train", "x", B, "ca", ("ktb", "ca")),
    "ktb-da": ("train", "x", B, "da", ("ktb", "da")),
    "ktb-de": ("train", "m", B, "de", ("ktb", "de")),
    "ktb-es": ("train", "m", B, "es", ("ktb", "es")),
    "ktb-fi": ("train", "f", B, "fi", ("ktb", "fi")),
    "ktb-fr": ("train", "x", B, "fr", ("ktb", "fr")),
    "ktb-ga": ("train", "m", B, "ga", ("ktb", "ga")),
    "ktb-gl": ("train", "f", B, "gl", ("ktb", "gl")),
    "ktb-nl": ("train", "f", B, "nl", ("ktb", "nl")),
    "ktb-pt": ("train", "x", B, "pt", ("ktb", "pt")),
    "ktb-ro": ("train", "f", B, "ro", ("ktb", "ro")),
    "ktb-sl": ("train", "m", B, "sl", ("ktb", "sl")),
    "ktb-sr": ("train", "f", B, "sr", ("ktb", "sr")),
    "ktb-sv": ("train", "f", B, "sv", ("ktb", "sv")),
    # Telephony prompts, 8 kHz: the earlier test split.
    "ast-en": ("old-test", "f", "asterisk-core-sounds-en-wav", "en", ("ast", "en_US_f_Allison")),
    "ast-fr": ("old-test", "f", "asterisk-core-sounds-fr-wav", "fr", ("ast", "fr_CA_f_June")),
    "ast-it": ("old-test", "m", "asterisk-core-sounds-it-wav", "it", ("ast", "it_IT_m_Carlo")),
    "ast-ru": ("old-test", "f", "asterisk-core-sounds-ru-wav", "ru", ("ast", "ru_RU_f_IvrvoiceRU")),
}

SAMPLE = 12
SPLITS = ("train", "dev", "test", "none", "old-test")
# Packages that no set may draw on.
BANNED = ("fillets-ng-data", "alsa-utils", "asterisk-core-sounds-es", "asterisk-prompt")
EDUCATIONAL = (T, K, B)


def files(name):
    """The sorted sound files of one talker."""
    kind, where = TALKERS[name][4]
    if kind == "tux":
        found = glob.glob(os.path.join(TUXPAINT, "**", "*_desc_%s.ogg" % where), recursive=True)
    elif kind == "klt":
        found = [f for sub in ("alpha", "syllab")
                 for f in glob.glob(os.path.join(KLETTRES, where, sub, "*.ogg"))]
    elif kind == "ktb":
        found = [f for f in glob.glob(os.path.join(KTUBERLING, where, "*"))
                 if f.endswith((".ogg", ".wav", ".opus"))]
    else:
        found = [os.path.join(r, n) for r, _, ns in os.walk(os.path.join(ASTERISK, where))
                 for n in ns if n.endswith(".wav")]
    if not found:
        raise SystemExit("sources.py: no files for talker %s (scripts/deps.sh data installs "
                         "package %s)" % (name, TALKERS[name][2]))
    return sorted(found)


def split(which):
    """The talkers of one split, sorted by name."""
    return sorted(n for n, t in TALKERS.items() if t[0] == which)


def decode(path, rate=None):
    """A file as mono float64 at its own rate (or at rate), and that rate."""
    if rate is None:
        rate = int(float(subprocess.run(["soxi", "-r", path], check=True, capture_output=True,
                                        text=True).stdout))
    raw = subprocess.run(["sox", path, "-t", "raw", "-e", "floating-point", "-b", "32",
                          "-c", "1", "-r", str(rate), "-"], check=True,
                         capture_output=True).stdout
    return np.frombuffer(raw, dtype="<f4").astype(np.float64), rate


def median_f0(x, fs):
    """Median F0 (Hz) of the frames whose normalised autocorrelation peak in
    60..450 Hz exceeds 0.6; 0 if none."""
    win, hop = int(0.04 * fs), int(0.01 * fs)
    lo, hi = int(fs / 450), int(fs / 60)
    peak = np.max(np.abs(x)) + 1e-12
    f0 = []
    for s in range(0, len(x) - win, hop):
        w = x[s:s + win]
        if np.sqrt(np.mean(w ** 2)) < 0.03 * peak:
            continue
        w = w - w.mean()
        ac = np.correlate(w, w, "full")[win - 1:]
        if ac[0] <= 0:
            continue
        ac = ac / ac[0] * win / (win - np.arange(win))
        k = lo + int(np.argmax(ac[lo:hi]))
        if ac[k] > 0.6:
            f0.append(fs / k)
    return float(np.median(f0)) if f0 else 0.0


def check(name):
    fl = files(name)
    step = max(1, len(fl) // SAMPLE)
    durs, clip, silent, frames, f0s, rates = [], 0, 0, 0, [], set()
    spec, fs0 = None, None
    total = 0.0
    for f in fl:
        total += float(subprocess.run(["soxi", "-D", f], capture_output=True,
                                      text=True).stdout or 0)
    for f in fl[::step][:SAMPLE]:
        x, fs = decode(f)
        rates.add(fs)
        durs.append(len(x) / fs)
        clip += int(np.sum(np.abs(x) >= 0.999))
        n = int(0.02 * fs)
        e = np.array([np.mean(x[i:i + n] ** 2) for i in range(0, len(x) - n, n)]) + 1e-20
        silent += int(np.sum(e < np.max(e) * 1e-5))
        frames += len(e)
        f0s.append(median_f0(x, fs))
        # The mean spectrum on a common 44.1-kHz grid of 1024 points.
        y, _ = decode(f, 44100) if fs != 44100 else (x, fs)
        seg = [np.abs(np.fft.rfft(y[i:i + 1024] * np.hanning(1024))) ** 2
               for i in range(0, len(y) - 1024, 512)]
        if seg:
            s = np.mean(seg, axis=0)
            spec = s if spec is None else spec + s
    bw = 0.0
    if spec is not None:
        sdb = 10 * np.log10(spec + 1e-30)
        ok = np.nonzero(sdb > sdb.max() - 50)[0]
        bw = ok[-1] * 44100 / 1024
    samples = sum(durs)
    print("%-10s %-8s rate %-11s files %5d total %6.1f min  mean %.2f s  clipped %.3f %%  "
          "silent %4.1f %%  band %5.0f Hz  F0 %s" %
          (name, TALKERS[name][0], ",".join(map(str, sorted(rates))), len(fl), total / 60,
           samples / len(durs), 100 * clip / max(1, samples * max(rates)),
           100 * silent / max(1, frames), bw, " ".join("%.0f" % v for v in f0s)))
    sys.stdout.flush()


def verify(talkers=None):
    """The faults of a talker table (default TALKERS), one message each."""
    talkers = TALKERS if talkers is None else talkers
    faults = []
    where = {}
    for name, (sp, sex, package, lang, _) in sorted(talkers.items()):
        if sp not in SPLITS:
            faults.append("%s: unknown split %s" % (name, sp))
        if sex not in ("m", "f", "x"):
            faults.append("%s: sex must be m, f or x" % name)
        if any(package.startswith(b) for b in BANNED):
            faults.append("%s: package %s must never be used" % (name, package))
        if package in EDUCATIONAL and sp in ("train", "dev", "test"):
            where.setdefault(lang, set()).add(sp)
    for lang, sps in sorted(where.items()):
        if len(sps) > 1:
            faults.append("language %s is in the splits %s" % (lang, " and ".join(sorted(sps))))
    for sp in ("dev", "test"):
        for sex in ("m", "f"):
            count = sum(1 for t in talkers.values() if t[0] == sp and t[1] == sex)
            if count < 2:
                faults.append("the %s split has %d talkers of sex %s, fewer than 2" %
                              (sp, count, sex))
    return faults


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "list":
        for n in (split(sys.argv[2]) if len(sys.argv) > 2 else sorted(TALKERS)):
            t = TALKERS[n]
            print("%s\t%s\t%s\t%s\t%s\t%d" % (n, t[0], t[1], t[2], t[3], len(files(n))))
    elif len(sys.argv) >= 2 and sys.argv[1] == "check":
        for n in sys.argv[2:] or sorted(TALKERS):
            if n not in TALKERS:
                raise SystemExit("sources.py: unknown talker %s" % n)
            check(n)
    elif sys.argv[1:] == ["verify"]:
        faults = verify()
        for n in sorted(n for n, t in TALKERS.items() if t[0] in ("train", "dev", "test")):
            try:
                files(n)
            except SystemExit as e:
                faults.append(str(e))
        for f in faults:
            print("sources.py: " + f, file=sys.stderr)
        if faults:
            sys.exit(1)
        print("sources.py: %d talkers, splits verified" % len(TALKERS))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
