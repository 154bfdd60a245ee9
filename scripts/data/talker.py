#!/usr/bin/env python3
"""The talker model of the stream grouping: how likely a contour is the voice
of a stream, from how it compares with the stream (pitch, level, spectral
shape).

Usage: talker.py RUN SET [RUN SET ...]
  RUN  a folder whose out/ holds velmor's results for the items of SET
       (ID.64.pitchT.dat, ID.64.simulT.dat, ID.eng.64)
  SET  the folder of the mixtures (items.tsv, ID.lag.txt: the target's lag)

For every mixture, the target's contours (more than half of their pitched
frames within 20 % of its lag) make its stream; every contour of 5 frames or
more is described against that stream (a target contour against the stream
of the other target contours, as the grouping meets it) and labelled target
or not. A logistic regression is fitted to the labels and printed as the
C++ table of src/stages/stream.cpp (talkerWeights), in the order of
talkerFeatures there, with its held-out accuracy and AUC (a fifth of the
mixtures held out). The features are computed here as the grouping computes
them; numpy only.
"""
import math
import sys

import numpy as np

NUM_CEP = 8
NAMES = ["beyond", "distance", "levelDiff", "cepDistance"]


def cepstrum(per_channel):
    top = per_channel.max()
    if top <= 0:
        return np.zeros(NUM_CEP)
    c = len(per_channel)
    spec = np.log(per_channel + 1e-3 * top)
    idx = np.arange(c) + 0.5
    return np.array([2.0 * np.sum(spec * np.cos(math.pi * j * idx / c)) / c
                     for j in range(1, NUM_CEP + 1)])


def contours(run, item):
    base = f"{run}/out/{item}"
    with open(base + ".64.pitchT.dat") as f:
        k, frames = map(int, f.readline().split())
        if k == 0:
            return [], None
        lag = np.array([list(map(float, f.readline().split())) for _ in range(k)])
    mask = np.loadtxt(base + ".64.simulT.dat", dtype=np.int8).reshape(k, frames, 64)
    energy = np.loadtxt(base + ".eng.64").reshape(frames, 64)
    loudest = energy.sum(1).max()
    out = []
    for n in range(k):
        p = lag[n] > 0
        count = int(p.sum())
        if count < 5:
            continue
        held = (mask[n] > 0) * energy
        in_mask = held[p]
        mask_energy = in_mask.sum()
        logs = np.log(lag[n][p])
        out.append(dict(
            lag=lag[n], frames=count, logs=logs, mean=logs.mean(),
            level=10 * math.log10(mask_energy / count / loudest) if mask_energy > 0 else -300.0,
            cep=cepstrum(in_mask.sum(0) / count)))
    return out, frames


def stream_model(members):
    logs = np.concatenate([m["logs"] for m in members])
    med = float(np.median(logs))
    spread = 1.4826 * float(np.median(np.abs(logs - med)))
    level = float(np.median(np.concatenate([[m["level"]] * m["frames"] for m in members])))
    n = sum(m["frames"] for m in members)
    cep = sum(m["cep"] * m["frames"] for m in members) / n
    return med, spread, level, cep


def features(c, model):
    med, spread, level, cep = model
    dist = abs(c["mean"] - med)
    return [max(0.0, dist - spread), dist, c["level"] - level,
            float(np.sqrt(((c["cep"] - cep) ** 2).sum()))]


def examples(run, setdir):
    rows, labels, groups = [], [], []
    for line in open(f"{setdir}/items.tsv"):
        item = line.split("\t")[0]
        cs, frames = contours(run, item)
        if not cs:
            continue
        truth = np.loadtxt(f"{setdir}/{item}.lag.txt").reshape(-1)[:frames]
        for c in cs:
            p = c["lag"] > 0
            follow = (p & (truth > 0) & (np.abs(c["lag"] / np.where(truth > 0, truth, 1) - 1) <= 0.2)).sum()
            c["target"] = 2 * follow > c["frames"]
        targets = [c for c in cs if c["target"]]
        if len(targets) < 2:
            continue
        whole = stream_model(targets)
        for c in cs:
            model = stream_model([t for t in targets if t is not c]) if c["target"] else whole
            rows.append(features(c, model))
            labels.append(1.0 if c["target"] else 0.0)
            groups.append(hash(item) % 5)
    return np.array(rows), np.array(labels), np.array(groups)


def fit(x, y, l2=1e-3, steps=50):
    a = np.hstack([x, np.ones((len(x), 1))])
    w = np.zeros(a.shape[1])
    for _ in range(steps):
        p = 1 / (1 + np.exp(-a @ w))
        reg = l2 * np.r_[w[:-1], 0]
        g = a.T @ (p - y) / len(y) + reg
        h = (a * (p * (1 - p))[:, None]).T @ a / len(y) + l2 * np.eye(len(w))
        w -= np.linalg.solve(h, g)
    return w


def auc(score, y):
    order = np.argsort(score, kind="stable")
    rank = np.empty(len(score))
    rank[order] = np.arange(len(score))
    pos = y == 1
    return (rank[pos].mean() - (pos.sum() - 1) / 2) / (~pos).sum()


def train(argv, examples, names, table, kind, usage, arity=2, unit="contours"):
    """Fits a logistic regression to the examples of every group of arity
    arguments of argv (RUN SET: examples(run, set) gives features, labels and
    the fold of each) and prints it as the C++ table named table, its
    held-out figures (the fold 0 held out) on standard error."""
    if len(argv) < arity or len(argv) % arity:
        sys.exit(usage)
    parts = [examples(*argv[i:i + arity]) for i in range(0, len(argv), arity)]
    x = np.vstack([p[0] for p in parts])
    y = np.concatenate([p[1] for p in parts])
    g = np.concatenate([p[2] for p in parts])
    mu, sd = x.mean(0), x.std(0) + 1e-12
    z = (x - mu) / sd
    held = g == 0
    w = fit(z[~held], y[~held])
    score = np.hstack([z[held], np.ones((held.sum(), 1))]) @ w
    acc = ((score > 0) == (y[held] == 1)).mean()
    print(f"# {len(y)} {unit} ({int(y.sum())} {kind}); held-out accuracy {100 * acc:.1f} %, "
          f"AUC {auc(score, y[held]):.3f}", file=sys.stderr)
    w = fit(z, y)
    raw = w[:-1] / sd
    bias = w[-1] - float((w[:-1] * mu / sd).sum())
    print(f"const double {table} = {{")
    for name, v in zip(names, raw):
        print(f"    {v:.6g},  // {name}")
    print(f"    {bias:.6g}}};  // bias")


def main(argv):
    train(argv, examples, NAMES, "talkerWeights[talkerFeatures + 1]", "target",
          "usage: talker.py RUN SET [RUN SET ...]")


if __name__ == "__main__":
    main(sys.argv[1:])
