"""The typed stubs: generated from the record's JSON Schema, and every
record the fixtures give fits their TypedDicts (keys, required keys, value
types)."""

import json
import os
import subprocess
import sys
import textwrap
import types
import typing

import pytest

import reelsift
from conftest import ROOT, SAMPLE, media_fixtures

STUB = ROOT / "python" / "reelsift" / "__init__.pyi"
SCHEMA = json.loads((ROOT / "docs" / "scan-record.schema.json").read_text())


def test_stub_is_what_the_generator_writes():
    done = subprocess.run([sys.executable, str(ROOT / "python" / "make-stubs.py"), "--check"],
                          capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr


@pytest.fixture(scope="module")
def stub():
    """The stub's namespace, executed (it is valid Python)."""
    # _typeshed exists for type checkers only.
    shim = types.ModuleType("_typeshed")
    shim.ReadableBuffer = object
    saved = sys.modules.get("_typeshed")
    sys.modules["_typeshed"] = shim
    try:
        namespace = {"__name__": "reelsift_stub"}
        exec(compile(STUB.read_text(), str(STUB), "exec"), namespace)
    finally:
        if saved is None:
            del sys.modules["_typeshed"]
        else:
            sys.modules["_typeshed"] = saved
    return namespace


def check(value, kind, ns, where):
    origin = typing.get_origin(kind)
    args = typing.get_args(kind)
    if origin is typing.Required:
        return check(value, args[0], ns, where)
    if origin is typing.Literal:
        assert value in args, where
    elif origin is list:
        assert isinstance(value, list), where
        for i, item in enumerate(value):
            check(item, args[0], ns, "%s[%d]" % (where, i))
    elif origin is dict:
        assert isinstance(value, dict), where
        for key, item in value.items():
            check(item, args[1], ns, "%s.%s" % (where, key))
    elif typing.is_typeddict(kind):
        assert isinstance(value, dict), where
        hints = typing.get_type_hints(kind, globalns=ns, include_extras=True)
        assert set(value) <= set(hints), (where, set(value) - set(hints))
        required = {k for k, h in hints.items() if typing.get_origin(h) is typing.Required}
        assert required <= set(value), (where, required - set(value))
        for key, item in value.items():
            check(item, hints[key], ns, "%s.%s" % (where, key))
    elif kind is int:
        assert isinstance(value, int) and not isinstance(value, bool), where
    else:
        assert isinstance(value, kind), where


def test_records_fit_the_typed_dicts(stub, tmp_path):
    records = [reelsift.probe(str(p), frames=True) for p in media_fixtures()]
    records.append(reelsift.probe(str(tmp_path / "missing")))
    undecodable = tmp_path / "caf\udce9.mp4"
    undecodable.write_bytes(SAMPLE.read_bytes())
    records.append(reelsift.probe(str(undecodable)))
    for record in records:
        check(record, stub["Record"], stub, record["path"])


def test_required_keys_are_the_schemas(stub):
    hints = typing.get_type_hints(stub["Record"], globalns=stub, include_extras=True)
    required = {k for k, h in hints.items() if typing.get_origin(h) is typing.Required}
    assert set(hints) == set(SCHEMA["properties"])
    assert required == set(SCHEMA["required"])


def test_the_api_has_docstrings():
    for obj in (reelsift, reelsift.probe, reelsift.scan, reelsift.Error, reelsift.OptionError,
                reelsift.ScanError):
        assert obj.__doc__ and len(obj.__doc__) > 40, obj


def test_the_check_catches_a_record_that_does_not_fit(stub):
    good = reelsift.probe(str(SAMPLE))
    bad = [
        dict(good, colour="red"),
        dict(good, size="31917"),
        {k: v for k, v in good.items() if k != "schema_version"},
        dict(good, streams=[dict(good["streams"][0], type="hologram")]),
    ]
    for record in bad:
        with pytest.raises(AssertionError):
            check(record, stub["Record"], stub, "bad")


def test_a_type_checker_takes_what_probe_takes_and_refuses_the_rest(tmp_path):
    """With the system's mypy (python3-mypy), against the stubs of the
    package on PYTHONPATH."""
    pytest.importorskip("mypy")
    package = os.path.dirname(os.path.dirname(reelsift.__file__))
    good = tmp_path / "good.py"
    good.write_text(textwrap.dedent("""
        import array, io, pathlib
        import reelsift
        reelsift.probe("a.mp4", timeout=2.5)
        reelsift.probe(pathlib.Path("a.mp4"), frames=True)
        reelsift.probe(b"...", name="a.jpg")
        reelsift.probe(bytearray(b"..."))
        reelsift.probe(memoryview(b"..."))
        reelsift.probe(array.array("B", b"..."))
        reelsift.probe(io.BytesIO(b"..."), name=pathlib.Path("a.jpg"))
        with open("a.mp4", "rb") as f:
            reelsift.probe(f)
        version: str = reelsift.__version__
    """))
    bad = tmp_path / "bad.py"
    bad.write_text("import reelsift\nreelsift.probe(42)\nreelsift.probe('a', timeout='1')\n")

    def mypy(path):
        return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental",
                               "--cache-dir", os.devnull, str(path)],
                              env=dict(os.environ, MYPYPATH=package), capture_output=True,
                              text=True, check=False)

    done = mypy(good)
    assert done.returncode == 0, done.stdout
    done = mypy(bad)
    assert done.returncode == 1, done.stdout
    assert "bad.py:2: error" in done.stdout and "bad.py:3: error" in done.stdout, done.stdout
