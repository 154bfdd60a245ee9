"""velmor.write_results and velmor.read_results: the result files of the program, all of a set or
none of it, and only values the program writes."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import velmor
from velmor import _core
from conftest import SOURCE_DIR

SET = [".64.pitch.dat", ".64.simul.dat", ".64.pitchT.dat", ".64.simulT.dat"]
NAMES = ("out", "cross", "evCross", "eng")


def set_files(bases):
    """The seven file names of the base names bases (out, cross, evCross, eng)."""
    return [bases[0] + s for s in SET] + [b + ".64" for b in bases[1:]]


def snapshot(folder):
    """Every file of folder (names and contents)."""
    return {p.name: p.read_bytes() for p in pathlib.Path(folder).iterdir() if p.is_file()}


@pytest.fixture(scope="module")
def duet_result(duet):
    return velmor.analyse(duet, 20000)


@pytest.fixture(scope="module")
def other_result(duet):
    """A second, different result of the same length: the duet backwards."""
    return velmor.analyse(duet[::-1].copy(), 20000)


@pytest.fixture()
def old_set(tmp_path, duet_result):
    """A folder holding a complete set written from the duet."""
    d = tmp_path / "set"
    d.mkdir()
    bases = [str(d / n) for n in NAMES]
    velmor.write_results(duet_result, *bases)
    return d, bases


# ---- writing: all of a set or none of it ----

WRITER = """
import resource, signal, sys
import numpy as np, velmor
sys.path.insert(0, {tests!r})
from conftest import SOURCE_DIR
r = velmor.analyse(np.loadtxt(SOURCE_DIR / "examples" / "duet.txt")[::-1].copy(), 20000)
# A file system that fills up: no file may grow beyond 300 kB (the soft
# masks need 1.2 MB); the write that crosses the limit fails with EFBIG.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (300000, resource.RLIM_INFINITY))
try:
    velmor.write_results(r, *sys.argv[1:])
except OSError as e:
    print("OSError:", e)
"""


def test_a_set_that_fills_the_disk_leaves_the_old_set(old_set, tmp_path):
    folder, bases = old_set
    before = snapshot(folder)
    p = subprocess.run([sys.executable, "-c", WRITER.format(tests=str(pathlib.Path(__file__).parent))]
                       + bases, capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    assert snapshot(folder) == before  # no new pitch file, no cut simul, no temporary
    assert p.stdout.startswith("OSError: cannot write result file " + bases[0] + ".64.simul.dat")


@pytest.mark.parametrize("spoil", ["folder in the way", "missing folder"])
def test_a_set_that_cannot_be_written_leaves_the_old_set(old_set, other_result, spoil):
    folder, bases = old_set
    eng = bases[3] + ".64"
    if spoil == "folder in the way":
        os.remove(eng)
        os.mkdir(eng)  # the last file of the set cannot take its name
        target = bases[3]
    else:
        target = str(folder / "missing" / "eng")
    before = snapshot(folder)
    with pytest.raises(OSError):
        velmor.write_results(other_result, bases[0], bases[1], bases[2], target)
    assert snapshot(folder) == before


def test_written_set_replaces_the_old_one_whole(old_set, other_result, tmp_path):
    folder, bases = old_set
    velmor.write_results(other_result, *bases)
    fresh = [str(tmp_path / n) for n in NAMES]
    velmor.write_results(other_result, *fresh)
    for a, b in zip(set_files(bases), set_files(fresh)):
        assert pathlib.Path(a).read_bytes() == pathlib.Path(b).read_bytes(), a
    assert sorted(snapshot(folder)) == sorted(os.path.basename(f) for f in set_files(bases))


def test_a_set_stopped_by_ctrl_c_leaves_the_old_set(old_set, other_result):
    folder, bases = old_set
    before = snapshot(folder)
    stopped = 0
    try:
        for k in range(1, 100):
            _core._stop_after_loops(k)
            try:
                velmor.write_results(other_result, *bases)
            except KeyboardInterrupt:
                stopped += 1
                assert snapshot(folder) == before, k
                continue
            break
    finally:
        _core._stop_after_loops(0)
    assert stopped >= 4  # one loop per group of files at least
    assert snapshot(folder) != before


def test_two_names_of_one_file_are_refused(tmp_path, duet_result):
    (tmp_path / "sub").mkdir()
    with pytest.raises(ValueError, match="same file"):
        velmor.write_results(duet_result, str(tmp_path / "out"), str(tmp_path / "c"),
                             str(tmp_path / "sub" / ".." / "c"))
    assert [p.name for p in tmp_path.iterdir()] == ["sub"]


def spoiled(result, array, index, value, dtype=None):
    """A copy of result whose array holds value at index."""
    r = velmor.Result(**{n: getattr(result, n) for n in velmor.Result.__slots__})
    a = np.array(getattr(r, array), dtype=dtype)
    a[index] = value
    setattr(r, array, a)
    return r


@pytest.mark.parametrize("array, index, value, dtype, message", [
    ("soft_masks", (0, 7, 5), np.nan, None, r"soft_masks\[0, 7, 5\] is nan"),
    ("soft_masks", (0, 7, 5), 1.5, None, r"soft_masks\[0, 7, 5\] is 1.5, not a soft mask value"),
    ("soft_masks", (0, 0, 3), np.inf, None, r"soft_masks\[0, 0, 3\] is inf"),  # frame without pitch
    ("energy", (10, 2), np.inf, None, r"energy\[10, 2\] is inf"),
    ("energy", (10, 2), -1.0, None, r"energy\[10, 2\] is -1, not a unit energy"),
    ("cross", (4, 0), np.nan, None, r"cross\[4, 0\] is nan"),
    ("cross_env", (4, 0), 1.2, None, r"cross_env\[4, 0\] is 1.2"),
    ("cross", (4, 63), 0.5, None, r"cross\[4, 63\] is 0.5, not 0"),
    ("pitch_lags", (0, 7), 99999999999, np.int64, r"pitch_lags\[0, 7\] is 99999999999, not a pitch lag"),
    ("pitch_lags", (0, 7), -56, None, r"pitch_lags\[0, 7\] is -56"),
    ("pitch_lags", (0, 0), 20, None, r"pitch_lags\[0, 0\] is 20"),
    ("pitch_lags", (0, 7), 56.5, np.float64, "pitch_lags must hold whole numbers"),
    ("masks", (0, 3, 3), -1, np.int64, r"masks\[0, 3, 3\] is -1"),
])
def test_values_the_program_never_writes_are_refused(old_set, duet_result, array, index, value,
                                                     dtype, message):
    folder, bases = old_set
    before = snapshot(folder)
    with pytest.raises(ValueError, match=message):
        velmor.write_results(spoiled(duet_result, array, index, value, dtype), *bases)
    assert snapshot(folder) == before


def test_mask_values_above_one_are_written_as_one(tmp_path, duet_result, program_results):
    # Inside a mask, any value above 0 is a 1 in the file (the program's rule).
    r = spoiled(duet_result, "masks", Ellipsis, duet_result.masks * 3, np.int64)
    velmor.write_results(r, str(tmp_path / "out"))
    assert (tmp_path / "out.64.simulT.dat").read_bytes() == \
        pathlib.Path(program_results[0] + ".64.simulT.dat").read_bytes()


# ---- reading: what the program writes, and nothing else ----

def edit(path, line, token=None, value=None, text=None):
    """Replaces token `token` (from 0) of line `line` (from 1) of path by value, or the whole
    line by text (None: the line is removed)."""
    lines = pathlib.Path(path).read_bytes().split(b"\n")
    if token is None:
        if text is None:
            del lines[line - 1]
        else:
            lines[line - 1] = text.encode()
    else:
        values = lines[line - 1].split(b" ")
        values[token] = value.encode()
        lines[line - 1] = b" ".join(values)
    pathlib.Path(path).write_bytes(b"\n".join(lines))


# Contour 0 of the duet has no pitch in frames 0..6 and a pitch in frame 7.
@pytest.mark.parametrize("file, line, token, value, message", [
    ("out.64.pitchT.dat", 2, 7, "99999999999", r'line 2: "99999999999" is not a pitch lag'),
    ("out.64.pitchT.dat", 2, 7, "-205", r'line 2: "-205" is not a pitch lag \(0, or 50 to 285\)'),
    ("out.64.pitchT.dat", 2, 7, "49", r'line 2: "49" is not a pitch lag'),
    ("out.64.pitchT.dat", 2, 7, "286", r'line 2: "286" is not a pitch lag'),
    ("out.64.pitchT.dat", 3, 0, "20.5", r'line 3: "20.5" is not a pitch lag'),
    ("out.64.pitchT.dat", 1, None, "28 300 7", r'line 1: expected "K F"'),
    ("out.64.pitchT.dat", 1, None, "29 300", r"ends after 29 lines, not the 30 expected"),
    ("out.64.pitchT.dat", 2, None, "0 0 0", r"line 2: the line holds 3 values, not the 300"),
    ("out.64.simul.dat", 8, 5, "nan", r'line 8: "nan" is not a soft mask value \(0 to 1\)'),
    ("out.64.simul.dat", 8, 5, "inf", r'line 8: "inf" is not a soft mask value'),
    ("out.64.simul.dat", 8, 5, "7.5000", r'line 8: "7.5000" is not a soft mask value'),
    ("out.64.simul.dat", 8, 5, "-0.2500", r'line 8: "-0.2500" is not a soft mask value'),
    ("out.64.simul.dat", 1, 5, "0.5000", r"line 1: contour 0 has no pitch in frame 0"),
    ("out.64.simul.dat", 8, 63, "", r"line 8: the line holds 63 values, not the 64"),
    ("out.64.simul.dat", 8400, None, None, r"ends after 8399 lines, not the 8400 expected"),
    ("out.64.simulT.dat", 8, 5, "2", r'line 8: "2" is not a mask value \(0 or 1\)'),
    ("out.64.simulT.dat", 8, 5, "-1", r'line 8: "-1" is not a mask value'),
    ("out.64.simulT.dat", 8400, None, "0 " * 64 + "\n" + "0 " * 64, r"more than the 8400 lines"),
    ("cross.64", 3, 0, "1.5000", r'line 3: "1.5000" is not a cross-channel correlation'),
    ("evCross.64", 3, 0, "nan", r'line 3: "nan" is not a cross-channel correlation'),
    ("cross.64", 3, 63, "0.5000", r'line 3: "0.5000" is not 0, the value of the top channel'),
    ("eng.64", 300, 0, "-1.0000", r'line 300: "-1.0000" is not a unit energy'),
    ("eng.64", 300, 0, "inf", r'line 300: "inf" is not a unit energy'),
])
def test_read_results_refuses_what_the_program_never_writes(program_results, tmp_path, file, line,
                                                            token, value, message):
    for f in set_files(program_results):
        shutil.copy(f, tmp_path)
    bases = [str(tmp_path / n) for n in NAMES]
    velmor.read_results(*bases)  # the copies as they are read
    if token is None:
        edit(tmp_path / file, line, text=value)
    else:
        edit(tmp_path / file, line, token, value)
    with pytest.raises(ValueError, match=re.escape(str(tmp_path / file)) + ".*" + message):
        velmor.read_results(*bases)


def test_read_results_refuses_missing_and_cut_files(program_results, tmp_path):
    with pytest.raises(FileNotFoundError):
        velmor.read_results(str(tmp_path / "nothing"))
    base = str(tmp_path / "cut")
    for cut, message in [(".64.simul.dat", r"simul.dat, line 8400: the line does not end with a "
                                           r"line feed \(the file is cut short\)"),
                         (".64.simulT.dat", r"simulT.dat holds 1083599 bytes, fewer than its 8400 "
                                            r"lines of 64 values take")]:
        for s in SET:
            data = pathlib.Path(program_results[0] + s).read_bytes()
            pathlib.Path(base + s).write_bytes(data[:-1] if s == cut else data)
        with pytest.raises(ValueError, match=message):
            velmor.read_results(base)
    # A header announcing more contours than the file holds is refused
    # before the arrays are made.
    edit(base + ".64.pitchT.dat", 1, text="2000000000 300")
    with pytest.raises(ValueError, match="too few for the 2000000000 x 300 lags"):
        velmor.read_results(base)


def test_a_set_without_contours_reads_back(tmp_path):
    r = velmor.analyse(np.zeros(1000), 20000)
    bases = [str(tmp_path / n) for n in NAMES]
    velmor.write_results(r, *bases)
    back = velmor.read_results(*bases)
    assert back.pitch_lags.shape == (0, 5) and back.soft_masks.shape == (0, 5, 64)
    np.testing.assert_array_equal(back.energy, r.energy)
