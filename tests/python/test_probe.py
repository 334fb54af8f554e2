"""reelsift.probe: the record of the tool's scan, for paths, buffers and
file objects."""

import io
import json
import os
import threading

import pytest

import reelsift
from conftest import SAMPLE, cli_records, media_fixtures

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


def test_file_object_exception_is_raised_again():
    class Broken(io.RawIOBase):
        def readable(self):
            return True

        def readinto(self, b):
            raise OSError(5, "the disk went away")

    with pytest.raises(OSError, match="the disk went away"):
        reelsift.probe(Broken())
    # The module is still usable.
    assert "streams" in reelsift.probe(str(SAMPLE))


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
