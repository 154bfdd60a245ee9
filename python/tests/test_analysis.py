"""velmor.analyse, separate, read_results and write_results against the programs."""
import filecmp
import os
import threading
import time

import numpy as np
import pytest

import velmor
from velmor import _core
from conftest import SOURCE_DIR, harmonic, read_float_wav, write_wav

FILE_SUFFIXES = [".64.pitch.dat", ".64.pitchT.dat", ".64.simul.dat", ".64.simulT.dat"]


def assert_same_files(ours, theirs):
    """The result files of base names ours equal those of theirs, byte for byte."""
    pairs = [(ours[0] + s, theirs[0] + s) for s in FILE_SUFFIXES]
    pairs += [(a + ".64", b + ".64") for a, b in zip(ours[1:], theirs[1:])]
    for a, b in pairs:
        assert filecmp.cmp(a, b, shallow=False), "%s differs from %s" % (a, b)


def assert_same_result(a, b, fields=None):
    for name in fields or velmor.Result.__slots__:
        x, y = getattr(a, name), getattr(b, name)
        np.testing.assert_array_equal(x, y, err_msg=name)


def test_version_is_the_project_version():
    assert velmor.__version__ == "0.12.0"


def test_analyse_writes_the_program_files(program_results, duet, tmp_path):
    r = velmor.analyse(duet, 20000)
    ours = [str(tmp_path / n) for n in ("out", "cross", "evCross", "eng")]
    velmor.write_results(r, *ours)
    assert_same_files(ours, program_results)


def test_read_results_equals_analyse(program_results, duet, tmp_path):
    r = velmor.analyse(duet, 20000)
    back = velmor.read_results(*program_results)
    K, F = r.pitch_lags.shape
    assert (K, F) == (28, 300) and back.segments is None
    assert r.segments.shape == (64, F) and r.segments.max() > 0
    for name in ("pitch_lags", "f0_hz", "masks", "frame_times", "centre_frequencies"):
        np.testing.assert_array_equal(getattr(back, name), getattr(r, name), err_msg=name)
    for name in ("soft_masks", "energy", "cross", "cross_env"):  # written with four decimals
        np.testing.assert_allclose(getattr(back, name), getattr(r, name), rtol=0, atol=5.0001e-5,
                                   err_msg=name)
    # Grouping the contours read back gives the streams of the analysis.
    assert_same_result(back, r, ["stream_of_contour", "stream_masks", "stream_pitch_lags"])
    # The files written from what was read are the program's files again.
    ours = [str(tmp_path / n) for n in ("out", "cross", "evCross", "eng")]
    velmor.write_results(back, *ours)
    assert_same_files(ours, program_results)


def test_result_arrays_hang_together(duet):
    r = velmor.analyse(duet, 20000)
    K, F = r.pitch_lags.shape
    voiced = r.pitch_lags > 0
    assert np.array_equal(np.isnan(r.f0_hz), ~voiced)
    np.testing.assert_allclose(r.f0_hz[voiced], 20000.0 / r.pitch_lags[voiced])
    assert np.all(r.soft_masks[~voiced] == 0)
    assert np.all((r.soft_masks >= 0) & (r.soft_masks <= 1))
    # A stream's mask is the union of its contours' final masks.
    assert r.streams >= 2
    for s in range(r.streams):
        mine = r.stream_of_contour == s
        assert np.array_equal(r.stream_masks[s], r.masks[mine].max(axis=0))
    np.testing.assert_allclose(r.frame_times[[0, -1]], [0.01, F * 0.01])
    assert r.centre_frequencies.shape == (64,)
    np.testing.assert_allclose(r.centre_frequencies[[0, -1]], [50, 8000], rtol=1e-6)
    # The arrays own the library's buffers: nothing is copied into Python.
    assert not r.soft_masks.flags.owndata and r.soft_masks.base is not None


@pytest.mark.parametrize("streams", [1, np.int64(1), np.uint8(1)])
def test_fixed_stream_count(duet, streams):
    r = velmor.analyse(duet, 20000, streams=streams)
    assert r.streams == 1
    assert set(np.unique(r.stream_of_contour)) <= {-1, 0}


def test_segments_are_channel_by_frame(duet):
    # The final masks hold each contour's soft-mask units and whole pieces of
    # the segments it dominates, a piece being the units of one segment in
    # one channel: every unit a mask gains must bring the rest of its piece,
    # found by its label in segments[channel, frame].
    r = velmor.analyse(duet, 20000)
    base = (r.pitch_lags[:, :, None] > 0) & (r.soft_masks >= 0.5)
    gained = (r.masks > 0) & ~base
    assert gained.sum() > 100
    for n, f, c in zip(*np.nonzero(gained)):
        label = r.segments[c, f]
        assert label > 0, (n, f, c)
        piece = r.segments[c] == label
        assert r.masks[n, piece, c].all(), (n, f, c)


def test_other_threads_run_during_an_analysis(duet):
    # Another thread keeps counting while analyse runs; the count is read just
    # before and just after the call. With the GIL held by the call, the
    # counter could move only in the few Python steps around it.
    x = np.tile(duet, 4)
    count = [0]
    running = threading.Event()
    stop = threading.Event()

    def counter():
        running.set()
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.0005)

    t = threading.Thread(target=counter)
    t.start()
    try:
        running.wait()
        before = count[0]
        velmor.analyse(x, 20000)
        during = count[0] - before
    finally:
        stop.set()
        t.join()
    assert during >= 20, "the other thread ran %d times during the analysis" % during


def test_resampled_input_as_velmor_separate(tmp_path):
    # A 44.1-kHz recording analysed by velmor-separate (its own reading and
    # resampling, with the program's files written) and by analyse.
    sr = 44100
    x = write_wav(tmp_path / "tone.wav", harmonic(125.0, sr, 1.5), sr)
    rep = _core.process_file(str(tmp_path / "tone.wav"), str(tmp_path / "sep"), 0, False, True,
                             120.0, velmor.net_folder(), 0, 20000.0, 0.0)
    assert rep["ok"], rep["error"]
    r = velmor.analyse(x, sr)
    assert r.frames == int(round(x.size * 20000 / sr)) // 200
    ours = [str(tmp_path / n) for n in ("out", "cross", "evCross", "eng")]
    velmor.write_results(r, *ours)
    theirs = rep["folder"] + "/tone"
    assert_same_files(ours, [theirs, theirs + ".cross", theirs + ".evCross", theirs + ".eng"])
    # The gliding 125-Hz tone is found as one stream around its pitch.
    f0 = r.stream_f0_hz()
    assert r.streams == 1
    assert abs(np.nanmedian(f0[0]) - 125.0) < 5.0


def test_channels_above_the_band_hold_no_unit(duet):
    # The duet holds harmonics up to 8 kHz; told it holds nothing above
    # 4 kHz, or recorded at 8 kHz, the analysis leaves channels 50 to 63 out.
    whole = velmor.analyse(duet, 20000)
    assert whole.masks[:, :, 50:].any()
    phone = velmor.analyse(duet, 20000, bandwidth=4000)
    assert not phone.masks[:, :, 50:].any() and not phone.soft_masks[:, :, 50:].any()
    assert not phone.stream_masks[:, :, 50:].any()
    assert phone.masks[:, :, :50].any()
    narrow = velmor.analyse(duet[::5], 4000)  # 2 kHz: channels up to about 1.9 kHz
    assert not narrow.masks[:, :, 38:].any()
    same = velmor.analyse(duet, 20000, bandwidth=15000)  # above half the rate: no change
    assert_same_result(whole, same)
    y = velmor.separate(duet, 20000, bandwidth=4000)
    assert y.shape == (phone.streams + 1, duet.size)


def test_two_dimensional_input_is_mixed_to_mono():
    # Samples x channels, as soundfile reads a stereo file: the channels' mean.
    left, right = harmonic(150.0, 16000, 1.0), harmonic(230.0, 16000, 1.0, seed=3)
    stereo = np.stack([left, right], axis=1)
    mean = (left + right) / 2
    assert_same_result(velmor.analyse(stereo, 16000), velmor.analyse(mean, 16000))
    y = velmor.separate(stereo.astype(np.float32), 16000)
    np.testing.assert_allclose(y.sum(axis=0, dtype=np.float64), mean, atol=1e-6)


def test_separate_rows_add_up_to_the_input(duet):
    y = velmor.separate(duet, 20000)
    r = velmor.analyse(duet, 20000)
    assert y.dtype == np.float32 and y.shape == (r.streams + 1, duet.size)
    np.testing.assert_allclose(y.sum(axis=0, dtype=np.float64), duet, rtol=0,
                               atol=1e-6 * np.abs(duet).max())
    # Each stream carries energy of its own.
    assert np.all(np.sqrt(np.mean(y[:-1].astype(np.float64) ** 2, axis=1)) > 0.01 * duet.std())


def test_separate_equals_the_velmor_separate_files(duet, tmp_path):
    # The duet's two talkers and the residual, as velmor-separate writes them.
    src = str(SOURCE_DIR / "examples" / "duet.txt")
    rep = _core.process_file(src, str(tmp_path), 0, False, False, 120.0, velmor.net_folder(), 0,
                             20000.0, 0.0)
    assert rep["ok"], rep["error"]
    y = velmor.separate(duet, 20000)
    assert y.shape[0] == rep["streams"] + 1 == 3
    names = ["duet.stream%d.wav" % s for s in range(rep["streams"])] + ["duet.residual.wav"]
    for row, name in zip(y, names):
        np.testing.assert_array_equal(read_float_wav(os.path.join(rep["folder"], name)), row)


def test_separate_at_another_rate_keeps_the_length():
    x = harmonic(200.0, 16000, 1.2)
    y = velmor.separate(x, 16000)
    assert y.shape[1] == x.size
    np.testing.assert_allclose(y.sum(axis=0, dtype=np.float64), x, atol=1e-6)


@pytest.mark.parametrize("x, sr, kwargs, error, message", [
    (np.array([0.0, np.nan, 1.0]), 20000, {}, ValueError, "not a finite number"),
    (np.array([0.0, np.inf]), 16000, {}, ValueError, "not a finite number"),
    (np.zeros(100), 0, {}, ValueError, "sample rate"),
    (np.zeros(100), float("nan"), {}, ValueError, "sample rate"),
    (np.zeros(100), -8000, {}, ValueError, "sample rate"),
    (np.zeros((2, 100)), 20000, {}, ValueError, "transpose"),
    (np.zeros((4, 2, 2)), 20000, {}, ValueError, "1-D"),
    (np.array(["a", "b"]), 20000, {}, TypeError, "real numbers"),
    (np.zeros(100), 20000, {"streams": 0}, ValueError, "streams"),
    (np.zeros(100), 20000, {"streams": 1.5}, ValueError, "streams"),
    (np.zeros(100), 20000, {"streams": 2.0}, ValueError, "streams"),
    (np.zeros(100), 20000, {"streams": 2 ** 40}, ValueError, "from 1 to 1000"),
    (np.zeros(100), 20000, {"streams": 1001}, ValueError, "from 1 to 1000"),
    (np.zeros(100), 20000, {"streams": -2}, ValueError, "streams"),
    (np.zeros(100), 20000, {"streams": True}, ValueError, "streams"),
    (np.zeros(100), 20000, {"streams": "2"}, ValueError, "streams"),
    (np.zeros(100), 20000, {"bandwidth": 0}, ValueError, "bandwidth"),
    (np.zeros(100), 20000, {"bandwidth": float("nan")}, ValueError, "bandwidth"),
    (np.zeros(100), 20000, {"bandwidth": "4 kHz"}, ValueError, "bandwidth"),
    (np.zeros(100), 20000, {"bandwidth": True}, ValueError, "bandwidth"),
])
@pytest.mark.parametrize("call", [velmor.analyse, velmor.separate])
def test_bad_input_raises(call, x, sr, kwargs, error, message):
    with pytest.raises(error, match=message):
        call(x, sr, **kwargs)


@pytest.mark.parametrize("content, message", [
    (None, "MLP2.64.dat"),               # a folder missing some of the networks
    (b"", "holds 0 bytes"),              # a weight file cut short
])
def test_broken_networks_raise_the_program_message(tmp_path, content, message):
    net = tmp_path / "net"
    net.mkdir()
    good = velmor.net_folder() + "/MLP1.64.dat"
    (net / "MLP1.64.dat").write_bytes(open(good, "rb").read() if content is None else content)
    for call in (velmor.analyse, velmor.separate):
        with pytest.raises(RuntimeError, match=message):
            call(np.zeros(1000), 20000, net_dir=str(net))


@pytest.mark.parametrize("n", [0, 150, 200])
def test_short_and_silent_inputs_give_a_complete_result(n):
    r = velmor.analyse(np.zeros(n), 20000)
    assert r.pitch_lags.shape == (0, n // 200)
    assert r.energy.shape == (n // 200, 64) and r.streams == 0


def test_concurrent_analyses_equal_sequential_ones(duet):
    signals = [(duet, 20000), (duet[::-1].copy(), 20000), (harmonic(110.0, 16000, 2.0), 16000),
               (harmonic(220.0, 22050, 2.0, seed=1) + harmonic(140.0, 22050, 2.0, seed=2), 22050)]
    sequential = [velmor.analyse(x, sr) for x, sr in signals]
    results = [None] * len(signals)
    errors = []

    def work(i):
        try:
            results[i] = velmor.analyse(*signals[i])
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(signals))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for a, b in zip(results, sequential):
        assert_same_result(a, b)
