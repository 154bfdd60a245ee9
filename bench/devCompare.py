#!/usr/bin/python3
"""The report of bench/devCompare.sh: two builds' result files and benchmark tables.

  devCompare.py ITEMS OLD_RUNS NEW_RUNS OLD_TABLE NEW_TABLE
      ITEMS: the development set's items.tsv (id, interference kind, ...);
      OLD_RUNS, NEW_RUNS: one folder per mixture holding velmor's seven result
      files and time.txt (the run's wall seconds); OLD_TABLE, NEW_TABLE: the
      output of "scripts/data/bench.py table" for each build.

Every value of a result file is compared as printed text. A mixture whose
contour count differs is listed on its own; its four contour files (pitch,
soft mask, final pitch, final mask) are then not compared value by value,
since their lines belong to other contours.
"""
import decimal
import os
import sys

import numpy as np

# File, what its values are, whether its lines depend on the contours, and the
# header values before them (a pitch file starts with the contour and frame
# counts).
FILES = [
    ("out.64.pitch.dat", "pitch lags", True, 2),
    ("out.64.simul.dat", "soft-mask values", True, 0),
    ("out.64.pitchT.dat", "final pitch lags", True, 2),
    ("out.64.simulT.dat", "final 0/1 mask units", True, 0),
    ("cross.64", "cross-channel correlations", False, 0),
    ("evCross.64", "envelope cross-channel correlations", False, 0),
    ("eng.64", "unit energies", False, 0),
]


def last_digits(a, b):
    """How many trailing digits differ between two printed numbers aligned on
    the decimal point: 1 for 0.1234 and 0.1235, 3 for 0.1299 and 0.1300. With
    opposite signs every digit counts; -0.0000 and 0.0000 differ in none."""
    def parts(t):
        neg = t.startswith("-")
        whole, _, frac = t.lstrip("+-").partition(".")
        return neg, whole, frac
    na, wa, fa = parts(a)
    nb, wb, fb = parts(b)
    w, f = max(len(wa), len(wb)), max(len(fa), len(fb))
    da = wa.rjust(w, "0") + fa.ljust(f, "0")
    db = wb.rjust(w, "0") + fb.ljust(f, "0")
    if na != nb and (da.strip("0") or db.strip("0")):
        return len(da)
    for i, (x, y) in enumerate(zip(da, db)):
        if x != y:
            return len(da) - i
    return 0


class Kind:
    """The comparison of one result file over all mixtures."""

    def __init__(self):
        self.identical = self.compared = self.values = self.differing = self.ulp = 0
        self.uneven = []               # mixtures whose files hold different value counts
        self.abs = (0, "", "")         # largest absolute difference, old and new text
        self.digits = (0, "", "")      # most differing trailing digits, old and new text

    def add(self, item, old, new, header):
        a, b = np.array(old.split()[header:]), np.array(new.split()[header:])
        if a.size != b.size:
            self.uneven.append(item)
            return
        self.compared += 1
        self.values += a.size
        for i in np.nonzero(a != b)[0]:
            x, y = a[i].decode(), b[i].decode()
            self.differing += 1
            dx, dy = decimal.Decimal(x), decimal.Decimal(y)
            d = abs(dx - dy)
            # Two reals one unit apart in the last printed place, as a change of
            # rounding gives.
            self.ulp += "." in x and "." in y and d == decimal.Decimal(1).scaleb(
                min(dx.as_tuple().exponent, dy.as_tuple().exponent))
            if d > self.abs[0]:
                self.abs = (d, x, y)
            n = last_digits(x, y)
            if n > self.digits[0]:
                self.digits = (n, x, y)


def contours(files):
    """The contour counts of a run's pitch and final pitch files (the first
    number of each), as "K" or, should they disagree, "K/K"."""
    counts = [files[name].split(None, 1)[0].decode()
              for name in ("out.64.pitch.dat", "out.64.pitchT.dat")]
    return counts[0] if counts[0] == counts[1] else "/".join(counts)


def compare_files(items_file, old_runs, new_runs):
    kind_of = dict(line.split("\t")[:2] for line in open(items_file) if "\t" in line)
    items = sorted(os.listdir(old_runs))
    kinds = {name: Kind() for name, *_ in FILES}
    all_same, recount, differing = 0, [], []
    seconds = [0.0, 0.0]
    for item in items:
        read = lambda runs, name: open(os.path.join(runs, item, name), "rb").read()
        old = {name: read(old_runs, name) for name, *_ in FILES}
        new = {name: read(new_runs, name) for name, *_ in FILES}
        for k, runs in enumerate((old_runs, new_runs)):
            seconds[k] += float(read(runs, "time.txt").split()[-1])
        counts = (contours(old), contours(new))
        if counts[0] != counts[1]:
            recount.append((item,) + counts)
        names = [name for name, *_ in FILES if old[name] != new[name]]
        all_same += not names
        if names:
            differing.append("- %s (%s): %s" % (item, kind_of.get(item, "?"), ", ".join(names)))
        for name, _, per_contour, header in FILES:
            kind = kinds[name]
            if old[name] == new[name]:
                kind.identical += 1
            if not (per_contour and counts[0] != counts[1]):
                kind.add(item, old[name], new[name], header)

    n = len(items)
    print("\n## Result files\n")
    print("Mixtures with all seven files byte-identical: %d of %d." % (all_same, n))
    print("Mixtures whose contour count differs: %d%s" % (
        len(recount), "." if not recount else " (old → new contours):"))
    for item, a, b in recount:
        print("- %s (%s): %s → %s" % (item, kind_of.get(item, "?"), a, b))
    if recount:
        print("\nTheir pitch, soft-mask, final pitch and final mask files are left out of the"
              " value counts below.")
    print("\n| file | holds | identical files | files compared | values compared"
          " | values differing | of them reals one unit apart in the last place"
          " | largest abs. difference | most differing last digits |")
    print("|---|---|---|---|---|---|---|---|---|")
    total = Kind()
    for name, what, *_ in FILES:
        k = kinds[name]
        print(row(name, what, n, k))
        total.identical += k.identical
        total.compared += k.compared
        total.values += k.values
        total.differing += k.differing
        total.ulp += k.ulp
        total.uneven += k.uneven
        total.abs = max(total.abs, k.abs, key=lambda t: t[0])
        total.digits = max(total.digits, k.digits, key=lambda t: t[0])
    print(row("all files", "every printed value", n * len(FILES), total))
    for name, *_ in FILES:
        if kinds[name].uneven:
            print("\n%s holds a different number of values in: %s" % (
                name, ", ".join(kinds[name].uneven)))
    if differing:
        print("\nMixtures with a file that differs (interference kind):")
        print("\n".join(differing))
    print("\nvelmor wall time summed over the mixtures: old %.1f s, new %.1f s (%.2fx)." % (
        seconds[0], seconds[1], seconds[0] / seconds[1] if seconds[1] else 0))


def row(name, what, n, k):
    pair = lambda t: "%s (%s / %s)" % (t[0], t[1], t[2]) if t[1] else "-"
    return "| %s | %s | %d of %d | %d | %d | %d | %d | %s | %s |" % (
        name, what, k.identical, n, k.compared, k.values, k.differing, k.ulp,
        pair(k.abs), pair(k.digits))


def read_table(path):
    """bench.py's table -> {section title: (figure names, {kind: cells})}.
    Repeated column names take the prefix of the group they belong to, so
    "P10" after "Praat P5" becomes "Praat P10"."""
    sections, title = {}, ""
    for line in open(path):
        line = line.strip()
        if not line.startswith("|"):
            if line:
                title = line.split(":")[0]
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        if cells[0] == "kind":
            names, prefix = [], ""
            for c in cells[1:]:
                if " " in c:
                    prefix = c.split()[0]
                elif c in names:
                    c = prefix + " " + c
                names.append(c)
            sections[title] = (names, {})
        elif title in sections and not cells[0].startswith("-"):
            sections[title][1][cells[0]] = cells[1:]
    return sections


def difference(a, b):
    places = max(len(x.partition(".")[2]) for x in (a, b))
    return "%+.*f" % (places, float(b) - float(a)) if a != b else "0"


def compare_tables(old_file, new_file):
    old, new = read_table(old_file), read_table(new_file)
    for title, (names, old_rows) in old.items():
        new_rows = new.get(title, (names, {}))[1]
        avg_old, avg_new = old_rows.get("**average**"), new_rows.get("**average**")
        if avg_old is None or avg_new is None:
            print("\n%s: a build's table has no average row." % title)
            continue
        print("\n## Benchmark figures, %s, average over the mixtures\n" % title)
        print("| figure | old | new | new − old |\n|---|---|---|---|")
        for name, a, b in zip(names, avg_old, avg_new):
            print("| %s | %s | %s | %s |" % (name, a, b, difference(a, b)))
        changed = []
        for kind in old_rows:
            if kind == "**average**":
                continue
            cells = new_rows.get(kind)
            if cells is None:
                changed.append("- %s: missing from the new table" % kind)
                continue
            diffs = ["%s %s → %s" % (n, a, b)
                     for n, a, b in zip(names, old_rows[kind], cells) if a != b]
            if diffs:
                changed.append("- %s: %s" % (kind, "; ".join(diffs)))
        kinds = len(old_rows) - 1
        if changed:
            print("\nInterference kinds whose figures differ (%d of %d):" % (len(changed), kinds))
            print("\n".join(changed))
        else:
            print("\nEvery interference kind's figures are the same for both builds (%d kinds)."
                  % kinds)


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    compare_files(*sys.argv[1:4])
    compare_tables(*sys.argv[4:6])
