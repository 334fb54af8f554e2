#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Quiet and quick when everything is there. Usage: install-deps.sh [GROUP...]
# Groups: build (always), test, bench, fuzz, check, ffmpeg-build (building
# FFmpeg from source for scripts/ffmpeg-matrix.sh).
set -euo pipefail

packages=(g++ make cmake pkg-config libavformat-dev libavcodec-dev libavutil-dev nlohmann-json3-dev
  libsqlite3-dev libxxhash-dev)
for group in "$@"; do
  case "$group" in
    build) ;;
    test) packages+=(googletest libgtest-dev python3 python3-jsonschema parallel ffmpeg
                     pybind11-dev python3-dev python3-pytest python3-dask python3-distributed
                     python3-pandas python3-mypy sqlite3 mediainfo flac) ;;
    bench) packages+=(ffmpeg mediainfo libbenchmark-dev pybind11-dev python3-dev python3-dask
                      python3-distributed python3-pandas sqlite3) ;;
    fuzz) packages+=(clang libclang-rt-dev) ;;
    check) packages+=(valgrind man-db groff-base) ;;
    ffmpeg-build) packages+=(nasm zlib1g-dev xz-utils) ;;
    *) echo "install-deps.sh: unknown group: $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
