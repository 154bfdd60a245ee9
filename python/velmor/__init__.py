"""velmor: pitch-based separation of voiced sound, from Python.

The analysis runs in the C++ library (velmor._core); the arrays it returns are
numpy arrays over the buffers the library filled. The GIL is released while a
recording is analysed, so several recordings can be analysed from threads at
once, and Ctrl-C stops a long call soon after it is pressed (KeyboardInterrupt).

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

import operator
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
#: The pitch lags a contour can have besides 0 (no pitch): the range searched,
#: in samples at 20 kHz.
LAG_RANGE = tuple(_core.lag_range)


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


#: The largest number of streams that can be asked for (as velmor-separate's --streams).
MAX_STREAMS = 1000


def _stream_count(streams):
    """streams as the library takes it: 0 to find the count, else 1..MAX_STREAMS.

    Any integer type is taken (numpy's too); True and False, reals (2.0
    included) and other objects are refused, as are counts out of range.
    """
    if streams is None:
        return 0
    wrong = ValueError("streams must be a whole number from 1 to %d, or None to find the count; "
                       "not %r" % (MAX_STREAMS, streams))
    if isinstance(streams, (bool, np.bool_)):
        raise wrong
    try:
        n = operator.index(streams)
    except TypeError:
        raise wrong from None
    if not 1 <= n <= MAX_STREAMS:
        raise wrong
    return n


def _bandwidth(bandwidth):
    """bandwidth as the library takes it: 0 for half the rate, else Hz above 0."""
    if bandwidth is None:
        return 0.0
    wrong = ValueError("bandwidth must be a number of Hz above 0, or None for half the rate; "
                       "not %r" % (bandwidth,))
    if isinstance(bandwidth, (bool, np.bool_)):
        raise wrong
    try:
        hz = float(bandwidth)
    except (TypeError, ValueError):
        raise wrong from None
    if not (np.isfinite(hz) and hz > 0):
        raise wrong
    return hz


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


def analyse(x, sr, streams=None, net_dir=None, bandwidth=None):
    """Analyses one recording as the velmor program does.

    x: 1-D array of samples (any level), or 2-D samples x channels (mixed to
    mono); sr: its sample rate in Hz (resampled to 20 kHz as velmor-separate
    resamples). streams: the number of voiced streams wanted, None to find it
    from the recording. bandwidth: the highest frequency (Hz) the recording
    holds, when it is below half of sr (a telephone call kept at 44.1 kHz:
    4000); None takes half of sr. Channels above it take no part in the
    contours and their masks. Returns a Result.

    Raises ValueError for a sample that is not finite, a bad shape or rate,
    MemoryError when the run cannot fit in memory, RuntimeError when the
    networks cannot be loaded; the messages are those of the command line.
    Ctrl-C stops the analysis within a fraction of a second and raises
    KeyboardInterrupt.
    """
    d = _core.analyse(_mono(x), float(sr), _stream_count(streams), net_folder(net_dir),
                      _bandwidth(bandwidth))
    d["frame_times"] = _frame_times(d["energy"].shape[0])
    d["centre_frequencies"] = _core.centre_frequencies()
    return Result(**d)


def separate(x, sr, streams=None, net_dir=None, bandwidth=None):
    """The separated voices of one recording, as velmor-separate writes them.

    Returns a float32 array (S + 1) x samples at the input's rate and level:
    rows 0..S-1 are the streams resynthesised through their masks, the last row
    the residual (the input less every stream), so the rows add up to the
    input. Arguments and errors as for analyse.
    """
    return _core.separate(_mono(x), float(sr), _stream_count(streams), net_folder(net_dir),
                          _bandwidth(bandwidth))


def read_results(base, cross=None, evcross=None, eng=None, streams=None):
    """Reads the result files of one velmor run into a Result.

    base is the output base name given to the program (base.64.pitchT.dat,
    or base.64.pitch.dat without it, base.64.simul.dat and base.64.simulT.dat
    are read); cross, evcross and eng are the other base names (default:
    base + ".cross", ".evCross", ".eng", as velmor-separate names them), read
    when their ".64" files exist. The streams are grouped from the files when
    the energy file exists (streams as for analyse). segments is None: the
    files do not hold it.

    Only what the program writes is taken: the line counts and values per
    line of each file, pitch lags of 0 or within the range searched
    (LAG_RANGE), soft mask values from 0 to 1 (all 0 in a frame without
    pitch), final mask values 0 or 1, correlations from -1 to 1 (0 in the top
    channel) and energies of 0 or more. Raises OSError for a file that cannot
    be read, ValueError naming the file and line of anything else.
    """
    base = os.fspath(base)
    pitch_name = base + ".64.pitchT.dat"
    if not os.path.exists(pitch_name):
        pitch_name = base + ".64.pitch.dat"

    def optional(name, default):
        path = (os.fspath(name) if name is not None else base + default) + ".64"
        return path if os.path.exists(path) else ""

    d = _core.read_results(pitch_name, base + ".64.simul.dat", base + ".64.simulT.dat",
                           optional(cross, ".cross"), optional(evcross, ".evCross"),
                           optional(eng, ".eng"))
    lags = d["pitch_lags"]
    with np.errstate(divide="ignore"):
        f0 = ANALYSIS_RATE / lags.astype(np.float64)
    f0[lags <= 0] = np.nan
    d.update(f0_hz=f0, frame_times=_frame_times(lags.shape[1]),
             centre_frequencies=_core.centre_frequencies())
    if d["energy"] is not None:
        d["stream_of_contour"], d["stream_masks"], d["stream_pitch_lags"] = _core.group_streams(
            lags, d["masks"], d["energy"], _stream_count(streams))
    return Result(**d)


def _whole_numbers(name, values):
    """values (an array of integers) as int64, refusing other kinds."""
    a = np.asarray(values)
    if a.dtype.kind not in "biu":
        raise ValueError("%s must hold whole numbers, not %s" % (name, a.dtype))
    if a.dtype.kind == "u" and a.size and a.max() > np.iinfo(np.int64).max:
        raise ValueError("%s holds %d, beyond any value the program writes" % (name, a.max()))
    return a.astype(np.int64, copy=False)


def write_results(result, base, cross=None, evcross=None, eng=None):
    """Writes result as the velmor program writes its result files.

    base.64.pitch.dat and base.64.pitchT.dat (the lags), base.64.simul.dat (the
    soft masks) and base.64.simulT.dat (the final masks); cross.64, evcross.64
    and eng.64 when those base names are given (their arrays must be there).
    The files equal, byte for byte, those of `velmor in base cross evcross eng`
    on the same samples.

    Every value is checked before anything is written: a value the program
    never writes (not a number, an infinity, a lag out of LAG_RANGE, a soft
    value outside 0..1, a correlation outside -1..1, a negative energy, a
    negative mask value) raises ValueError naming the array and the place.
    The files are then written as the program writes them: each into a
    temporary in its folder, and only once all are complete are they renamed
    over their final names; a set that cannot be written (a full disk, a
    folder that cannot be written, a name taken by a folder) raises OSError
    and leaves the files that were there as they were.
    """
    masks = np.asarray(result.masks)
    if masks.dtype not in (np.uint8, np.bool_):
        masks = _whole_numbers("masks", masks)
        if masks.size and masks.min() < 0:
            at = np.unravel_index(int(np.argmin(masks)), masks.shape)
            raise ValueError("masks[%s] is %d, not a mask value (0, or above 0 for a unit of the "
                             "mask)" % (", ".join(str(int(i)) for i in at), masks[at]))
        masks = masks > 0
    masks = masks.view(np.uint8) if masks.dtype == np.bool_ else masks
    if result.soft_masks is None or result.pitch_lags is None:
        raise ValueError("the result holds no pitch_lags or soft_masks")
    names = ["" if n is None else os.fspath(n) for n in (cross, evcross, eng)]
    _core.write_results(_whole_numbers("pitch_lags", result.pitch_lags),
                        np.asarray(result.soft_masks, dtype=np.float64), masks,
                        result.cross, result.cross_env, result.energy, os.fspath(base), *names)
