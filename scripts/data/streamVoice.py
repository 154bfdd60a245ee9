#!/usr/bin/env python3
"""The stream voice model of the stream grouping: how likely a whole stream
is a voice rather than a musical instrument, a tone, a siren or a ring, from
its contours' voice odds (the contour voice model of voice.py, with the
weights shipped in src/stages/stream.cpp) and the shape of the stream itself:
how many contours make it, how far its pitch ranges, how often it holds one
lag, how many channels its mask spans per frame and what share of its frames'
energy that mask holds. Level is left out, as in the contour model.

Usage: streamVoice.py RUN SET STREAMS [RUN SET STREAMS ...]
  RUN      a folder whose out/ holds velmor's results for the items of SET
           (ID.64.pitchT.dat, ID.64.simulT.dat, ID.eng.64)
  SET      the folder of the mixtures (items.tsv with the interference kind
           in its second column, ID.lag.txt: the target's lag)
  STREAMS  a folder of ID.streams files: velmorStreams run on RUN with the
           stream voice test off (--set voiceOdds=-1000)

Every stream is labelled: a voice when more than half of its pitched frames
lie within 20 % of the target's lag; not a voice when under a fifth of them do
in a mixture whose interference holds no voice (music, tones, a siren, a ring,
noise). A logistic regression is fitted to the labels and printed as the C++
table of src/stages/stream.cpp (streamVoiceWeights), in the order of
streamVoiceFeatures there, with its held-out AUC (every fifth mixture held
out). The features are computed here as the grouping computes them; numpy
only.
"""
import math
import os
import re
import sys

import numpy as np

from talker import train
from voice import features as contour_features, labelled

NAMES = ["meanOdds", "minOdds", "unlikeShare", "logFrames", "logContours", "spread", "span",
         "flatness", "channels", "share"]


def contour_weights():
    """The contour voice model's weights, as src/stages/stream.cpp ships them."""
    here = os.path.dirname(os.path.abspath(__file__))
    src = open(os.path.join(here, "..", "..", "src", "stages", "stream.cpp")).read()
    body = re.search(r"voiceWeights\[voiceFeatures \+ 1\] = \{(.*?)\};", src, re.S).group(1)
    return np.array([float(v) for v in re.findall(r"^\s*(-?[0-9.e+-]+),?\s*(?://.*)?$", body, re.M)])


def stream_features(members, lag, mask, energy, odds, frames):
    """The features of one stream: members are rows (index, stream, first,
    last) of the streams file, odds the contours' voice log-odds."""
    track = np.zeros(frames)
    held = np.zeros((frames, energy.shape[1]), bool)
    index = np.arange(frames)
    for k, _, first, last in members:
        held |= mask[k] > 0
        sel = (index >= first) & (index <= last) & (lag[k] > 0) & (track == 0)
        track[sel] = lag[k][sel]
    p = track > 0
    n = int(p.sum())
    if n == 0:
        return None, None
    weight = np.array([(lag[k] > 0).sum() for k, _, _, _ in members], float)
    o = np.array([odds[k] for k, _, _, _ in members])
    logs = np.log(track[p])
    med = np.median(logs)
    pairs = p[1:] & p[:-1]
    in_mask = (held * energy)[p]
    x = [float((weight * o).sum() / weight.sum()), float(o.min()),
         float(weight[o < 0].sum() / weight.sum()), math.log(n), math.log(len(members)),
         float(1.4826 * np.median(np.abs(logs - med))),
         float(np.percentile(logs, 95) - np.percentile(logs, 5)),
         float((track[1:] == track[:-1])[pairs].mean()) if pairs.any() else 1.0,
         float(held[p].sum(1).mean()), float(in_mask.sum() / max(energy[p].sum(), 1e-300))]
    return x, track


def examples(run, setdir, streamdir):
    weights = contour_weights()

    def streams(item, lag, mask, energy):
        table = np.loadtxt(f"{streamdir}/{item}.streams", dtype=int).reshape(-1, 4)
        odds = {}
        for c in range(len(lag)):
            x = contour_features(lag[c], mask[c], energy)
            odds[c] = float(weights[-1] + weights[:-1] @ np.array(x)) if x is not None else 0.0
        for s in range(table[:, 1].max() + 1):
            yield stream_features([r for r in table if r[1] == s], lag, mask, energy, odds,
                                  lag.shape[1])

    return labelled(run, setdir, streams)


def main(argv):
    train(argv, examples, NAMES, "streamVoiceWeights[streamVoiceFeatures + 1]", "voice",
          "usage: streamVoice.py RUN SET STREAMS [RUN SET STREAMS ...]", arity=3,
          unit="streams")


if __name__ == "__main__":
    main(sys.argv[1:])
