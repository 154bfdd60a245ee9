"""velmor.corpus.run on a LocalCluster: failures reported, finished files skipped."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import velmor
import velmor.corpus
from conftest import harmonic, read_float_wav, write_wav

pytest.importorskip("distributed")


@pytest.fixture()
def corpus(tmp_path):
    """Six recordings: five sound files at several rates, one that is no signal."""
    d = tmp_path / "in"
    d.mkdir()
    files, samples = [], {}
    for i, (f0, sr) in enumerate([(120, 20000), (180, 16000), (140, 44100), (210, 22050),
                                  (100, 8000)]):
        path = d / ("rec%d.wav" % i)
        samples[str(path)] = (write_wav(path, harmonic(f0, sr, 1.0, seed=i), sr), sr)
        files.append(str(path))
    broken = d / "broken.wav"
    broken.write_bytes(b"RIFF\x10\x00\x00\x00WAVEfmt garbage that is no sound")
    files.insert(3, str(broken))
    return files, samples, tmp_path / "out"


def test_run_completes_reports_and_resumes(corpus):
    files, samples, out = corpus
    rows = velmor.corpus.run(files, str(out), workers=2, pictures=False)
    assert [r["file"] for r in rows] == files
    by_status = {}
    for r in rows:
        by_status.setdefault(r["status"], []).append(r)
    assert len(by_status["done"]) == 5 and len(by_status["failed"]) == 1
    bad = by_status["failed"][0]
    assert bad["file"].endswith("broken.wav") and "broken.wav" in bad["error"]
    for r in by_status["done"]:
        x, sr = samples[r["file"]]
        assert r["duration"] == pytest.approx(x.size / sr)
        assert r["streams"] >= 1 and r["seconds"] > 0
        name = os.path.basename(r["folder"])
        assert r["folder"] == str(out / name)
        assert velmor.corpus.finished(r["folder"], name) is not None
    # The voices written are those separate() gives for the same samples.
    first = next(r for r in rows if r["file"].endswith("rec2.wav"))  # 44.1 kHz
    x, sr = samples[first["file"]]
    y = velmor.separate(x, sr)
    name = os.path.basename(first["folder"])
    for s in range(y.shape[0] - 1):
        wav = read_float_wav(os.path.join(first["folder"], "%s.stream%d.wav" % (name, s)))
        np.testing.assert_array_equal(wav, y[s])
    np.testing.assert_array_equal(
        read_float_wav(os.path.join(first["folder"], name + ".residual.wav")), y[-1])

    # Again: the finished files are skipped (left as they were), the broken one
    # fails again, and a second file of an existing name is refused.
    stamps = {r["file"]: os.stat(os.path.join(r["folder"], os.path.basename(r["folder"]) +
                                              ".summary.json")).st_mtime_ns
              for r in by_status["done"]}
    other = out.parent / "elsewhere"
    other.mkdir()
    twin = other / "rec0.wav"
    twin.write_bytes(open(files[0], "rb").read())
    # This time through a scheduler of our own, given by its address.
    from distributed import LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster:
        again = velmor.corpus.run(files + [str(twin)], str(out), client=cluster.scheduler_address,
                                  pictures=False)
    assert [r["status"] for r in again[:6]] == [
        "failed" if r["status"] == "failed" else "skipped" for r in rows]
    for r, before in zip(again, rows):
        if r["status"] == "skipped":
            assert (r["duration"], r["streams"]) == (pytest.approx(before["duration"], abs=1e-6),
                                                     before["streams"])
            summary = os.path.join(r["folder"], os.path.basename(r["folder"]) + ".summary.json")
            assert os.stat(summary).st_mtime_ns == stamps[r["file"]]
    assert again[6]["status"] == "failed" and "give root" in again[6]["error"]


def test_incomplete_outputs_are_not_finished(tmp_path):
    x = harmonic(150, 20000, 0.5)
    path = tmp_path / "a.wav"
    write_wav(path, x, 20000)
    row = velmor.corpus.process(str(path), str(tmp_path / "out"), pictures=False)
    assert row["status"] == "done", row["error"]
    folder = row["folder"]
    again = velmor.corpus.process(str(path), str(tmp_path / "out"), pictures=False)
    assert again["status"] == "skipped"
    os.remove(os.path.join(folder, "a.residual.wav"))
    assert velmor.corpus.finished(folder, "a") is None
    again = velmor.corpus.process(str(path), str(tmp_path / "out"), pictures=False)
    assert again["status"] == "done"


@pytest.mark.parametrize("first, second, status", [
    ({}, {}, "skipped"),
    ({}, {"streams": 3}, "done"),
    ({"streams": 3}, {"streams": 3}, "skipped"),
    ({"streams": 2}, {"streams": 3}, "done"),
    ({"streams": 2}, {}, "done"),
    ({}, {"block_seconds": 60.0}, "done"),
    ({}, {"velmor_files": True}, "done"),
    ({}, {"pictures": False}, "done"),
    ({}, {"report": False}, "done"),
    ({"report": False}, {"report": False}, "skipped"),
    ({"report": False}, {}, "done"),
    ({"text_rate": 16000}, {"text_rate": 16000.0}, "skipped"),
    ({}, {"bandwidth": 4000}, "done"),
    ({"bandwidth": 4000}, {"bandwidth": 4000.0}, "skipped"),
])
def test_outputs_are_skipped_only_for_the_same_settings(tmp_path, first, second, status):
    path = tmp_path / "a.wav"
    write_wav(path, harmonic(150, 16000, 0.5), 16000)
    out = str(tmp_path / "out")
    row = velmor.corpus.process(str(path), out, **first)
    assert row["status"] == "done", row["error"]
    again = velmor.corpus.process(str(path), out, **second)
    assert again["status"] == status, again["error"]
    # What the folder holds now was made with the second settings.
    summary = velmor.corpus.finished(row["folder"], "a", velmor.corpus.settings(**second))
    assert summary is not None
    assert summary["settings"]["streams"] == second.get("streams", "found from the recording")
    assert summary["analysis"]["band_hz"] == second.get("bandwidth", 8000)


def test_outputs_of_another_version_are_done_again(tmp_path):
    path = tmp_path / "a.wav"
    write_wav(path, harmonic(150, 16000, 0.5), 16000)
    row = velmor.corpus.process(str(path), str(tmp_path / "out"), pictures=False)
    name = os.path.join(row["folder"], "a.summary.json")
    summary = json.load(open(name))
    assert summary["version"] == velmor.__version__
    summary["version"] = "0.0.1"
    json.dump(summary, open(name, "w"))
    again = velmor.corpus.process(str(path), str(tmp_path / "out"), pictures=False)
    assert again["status"] == "done"
    assert json.load(open(name))["version"] == velmor.__version__


@pytest.mark.parametrize("kwargs, message", [
    ({"streams": 2 ** 40}, "streams must be a whole number from 1 to 1000"),
    ({"streams": 0}, "streams"),
    ({"channel": -1}, "channel must be a whole number"),
    ({"channel": 2 ** 40}, "channel"),
    ({"channel": 1.5}, "channel"),
    ({"block_seconds": 1}, "block_seconds"),
    ({"text_rate": float("nan")}, "text_rate"),
    ({"bandwidth": 0}, "bandwidth"),
])
def test_settings_velmor_separate_refuses_raise_before_anything_runs(tmp_path, kwargs, message):
    with pytest.raises(ValueError, match=message):
        velmor.corpus.run([str(tmp_path / "a.wav")], str(tmp_path / "out"), **kwargs)
    row = velmor.corpus.process(str(tmp_path / "a.wav"), str(tmp_path / "out"), **kwargs)
    assert row["status"] == "failed" and message.split()[0] in row["error"]
    assert not (tmp_path / "out").exists()


def test_root_keeps_the_folders_apart(tmp_path):
    for sub in ("a", "b/c"):
        (tmp_path / "in" / sub).mkdir(parents=True)
    assert velmor.corpus.output_folder(str(tmp_path / "in/b/c/x.wav"), str(tmp_path / "out"),
                                       root=str(tmp_path / "in")) == str(tmp_path / "out/b/c/x")
    assert velmor.corpus.output_folder(str(tmp_path / "in/a/x.wav"), str(tmp_path / "out"),
                                       root=str(tmp_path / "in")) == str(tmp_path / "out/a/x")
    with pytest.raises(ValueError, match="not below the root"):
        velmor.corpus.output_folder(str(tmp_path / "x.wav"), str(tmp_path / "out"),
                                    root=str(tmp_path / "in"))


def test_command_line_without_dask(tmp_path):
    good = tmp_path / "good.wav"
    write_wav(good, harmonic(160, 16000, 0.6), 16000)
    missing = tmp_path / "missing.wav"
    out = tmp_path / "out"

    def run_cli():
        p = subprocess.run([sys.executable, "-m", "velmor.corpus", "--no-pictures", str(out),
                            str(good), str(missing)], capture_output=True, text=True)
        return p.returncode, [json.loads(line) for line in p.stdout.splitlines()]

    status, rows = run_cli()
    assert status == 1
    assert [(r["file"], r["status"]) for r in rows] == [(str(good), "done"),
                                                      (str(missing), "failed")]
    assert "missing.wav" in rows[1]["error"]
    assert os.path.isfile(out / "good" / "good.residual.wav")
    status, rows = run_cli()
    assert status == 1 and [r["status"] for r in rows] == ["skipped", "failed"]
    p = subprocess.run([sys.executable, "-m", "velmor.corpus", "--streams", "0", str(out),
                        str(good)], capture_output=True, text=True)
    assert p.returncode == 2 and "streams must be a whole number" in p.stderr and not p.stdout


def test_a_missing_page_is_made_again(tmp_path):
    path = tmp_path / "a.wav"
    write_wav(path, harmonic(150, 16000, 0.5), 16000)
    out = str(tmp_path / "out")
    row = velmor.corpus.process(str(path), out, pictures=False)
    assert row["status"] == "done", row["error"]
    page = os.path.join(row["folder"], "a.html")
    assert os.path.isfile(page)
    os.remove(page)
    assert velmor.corpus.finished(row["folder"], "a") is None
    assert velmor.corpus.process(str(path), out, pictures=False, report=False)["status"] == "done"
    assert not os.path.exists(page)
    again = velmor.corpus.process(str(path), out, pictures=False)
    assert again["status"] == "done" and os.path.isfile(page)


@pytest.mark.parametrize("missing", ["a.TextGrid", "a.frames.tsv"])
def test_a_missing_table_is_made_again(tmp_path, missing):
    path = tmp_path / "a.wav"
    write_wav(path, harmonic(150, 16000, 0.5), 16000)
    out = str(tmp_path / "out")
    row = velmor.corpus.process(str(path), out, pictures=False)
    assert row["status"] == "done", row["error"]
    os.remove(os.path.join(row["folder"], missing))
    assert velmor.corpus.finished(row["folder"], "a") is None
    again = velmor.corpus.process(str(path), out, pictures=False)
    assert again["status"] == "done" and os.path.isfile(os.path.join(row["folder"], missing))
