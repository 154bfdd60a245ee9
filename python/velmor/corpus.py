"""Corpora on a Dask cluster: velmor-separate over many files, one task per file.

    import velmor.corpus
    rows = velmor.corpus.run(files, "out")                     # a LocalCluster here
    rows = velmor.corpus.run(files, "out", client=Client("tcp://head:8786"))

Without Dask, `python3 -m velmor.corpus OUT FILE...` processes the files given
one after another in one process, with the same outputs and the same skipping
of finished files (for GNU parallel or a Slurm array; see main).

Each file's outputs go to OUT/NAME/ (NAME.pitch.tsv, NAME.masks.npy,
NAME.summary.json, NAME.streamN.wav, NAME.residual.wav, NAME.png), exactly as
`velmor-separate --out-dir OUT` writes them; with root given, the folders below
root are kept (OUT/<folder relative to root>/NAME/), so that files of the same
name in different folders do not meet. A file whose outputs are complete, and
were made by this version with the same settings (NAME.summary.json records
both), is skipped, so an interrupted run is resumed by running it again; a
file done with other settings or another version is done again. Every worker
must see the input files and OUT under the same paths (a shared file system).
"""

import argparse
import json
import operator
import os
import sys
import time

from . import _core, net_folder, _stream_count, __version__

__all__ = ["run", "process", "finished", "settings", "output_folder", "main"]


def output_folder(path, out_dir, root=None):
    """The folder the outputs of path go to (see the module's description)."""
    path = os.path.abspath(os.fspath(path))
    out_dir = os.path.abspath(os.fspath(out_dir))
    if root is not None:
        rel = os.path.relpath(os.path.dirname(path), os.path.abspath(os.fspath(root)))
        if rel == os.pardir or rel.startswith(os.pardir + os.sep):
            raise ValueError("%s is not below the root %s" % (path, root))
        out_dir = os.path.normpath(os.path.join(out_dir, rel))
    return _core.output_folder(path, out_dir)


def settings(streams=None, pictures=True, velmor_files=False, block_seconds=120.0, channel=0,
             text_rate=20000.0, bandwidth=None, report=True):
    """The settings of velmor-separate as its NAME.summary.json records them.

    Raises ValueError for a setting velmor-separate refuses: streams as for
    velmor.analyse, channel 0 (the mean of all) or 1 to 2**20, text_rate from
    1 to 1e7 samples per second, block_seconds from 2 to 1e6, bandwidth None
    (half the input's rate) or 1 to 1e7 Hz.
    """
    n = _stream_count(streams)

    def number(name, value, lo, hi, whole=False):
        try:
            v = operator.index(value) if whole else float(value)
        except (TypeError, ValueError):
            v = None
        if v is None or isinstance(value, bool) or not lo <= v <= hi:
            raise ValueError("%s must be a %s from %s to %s, not %r"
                             % (name, "whole number" if whole else "number", lo, hi, value))
        return v

    channel = 0 if channel == 0 and not isinstance(channel, bool) else \
        number("channel", channel, 1, 1 << 20, whole=True)
    return {"streams": n if n else "found from the recording", "channel": channel,
            "text_rate_hz": number("text_rate", text_rate, 1.0, 1e7),
            "block_s": number("block_seconds", block_seconds, 2.0, 1e6),
            "bandwidth_hz": "half the input's rate" if bandwidth is None else
            number("bandwidth", bandwidth, 1.0, 1e7),
            "pictures": bool(pictures), "report": bool(report), "velmor_files": bool(velmor_files),
            "unvoiced_parts": True}


def _same(recorded, wanted):
    """Whether two settings records agree (numbers by value, True is not 1)."""
    if not isinstance(recorded, dict) or set(recorded) != set(wanted):
        return False
    for k, w in wanted.items():
        r = recorded[k]
        if isinstance(w, bool) or isinstance(r, bool) or isinstance(w, str) or isinstance(r, str):
            if type(r) is not type(w) or r != w:
                return False
        elif not (isinstance(r, (int, float)) and r == w):
            return False
    return True


def finished(folder, name, wanted=None):
    """The summary of a complete set of outputs in folder for NAME, or None.

    Complete: NAME.summary.json reads, and every file it names exists with
    NAME.pitch.tsv, NAME.masks.npy, NAME.TextGrid, NAME.frames.tsv and, when
    pictures were made, NAME.png
    and its pages, and, when the page was made, NAME.html.
    With wanted (a record of settings()), the outputs must also have been
    made by this version of velmor with those settings.
    """
    try:
        with open(os.path.join(folder, name + ".summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
        if wanted is not None and (summary["version"] != __version__ or
                                   not _same(summary["settings"], wanted)):
            return None
        files = [s["file"] for s in summary["streams"]] + [summary["residual"]["file"]]
        files += [name + ".pitch.tsv", name + ".masks.npy", name + ".TextGrid", name + ".frames.tsv"]
        if summary["settings"]["pictures"]:
            files.append(name + ".png")
            files += [p["file"] for p in summary.get("pictures", {}).get("pages", [])]
        if summary["settings"].get("report", False):
            files.append(name + ".html")
    except (OSError, ValueError, KeyError, TypeError):
        return None
    if all(os.path.isfile(os.path.join(folder, f)) for f in files):
        return summary
    return None


def process(path, out_dir, root=None, streams=None, pictures=True, velmor_files=False,
            block_seconds=120.0, net_dir=None, channel=0, text_rate=20000.0, skip_finished=True,
            bandwidth=None, report=True):
    """One file: its outputs written (or found complete), and its table row.

    Outputs are found complete when finished() finds them made by this
    version with these settings; otherwise the file is done (again).
    Never raises for a file that cannot be processed: the row's status is then
    "failed" and error holds the line velmor-separate prints. The row holds
    file, folder, status ("done", "skipped" or "failed"), error, duration
    (seconds of audio), streams, contours, seconds (time taken) and warnings.
    """
    start = time.monotonic()
    row = dict(file=os.fspath(path), folder=None, status="failed", error="", duration=None,
               streams=None, contours=None, seconds=None, warnings=[])
    try:
        wanted = settings(streams, pictures, velmor_files, block_seconds, channel, text_rate,
                          bandwidth, report)
        path = os.path.abspath(os.fspath(path))
        folder = output_folder(path, out_dir, root)
        row["folder"] = folder
        name = _core.base_name(path)
        summary = finished(folder, name, wanted) if skip_finished else None
        if summary is not None:
            row.update(status="skipped", duration=summary["input"]["duration_s"],
                       streams=len(summary["streams"]), contours=len(summary["contours"]))
        else:
            rep = _core.process_file(path, os.path.dirname(folder), _stream_count(streams),
                                     wanted["pictures"], wanted["velmor_files"],
                                     wanted["block_s"], net_folder(net_dir), wanted["channel"],
                                     wanted["text_rate_hz"],
                                     0.0 if bandwidth is None else wanted["bandwidth_hz"],
                                     report=wanted["report"])
            row.update(status="done" if rep["ok"] else "failed", error=rep["error"],
                       duration=rep["duration"] if rep["ok"] or rep["duration"] > 0 else None,
                       warnings=rep["warnings"])
            if rep["ok"]:
                row.update(streams=rep["streams"], contours=rep["contours"])
    except Exception as e:  # a row for every file, whatever went wrong
        row.update(status="failed", error="%s: %s" % (row["file"], e))
    row["seconds"] = time.monotonic() - start
    return row


def _local_cluster(n_files, workers, cluster_kwargs):
    """A LocalCluster for n_files files and a client of it."""
    from distributed import Client, LocalCluster

    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    cores = cores or 1
    if workers is None:
        # A file's analysis spreads over several threads; about two cores per
        # worker keeps the machine busy without crowding it.
        workers = max(1, min(n_files, cores // 2))
    kwargs = dict(n_workers=workers, threads_per_worker=1, processes=True,
                  dashboard_address=None, memory_limit=0,
                  env={"VELMOR_THREADS": str(max(1, cores // workers))})
    kwargs.update(cluster_kwargs or {})
    cluster = LocalCluster(**kwargs)
    return cluster, Client(cluster)


def run(files, out_dir, client=None, root=None, streams=None, pictures=True, velmor_files=False,
        block_seconds=120.0, net_dir=None, channel=0, text_rate=20000.0, workers=None,
        cluster_kwargs=None, skip_finished=True, bandwidth=None, report=True):
    """velmor-separate over files on a Dask cluster, one task per file.

    files: paths of sound or text files; out_dir: where the outputs go (see
    output_folder). client: a distributed.Client (or a scheduler address such
    as "tcp://head:8786"); None starts a LocalCluster of `workers` processes
    on this machine (default: one per two cores, at most one per file; extra
    LocalCluster arguments in cluster_kwargs) and closes it afterwards.
    streams, pictures, velmor_files, block_seconds, net_dir, channel,
    text_rate, bandwidth and report (NAME.html) are velmor-separate's
    settings.

    Returns a list of dicts, one per file in the order given (see process;
    pandas.DataFrame(rows) makes a table of it). A file that fails is reported
    in its row and never stops the rest; a file whose outputs are complete and
    were made by this version with the same settings is skipped (status
    "skipped"), so running the same call again resumes it. Two files that
    would write the same folder are refused (status "failed") before anything
    runs: give root. A setting velmor-separate refuses raises ValueError
    before anything runs (see settings()).
    """
    files = [os.fspath(f) for f in files]
    settings(streams, pictures, velmor_files, block_seconds, channel, text_rate, bandwidth, report)
    # Paths as this process sees them: a worker may run in another folder.
    options = dict(root=None if root is None else os.path.abspath(os.fspath(root)),
                   streams=streams, pictures=pictures, velmor_files=velmor_files,
                   block_seconds=block_seconds, net_dir=net_dir, channel=channel,
                   text_rate=text_rate, skip_finished=skip_finished, bandwidth=bandwidth,
                   report=report)
    rows = [None] * len(files)
    todo = []
    seen = {}
    for i, f in enumerate(files):
        try:
            folder = output_folder(f, out_dir, root)
        except ValueError as e:
            rows[i] = dict(file=f, folder=None, status="failed", error=str(e), duration=None,
                           streams=None, contours=None, seconds=0.0, warnings=[])
            continue
        if folder in seen:
            rows[i] = dict(file=f, folder=folder, status="failed",
                           error="%s: its outputs would go to %s, as those of %s do; give root"
                           % (f, folder, files[seen[folder]]),
                           duration=None, streams=None, contours=None, seconds=0.0, warnings=[])
            continue
        seen[folder] = i
        todo.append(i)
    if not todo:
        return rows

    own = None
    if client is None:
        own, client = _local_cluster(len(todo), workers, cluster_kwargs)
    elif isinstance(client, str):
        from distributed import Client

        client = Client(client)
        own = client
    try:
        from distributed import as_completed

        futures = client.map(process, [os.path.abspath(files[i]) for i in todo], out_dir=os.path.abspath(out_dir),
                             pure=False, **options)
        where = {f.key: i for f, i in zip(futures, todo)}
        for fut in as_completed(futures):
            i = where[fut.key]
            try:
                rows[i] = fut.result()
                rows[i]["file"] = files[i]
            except Exception as e:  # the worker died (killed, out of memory)
                rows[i] = dict(file=files[i], folder=None, status="failed",
                               error="%s: %s: %s" % (files[i], type(e).__name__, e),
                               duration=None, streams=None, contours=None, seconds=None,
                               warnings=[])
    finally:
        if own is not None:
            if own is not client:
                client.close()
            own.close()
    return rows


def main(argv=None):
    """The command line: python3 -m velmor.corpus [options] OUT FILE...

    Processes FILE... into OUT as run() does and prints one JSON line per file
    (its row); exits with status 1 when a file failed, else 0. Without
    --scheduler or --workers the files are processed one after another in
    this process, without Dask.
    """
    p = argparse.ArgumentParser(prog="python3 -m velmor.corpus",
                                description="velmor-separate over files, skipping finished ones")
    p.add_argument("out", help="folder the outputs go to")
    p.add_argument("files", nargs="+", help="sound or text files")
    p.add_argument("--root", help="keep the folders of the files below ROOT in OUT")
    p.add_argument("--streams", type=int, help="fix the number of voiced streams")
    p.add_argument("--no-pictures", action="store_true", help="do not draw NAME.png")
    p.add_argument("--no-report", action="store_true", help="do not write the page NAME.html")
    p.add_argument("--velmor-files", action="store_true", help="also write the result files of velmor")
    p.add_argument("--scheduler", help="run on the Dask scheduler at this address")
    p.add_argument("--workers", type=int, help="run on a LocalCluster of this many workers")
    a = p.parse_args(argv)
    options = dict(root=a.root, streams=a.streams, pictures=not a.no_pictures,
                   velmor_files=a.velmor_files, report=not a.no_report)
    try:
        settings(a.streams)
    except ValueError as e:
        p.error(str(e))
    if a.scheduler or a.workers:
        rows = run(a.files, a.out, client=a.scheduler, workers=a.workers, **options)
    else:
        rows = [process(f, a.out, **options) for f in a.files]
    for r in rows:
        print(json.dumps(r), flush=True)
    return 1 if any(r["status"] == "failed" for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
