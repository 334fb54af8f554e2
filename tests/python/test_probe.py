"""reelsift.probe: the record of the tool's scan, for paths, buffers and
file objects."""

import _thread
import io
import json
import os
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

import reelsift
from conftest import DATA, SAMPLE, cli_records, media_fixtures

FIXTURES = media_fixtures()


@pytest.fixture(scope="module")
def cli(tool):
    return cli_records(tool, [str(p) for p in FIXTURES] + ["/no/such/file", "file:" + str(SAMPLE)])


@pytest.fixture(scope="module")
def cli_frames(tool):
    return cli_records(tool, [str(p) for p in FIXTURES], "--frames")


@pytest.mark.parametrize("path", FIXTURES, ids=lambda p: p.name)
def test_path_record_is_the_scan_line(cli, path):
    assert reelsift.probe(str(path)) == cli[str(path)]
    assert reelsift.probe(path) == cli[str(path)]


def test_missing_path_and_url_are_the_scan_records(cli):
    assert reelsift.probe("/no/such/file") == cli["/no/such/file"]
    url = "file:" + str(SAMPLE)
    assert "streams" in cli[url]
    assert reelsift.probe(url) == cli[url]


@pytest.fixture(scope="module")
def cli_keyframes(tool):
    return cli_records(tool, [str(p) for p in FIXTURES], "--keyframes")


@pytest.mark.parametrize("path", FIXTURES, ids=lambda p: p.name)
def test_frames_record_is_the_scan_line(cli_frames, cli_keyframes, path):
    assert reelsift.probe(str(path), frames=True) == cli_frames[str(path)]
    # keyframes implies frames, as the tool's option does.
    want = cli_keyframes[str(path)]
    assert reelsift.probe(str(path), keyframes=True) == want
    assert reelsift.probe(str(path), frames=False, keyframes=True) == want
    if "error" not in want:
        with open(path, "rb") as f:
            assert reelsift.probe(f, keyframes=True) == want
        assert without_path(reelsift.probe(path.read_bytes(), keyframes=True)) == \
            without_path(want)


def without_path(record):
    record = dict(record)
    record.pop("path")
    return record


class Unseekable(io.RawIOBase):
    """A forward-only binary stream, as a pipe or a socket is."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, b):
        return self._data.readinto(b)


class ReadOnly:
    """Only read(), no readinto, no seek."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def read(self, n=-1):
        return self._data.read(n)


@pytest.mark.parametrize("path", FIXTURES, ids=lambda p: p.name)
def test_buffers_and_file_objects_describe_as_the_path(cli, path):
    want = without_path(cli[str(path)])
    data = path.read_bytes()
    cases = {
        "bytes": lambda: reelsift.probe(data),
        "bytearray": lambda: reelsift.probe(bytearray(data)),
        "memoryview": lambda: reelsift.probe(memoryview(data)),
        "BytesIO": lambda: reelsift.probe(io.BytesIO(data)),
    }
    for name, call in cases.items():
        got = call()
        if "error" in want:
            # A failure names the same stage; its text may be the source's.
            assert got["error"]["stage"] == want["error"]["stage"], name
            continue
        assert without_path(got) == want, name
    with open(path, "rb") as f:
        assert reelsift.probe(f) == cli[str(path)]


def test_forward_only_objects_are_read_to_the_same_description():
    data = SAMPLE.read_bytes()
    want = without_path(reelsift.probe(data))
    for obj in (Unseekable(data), ReadOnly(data)):
        got = reelsift.probe(obj)
        # Without seeking the demuxer cannot measure the input (its size,
        # the container's bit rate); the streams are the same.
        assert got["streams"] == want["streams"], type(obj).__name__
        assert got["format"]["name"] == want["format"]["name"]
        assert "size" not in got


def test_file_object_read_from_its_position():
    data = SAMPLE.read_bytes()
    f = io.BytesIO(b"x" * 100 + data)
    f.seek(100)
    assert without_path(reelsift.probe(f)) == without_path(reelsift.probe(data))


class Failing(io.BytesIO):
    """A file object over `data` whose read or seek raises `error` once the
    demuxer asks past `limit` (a damaged disk, a garbage offset)."""

    def __init__(self, data, error, limit, on="read"):
        super().__init__(data)
        self._error, self._limit, self._on = error, limit, on

    def readinto(self, b):
        if self._on == "read" and self.tell() + len(b) > self._limit:
            raise self._error
        return super().readinto(b)

    def seek(self, offset, whence=0):
        if self._on == "seek" and whence == 0 and offset > self._limit:
            raise self._error
        return super().seek(offset, whence)


def test_a_file_objects_os_error_is_a_failure_record_and_others_are_raised():
    data = SAMPLE.read_bytes()
    cases = [
        dict(name="read EIO", error=OSError(5, "the disk went away"), on="read", limit=4096),
        dict(name="seek EINVAL", error=OSError(22, "Invalid argument"), on="seek", limit=1024),
    ]
    for case in cases:
        got = reelsift.probe(Failing(data, case["error"], case["limit"], case["on"]))
        assert "error" in got, case["name"]
        assert str(case["error"]) in got["error"]["message"], case["name"]
        json.dumps(got)
    with pytest.raises(LookupError, match="not an OSError"):
        reelsift.probe(Failing(data, LookupError("not an OSError"), 4096))
    # The module is still usable.
    assert "streams" in reelsift.probe(str(SAMPLE))


def test_name_is_what_ffmpeg_sees_to_guess_the_format(tmp_path):
    """Raw G.722 has no header: only a name's extension says what it is."""
    raw = bytes(range(256)) * 40
    path = tmp_path / "speech.g722"
    path.write_bytes(raw)
    by_path = reelsift.probe(path)
    assert by_path["format"]["name"] == "g722"
    assert "error" in reelsift.probe(raw)
    for got in (reelsift.probe(raw, name="speech.g722"), reelsift.probe(io.BytesIO(raw),
                                                                          name=b"speech.g722")):
        assert got["path"] == "speech.g722"
        assert without_path(got) == without_path(by_path)
    with open(path, "rb") as f:
        assert reelsift.probe(f, name="other.g722")["path"] == "other.g722"
    with pytest.raises(TypeError):
        reelsift.probe(path, name="x.g722")
    with pytest.raises(ValueError):
        reelsift.probe(raw, name="x\0.g722")


def test_bad_sources_are_python_errors(tmp_path):
    with pytest.raises(TypeError):
        reelsift.probe(42)
    with pytest.raises(IsADirectoryError):
        reelsift.probe(tmp_path)
    with pytest.raises(ValueError):
        reelsift.probe("samples/\0sample.mp4")


def test_hostile_bytes_give_error_records_while_threads_run(oom_input):
    """Garbage, truncations and absurd headers in process: records, no crash,
    with other threads of the host busy probing too."""
    data = SAMPLE.read_bytes()
    hostile = [b"", b"\0" * 10, data[:100], data[:len(data) // 2], bytes(reversed(data))]
    stop = threading.Event()
    seen = []

    def busy():
        while not stop.is_set():
            seen.append(reelsift.probe(data)["format"]["name"])

    threads = [threading.Thread(target=busy) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        for blob in hostile:
            record = reelsift.probe(blob)
            assert record["path"] == "<bytes>"
            assert "error" in record or "streams" in record
            json.dumps(record)
        assert "error" in reelsift.probe(b"")
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert seen and set(seen) == {"mov,mp4,m4a,3gp,3g2,mj2"}


def test_path_with_undecodable_bytes(tmp_path, cli):
    name = os.fsencode(tmp_path) + b"/caf\xe9.mp4"
    with open(name, "wb") as f:
        f.write(SAMPLE.read_bytes())
    record = reelsift.probe(name.decode("utf-8", "surrogateescape"))
    assert record["path_base64"]
    assert without_path(record) | {"path_base64": None} == \
        without_path(cli[str(SAMPLE)]) | {"path_base64": None}


@pytest.fixture
def silent_server():
    """A loopback HTTP address whose server accepts and never answers; the
    event is set once a connection is in."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    accepted = []
    connected = threading.Event()

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            accepted.append(conn)
            connected.set()

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    url = "http://127.0.0.1:%d/stalls.ts" % listener.getsockname()[1]
    yield url, connected, accepted
    listener.close()
    for conn in accepted:
        conn.close()


def test_a_url_that_never_answers_times_out_as_in_a_scan(silent_server):
    url, _, _ = silent_server
    got = reelsift.probe(url, timeout=0.5)
    assert got["error"]["stage"] == "timeout"
    assert got == next(reelsift.scan([url], jobs=1, timeout=0.5))
    with pytest.raises(reelsift.OptionError):
        reelsift.probe(url, timeout=0)


# A probe of `path` in an interpreter of its own, on its main thread or on
# another, printing the record; run under a watchdog, so a probe that never
# returns fails the test instead of hanging it.
_PROBE_PROGRAM = textwrap.dedent("""
    import json, sys, threading
    import reelsift
    path, where = sys.argv[1], sys.argv[2]
    got = {}
    probe = lambda: got.update(record=reelsift.probe(path, timeout=0.5))
    if where == "main":
        probe()
    else:
        thread = threading.Thread(target=probe)
        thread.start()
        thread.join()
    print(json.dumps(got["record"]))
""")


@pytest.mark.parametrize("where", ["main", "other"])
@pytest.mark.parametrize("writer", ["none", "silent"])
def test_timeout_holds_for_a_fifo_on_any_thread(fifo, where, writer):
    """The open(2) of a FIFO without a writer, and a read of one whose
    writer never writes, wait in the kernel where no interrupt callback
    reaches: the probe still gives the timeout record a scan gives."""
    held = os.open(fifo, os.O_RDWR | os.O_NONBLOCK) if writer == "silent" else None
    try:
        done = subprocess.run([sys.executable, "-c", _PROBE_PROGRAM, str(fifo), where],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                              check=False)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        got = json.loads(done.stdout)
        assert got["error"]["stage"] == "timeout", got
        assert got == next(reelsift.scan([fifo], jobs=1, timeout=0.5))
    finally:
        if held is not None:
            os.close(held)


def test_a_fifo_that_is_written_is_described_as_in_a_scan(tmp_path):
    """A FIFO's bytes, once a writer sends them, are its record, as a scan's
    worker reads them."""
    path = tmp_path / "fed.fifo"
    os.mkfifo(path)
    data = SAMPLE.read_bytes()

    def feed():
        # Waits for the reader; it may stop reading before the end.
        w = os.open(path, os.O_WRONLY)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(w, view):]
        except BrokenPipeError:
            pass
        finally:
            os.close(w)

    def fed(describe):
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        try:
            return describe()
        finally:
            feeder.join(60)
            assert not feeder.is_alive()

    got = fed(lambda: reelsift.probe(path, timeout=60))
    assert "streams" in got, got
    assert got == fed(lambda: next(reelsift.scan([path], jobs=1, timeout=60)))


def test_keyboard_interrupt_ends_a_probe(silent_server):
    url, connected, _ = silent_server
    # ^C once the probe waits on the connection.
    interrupter = threading.Thread(target=lambda: connected.wait(30) and _thread.interrupt_main())
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            reelsift.probe(url, timeout=60)
    finally:
        interrupter.join()
    # The module is still usable.
    assert "streams" in reelsift.probe(str(SAMPLE))


def test_a_path_and_a_file_object_probed_from_two_threads_at_once(silent_server):
    """One thread stuck on a URL must not hold the interpreter's lock that
    a file object's reads need on another."""
    url, connected, accepted = silent_server
    results = {}
    stuck = threading.Thread(target=lambda: results.update(url=reelsift.probe(url, timeout=30)))
    stuck.start()
    assert connected.wait(30)

    def by_file():
        with open(SAMPLE, "rb") as f:
            results["file"] = reelsift.probe(f)

    other = threading.Thread(target=by_file)
    other.start()
    other.join(20)
    still_stuck = stuck.is_alive()
    for conn in accepted:
        conn.shutdown(socket.SHUT_RDWR)
    stuck.join(30)
    assert "streams" in results["file"]
    assert still_stuck, "the file object's probe waited for the URL's"
    assert "error" in results["url"]


def test_probes_from_many_threads_keep_their_own_diagnostics():
    data = SAMPLE.read_bytes()
    inputs = [data, data[:len(data) // 2], data[:100], bytes(reversed(data))] * 4
    alone = [reelsift.probe(blob) for blob in inputs]
    assert any(r.get("diagnostics") for r in alone)
    barrier = threading.Barrier(len(inputs))
    together = [None] * len(inputs)

    def probe(i):
        barrier.wait()
        for _ in range(5):
            together[i] = reelsift.probe(inputs[i])
            assert together[i] == alone[i]

    threads = [threading.Thread(target=probe, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert together == alone


@pytest.mark.parametrize("level", ["structure", "payload", "decode"])
def test_verify_record_is_the_scan_verify_line(tool, level):
    cut = str(DATA / "truncated.mp4")
    inputs = [cut, str(SAMPLE), str(DATA / "audio_stereo.mp3"), "/no/such/file"]
    option = "--verify" if level == "structure" else "--verify=" + level
    cli = cli_records(tool, inputs, option, "--decode-threads", "2")
    assert cli[cut]["verify"]["verdict"] == "truncated"
    assert cli[str(SAMPLE)]["verify"]["level"] == level
    for path in inputs:
        assert reelsift.probe(path, verify=level, decode_threads=2) == cli[path], path
    assert {r["path"]: r for r in reelsift.scan(inputs, jobs=2, verify=level,
                                                 decode_threads=2)} == cli
    # Bytes in memory are judged on their packets alone: no file tells the
    # size the container declares.
    want = dict(cli[str(SAMPLE)]["verify"])
    del want["declared_size"]
    assert reelsift.probe(SAMPLE.read_bytes(), verify=level)["verify"] == want
    assert "verify" not in reelsift.probe(cut)


def test_bad_verify_options_are_option_errors():
    cases = [{"verify": "full"}, {"verify": True}, {"verify": 1}, {"verify": ""},
             {"decode_threads": 0}, {"decode_threads": 256}, {"decode_threads": True},
             {"decode_threads": 1.5}]
    for options in cases:
        with pytest.raises(reelsift.OptionError) as probed:
            reelsift.probe(str(SAMPLE), **options)
        with pytest.raises(reelsift.OptionError) as scanned:
            reelsift.scan([str(SAMPLE)], **options)
        key = next(iter(options))
        assert key in str(probed.value) and str(probed.value) == str(scanned.value), options
    with pytest.raises(reelsift.OptionError, match="structure, payload or decode"):
        reelsift.probe(str(SAMPLE), verify="full")
