"""Ctrl-C during a long call stops the work soon and raises KeyboardInterrupt; a call stopped at
any point leaves nothing behind and changes nothing that follows."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import velmor
from velmor import _core
from conftest import harmonic, write_wav

TESTS = os.path.dirname(os.path.abspath(__file__))

# Two minutes of two voices, analysed on two threads: over 10 s to the end.
LONG_CALL = """
import sys, time
sys.path.insert(0, {tests!r})
import velmor
from conftest import harmonic
x = harmonic(140.0, 20000, 120.0) + harmonic(210.0, 20000, 120.0, seed=2)
print("started", flush=True)
t = time.monotonic()
try:
    velmor.{call}(x, 20000)
    print("finished after %.1f s" % (time.monotonic() - t), flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""


@pytest.mark.parametrize("call", ["analyse", "separate"])
def test_ctrl_c_stops_a_long_call(call):
    env = dict(os.environ, VELMOR_THREADS="2")
    p = subprocess.Popen([sys.executable, "-c", LONG_CALL.format(tests=TESTS, call=call)],
                         stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert p.stdout.readline() == "started\n"
        time.sleep(1.0)
        p.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, _ = p.communicate(timeout=30)
        waited = time.monotonic() - sent
    finally:
        p.kill()
        p.wait()
    assert out == "KeyboardInterrupt\n" and p.returncode == 0
    assert waited < 3.0, "the call ended %.1f s after Ctrl-C" % waited


def test_analysis_stopped_at_any_loop_changes_nothing_after():
    x = harmonic(140.0, 20000, 0.6) + harmonic(210.0, 20000, 0.6, seed=2)
    before = velmor.analyse(x, 20000)
    stopped = 0
    try:
        for k in range(1, 10000):
            _core._stop_after_loops(k)
            try:
                velmor.analyse(x, 20000)
            except KeyboardInterrupt:
                stopped += 1
                continue
            break
    finally:
        _core._stop_after_loops(0)
    assert stopped > 50  # the analysis was stopped in each of its loops
    after = velmor.analyse(x, 20000)
    for name in velmor.Result.__slots__:
        np.testing.assert_array_equal(getattr(after, name), getattr(before, name), err_msg=name)


def test_files_stopped_at_any_loop_leave_no_output(tmp_path):
    wav = tmp_path / "a.wav"
    write_wav(wav, harmonic(140.0, 16000, 0.6) + harmonic(210.0, 16000, 0.6, seed=2), 16000)
    out = tmp_path / "out"

    def process():
        return _core.process_file(str(wav), str(out), 0, True, True, 120.0, velmor.net_folder(),
                                  0, 20000.0, 0.0)

    stopped = 0
    try:
        for k in range(1, 10000):
            _core._stop_after_loops(k)
            try:
                rep = process()
            except KeyboardInterrupt:
                stopped += 1
                # Neither outputs nor temporaries of the stopped run are left.
                assert not (out / "a").exists() or os.listdir(out / "a") == [], k
                continue
            break
    finally:
        _core._stop_after_loops(0)
    assert stopped > 50 and rep["ok"], rep["error"]
    assert sorted(os.listdir(out / "a")) == sorted(
        ["a.summary.json", "a.pitch.tsv", "a.masks.npy", "a.png", "a.html", "a.residual.wav",
         "a.TextGrid", "a.frames.tsv", "a.cross.64",
         "a.evCross.64", "a.eng.64", "a.64.pitch.dat", "a.64.simul.dat", "a.64.pitchT.dat",
         "a.64.simulT.dat"] + ["a.stream%d.wav" % s for s in range(rep["streams"])])
