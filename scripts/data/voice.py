#!/usr/bin/env python3
"""The voice model of the stream grouping: how likely a contour is a voice
rather than a musical note, a tone, a siren or noise, from the contour alone
(its length, its mask's share of the energy, its pitch motion and spectral
shape; not its level, so that a voice is judged alike at any loudness).

Usage: voice.py RUN SET [RUN SET ...]
  RUN  a folder whose out/ holds velmor's results for the items of SET
       (ID.64.pitchT.dat, ID.64.simulT.dat, ID.eng.64)
  SET  the folder of the mixtures (items.tsv with the interference kind in
       its second column, ID.lag.txt: the target's lag)

Every contour of 5 pitched frames or more is labelled: a voice when more than
half of its pitched frames lie within 20 % of the target's lag; not a voice
when it follows the target in under a fifth of them in a mixture whose
interference holds no voice (music, tones, a siren, a ring, noise). The
contours of the other kinds (babble, speech, the harmonic complex) are left
out: nothing tells whether they follow a voice. A logistic regression is
fitted to the labels and printed as the C++ table of src/stages/stream.cpp
(voiceWeights), in the order of voiceFeatures there, with its held-out AUC
(every fifth mixture held out). The features are computed here as the
grouping computes them; numpy only.
"""
import math
import sys

import numpy as np

from talker import cepstrum, train

NAMES = ["logFrames", "share", "span", "flatness", "roughness", "runs5", "runs8",
         "longestRun", "curvature", "cep1", "cep2", "cep3", "cep4", "cep5", "cep6"]
NO_VOICE = {"music", "tone", "ring", "siren", "bursts", "pink", "white"}


def run_lengths(lag):
    """The lengths of the runs of one lag over neighbouring pitched frames."""
    runs, current, previous = [], 0, -1.0
    for v in lag:
        if v > 0 and v == previous:
            current += 1
        else:
            if current:
                runs.append(current)
            current = 1 if v > 0 else 0
        previous = v if v > 0 else -1.0
    if current:
        runs.append(current)
    return np.array(runs)


def features(lag, mask, energy):
    """The voice features of one contour, or None for a contour too short."""
    p = lag > 0
    n = int(p.sum())
    if n < 5:
        return None
    held = (mask > 0) * energy
    mask_energy = held[p].sum()
    share = mask_energy / max(energy[p].sum(), 1e-300)
    logs = np.log(np.where(p, lag, 1.0))
    span = float(logs[p].max() - logs[p].min())
    pairs = p[1:] & p[:-1]
    flat = float((lag[1:] == lag[:-1])[pairs].mean()) if pairs.any() else 1.0
    rough = float(np.abs(np.diff(logs))[pairs].mean()) if pairs.any() else 0.0
    triples = p[2:] & p[1:-1] & p[:-2]
    curv = float(np.abs(np.diff(logs, 2))[triples].mean()) if triples.any() else 0.0
    runs = run_lengths(lag)
    cep = cepstrum(held[p].sum(0) / n)
    return [math.log(n), share, span, flat, rough, runs[runs >= 5].sum() / n,
            runs[runs >= 8].sum() / n, runs.max() / n, curv] + list(cep[:6])


def read_item(run, setdir, item):
    """One mixture's contours as velmor left them (lag [contour][frame], mask
    [contour][frame][channel], energy [frame][channel]) and the target's true
    lag per frame; None when velmor found no contour."""
    base = f"{run}/out/{item}"
    with open(base + ".64.pitchT.dat") as f:
        k, frames = map(int, f.readline().split())
        if k == 0:
            return None
        lag = np.array([list(map(float, f.readline().split())) for _ in range(k)])
    mask = np.loadtxt(base + ".64.simulT.dat", dtype=np.int8).reshape(k, frames, 64)
    energy = np.loadtxt(base + ".eng.64").reshape(frames, 64)
    truth = np.loadtxt(f"{setdir}/{item}.lag.txt").reshape(-1)[:frames]
    return lag, mask, energy, truth


def voice_label(lag, truth, kind):
    """1 for a pitch track that follows the target (more than half of its
    pitched frames within 20 % of its lag), 0 for one that does not (under a
    fifth of them) in a mixture whose interference holds no voice, None for
    the rest: nothing tells whether they follow a voice."""
    p = lag > 0
    follow = (p & (truth > 0) &
              (np.abs(lag / np.where(truth > 0, truth, 1) - 1) <= 0.2)).sum() / p.sum()
    if follow > 0.5:
        return 1.0
    if kind in NO_VOICE and follow < 0.2:
        return 0.0
    return None


def labelled(run, setdir, describe):
    """Features, labels (voice_label) and folds (every fifth mixture) of the
    tracks that describe(item, lag, mask, energy) gives for each mixture of
    SET, as (features, pitch track) pairs (features None: too short)."""
    rows, labels, groups = [], [], []
    for index, line in enumerate(open(f"{setdir}/items.tsv")):
        item, kind = line.rstrip("\n").split("\t")[:2]
        contours = read_item(run, setdir, item)
        if contours is None:
            continue
        lag, mask, energy, truth = contours
        for x, track in describe(item, lag, mask, energy):
            label = None if x is None else voice_label(track, truth, kind)
            if label is None:
                continue
            rows.append(x)
            labels.append(label)
            groups.append(index % 5)
    return np.array(rows), np.array(labels), np.array(groups)


def examples(run, setdir):
    return labelled(run, setdir, lambda item, lag, mask, energy: (
        (features(lag[c], mask[c], energy), lag[c]) for c in range(len(lag))))


def main(argv):
    train(argv, examples, NAMES, "voiceWeights[voiceFeatures + 1]", "voice",
          "usage: voice.py RUN SET [RUN SET ...]")


if __name__ == "__main__":
    main(sys.argv[1:])
