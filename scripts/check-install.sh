#!/usr/bin/env bash
# Checks what `cmake --install` delivers: installs a build into a temporary
# prefix, builds examples/consumer against it twice (CMake find_package and
# pkg-config), runs both and the installed tool on samples/sample.mp4
# (info, copy, and scan with its worker program from libexec), and checks
# the installed manual page. Exits non-zero on the first failure.
#
# Usage: scripts/check-install.sh [BUILD_DIR]
#   BUILD_DIR  a configured build tree (for example build/ci); the installed
#              targets are brought up to date first. Without it, a release
#              build without tests is configured in the temporary directory.
# Environment: KEEP_TMP=1 keeps the temporary directory for inspection.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sample="$root/samples/sample.mp4"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/reelsift-install.XXXXXX")"
cleanup() {
  if [ "${KEEP_TMP:-0}" = 1 ]; then
    echo "check-install: kept $tmp" >&2
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT
prefix="$tmp/prefix"
logs="$tmp/logs"
mkdir -p "$logs"

step() { printf '==> %s\n' "$*"; }
fail() { printf 'check-install: FAILED: %s\n' "$*" >&2; exit 1; }

# Runs a command with its output in a log file, shown only when it fails.
quiet() {
  local name="$1"; shift
  if ! "$@" >"$logs/$name.log" 2>&1; then
    cat "$logs/$name.log" >&2
    fail "$name: $*"
  fi
}

# Tools this needs; install them the way the Makefile targets do when missing.
for tool in cmake make g++ pkg-config man groff; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    step "installing missing tools (scripts/install-deps.sh build check)"
    "$root/scripts/install-deps.sh" build check
    break
  fi
done

[ -f "$sample" ] || fail "no sample file at $sample"

# --- The build to install ------------------------------------------------------

if [ $# -ge 1 ]; then
  build="$(cd "$1" && pwd)"
  [ -f "$build/CMakeCache.txt" ] || fail "$1 is not a configured build directory"
  step "bringing $build up to date"
  targets=(reelsift reelsift-scan-worker reelsift_base reelsift_ffmpeg reelsift_stream reelsift_scan)
  grep -q '^REELSIFT_PYTHON_INSTALL_DIR:' "$build/CMakeCache.txt" && targets+=(reelsift_python)
  quiet build cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
else
  build="$tmp/build"
  step "configuring and building $build"
  quiet configure cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DREELSIFT_BUILD_TESTS=OFF -DREELSIFT_BUILD_FUZZ=OFF
  quiet build cmake --build "$build" -j "$(nproc)"
fi

cache_value() {  # NAME -> value of NAME in the build's cache, or empty
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1
}
libdir="$(cache_value CMAKE_INSTALL_LIBDIR)"; libdir="${libdir:-lib}"
libexecdir="$(cache_value CMAKE_INSTALL_LIBEXECDIR)"; libexecdir="${libexecdir:-libexec}"
bindir="$(cache_value CMAKE_INSTALL_BINDIR)"; bindir="${bindir:-bin}"
includedir="$(cache_value CMAKE_INSTALL_INCLUDEDIR)"; includedir="${includedir:-include}"
mandir="$(cache_value CMAKE_INSTALL_MANDIR)"; mandir="${mandir:-share/man}"
cxx="$(cache_value CMAKE_CXX_COMPILER)"; cxx="${cxx:-g++}"
sanitize="$(cache_value REELSIFT_SANITIZE)"
consumer_flags="-Wall -Wextra -Wpedantic -Werror"
[ -n "$sanitize" ] && consumer_flags+=" -fsanitize=$sanitize -fno-omit-frame-pointer"

# --- Install and look at the result ------------------------------------------

step "cmake --install $build --prefix $prefix"
quiet install cmake --install "$build" --prefix "$prefix"

expect_file() { [ -f "$prefix/$1" ] || fail "not installed: $1"; }
expect_file "$bindir/reelsift"
[ -x "$prefix/$bindir/reelsift" ] || fail "$bindir/reelsift is not executable"
worker="$libexecdir/reelsift/reelsift-scan-worker"
expect_file "$worker"
[ -x "$prefix/$worker" ] || fail "$worker is not executable"
[ ! -e "$prefix/$bindir/reelsift-scan-worker" ] || fail "the worker program was installed in $bindir"
for layer in base ffmpeg stream scan; do
  compgen -G "$prefix/$libdir/libreelsift_$layer.*" >/dev/null \
    || fail "not installed: $libdir/libreelsift_$layer"
done
# The public headers are there, the internal ones are not.
for header in base/file.h base/error.h ffmpeg/errors.h stream/reader.h stream/probe.h \
              scan/record.h scan/engine.h scan/inputs.h; do
  expect_file "$includedir/reelsift/$header"
done
for header in base/out_of_memory.h ffmpeg/version_compat.h stream/pipe_reader.h \
              scan/pool.h scan/scheduler.h scan/worker_process.h; do
  [ ! -e "$prefix/$includedir/reelsift/$header" ] || fail "internal header installed: $header"
done
# Every installed header compiles on its own against the prefix: none needs
# a header that stayed in the tree. With the source tree out of reach, an
# include of a missing header fails.
step "every installed header on its own (-I $prefix/$includedir)"
ffmpeg_cflags="$(pkg-config --cflags libavformat libavcodec libavutil)"
headers=0
while IFS= read -r header; do
  rel="${header#"$prefix/$includedir/"}"
  # shellcheck disable=SC2086 # the flags are words
  printf '#include "%s"\n' "$rel" | "$cxx" -std=c++20 -fsyntax-only $consumer_flags \
    -I "$prefix/$includedir" $ffmpeg_cflags -x c++ - 2>"$logs/header.log" \
    || { cat "$logs/header.log" >&2; fail "installed $rel does not compile on its own"; }
  headers=$((headers + 1))
done < <(find "$prefix/$includedir/reelsift" -name '*.h' | sort)
[ "$headers" -gt 0 ] || fail "no headers installed"
echo "    $headers installed headers, each compiles on its own"
for f in reelsiftConfig.cmake reelsiftConfigVersion.cmake reelsiftTargets.cmake; do
  expect_file "$libdir/cmake/reelsift/$f"
done
expect_file "$libdir/pkgconfig/reelsift.pc"
expect_file "$mandir/man1/reelsift.1"
# The front end's layer is internal (a shared build installs its .so only).
if [ -e "$prefix/$libdir/libreelsift_cli.a" ] || [ -e "$prefix/$includedir/reelsift/cli" ] \
   || grep -q reelsift_cli "$prefix/$libdir/cmake/reelsift/"reelsiftTargets*.cmake; then
  fail "the internal reelsift_cli layer was installed for development"
fi
# The installed package must not point back into the source or build tree.
if grep -rlF -e "$root/" -e "$build/" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig"; then
  fail "installed package files refer to the source or build tree"
fi
version="$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
  "$prefix/$libdir/cmake/reelsift/reelsiftConfigVersion.cmake")"
[ -n "$version" ] || fail "no version in reelsiftConfigVersion.cmake"
echo "    installed reelsift $version into $prefix"

# The pkg-config file is written at install time for the prefix installed
# into; with DESTDIR it must name the configured prefix instead.
step "DESTDIR install"
configured_prefix="$(cache_value CMAKE_INSTALL_PREFIX)"
quiet destdir-install env DESTDIR="$tmp/destdir" cmake --install "$build"
staged_pc="$tmp/destdir$configured_prefix/$libdir/pkgconfig/reelsift.pc"
[ -f "$staged_pc" ] || fail "DESTDIR install has no $staged_pc"
grep -qxF "prefix=$configured_prefix" "$staged_pc" \
  || fail "DESTDIR install: $staged_pc does not name prefix $configured_prefix"

# --- The installed tool -------------------------------------------------------

step "$bindir/reelsift info samples/sample.mp4 (installed)"
tool="$prefix/$bindir/reelsift"
"$tool" info "$sample" >"$tmp/info.out" 2>"$tmp/info.err" \
  || { cat "$tmp/info.out" "$tmp/info.err" >&2; fail "installed reelsift info"; }
cat "$tmp/info.out"
[ ! -s "$tmp/info.err" ] || { cat "$tmp/info.err" >&2; fail "reelsift info wrote to stderr"; }
grep -q '^Media Info:$' "$tmp/info.out" || fail "reelsift info: no report"
tool_streams="$(sed -n 's/^  Streams: //p' "$tmp/info.out")"

step "$bindir/reelsift copy samples/sample.mp4 (installed)"
quiet copy "$tool" copy "$sample" "$tmp/sample.payload"
payload_size="$(stat -c %s "$tmp/sample.payload")"
echo "    $payload_size payload bytes"

# The installed scan starts the installed worker program, found from the
# tool's own directory: this prefix is not the configured one.
step "$bindir/reelsift scan samples/sample.mp4 (installed, worker from $libexecdir)"
scan_status=0
(cd "$tmp" && "$tool" scan --jobs 2 "$sample" "$sample") >"$tmp/scan.out" 2>"$tmp/scan.err" \
  || scan_status=$?
[ "$scan_status" = 0 ] || { cat "$tmp/scan.out" "$tmp/scan.err" >&2; fail "installed reelsift scan exited with $scan_status"; }
[ "$(grep -c '"streams":' "$tmp/scan.out")" = 2 ] \
  || { cat "$tmp/scan.out" "$tmp/scan.err" >&2; fail "installed reelsift scan: not two described records"; }
grep -q ': 2 described, 0 failed, 0 timed out, 0 crashed$' "$tmp/scan.err" \
  || { cat "$tmp/scan.err" >&2; fail "installed reelsift scan: unexpected summary"; }
sed 's/^/    /' "$tmp/scan.err"

# --- The Python package --------------------------------------------------------

# Installed where the interpreter finds it under the prefix; imported from
# outside the tree, it starts the worker program of its own prefix.
pydir="$(cache_value REELSIFT_PYTHON_INSTALL_DIR)"
if [ -n "$pydir" ]; then
  python="$(cache_value Python_EXECUTABLE)"
  step "import reelsift from $pydir (installed), probe and scan samples/sample.mp4"
  expect_file "$pydir/reelsift/__init__.py"
  expect_file "$pydir/reelsift/__init__.pyi"
  (cd "$tmp" && PYTHONPATH="$prefix/$pydir" "$python" - "$sample" "$prefix") \
    >"$logs/python.log" 2>&1 <<'PY' || { cat "$logs/python.log" >&2; fail "installed Python package"; }
import json, os, subprocess, sys
import reelsift
sample, prefix = sys.argv[1], os.path.realpath(sys.argv[2])
assert os.path.realpath(reelsift.__file__).startswith(prefix + "/"), reelsift.__file__
assert os.path.realpath(reelsift._WORKER).startswith(prefix + "/"), reelsift._WORKER
record = reelsift.probe(sample)
records = list(reelsift.scan([sample, sample], jobs=2))
assert records == [record, record], records
print("    %s: %d streams, probe and scan agree" % (reelsift.__file__, len(record["streams"])))
PY
  cat "$logs/python.log"
else
  echo "    the build has no Python package (no pybind11 or Python headers)"
fi

# --- The consumer, through find_package -----------------------------------------

# Checks a consumer's output: the same stream count as the tool's report and
# as many payload bytes as the tool's copy.
check_consumer_output() {
  local name="$1" out="$2"
  grep -qx "streams: $tool_streams" "$out" \
    || fail "$name: stream count differs from reelsift info ($tool_streams)"
  grep -qx "payload bytes: $payload_size" "$out" \
    || fail "$name: payload byte count differs from reelsift copy ($payload_size)"
}

step "examples/consumer with find_package(reelsift CONFIG) (CMAKE_PREFIX_PATH=$prefix)"
cmake_build="$tmp/consumer-cmake"
quiet consumer-configure env CMAKE_PREFIX_PATH="$prefix" \
  cmake -S "$root/examples/consumer" -B "$cmake_build" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$consumer_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="${sanitize:+-fsanitize=$sanitize}" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
found_dir="$(sed -n 's/^reelsift_DIR:[A-Z]*=//p' "$cmake_build/CMakeCache.txt")"
[ "$found_dir" = "$prefix/$libdir/cmake/reelsift" ] \
  || fail "find_package found reelsift in '$found_dir', not in $prefix"
quiet consumer-build cmake --build "$cmake_build"
for mode in "" --source; do
  out="$tmp/consumer-cmake${mode}.out"
  echo "    \$ consumer${mode:+ $mode} samples/sample.mp4"
  "$cmake_build/consumer" $mode "$sample" >"$out" \
    || fail "CMake-built consumer $mode exited with $?"
  sed 's/^/    /' "$out"
  check_consumer_output "CMake-built consumer $mode" "$out"
done
cmp -s "$tmp/consumer-cmake.out" "$tmp/consumer-cmake--source.out" \
  || fail "consumer: the path and the byte source give different descriptions"

# --- The consumer, through pkg-config ------------------------------------------

step "examples/consumer with pkg-config (PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig)"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
pkg-config --validate reelsift || fail "pkg-config --validate reelsift"
[ "$(pkg-config --variable=prefix reelsift)" = "$prefix" ] \
  || fail "pkg-config finds a reelsift outside $prefix"
[ "$(pkg-config --modversion reelsift)" = "$version" ] \
  || fail "reelsift.pc version differs from the CMake package ($version)"
echo "    pkg-config --cflags --libs reelsift: $(pkg-config --cflags --libs reelsift)"
pc_build="$tmp/consumer-pkgconfig"
mkdir -p "$pc_build"
quiet consumer-make make -C "$pc_build" -f "$root/examples/consumer/Makefile" \
  CXX="$cxx" CXXFLAGS="-O2 $consumer_flags" LDFLAGS="${sanitize:+-fsanitize=$sanitize}"
for mode in "" --source; do
  out="$tmp/consumer-pkgconfig${mode}.out"
  LD_LIBRARY_PATH="$prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "$pc_build/consumer" $mode "$sample" >"$out" \
    || fail "pkg-config-built consumer $mode exited with $?"
  cmp -s "$tmp/consumer-cmake.out" "$out" \
    || { diff "$tmp/consumer-cmake.out" "$out" >&2; fail "pkg-config-built consumer $mode differs"; }
done
echo "    same output as the CMake-built consumer"
unset PKG_CONFIG_PATH

# --- The manual page -------------------------------------------------------------

step "man --warnings -l $mandir/man1/reelsift.1"
page="$prefix/$mandir/man1/reelsift.1"
for locale in C.UTF-8 C; do
  LC_ALL="$locale" MANWIDTH=80 man -P cat --warnings -l "$page" \
    >"$tmp/man.out" 2>"$tmp/man.err" || { cat "$tmp/man.err" >&2; fail "man -l (LC_ALL=$locale)"; }
  [ ! -s "$tmp/man.err" ] || { cat "$tmp/man.err" >&2; fail "man warnings (LC_ALL=$locale)"; }
  grep -q '^EXIT STATUS' "$tmp/man.out" || fail "man -l rendered no EXIT STATUS section"
done
for device in utf8 ascii; do
  groff -man -ww -z -T"$device" "$page" 2>"$tmp/groff.err" \
    || { cat "$tmp/groff.err" >&2; fail "groff -T$device"; }
  [ ! -s "$tmp/groff.err" ] || { cat "$tmp/groff.err" >&2; fail "groff warnings (-T$device)"; }
done
# And man finds it where it was installed.
LC_ALL=C.UTF-8 man -P cat -M "$prefix/$mandir" reelsift >/dev/null 2>"$tmp/man.err" \
  || { cat "$tmp/man.err" >&2; fail "man -M $prefix/$mandir reelsift"; }

step "check-install: all passed"
