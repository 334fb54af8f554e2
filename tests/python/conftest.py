"""Shared pieces of the Python package's tests, run by CTest (pytest) with
the build tree's package on PYTHONPATH and REELSIFT_TOOL naming the built
tool, whose records are the reference."""

import json
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data"
SAMPLE = ROOT / "samples" / "sample.mp4"


def media_fixtures():
    """Every media fixture of tests/data and the sample, not the recipes."""
    skip = {".sh", ".py", ".md"}
    files = sorted(p for p in DATA.iterdir() if p.is_file() and p.suffix not in skip)
    return files + [SAMPLE]


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("REELSIFT_TOOL")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("REELSIFT_TOOL does not name the built tool (run through CTest)")
    return path


def cli_records(tool, inputs, *options):
    """The records of one `reelsift scan` of `inputs`, by path."""
    done = subprocess.run([tool, "scan", *options, "--files-from", "-", "-0"],
                          input=b"".join(os.fsencode(p) + b"\0" for p in inputs),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                          check=False)
    assert done.returncode in (0, 1), done.stderr.decode(errors="replace")
    records = [json.loads(line) for line in done.stdout.splitlines()]
    return {r["path"]: r for r in records}


@pytest.fixture
def oom_input(tmp_path):
    """An MP4 whose header claims tens of millions of samples (a fuzz
    finding kept in fuzz/known-ffmpeg): the demuxer's allocation outgrows a
    small memory cap. The fuzz input's first byte is its byte-source flag."""
    data = (ROOT / "fuzz" / "known-ffmpeg" / "mov-trun-76m-samples-oom.pipe").read_bytes()
    path = tmp_path / "oom.mp4"
    path.write_bytes(data[1:])
    return path


@pytest.fixture
def fifo(tmp_path):
    """A FIFO nobody writes: a worker that opens it waits for ever."""
    path = tmp_path / "stalls.fifo"
    os.mkfifo(path)
    return path


def _scan_processes():
    """(pid, ppid, is a launcher) of every reelsift-scan process."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            cmdline = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        # "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if comm.startswith("reelsift-scan"):
            found.append((int(entry.name), ppid, b"--launcher" in cmdline))
    return found


def worker_children(pid=None, launchers=False):
    """The scan workers of process `pid` (this one): its reelsift-scan-worker
    children, and those its launcher forked; with `launchers`, the launcher
    too."""
    pid = os.getpid() if pid is None else pid
    processes = _scan_processes()
    launched_by = {p for p, ppid, launcher in processes if ppid == pid and launcher}
    found = []
    for p, ppid, launcher in processes:
        if ppid == pid and (launchers or not launcher):
            found.append(p)
        elif ppid in launched_by:
            found.append(p)
    return found
