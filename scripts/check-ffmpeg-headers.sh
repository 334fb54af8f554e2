#!/usr/bin/env bash
# Compiles every library and tool source against the FFmpeg 7.x headers of
# Debian 13 (trixie), fetched as .deb files into a scratch folder with a
# private apt state, so the version switches are checked on a machine that
# has only FFmpeg 5.1 installed. Nothing is installed into the system.
# Usage: check-ffmpeg-headers.sh [SCRATCH_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=${1:-build/ffmpeg-headers}
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)
root="$scratch/apt"
inc="$scratch/root/usr/include/x86_64-linux-gnu"

if [ ! -f "$inc/libavformat/avformat.h" ]; then
  mkdir -p "$root/etc/apt/sources.list.d" "$root/etc/apt/preferences.d" \
    "$root/var/lib/apt/lists/partial" "$root/var/cache/apt/archives/partial"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
    > "$root/etc/apt/sources.list"
  apt_opts=(-o "Dir::Etc=$root/etc/apt" -o "Dir::State=$root/var/lib/apt"
            -o "Dir::Cache=$root/var/cache/apt" -o "Dir::Etc::SourceParts=$root/etc/apt/sources.list.d"
            -o "Dir::Etc::PreferencesParts=$root/etc/apt/preferences.d" -o "APT::Sandbox::User=root")
  if ! apt-get "${apt_opts[@]}" -qq update ||
     ! (cd "$scratch" && apt-get "${apt_opts[@]}" -qq download libavformat-dev libavcodec-dev libavutil-dev); then
    echo "SKIPPED: could not fetch the FFmpeg 7.x headers from Debian's archive" >&2
    exit 0
  fi
  for deb in "$scratch"/*.deb; do dpkg-deb -x "$deb" "$scratch/root"; done
fi

version=$(sed -n 's/^#define LIBAVFORMAT_VERSION_MAJOR *//p' "$inc/libavformat/version_major.h")
echo "Compiling against libavformat $version headers from $inc"
status=0
for src in reelsift/*/*.cc; do
  g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I. -isystem "$inc" "$src" || status=1
done
[ $status -eq 0 ] && echo "All sources compile against FFmpeg libavformat $version."
exit $status
