"""A wheel of the Python package, for `pip wheel --no-build-isolation .`
with Debian's setuptools and wheel: CMake builds the extension module and
the worker program (a Release build in build/wheel), and the wheel holds
both beside the package's Python files. The CMake build stays the main
way (README, "From Python").

Environment:
  REELSIFT_BUILD_DIR  a build tree CMake has already built (the module and
                      the worker are taken from it as they are, no build)
  REELSIFT_WHEEL_WORK where setuptools keeps its own files (default
                      build/wheel-setuptools)
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
WORK = pathlib.Path(os.environ.get("REELSIFT_WHEEL_WORK", ROOT / "build" / "wheel-setuptools"))


def version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(reelsift VERSION ([0-9.]+)", text).group(1)


def cmake_build():
    """The build tree holding the module and the worker, built."""
    given = os.environ.get("REELSIFT_BUILD_DIR")
    if given:
        return pathlib.Path(given).resolve()
    build = ROOT / "build" / "wheel"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                    "-DREELSIFT_BUILD_TESTS=OFF", "-DREELSIFT_BUILD_FUZZ=OFF",
                    "-DPython_EXECUTABLE=" + sys.executable], check=True)
    subprocess.run(["cmake", "--build", str(build), "--target", "reelsift_python",
                    "reelsift-scan-worker", "-j", str(os.cpu_count() or 1)], check=True)
    return build


class CMakeBuild(build_ext):
    """Copies CMake's module and worker into the wheel's package, and a
    _location.py that finds the worker beside it."""

    def run(self):
        package = cmake_build() / "python" / "reelsift"
        # The build tree's _location.py names its worker by absolute path.
        where = {}
        exec((package / "_location.py").read_text(), where)
        module = next(package.glob("_reelsift*.so"))
        out = pathlib.Path(self.build_lib) / "reelsift"
        out.mkdir(parents=True, exist_ok=True)
        shutil.copy2(module, out / module.name)
        shutil.copy2(where["WORKER"], out / "reelsift-scan-worker")
        (out / "_location.py").write_text(
            "import os\n\nVERSION = %r\nWORKER = os.path.join(os.path.dirname("
            "os.path.abspath(__file__)), \"reelsift-scan-worker\")\n" % version())


WORK.mkdir(parents=True, exist_ok=True)
setup(
    name="reelsift",
    version=version(),
    description="Media inspection over FFmpeg: records of media files, scans of whole libraries",
    packages=["reelsift"],
    package_dir={"": "python"},
    package_data={"reelsift": ["*.pyi", "py.typed"]},
    # The module is CMake's; this entry makes the wheel one for this platform.
    ext_modules=[Extension("reelsift._reelsift", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    extras_require={"dask": ["dask", "distributed", "pandas"]},
    options={"build": {"build_base": str(WORK / "build")},
             "egg_info": {"egg_base": str(WORK)}},
    zip_safe=False,
)
