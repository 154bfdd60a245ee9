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
"""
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


def table(items_file, results_file):
    kinds, snrs = {}, {}
    for line in open(items_file):
        p = line.rstrip("\n").split("\t")
        if len(p) >= 3:
            kinds[p[0]] = p[1]
            snrs[p[0]] = float(p[2])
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
        print(head)
        print("|" + "---|" * (head.count("|") - 1))
        allrows = []
        for kind in sorted(k for s, k in rows if s == snr):
            g = rows[(snr, kind)]
            allrows += g
            print(line_of(kind, len(g), figures(g)))
        print(line_of("**average**", len(allrows), figures(allrows)))


def line_of(name, n, fig):
    own, spur, hit, fa, hitv, fav, smix, sout, peers = fig
    cells = [name, str(n)] + ["%.1f" % v for v in own] + ["%.1f" % spur]
    for p in peers:
        cells += ["%.1f" % v for v in p]
    cells += ["%.1f" % hit, "%.1f" % fa, "%.1f" % (hit - fa), "%.1f" % hitv, "%.1f" % fav,
              "%.1f" % (hitv - fav), "%.2f" % smix, "%.2f" % sout,
              "%.2f" % (sout - smix)]
    return "| " + " | ".join(cells) + " |"


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "yin":
        yin(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "table":
        table(*sys.argv[2:])
    else:
        sys.exit(__doc__)
