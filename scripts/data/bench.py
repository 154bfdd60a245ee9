#!/usr/bin/python3
"""Helpers of the separation-quality benchmark.

  bench.py yin AUBIO_OUTPUT SAMPLES OUT
      aubiopitch's "time frequency" lines (yin, 800-sample buffer, 200-sample
      hop at 20 kHz) -> one pitch lag per velmor frame (0 = unvoiced). The
      value aubio prints at time t belongs to the buffer that ends there, so
      frame f (window centre (f + 1) / 100 s) takes the value printed at
      (f + 2) / 100 s. Frequencies outside 70..400 Hz count as unvoiced.
  bench.py table ITEMS RESULTS
      ITEMS: the development set's items.tsv; RESULTS: lines "<id> <evalSep
      figures>". Prints the figures per interference kind and on average.
  bench.py streams ITEMS STREAMS RESULTS
      STREAMS: lines "<id> <evalStreams figures>"; RESULTS: as for "table"
      (for the peers' detection rates). Prints the stream figures per
      interference kind and on average: for velmorStreams' grouping and for
      three baselines on the same contours (every contour its own stream, all
      in one stream, the oracle grouping), the stream a listener would pick:
      its coverage, purity, HIT - FA and SNR gain. When the lines carry
      evalStreams' --target figures, a second table gives the scale-invariant
      SDR improvements (over the mixture's own) of the picked stream, of the
      best-matching stream, of the oracle grouping's target stream and of the
      ideal binary mask, and the share of mixtures whose stream count equals
      the number of voices that stand out (items.tsv's seventh column, the
      talkers and the harmonic complex; a babble's talkers, each far weaker
      than the target, are its background and count for none). Each
      SI-SDR is bounded below at SI_FLOOR dB before the averages, so that a
      stream without units (evalStreams' -99) weighs as a very poor output
      rather than as minus infinity; "empty" gives the share of such picks.
  bench.py floors TABLE P5 GAIN
      TABLE: the output of "table" for one SNR. Fails (exit status 1) unless
      the average row's P5 (%) and gain (dB) are at least P5 and GAIN.
  bench.py accuracy MARGIN SCORES...
      SCORES: outputs of "trainNet fit" or "trainNet score". Fails unless each
      network's held-out accuracy is at least its majority-class share plus
      MARGIN percentage points; a network that ignores its inputs scores at
      most that share.
"""
import re
import sys

FS = 20000


def yin(src, samples, out):
    frames = int(samples) // 200
    vals = {}
    with open(src) as f:
        for line in f:
            p = line.split()
            if len(p) == 2:
                vals[int(round(float(p[0]) * 100))] = float(p[1])
    with open(out, "w") as f:
        for fr in range(frames):
            hz = vals.get(fr + 2, 0.0)
            f.write("%.2f\n" % (FS / hz if 70.0 <= hz <= 400.0 else 0.0))


PEERS = ["Praat", "yin"]


def read_items(items_file, sources=None):
    """The interference kind and the SNR of every item id of a data set, and
    into sources (a dict), if given, the number of voices that stand out."""
    kinds, snrs = {}, {}
    for line in open(items_file):
        p = line.rstrip("\n").split("\t")
        if len(p) >= 3:
            kinds[p[0]] = p[1]
            snrs[p[0]] = float(p[2])
            if sources is not None and len(p) >= 7:
                # A babble is background: the target is its only voice.
                sources[p[0]] = 1 if p[1] == "babble" else int(p[6])
    return kinds, snrs


def print_kinds(head, rows, snr, figures, line):
    """The markdown table of one SNR: a row per interference kind, then the
    average over all of them. rows maps (snr, kind) to the items' values."""
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    allrows = []
    for kind in sorted(k for s, k in rows if s == snr):
        g = rows[(snr, kind)]
        allrows += g
        print(line(kind, len(g), figures(g)))
    print(line("**average**", len(allrows), figures(allrows)))


def table(items_file, results_file):
    kinds, snrs = read_items(items_file)
    rows = {}
    for line in open(results_file):
        p = line.split()
        if len(p) < 13:
            continue
        item, v = p[0], [float(x) for x in p[1:]]
        rows.setdefault((snrs[item], kinds[item]), []).append(v)

    def figures(group):
        voiced = sum(r[0] for r in group) or 1
        own = [100 * sum(r[k] for r in group) / voiced for k in (1, 2, 3)]
        frames = sum(r[4] for r in group) or 1
        spur = 100 * sum(r[5] for r in group) / frames
        hit = 100 * sum(r[6] for r in group) / len(group)
        fa = 100 * sum(r[7] for r in group) / len(group)
        hitv = 100 * sum(r[8] for r in group) / len(group)
        fav = 100 * sum(r[9] for r in group) / len(group)
        smix = sum(r[10] for r in group) / len(group)
        sout = sum(r[11] for r in group) / len(group)
        peers = []
        for j in range(len(PEERS)):
            b = 12 + 5 * j
            if len(group[0]) < b + 5:
                break
            pf = sum(r[b + 3] for r in group) or 1
            peers.append([100 * sum(r[b + k] for r in group) / voiced for k in (0, 1, 2)] +
                         [100 * sum(r[b + 4] for r in group) / pf])
        return own, spur, hit, fa, hitv, fav, smix, sout, peers

    head = ("| kind | n | P5 | P10 | P20 | spur. | Praat P5 | P10 | P20 | spur. | "
            "yin P5 | P10 | P20 | spur. | HIT | FA | HIT-FA | voiced HIT | FA | HIT-FA | "
            "SNR mix | SNR out | gain |")
    for snr in sorted(set(s for s, _ in rows)):
        print("\nSNR %+g dB: pitch detection rates (%% of target-voiced frames within 5/10/20 %%"
              " of the true lag), spurious contour frames (%%), mask HIT/FA (%%) over all units"
              " and over the target-voiced frames, SNR (dB)\n" % snr)
        print_kinds(head, rows, snr, figures, line_of)


GROUPINGS = ["own", "all", "oracle", "streams"]
SI_FLOOR = -30.0


def streams(items_file, stream_file, results_file):
    sources = {}
    kinds, snrs = read_items(items_file, sources)
    peers = {}
    for line in open(results_file):
        p = line.split()
        if len(p) >= 22:
            v = [float(x) for x in p[1:]]
            peers[p[0]] = (v[12], v[17])
    rows = {}
    for line in open(stream_file):
        p = line.split()
        if len(p) < 3 + 7 * len(GROUPINGS):
            continue
        rows.setdefault((snrs[p[0]], kinds[p[0]]), []).append((p[0], [float(x) for x in p[1:]]))

    def figures(group):
        voiced = sum(v[0] for _, v in group) or 1
        smix = sum(v[1] for _, v in group) / len(group)
        out = []
        for g in range(len(GROUPINGS)):
            b = 2 + 7 * g
            cov = 100 * sum(v[b] for _, v in group) / voiced
            pitched = sum(v[b + 1] for _, v in group) or 1
            pur = 100 * sum(v[b + 2] for _, v in group) / pitched
            hfa = 100 * sum(v[b + 3] - v[b + 4] for _, v in group) / len(group)
            gain = sum(v[b + 5] for _, v in group) / len(group) - smix
            count = sum(v[b + 6] for _, v in group) / len(group)
            out.append((cov, pur, hfa, gain, count))
        praat = 100 * sum(peers.get(i, (0, 0))[0] for i, _ in group) / voiced
        yin = 100 * sum(peers.get(i, (0, 0))[1] for i, _ in group) / voiced
        return out, praat, yin

    head = ("| kind | streams per item | n | coverage | purity | HIT-FA | gain | "
            "own: coverage | purity | gain | all: coverage | purity | gain | "
            "oracle: coverage | purity | HIT-FA | gain | Praat P5 | yin P5 |")
    for snr in sorted(set(s for s, _ in rows)):
        print("\nSNR %+g dB: streams. For each grouping, the stream that best follows the "
              "target: coverage (%% of the target's voiced frames with a pitch within 5 %%), "
              "purity (%% of its pitched frames within 20 %% of the truth), HIT-FA (%%) of its "
              "mask, SNR gain (dB) of its resynthesis. Groupings: velmorStreams; every contour "
              "its own stream; all contours in one; the oracle (every contour mostly "
              "following the target in one stream). Praat and yin: their 5 %% detection rate "
              "(one pitch per frame), to compare with the coverage.\n" % snr)
        print_kinds(head, rows, snr, figures, stream_line)
    base = 2 + 7 * len(GROUPINGS)
    scaled = {key: [r for r in group if len(r[1]) >= base + 2 + 2 * len(GROUPINGS)]
              for key, group in rows.items()}
    scaled = {key: group for key, group in scaled.items() if group}
    if not scaled:
        return

    def si_figures(group):
        n = len(group)
        st = GROUPINGS.index("streams")
        orc = GROUPINGS.index("oracle")

        def gain(k):
            return sum(max(v[k], SI_FLOOR) - max(v[base], SI_FLOOR) for _, v in group) / n
        mix = sum(max(v[base], SI_FLOOR) for _, v in group) / n
        ideal = gain(base + 1)
        pick = gain(base + 2 + 2 * st)
        best = gain(base + 3 + 2 * st)
        oracle = gain(base + 2 + 2 * orc)
        voiced_at = base + 2 + 2 * len(GROUPINGS)
        voiced = (gain(voiced_at) if all(len(v) > voiced_at for _, v in group)
                  else float("nan"))
        empty = 100 * sum(v[base + 2 + 2 * st] <= -99 for _, v in group) / n
        known = [(i, v) for i, v in group if i in sources]
        match = (100 * sum(v[2 + 7 * st + 6] == sources[i] for i, v in known) / len(known)
                 if known else float("nan"))
        return mix, pick, best, oracle, ideal, voiced, match, empty

    head = ("| kind | SI-SDR mix | picked | best stream | oracle | ideal mask | "
            "voiced ideal mask | streams = sources | empty | items |")
    for snr in sorted(set(s for s, _ in scaled)):
        print("\nSNR %+g dB: scale-invariant SDR (dB) against the clean target: the mixture's, "
              "then the improvement over it of the resynthesis of velmorStreams' picked "
              "stream, of its best-matching stream, of the oracle grouping's target stream "
              "and of the ideal binary mask (through velmor's filterbank), also in the "
              "target's voiced frames alone (the ceiling of a voiced mask); the share (%%) of "
              "mixtures with as many streams as voices that stand out (a babble counts for none); the share (%%) whose picked "
              "stream has no units (each SI-SDR bounded below at %g dB).\n" % (snr, SI_FLOOR))
        print_kinds(head, scaled, snr, si_figures, si_line)


def si_line(name, n, fig):
    mix, pick, best, oracle, ideal, voiced, match, empty = fig
    cells = [name, "%.2f" % mix, "%.2f" % pick, "%.2f" % best, "%.2f" % oracle, "%.2f" % ideal,
             "%.2f" % voiced, "%.1f" % match, "%.1f" % empty, str(n)]
    return "| " + " | ".join(cells) + " |"


def stream_line(name, n, fig):
    out, praat, yin = fig
    st, own, one, orc = out[3], out[0], out[1], out[2]
    cells = [name, "%.1f" % st[4], str(n), "%.1f" % st[0], "%.1f" % st[1], "%.1f" % st[2],
             "%.2f" % st[3]]
    for g in (own, one):
        cells += ["%.1f" % g[0], "%.1f" % g[1], "%.2f" % g[3]]
    cells += ["%.1f" % orc[0], "%.1f" % orc[1], "%.1f" % orc[2], "%.2f" % orc[3],
              "%.1f" % praat, "%.1f" % yin]
    return "| " + " | ".join(cells) + " |"


def line_of(name, n, fig):
    own, spur, hit, fa, hitv, fav, smix, sout, peers = fig
    cells = [name, str(n)] + ["%.1f" % v for v in own] + ["%.1f" % spur]
    for p in peers:
        cells += ["%.1f" % v for v in p]
    cells += ["%.1f" % hit, "%.1f" % fa, "%.1f" % (hit - fa), "%.1f" % hitv, "%.1f" % fav,
              "%.1f" % (hitv - fav), "%.2f" % smix, "%.2f" % sout,
              "%.2f" % (sout - smix)]
    return "| " + " | ".join(cells) + " |"


def floors(table_file, p5_floor, gain_floor):
    head, rows = None, {}
    for line in open(table_file):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if cells[0] == "kind":
            head = cells
        elif head and len(cells) == len(head) and not cells[0].startswith("-"):
            rows[cells[0]] = dict(zip(head, cells))
    avg = rows.get("**average**")
    if avg is None:
        return "%s has no average row" % table_file
    p5, gain = float(avg["P5"]), float(avg["gain"])
    print("average P5 %.1f %% (floor %g %%), gain %.2f dB (floor %g dB)" %
          (p5, float(p5_floor), gain, float(gain_floor)))
    bad = []
    if not p5 >= float(p5_floor):
        bad.append("P5 %.1f %% below the floor of %g %%" % (p5, float(p5_floor)))
    if not gain >= float(gain_floor):
        bad.append("gain %.2f dB below the floor of %g dB" % (gain, float(gain_floor)))
    return "; ".join(bad)


SUMMARY = re.compile(r"^(MLP\d): held-out accuracy ([\d.]+) % over (\d+) examples "
                     r"\(majority class ([\d.]+) %\)")


def accuracy(margin, score_files):
    bad = []
    for name in score_files:
        found = [m for m in map(SUMMARY.match, open(name)) if m]
        if len(found) != 1:
            bad.append("%s: no held-out accuracy line" % name)
            continue
        net, acc, n, maj = found[0].groups()
        acc, maj = float(acc), float(maj)
        print("%s held-out accuracy %.1f %% over %s examples, majority class %.1f %% "
              "(floor %.1f %%)" % (net, acc, n, maj, maj + float(margin)))
        if not acc >= maj + float(margin):
            bad.append("%s held-out accuracy %.1f %% is not %g points above its majority "
                       "class (%.1f %%)" % (net, acc, float(margin), maj))
    return "; ".join(bad)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "yin":
        yin(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "table":
        table(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == "streams":
        streams(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == "floors":
        err = floors(*sys.argv[2:])
        if err:
            sys.exit("bench.py: " + err)
    elif len(sys.argv) >= 4 and sys.argv[1] == "accuracy":
        err = accuracy(sys.argv[2], sys.argv[3:])
        if err:
            sys.exit("bench.py: " + err)
    else:
        sys.exit(__doc__)
