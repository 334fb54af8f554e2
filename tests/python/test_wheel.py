"""The wheel setup.py makes (`pip wheel --no-build-isolation .`) from this
build's module and worker: installed into a directory of its own, it
imports, tells its version and finds its worker there."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT, SAMPLE


def test_the_wheel_installs_and_scans(tmp_path):
    build = os.environ.get("REELSIFT_BUILD_DIR")
    if not build:
        pytest.skip("REELSIFT_BUILD_DIR does not name the build tree (run through CTest)")
    env = dict(os.environ, REELSIFT_BUILD_DIR=build, REELSIFT_WHEEL_WORK=str(tmp_path / "work"))
    env.pop("PYTHONPATH", None)
    pip = [sys.executable, "-m", "pip", "--disable-pip-version-check", "--no-cache-dir"]
    subprocess.run(pip + ["wheel", "--no-build-isolation", "--no-deps", "--no-index",
                          "-w", str(tmp_path / "dist"), str(ROOT)],
                   env=env, check=True, capture_output=True, timeout=300)
    wheels = list((tmp_path / "dist").glob("reelsift-*.whl"))
    assert len(wheels) == 1
    target = tmp_path / "site"
    subprocess.run(pip + ["install", "--no-index", "--no-deps", "--target", str(target),
                          str(wheels[0])], env=env, check=True, capture_output=True, timeout=300)
    script = textwrap.dedent("""
        import sys, reelsift, reelsift._location
        assert reelsift.__file__.startswith(sys.argv[1]), reelsift.__file__
        assert reelsift._location.WORKER.startswith(sys.argv[1])
        records = list(reelsift.scan([sys.argv[2]], jobs=1))
        assert "streams" in records[0] and reelsift.probe(sys.argv[2]) == records[0]
        print(reelsift.__version__)
    """)
    done = subprocess.run([sys.executable, "-c", script, str(target), str(SAMPLE)],
                          env=dict(env, PYTHONPATH=str(target)), cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    cmake = (ROOT / "CMakeLists.txt").read_text()
    assert "project(reelsift VERSION %s " % done.stdout.strip() in cmake
