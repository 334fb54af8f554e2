"""reelsift.scan(catalog=...): rescans served from the catalog as the
tool's scan --catalog serves them, without a worker for what is unchanged,
and catalogs that cannot be used are errors that leave them as they were."""

import os
import shutil
import sqlite3
import subprocess

import pytest

import reelsift
from conftest import DATA, SAMPLE, cli_records, worker_children
from test_scan import by_path


@pytest.fixture
def library(tmp_path):
    """Described files, one FFmpeg cannot open, one in a subdirectory."""
    root = tmp_path / "lib"
    (root / "sub").mkdir(parents=True)
    shutil.copy(DATA / "h264_aac.mp4", root / "a.mp4")
    shutil.copy(DATA / "vp9.webm", root / "b.webm")
    shutil.copy(DATA / "garbage.bin", root / "bad.bin")
    shutil.copy(DATA / "audio_stereo.mp3", root / "sub" / "c.mp3")
    return root


@pytest.fixture
def no_workers(monkeypatch, tmp_path):
    """Scans whose workers cannot start: a scan that needs one fails."""
    monkeypatch.setattr(reelsift, "_WORKER", str(tmp_path / "no-such-worker"))


def kept_paths(catalog):
    with sqlite3.connect(catalog) as db:
        return {os.fsdecode(row[0]) for row in db.execute("SELECT path FROM entries")}


def test_rescan_is_served_from_the_catalog_as_the_tools(tool, library, tmp_path, monkeypatch):
    catalog = tmp_path / "py.catalog"
    fresh = cli_records(tool, [library])
    assert by_path(reelsift.scan(library, jobs=2, catalog=catalog)) == fresh
    # The tool's own rescan of its own catalog prints the same records.
    tools = str(tmp_path / "cli.catalog")
    cli_records(tool, [library], "--catalog", tools)
    assert cli_records(tool, [library], "--catalog", tools) == fresh

    # Nothing changed: every record comes from the catalog, no worker starts.
    real_worker = reelsift._WORKER
    monkeypatch.setattr(reelsift, "_WORKER", str(tmp_path / "no-such-worker"))
    assert by_path(reelsift.scan([os.fspath(library)], jobs=2, catalog=catalog)) == fresh
    assert by_path(reelsift.scan(iter([library]), jobs=2, catalog=os.fsencode(catalog))) == fresh
    # Other options make other records, and a touched file is described again.
    for options in (dict(frames=True), dict(keyframes=True)):
        with pytest.raises(reelsift.ScanError, match="Failed to start a worker"):
            list(reelsift.scan(library, jobs=1, catalog=catalog, **options))
    os.utime(library / "a.mp4")
    with pytest.raises(reelsift.ScanError, match="Failed to start a worker"):
        list(reelsift.scan(library, jobs=1, catalog=catalog))

    monkeypatch.setattr(reelsift, "_WORKER", real_worker)
    assert by_path(reelsift.scan(library, jobs=2, catalog=catalog)) == fresh
    assert by_path(reelsift.scan(library, jobs=2, catalog=catalog, keyframes=True)) == \
        cli_records(tool, [library], "--keyframes")
    # The tool reads what the module kept.
    assert cli_records(tool, [library], "--catalog", str(catalog)) == fresh
    assert worker_children(launchers=True) == []


def test_paths_gone_under_given_directories_are_dropped(library, tmp_path):
    catalog = tmp_path / "c.catalog"
    list(reelsift.scan(library, jobs=2, catalog=catalog))
    gone = str(library / "sub" / "c.mp3")
    assert gone in kept_paths(catalog)
    os.remove(gone)
    # Names from a lazy iterable are a file list: nothing is known to be gone.
    list(reelsift.scan(iter([library]), jobs=2, catalog=catalog))
    assert gone in kept_paths(catalog)
    list(reelsift.scan([library], jobs=2, catalog=catalog))
    assert gone not in kept_paths(catalog)
    assert str(library / "a.mp4") in kept_paths(catalog)


def spoil_text(path):
    path.write_text("media list\nnot a database\n")


def spoil_other_database(path):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE songs(title TEXT)")


def spoil_directory(path):
    path.mkdir()


def test_unusable_catalog_raises_before_any_record_and_is_left_as_it_was(
        tool, tmp_path, no_workers):
    cases = {
        "text": (spoil_text, "not a catalog: file is not a database"),
        "another database": (spoil_other_database,
                             "not a catalog: an SQLite database of something else"),
        "a directory": (spoil_directory, "not a catalog: not a regular file"),
    }
    for name, (spoil, message) in cases.items():
        path = tmp_path / (name.replace(" ", "-") + ".catalog")
        spoil(path)
        before = path.read_bytes() if path.is_file() else None
        scan = reelsift.scan([SAMPLE], jobs=1, catalog=path)
        with pytest.raises(reelsift.ScanError) as raised:
            next(scan)
        text = "Failed to open the catalog %s: %s" % (path, message)
        assert raised.value.message == text, name
        # The tool says the same of it.
        done = subprocess.run([tool, "scan", "--catalog", str(path), str(SAMPLE)],
                              capture_output=True, text=True, check=False)
        assert done.returncode == 2 and done.stdout == "", name
        assert done.stderr.rstrip("\n").endswith(text), name
        if before is not None:
            assert path.read_bytes() == before, name
        assert not os.path.exists(str(path) + "-journal"), name
    assert worker_children(launchers=True) == []


def test_a_catalog_in_use_by_a_scan_is_refused_until_that_scan_ends(tmp_path, fifo):
    catalog = tmp_path / "c.catalog"
    # The FIFO keeps the first scan going, holding its catalog.
    first = reelsift.scan([SAMPLE, fifo], jobs=2, timeout=60, catalog=catalog)
    assert next(first)["path"] == str(SAMPLE)
    with pytest.raises(reelsift.ScanError,
                       match="^Failed to open the catalog .*: it is in use by another scan$"):
        next(reelsift.scan([SAMPLE], jobs=1, catalog=catalog))
    first.close()
    assert worker_children(launchers=True) == []
    # What the first scan described was kept.
    assert [r["path"] for r in reelsift.scan([SAMPLE], jobs=1, catalog=catalog)] == [str(SAMPLE)]
    assert kept_paths(catalog) == {str(SAMPLE)}
