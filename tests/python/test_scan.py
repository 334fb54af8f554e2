"""reelsift.scan: the tool's records through the worker engine, and an
interpreter that outlives every bad input, a stop and its own threads."""

import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import reelsift
from conftest import DATA, ROOT, SAMPLE, cli_records, worker_children


def without_bytes_read(record):
    return {k: v for k, v in record.items() if k != "bytes_read"}


def by_path(records):
    out = {}
    for r in records:
        assert r["path"] not in out, r["path"]
        out[r["path"]] = r
    return out


def test_tree_equals_the_tools_scan(tool):
    """A directory, a file and a missing name, given lazily by a generator."""
    inputs = [str(DATA), str(SAMPLE), "/no/such/file"]
    consumed = []

    def lazily():
        for name in inputs:
            consumed.append(name)
            yield name

    got = by_path(reelsift.scan(lazily(), jobs=2))
    assert consumed == inputs
    assert got == cli_records(tool, inputs)
    # A single path is one input, not an iterable of characters.
    assert list(reelsift.scan(str(SAMPLE), jobs=1)) == [got[str(SAMPLE)]]
    assert list(reelsift.scan(SAMPLE, jobs=1, frames=True)) == \
        list(cli_records(tool, [str(SAMPLE)], "--frames").values())
    keyframes = list(cli_records(tool, [str(SAMPLE)], "--keyframes").values())
    assert "keyframe_pts" in keyframes[0]["streams"][0]["frames"]
    assert list(reelsift.scan(SAMPLE, jobs=1, keyframes=True)) == keyframes
    hdr = DATA / "hdr10_hevc.mkv"
    first = list(cli_records(tool, [str(hdr)], "--first-frame").values())
    assert first[0]["streams"][0]["first_frame"]["decoded"] is True
    assert list(reelsift.scan(hdr, jobs=1, first_frame=True)) == first
    assert without_bytes_read(reelsift.probe(hdr, first_frame=True)) == \
        without_bytes_read(first[0])


def test_hostile_inputs_cost_their_own_record(oom_input, fifo, tmp_path):
    """Memory blow-up, a hang, a crash: each is its record; the scan and the
    interpreter go on, with other threads of the host running."""
    stop = threading.Event()
    ticks = []

    def busy():
        while not stop.is_set():
            ticks.append(reelsift.probe(str(SAMPLE))["format"]["name"])

    threads = [threading.Thread(target=busy) for _ in range(2)]
    for t in threads:
        t.start()
    try:
        # A timeout the sample and the garbage never come near, beside the
        # busy threads on loaded cores: only the FIFO, which stalls for
        # ever, reaches it.
        records = by_path(reelsift.scan([oom_input, fifo, SAMPLE, DATA / "garbage.bin"],
                                        jobs=3, timeout=10, max_memory=128))
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert records[str(oom_input)]["error"]["stage"] == "memory"
    assert records[str(fifo)]["error"]["stage"] == "timeout"
    assert records[str(DATA / "garbage.bin")]["error"]["stage"] == "open"
    assert "streams" in records[str(SAMPLE)]
    assert ticks
    assert worker_children(launchers=True) == []


def test_a_worker_killed_mid_input_is_a_crash_record(fifo):
    # One worker: once the sample's record is out, it is on the FIFO.
    scan = reelsift.scan([SAMPLE, fifo], jobs=1, timeout=60)
    first = next(scan)
    assert first["path"] == str(SAMPLE) and "streams" in first
    workers = worker_children()
    assert len(workers) == 1
    os.kill(workers[0], signal.SIGKILL)
    rest = list(scan)
    assert [r["path"] for r in rest] == [str(fifo)]
    assert rest[0]["error"]["stage"] == "crash"
    assert worker_children(launchers=True) == []


def test_leaving_early_ends_the_workers(fifo):
    scan = reelsift.scan([SAMPLE, fifo, fifo, fifo], jobs=2, timeout=60)
    first = next(scan)
    assert "streams" in first
    scan.close()
    assert worker_children(launchers=True) == []


def test_keyboard_interrupt_stops_the_scan_with_no_worker_left(fifo):
    """^C in the main thread while the scan waits on a stalled input."""
    script = textwrap.dedent("""
        import sys
        import reelsift
        from conftest import worker_children
        try:
            print("started", flush=True)
            for record in reelsift.scan([sys.argv[1]] * 4, jobs=2, timeout=600):
                print("record", flush=True)
        except KeyboardInterrupt:
            print("interrupted", len(worker_children(launchers=True)), flush=True)
    """)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    child = subprocess.Popen([sys.executable, "-c", script, str(fifo)], env=env,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        # Both workers are on the FIFO once they are up.
        deadline = time.monotonic() + 60
        while len(worker_children(child.pid)) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(worker_children(child.pid)) == 2
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out == "interrupted 0\n"
    assert child.returncode == 0


def test_options_are_checked_before_anything_runs():
    cases = [dict(jobs=0), dict(jobs=1.5), dict(jobs=True), dict(timeout=0),
             dict(timeout="30"), dict(max_memory=0), dict(max_memory=2.0)]
    for options in cases:
        with pytest.raises(reelsift.OptionError):
            reelsift.scan([SAMPLE], **options)
        assert issubclass(reelsift.OptionError, ValueError)
    with pytest.raises(reelsift.OptionError):
        reelsift.scan([SAMPLE], catalog=3)
    with pytest.raises(ValueError):
        reelsift.scan([SAMPLE], catalog="scan\0.db")
    with pytest.raises(ValueError):
        list(reelsift.scan(["a\0b"]))
    assert worker_children(launchers=True) == []


def test_an_iterable_that_raises_ends_the_scan_with_its_exception():
    def names():
        yield str(SAMPLE)
        raise LookupError("the list broke")

    with pytest.raises(LookupError, match="the list broke"):
        list(reelsift.scan(names(), jobs=1))
    assert worker_children(launchers=True) == []


def test_a_worker_that_cannot_start_is_a_scan_error(monkeypatch):
    monkeypatch.setattr(reelsift, "_WORKER", str(ROOT / "no-such-worker"))
    with pytest.raises(reelsift.ScanError, match="worker"):
        list(reelsift.scan([SAMPLE], jobs=1))


FAULTS_WORKER = os.path.join(os.environ.get("REELSIFT_BUILD_DIR", ""), "reelsift", "cli",
                             "reelsift-scan-worker-faults")


@pytest.mark.parametrize("fault, text", [
    (("REELSIFT_TEST_IDENTITY", "reelsift 0.0.1, protocol 0"),
     " is reelsift 0.0.1, protocol 0, but {module} is reelsift "),
    (("REELSIFT_TEST_LAUNCHER", "older"), " is another build than {module} (reelsift "),
])
def test_a_worker_program_of_another_build_names_the_module_that_refuses_it(
        monkeypatch, fault, text):
    if not os.access(FAULTS_WORKER, os.X_OK):
        pytest.skip("no test build of the worker program")
    monkeypatch.setattr(reelsift, "_WORKER", FAULTS_WORKER)
    monkeypatch.setenv(*fault)
    # The build that counts is the extension's, not the interpreter's.
    module = os.path.realpath(reelsift._reelsift.__file__)
    with pytest.raises(reelsift.ScanError) as raised:
        list(reelsift.scan([SAMPLE], jobs=1))
    message = str(raised.value)
    assert "the worker program " + FAULTS_WORKER in message
    assert text.format(module=module) in message
    assert sys.executable not in message


def fork_and_close(scan, lives_for):
    """Forks; the child closes its copy of `scan`, then stays alive for up
    to `lives_for` seconds unless the parent says it is done. Returns a
    function that says so, reaps the child and gives its exit status:
    0 if it heard from the parent."""
    done_read, done_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(done_write)
            scan.close()
            if select.select([done_read], [], [], lives_for)[0]:
                status = 0
        finally:
            os._exit(status)
    os.close(done_read)

    def finish():
        try:
            os.write(done_write, b"x")
        except BrokenPipeError:
            pass
        os.close(done_write)
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

    return finish


def test_a_forked_child_closing_its_copy_leaves_the_parents_scan_whole():
    names = [str(SAMPLE)] * 300
    scan = reelsift.scan(names, jobs=2)
    records = [next(scan)]
    finish = fork_and_close(scan, 0)
    finish()
    records.extend(scan)
    assert len(records) == len(names)
    assert all("streams" in r for r in records)
    assert worker_children() == []


def test_a_parents_scan_ends_while_a_forked_child_lives():
    names = [str(SAMPLE)] * 50
    scan = reelsift.scan(names, jobs=2)
    records = [next(scan)]
    finish = fork_and_close(scan, 3)
    try:
        records.extend(scan)
    finally:
        status = finish()
    assert len(records) == len(names)
    assert status == 0, "the scan ended only once the child had"


def test_a_forked_child_cannot_take_the_parents_records():
    scan = reelsift.scan([str(SAMPLE)] * 20, jobs=1)
    first = next(scan)
    pid = os.fork()
    if pid == 0:
        try:
            next(scan)
            status = 1
        except reelsift.ScanError:
            status = 0
        except BaseException:
            status = 2
        os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert len([first, *scan]) == 20


def test_a_record_of_many_megabytes_comes_whole(tool, tmp_path):
    """A tag of 8 MB: the record is read as it is, in one piece."""
    meta = tmp_path / "big.ffmeta"
    meta.write_bytes(b";FFMETADATA1\ntitle=" + b"t" * (8 << 20) + b"\n")
    got = list(reelsift.scan([meta], jobs=1))
    assert got == list(cli_records(tool, [str(meta)]).values())
    assert len(got[0]["format"]["tags"]["title"]) == 8 << 20


def test_a_low_open_files_limit_lowers_the_workers_and_costs_no_input(tmp_path):
    """A host whose limit leaves room for a few workers: each input one record, and a warning."""
    paths = []
    for d in range(4):
        (tmp_path / str(d)).mkdir()
        for f in range(25):
            path = tmp_path / str(d) / ("%d.mp4" % f)
            os.link(SAMPLE, path)
            paths.append(str(path))
    script = textwrap.dedent("""
        import json
        import resource
        import sys
        import warnings
        import reelsift
        resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            records = list(reelsift.scan([sys.argv[1]], jobs=64))
        print(json.dumps({"paths": sorted(r["path"] for r in records),
                          "errors": [r["error"] for r in records if "error" in r],
                          "warnings": [str(w.message) for w in caught
                                       if w.category is RuntimeWarning]}))
    """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], stdout=subprocess.PIPE,
                          timeout=300, check=True, text=True)
    out = json.loads(done.stdout)
    assert out["paths"] == sorted(paths)
    assert out["errors"] == []
    assert len(out["warnings"]) == 1
    assert out["warnings"][0].startswith("reelsift.scan: jobs lowered from 64 to "), out["warnings"]
