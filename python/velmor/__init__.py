"""velmor: pitch-based separation of voiced sound, from Python.

The analysis runs in the C++ library (velmor._core); the arrays it returns are
numpy arrays over the buffers the library filled. The GIL is released while a
recording is analysed, so several recordings can be analysed from threads at
once.

    import velmor
    r = velmor.analyse(x, sr)            # x: 1-D samples (or samples x channels)
    r.f0_hz, r.masks, r.stream_masks     # contours x frames, ... (see Result)
    voices = velmor.separate(x, sr)      # (streams + 1) x samples, the last the residual
    r2 = velmor.read_results("out")      # the result files of `velmor in out ...`

The networks are read from the folder given as net_dir, else from the folder
named by the environment variable VELMOR_NET, else from the copy installed with
the package.

velmor.corpus runs velmor-separate over many files on a Dask cluster.
"""

import os

import numpy as np

from . import _core
from ._version import __version__

__all__ = ["Result", "analyse", "separate", "read_results", "write_results", "net_folder",
           "__version__"]

#: Samples per second the analysis works at; other rates are resampled.
ANALYSIS_RATE = _core.analysis_rate
#: Samples per frame at the analysis rate (10 ms).
FRAME_STEP = 200


def net_folder(net_dir=None):
    """The folder the networks are read from: net_dir when given, else
    $VELMOR_NET when set, else the package's own copy."""
    if net_dir:
        return os.fspath(net_dir)
    env = os.environ.get("VELMOR_NET")
    if env:
        return env
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "net")


def _frame_times(frames):
    """The times of frames 0..frames-1 in seconds."""
    # The centre of frame f's 20-ms window: (f + 1) * 10 ms.
    return (np.arange(frames, dtype=np.float64) + 1.0) * (FRAME_STEP / ANALYSIS_RATE)


def _stream_count(streams):
    """streams as the library takes it: 0 to find the count, else N >= 1."""
    if streams is None:
        return 0
    if isinstance(streams, (bool, np.bool_)) or int(streams) != streams or streams < 1:
        raise ValueError("streams must be a positive whole number, or None to find the count")
    return int(streams)


def _mono(x):
    """x as a 1-D float64 array: a 2-D array (samples x channels, as soundfile
    reads it) is mixed to the mean of its channels."""
    a = np.asarray(x)
    if a.dtype.kind not in "fiu":
        raise TypeError("the signal must be an array of real numbers, not %s" % a.dtype)
    if a.ndim == 2:
        if a.shape[1] > a.shape[0]:
            raise ValueError(
                "a 2-D signal must be samples x channels; this one has more channels "
                "(%d) than samples (%d): pass its transpose" % (a.shape[1], a.shape[0]))
        a = a.astype(np.float64).mean(axis=1)
    elif a.ndim != 1:
        raise ValueError("the signal must be a 1-D array, or 2-D samples x channels")
    return np.ascontiguousarray(a, dtype=np.float64)


class Result:
    """The analysis of one recording; the same numbers the result files hold.

    K contours, F frames of 10 ms, 64 channels, S streams:

    pitch_lags        int32 (K, F): pitch lag in samples at 20 kHz, 0 = no pitch
    f0_hz             float64 (K, F): 20000 / lag, NaN where the contour has no pitch
    soft_masks        float64 (K, F, 64): soft mask 0..1 (0 in frames without pitch)
    masks             uint8 (K, F, 64): final 0/1 mask of each contour
    stream_of_contour int32 (K,): the contour's stream, -1 for the residual
    stream_masks      uint8 (S, F, 64): each stream's mask, the union of its contours'
    stream_pitch_lags int32 (S, F): each stream's pitch lag, 0 = none
    segments          int32 (64, F): onset/offset segment label, 0 = none
                      (None when read from result files, which do not hold it)
    energy            float64 (F, 64): unit energy (None without the energy file)
    cross, cross_env  float64 (F, 64): cross-channel correlation of the responses and
                      of the envelopes (None without their files)
    frame_times       float64 (F,): the centre of each frame's window in seconds
    centre_frequencies float64 (64,): channel centre frequencies in Hz
    """

    __slots__ = ("pitch_lags", "f0_hz", "soft_masks", "masks", "stream_of_contour",
                 "stream_masks", "stream_pitch_lags", "segments", "energy", "cross",
                 "cross_env", "frame_times", "centre_frequencies")

    def __init__(self, **arrays):
        for name in self.__slots__:
            setattr(self, name, arrays.get(name))

    @property
    def contours(self):
        """The number of contours K."""
        return self.pitch_lags.shape[0]

    @property
    def frames(self):
        """The number of frames F."""
        return self.frame_times.shape[0]

    @property
    def streams(self):
        """The number of streams S (None when they could not be grouped)."""
        return None if self.stream_masks is None else self.stream_masks.shape[0]

    def stream_f0_hz(self):
        """float64 (S, F): each stream's pitch in Hz, NaN where it has none."""
        lags = self.stream_pitch_lags.astype(np.float64)
        with np.errstate(divide="ignore"):
            f0 = ANALYSIS_RATE / lags
        f0[lags <= 0] = np.nan
        return f0

    def __repr__(self):
        return "<velmor.Result: %d contours, %d frames, %s streams>" % (
            self.contours, self.frames, self.streams)


def analyse(x, sr, streams=None, net_dir=None):
    """Analyses one recording as the velmor program does.

    x: 1-D array of samples (any level), or 2-D samples x channels (mixed to
    mono); sr: its sample rate in Hz (resampled to 20 kHz as velmor-separate
    resamples). streams: the number of voiced streams wanted, None to find it
    from the recording. Returns a Result.

    Raises ValueError for a sample that is not finite, a bad shape or rate,
    MemoryError when the run cannot fit in memory, RuntimeError when the
    networks cannot be loaded; the messages are those of the command line.
    """
    d = _core.analyse(_mono(x), float(sr), _stream_count(streams), net_folder(net_dir))
    d["frame_times"] = _frame_times(d["energy"].shape[0])
    d["centre_frequencies"] = _core.centre_frequencies()
    return Result(**d)


def separate(x, sr, streams=None, net_dir=None):
    """The separated voices of one recording, as velmor-separate writes them.

    Returns a float32 array (S + 1) x samples at the input's rate and level:
    rows 0..S-1 are the streams resynthesised through their masks, the last row
    the residual (the input less every stream), so the rows add up to the
    input. Arguments and errors as for analyse.
    """
    return _core.separate(_mono(x), float(sr), _stream_count(streams), net_folder(net_dir))


def _read_numbers(path, dtype, count):
    """Every number of a result file, checked to be count of them."""
    with open(path, "rb") as f:
        text = f.read()
    values = np.array(text.split(), dtype=dtype) if text.strip() else np.zeros(0, dtype)
    if count is not None and values.size != count:
        raise ValueError("result file %s holds %d values, not the %d expected"
                         % (path, values.size, count))
    return values


def read_results(base, cross=None, evcross=None, eng=None, streams=None):
    """Reads the result files of one velmor run into a Result.

    base is the output base name given to the program (base.64.pitchT.dat,
    base.64.simul.dat and base.64.simulT.dat are read); cross, evcross and eng
    are the other base names (default: base + ".cross", ".evCross", ".eng", as
    velmor-separate names them), read when their ".64" files exist. The streams
    are grouped from the files when the energy file exists (streams as for
    analyse). segments is None: the files do not hold it.
    Raises OSError for a missing result file, ValueError for a malformed one.
    """
    base = os.fspath(base)
    pitch_name = base + ".64.pitchT.dat"
    if not os.path.exists(pitch_name):
        pitch_name = base + ".64.pitch.dat"
    with open(pitch_name, "rb") as f:
        header = f.readline().split()
        if len(header) != 2:
            raise ValueError("result file %s does not begin with the line 'K F'" % pitch_name)
        K, F = int(header[0]), int(header[1])
    lags = _read_numbers(pitch_name, np.int64, 2 + K * F)[2:].astype(np.int32).reshape(K, F)
    soft = _read_numbers(base + ".64.simul.dat", np.float64, K * F * 64).reshape(K, F, 64)
    masks = _read_numbers(base + ".64.simulT.dat", np.int64, K * F * 64)
    masks = (masks > 0).astype(np.uint8).reshape(K, F, 64)
    with np.errstate(divide="ignore"):
        f0 = ANALYSIS_RATE / lags.astype(np.float64)
    f0[lags <= 0] = np.nan

    def optional(name, default):
        path = (os.fspath(name) if name is not None else base + default) + ".64"
        if not os.path.exists(path):
            return None
        return _read_numbers(path, np.float64, F * 64).reshape(F, 64)

    d = dict(pitch_lags=lags, f0_hz=f0, soft_masks=soft, masks=masks,
             cross=optional(cross, ".cross"), cross_env=optional(evcross, ".evCross"),
             energy=optional(eng, ".eng"), frame_times=_frame_times(F),
             centre_frequencies=_core.centre_frequencies())
    if d["energy"] is not None:
        d["stream_of_contour"], d["stream_masks"], d["stream_pitch_lags"] = _core.group_streams(
            lags, masks, d["energy"], _stream_count(streams))
    return Result(**d)


def _write_rows(path, rows, fmt):
    """Writes fmt(row) for every row to path."""
    with open(path, "w", encoding="ascii", newline="\n") as f:
        for row in rows:
            f.write(fmt(row))


def write_results(result, base, cross=None, evcross=None, eng=None):
    """Writes result as the velmor program writes its result files.

    base.64.pitch.dat and base.64.pitchT.dat (the lags), base.64.simul.dat (the
    soft masks) and base.64.simulT.dat (the final masks); cross.64, evcross.64
    and eng.64 when those base names are given (their arrays must be there).
    The files equal, byte for byte, those of `velmor in base cross evcross eng`
    on the same samples.
    """
    base = os.fspath(base)
    K, F = result.pitch_lags.shape
    C = result.masks.shape[2] if result.masks.ndim == 3 else 64
    zero_line = "0 " * C + "\n"
    reals = ("%6.4f " * C) + "\n"
    lags = result.pitch_lags
    pitch = "%d %d\n" % (K, F) + "".join(
        "".join("%d " % v for v in lags[n]) + "\n" for n in range(K))
    for suffix in (".64.pitch.dat", ".64.pitchT.dat"):
        with open(base + suffix, "w", encoding="ascii", newline="\n") as f:
            f.write(pitch)

    def soft_rows():
        for n in range(K):
            for fr in range(F):
                yield (n, fr)

    _write_rows(base + ".64.simul.dat", soft_rows(),
                lambda nf: reals % tuple(result.soft_masks[nf]) if lags[nf] > 0 else zero_line)
    digits = np.where(result.masks > 0, "1 ", "0 ").reshape(K * F, C) if K * F else []
    _write_rows(base + ".64.simulT.dat", digits, lambda row: "".join(row) + "\n")
    for name, values in ((cross, result.cross), (evcross, result.cross_env), (eng, result.energy)):
        if name is None:
            continue
        if values is None:
            raise ValueError("the result holds no array for %s.64" % os.fspath(name))
        _write_rows(os.fspath(name) + ".64", values, lambda row: reals % tuple(row))
