"""Prints the cost of velmor.analyse from Python: the fixed cost of a call (an
empty signal: the networks loaded, the analysis objects built), a 3-s
recording at 20 kHz and at 44.1 kHz, and four recordings analysed one after
another against four Python threads at once.

    PYTHONPATH=<build>/python python3 python/bench/analyseBench.py [REPEATS]
"""
import os
import sys
import threading
import time

import numpy as np

import velmor

HERE = os.path.dirname(os.path.abspath(__file__))


def best(f, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    duet = np.loadtxt(os.path.join(HERE, "..", "..", "examples", "duet.txt"))
    t = np.arange(int(44100 * 3.0)) / 44100.0
    tone = sum(np.sin(2 * np.pi * 140 * h * t) / h for h in range(1, 9))
    empty = np.zeros(0)
    print("velmor %s, best of %d" % (velmor.__version__, repeats))
    fixed = best(lambda: velmor.analyse(empty, 20000), max(repeats, 20))
    print("fixed cost of a call (empty signal, networks loaded) %8.1f ms" % (1e3 * fixed))
    d20 = best(lambda: velmor.analyse(duet, 20000), repeats)
    print("3-s duet at 20 kHz                                  %8.1f ms" % (1e3 * d20))
    d44 = best(lambda: velmor.analyse(tone, 44100), repeats)
    print("3-s tone at 44.1 kHz (resampled)                    %8.1f ms" % (1e3 * d44))
    print("fixed cost / 3-s analysis                           %8.1f %%" % (100 * fixed / d20))

    signals = [duet, duet[::-1].copy(), duet * 0.5, np.roll(duet, 4000)]

    def sequential():
        for x in signals:
            velmor.analyse(x, 20000)

    def threaded():
        threads = [threading.Thread(target=velmor.analyse, args=(x, 20000)) for x in signals]
        for th in threads:
            th.start()
        for th in threads:
            th.join()

    s = best(sequential, repeats)
    p = best(threaded, repeats)
    print("4 x 3-s duet one after another                      %8.1f ms" % (1e3 * s))
    print("4 x 3-s duet from 4 Python threads                  %8.1f ms (%.2fx)" % (1e3 * p, s / p))


if __name__ == "__main__":
    main()
