#!/usr/bin/env bash
# Recipe for samples/sample.mp4, the file `make demo` runs the tool on:
# two seconds of a 160x120 test picture (H.264) with a 440 Hz stereo tone
# (AAC), made with Debian's ffmpeg. The file is committed, so the demo needs
# no encoder; rerun this only to remake it.
set -euo pipefail
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc=size=160x120:rate=25:duration=2" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2" \
  -map 0:v -map 1:a -ac 2 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -b:v 100k \
  -c:a aac -b:a 64k \
  -fflags +bitexact -flags:v +bitexact -flags:a +bitexact -map_metadata -1 \
  sample.mp4
