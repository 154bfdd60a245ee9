"""Shared fixtures: the repository, the velmor program, and small signals."""
import os
import pathlib
import subprocess
import wave

import numpy as np
import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("VELMOR_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))


@pytest.fixture(scope="session")
def duet():
    """The bundled 3-s two-talker example at 20 kHz, as the program reads it."""
    return np.loadtxt(SOURCE_DIR / "examples" / "duet.txt")


@pytest.fixture(scope="session")
def program_results(tmp_path_factory, duet):
    """Base names of the result files of `velmor duet.txt out cross evCross eng`."""
    binary = os.environ.get("VELMOR_BINARY")
    if not binary:
        pytest.skip("VELMOR_BINARY (the velmor program) is not set")
    d = tmp_path_factory.mktemp("program")
    names = [str(d / n) for n in ("out", "cross", "evCross", "eng")]
    # The program finds its networks in net/ below its working folder.
    subprocess.run([binary, str(SOURCE_DIR / "examples" / "duet.txt")] + names, cwd=SOURCE_DIR,
                   check=True, stdout=subprocess.DEVNULL)
    return names


def harmonic(f0, sr, seconds, harmonics=8, seed=0):
    """A harmonic complex with a slowly gliding pitch and a little noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(sr * seconds)) / sr
    phase = 2 * np.pi * np.cumsum(f0 * (1 + 0.05 * np.sin(2 * np.pi * 0.7 * t))) / sr
    x = sum(np.sin(h * phase) / h for h in range(1, harmonics + 1))
    return 0.3 * x + 0.003 * rng.standard_normal(t.size)


def write_wav(path, x, sr, channels=1):
    """16-bit PCM WAV of x (samples, or samples x channels) in -1..1."""
    pcm = np.clip(np.round(np.asarray(x) * 32767), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(sr)
        w.writeframes(pcm.tobytes())
    return pcm.astype(np.float64) / 32768.0


def read_float_wav(path):
    """The samples of a mono 32-bit float WAV (as velmor-separate writes them)."""
    data = pathlib.Path(path).read_bytes()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    at = 12
    while at < len(data):
        tag, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        if tag == b"data":
            return np.frombuffer(data[at + 8:at + 8 + size], dtype="<f4")
        at += 8 + size + (size & 1)
    raise AssertionError("no data chunk in %s" % path)
