#!/usr/bin/env bash
# Builds an FFmpeg release tarball into a cached prefix and prints the prefix
# on standard output (the only thing printed there). The build holds shared
# libavformat, libavcodec, libavutil and libswresample (the native Opus
# decoder needs it) with every demuxer, decoder, parser and protocol, and
# ffprobe (the records' parity oracle for the same libraries); no other
# program, docs, devices, filters or encoders, and of the muxers only
# Matroska, which the suite writes. The libraries carry an rpath to their own
# folder, so they find each other instead of the system's.
#
# Usage: scripts/build-ffmpeg.sh TARBALL
#   TARBALL  an FFmpeg source tarball (ffmpeg-<release>.tar.xz, .tar.gz or
#            .tar.bz2) with a SHA256SUMS file beside it that lists it, or with
#            its checksum in FFMPEG_SHA256. The checksum is verified first.
# Environment:
#   FFMPEG_CACHE   where prefixes are kept (default
#                  ${XDG_CACHE_HOME:-$HOME/.cache}/reelsift/ffmpeg, and for
#                  root without XDG_CACHE_HOME /var/cache/reelsift/ffmpeg:
#                  some tests run the tool as an unprivileged user, who must
#                  be able to load the libraries, and root's home is private)
#   FFMPEG_SHA256  the tarball's expected SHA-256, when no SHA256SUMS lists it
#   JOBS           parallel make jobs (default nproc)
#
# A prefix is named <release>-<key>, where the key hashes the tarball's
# checksum and the configure line, so a changed line builds afresh. The build
# runs in a scratch folder inside the cache and is renamed into place only
# when complete, so an interrupted build is never taken for a cached one.
set -euo pipefail

die() {
  echo "build-ffmpeg.sh: $*" >&2
  exit 1
}

[ $# -eq 1 ] || die "usage: build-ffmpeg.sh TARBALL"
tarball="$1"
[ -f "$tarball" ] || die "no such tarball: $tarball"
tarball="$(cd "$(dirname "$tarball")" && pwd)/$(basename "$tarball")"
name="$(basename "$tarball")"
release="${name%.tar.*}"
[ "$release" != "$name" ] || die "not a tarball name (ffmpeg-<release>.tar.*): $name"

actual="$(sha256sum "$tarball" | cut -d' ' -f1)"
expected=""
sums="$(dirname "$tarball")/SHA256SUMS"
if [ -f "$sums" ]; then
  expected="$(awk -v f="$name" '$2 == f || $2 == "*" f { print $1; exit }' "$sums")"
fi
expected="${expected:-${FFMPEG_SHA256:-}}"
[ -n "$expected" ] || die "no checksum for $name: list it in $sums or set FFMPEG_SHA256"
[ "$actual" = "$expected" ] || die "checksum mismatch for $name: got $actual, want $expected"

configure_args=(
  --enable-shared --disable-static --enable-rpath
  --disable-programs --enable-ffprobe --disable-doc
  --disable-avdevice --disable-avfilter --disable-postproc --disable-swscale
  --disable-encoders --disable-muxers
  # The suite writes a tagged Matroska file to probe.
  --enable-muxer=matroska
  # Only what is named here, whatever else the machine has installed, so the
  # same key means the same libraries.
  --disable-autodetect --enable-zlib
  --disable-debug
)
key="$(printf '%s\n' "$actual" "${configure_args[@]}" | sha256sum | cut -c1-16)"
if [ -z "${XDG_CACHE_HOME:-}" ] && [ "$(id -u)" -eq 0 ]; then
  default_cache=/var/cache/reelsift/ffmpeg
else
  default_cache="${XDG_CACHE_HOME:-$HOME/.cache}/reelsift/ffmpeg"
fi
cache="${FFMPEG_CACHE:-$default_cache}"
prefix="$cache/$release-$key"

mkdir -p "$cache"
# One build of a prefix at a time: a second caller (the matrix, while CI's
# early build of the same release runs) waits for the first and takes its
# result.
exec 9>"$cache/.lock-$release-$key"
flock 9

if [ -f "$prefix/lib/pkgconfig/libavformat.pc" ]; then
  echo "build-ffmpeg.sh: $release cached in $prefix" >&2
  echo "$prefix"
  exit 0
fi

# Scratch folders of builds that were killed before they could clean up.
find "$cache" -maxdepth 1 -name '.build-*' -mmin +720 -exec rm -rf {} + 2>/dev/null || true
scratch="$(mktemp -d "$cache/.build-$release.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
log="$scratch/build.log"
jobs="${JOBS:-$(nproc)}"
echo "build-ffmpeg.sh: building $release into $prefix ($jobs jobs)" >&2
start=$SECONDS

run() {
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "failed: $* (log above)"
  fi
}

run tar -xf "$tarball" -C "$scratch"
src="$scratch/$release"
[ -x "$src/configure" ] || die "$name does not unpack into $release/"
# The prefix is the final folder, since the rpath and the pkg-config files
# name it; the install goes into a staging root and is renamed from there.
(cd "$src" && run ./configure --prefix="$prefix" "${configure_args[@]}")
run make -C "$src" -j"$jobs"
run make -C "$src" install DESTDIR="$scratch/stage"
[ -f "$scratch/stage$prefix/lib/pkgconfig/libavformat.pc" ] || die "install left no libavformat.pc"

# Another build may have finished first; its result is as good as ours.
if ! mv -T "$scratch/stage$prefix" "$prefix" 2>/dev/null; then
  [ -f "$prefix/lib/pkgconfig/libavformat.pc" ] || die "could not move the build into $prefix"
fi
echo "build-ffmpeg.sh: built $release in $((SECONDS - start))s" >&2
echo "$prefix"
