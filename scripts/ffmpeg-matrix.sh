#!/usr/bin/env bash
# Builds and tests the project against FFmpeg releases built from source,
# beside the system's FFmpeg: for each tarball, builds FFmpeg into a cached
# prefix (scripts/build-ffmpeg.sh), configures the project against it in
# build/<release> (the ci preset: debug, warnings as errors), builds, checks
# that the binaries load that prefix's libraries, prints the versions they run
# with and runs the whole suite (its log in build/<release>/test.log). Prints
# a summary; exits non-zero when any release failed.
#
# Usage: scripts/ffmpeg-matrix.sh [--build-only] [TARBALL...]
#   Without tarballs, every ffmpeg-*.tar.* in FFMPEG_SOURCES. With
#   --build-only, only the FFmpeg builds, into the cache, and no suite.
# Environment:
#   FFMPEG_SOURCES  a folder of FFmpeg source tarballs with their SHA256SUMS,
#                   or one tarball (default: ../shared/ffmpeg beside the
#                   project root). When there is none the step is skipped.
#   JOBS            parallel jobs for the builds and the tests (default nproc)
#   FFMPEG_CACHE, FFMPEG_SHA256: see scripts/build-ffmpeg.sh.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root="$PWD"
jobs="${JOBS:-$(nproc)}"
sources="${FFMPEG_SOURCES:-$root/../shared/ffmpeg}"

build_only=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
fi
tarballs=("$@")
if [ ${#tarballs[@]} -eq 0 ]; then
  if [ -f "$sources" ]; then
    tarballs=("$sources")
  elif [ -d "$sources" ]; then
    for t in "$sources"/ffmpeg-*.tar.*; do
      [ -f "$t" ] && tarballs+=("$t")
    done
  fi
fi
if [ ${#tarballs[@]} -eq 0 ]; then
  echo "SKIPPED: no FFmpeg source tarballs in $sources."
  echo "  To test against an FFmpeg release built from source, point at its tarball"
  echo "  (with a SHA256SUMS file beside it, or its checksum in FFMPEG_SHA256):"
  echo "    FFMPEG_SOURCES=/path/to/ffmpeg-6.1.2.tar.xz make ffmpeg-matrix"
  echo "  or at a folder of them: FFMPEG_SOURCES=/path/to/dir make ffmpeg-matrix"
  exit 0
fi

scripts/install-deps.sh build test ffmpeg-build || exit 1

if [ $build_only -eq 1 ]; then
  for tarball in "${tarballs[@]}"; do
    JOBS="$jobs" scripts/build-ffmpeg.sh "$tarball" >/dev/null || exit 1
  done
  exit 0
fi

results=()
failed=0

# check_loads BINARY PREFIX: every FFmpeg library BINARY needs resolves into
# PREFIX/lib.
check_loads() {
  local binary="$1" lib="$2/lib" bad
  bad="$(ldd "$binary" | awk '/lib(av|sw)[a-z]*\.so/ && index($3, L "/") != 1 { print "    " $0 }' L="$lib")"
  if [ -n "$bad" ]; then
    echo "$binary loads FFmpeg libraries from outside $lib:"
    echo "$bad"
    return 1
  fi
}

# one TARBALL: the whole round for one release.
one() {
  local tarball="$1" release prefix dir
  release="$(basename "$tarball")"
  release="${release%.tar.*}"
  dir="build/$release"
  prefix="$(JOBS="$jobs" scripts/build-ffmpeg.sh "$tarball")" || return 1
  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
  # CMake keeps what pkg-config found in its cache: a build folder made
  # against another prefix (another configure line) starts afresh.
  if [ -f "$dir/CMakeCache.txt" ] && [ "$(cat "$dir/.ffmpeg-prefix" 2>/dev/null)" != "$prefix" ]; then
    rm -rf "$dir"
  fi
  mkdir -p "$dir" && echo "$prefix" >"$dir/.ffmpeg-prefix" || return 1
  echo "--- configure $dir against $(pkg-config --modversion libavformat) (libavformat) in $prefix"
  cmake --preset ci -B "$dir" >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" >"$dir.log" 2>&1 || {
    tail -n 60 "$dir.log"
    echo "build failed; full log in $dir.log"
    return 1
  }
  check_loads "$dir/reelsift/cli/reelsift" "$prefix" &&
    check_loads "$dir/tests/ffmpeg/ffmpeg_versions" "$prefix" || return 1
  echo "--- the suite runs with:"
  "$dir/tests/ffmpeg/ffmpeg_versions" || return 1
  # As `make test` shows it: the summary, or on failure every line but
  # those of passed tests.
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" >"$dir/test.log" 2>&1 || status=$?
  if [ $status -eq 0 ]; then
    sed -n '/tests passed/,$p' "$dir/test.log"
  else
    grep -v ' Passed \|^ *Start ' "$dir/test.log"
  fi
  echo "(every test: $dir/test.log)"
  return $status
}

for tarball in "${tarballs[@]}"; do
  release="$(basename "$tarball")"
  release="${release%.tar.*}"
  start=$SECONDS
  echo "=== $release"
  if (one "$tarball"); then status=ok; else status=FAILED; failed=1; fi
  results+=("$(printf '%-14s %-7s %5ds' "$release" "$status" $((SECONDS - start)))")
  echo "=== $release: $status ($((SECONDS - start))s)"
done

echo "=== FFmpeg matrix summary"
printf '%s\n' "${results[@]}"
exit $failed
