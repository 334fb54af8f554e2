#!/usr/bin/env bash
# Regenerates the seed corpus in fuzz/corpus/ from the project's own media:
# small fixtures copied from tests/data/, plus a few containers the fixtures
# do not cover, made here with Debian's ffmpeg CLI (bitexact, no metadata,
# fractions of a second, so each file stays a few KiB).
#
# Every seed is written twice, each with the flag byte fuzz_reader.cc expects
# in front: once through a seekable source with a name ("<name>.seek") and
# once through a nameless forward-only one with short reads ("<name>.pipe"),
# both with a second pass at another buffer size. The buffer sizes rotate
# over the seeds.
#
# The outputs are committed; rerun this only to change the corpus.
# Usage: fuzz/make-corpus.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
data="$here/../tests/data"
out="$here/corpus"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
exact=(-map_metadata -1 -fflags +bitexact -flags:v +bitexact -flags:a +bitexact -threads 1)
video=(-f lavfi -i "testsrc=size=32x24:rate=10:duration=0.3")
tone=(-f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.3")

# Containers beyond the fixtures' ones.
ff "${video[@]}" "${tone[@]}" "${exact[@]}" -c:v flv -c:a adpcm_swf -ar 11025 "$work/flv1_adpcm.flv"
ff "${video[@]}" "${tone[@]}" "${exact[@]}" -c:v mpeg1video -r 25 -c:a mp2 -ar 32000 \
  -f mpeg "$work/mpeg1_mp2.mpg"
ff "${video[@]}" "${tone[@]}" "${exact[@]}" -c:v mpeg4 -c:a pcm_s16le "$work/mpeg4_pcm.nut"
ff "${video[@]}" "${tone[@]}" "${exact[@]}" -c:v libx264 -preset veryfast -g 2 -c:a aac \
  -movflags +frag_keyframe+empty_moov "$work/fragmented.mp4"
ff "${video[@]}" "${exact[@]}" -c:v mjpeg -pix_fmt yuvj420p -q:v 20 -f mov "$work/mjpeg.mov"
ff "${tone[@]}" "${exact[@]}" -c:a pcm_s16be "$work/tone.aiff"
ff "${tone[@]}" "${exact[@]}" -c:a aac -b:a 16k -f adts "$work/tone.aac"
ff "${tone[@]}" "${exact[@]}" -c:a libopus -b:a 16k -ar 48000 "$work/opus.mka"
ff "${video[@]}" "${exact[@]}" -c:v libvpx -b:v 50k -deadline realtime "$work/vp8.webm"

seeds=(
  "$data/h264_aac.mp4" "$data/h264_aac_faststart.mp4" "$data/three_streams.mkv"
  "$data/mpeg2_mp2.ts" "$data/attachment.mkv" "$data/data_stream.mp4" "$data/vp9.webm"
  "$data/audio_51_back.m4a" "$data/audio_stereo.mp3" "$data/audio_opus.ogg"
  "$data/audio_51_side.flac" "$data/no_streams.ffmeta" "$data/truncated.mp4"
  "$work"/*
)

rm -rf "$out"
mkdir -p "$out"
# Writes FLAG (a byte) and then FILE's bytes to OUT.
with_flag() { { printf "\\$(printf '%03o' "$1")"; cat "$2"; } >"$3"; }
i=0
for seed in "${seeds[@]}"; do
  name="$(basename "$seed")"
  with_flag $((0x61 | (i % 8) << 1)) "$seed" "$out/$name.seek"
  with_flag $((0x30 | ((i + 5) % 8) << 1)) "$seed" "$out/$name.pipe"
  i=$((i + 1))
done
echo "fuzz/corpus: $(ls "$out" | wc -l) files, $(du -sk "$out" | cut -f1) KiB"
