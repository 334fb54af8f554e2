"""The whole hostile set (fuzz/hostile_cases: truncations, flipped bytes,
absurd length fields, random bytes, for every media fixture) through
reelsift.scan and, as file objects, through reelsift.probe in this process:
one record per case, none a crash or a timeout, the two agreeing, no
worker left and the interpreter alive."""

import base64
import os
import subprocess

import pytest

import reelsift
from conftest import media_fixtures, worker_children


@pytest.fixture(scope="module")
def hostile_dir(tmp_path_factory):
    make = os.environ.get("REELSIFT_MAKE_HOSTILE")
    if not make or not os.access(make, os.X_OK):
        pytest.skip("REELSIFT_MAKE_HOSTILE does not name fuzz/make_hostile (run through CTest)")
    out = tmp_path_factory.mktemp("hostile")
    subprocess.run([make, str(out), *map(str, media_fixtures())], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)
    return out


def path_of(record):
    """The exact name, as the system has it."""
    if "path_base64" in record:
        return os.fsdecode(base64.b64decode(record["path_base64"]))
    return record["path"]


def outcome(record):
    return record["error"]["stage"] if "error" in record else "described"


def test_every_hostile_case_is_one_record(hostile_dir):
    cases = sorted(str(p) for p in hostile_dir.iterdir())
    assert len(cases) > 1000
    records = {}
    for record in reelsift.scan(hostile_dir, jobs=4, timeout=60):
        assert path_of(record) not in records
        records[path_of(record)] = record
    assert worker_children(launchers=True) == []
    assert sorted(records) == [c for c in cases if os.path.isfile(c)]
    stages = {outcome(r) for r in records.values()}
    assert stages <= {"described", "open", "probe", "memory"}, stages
    assert "described" in stages and "open" in stages
    for path, record in records.items():
        with open(path, "rb") as f:
            assert outcome(reelsift.probe(f)) == outcome(record), path
