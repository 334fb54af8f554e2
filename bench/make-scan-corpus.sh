#!/usr/bin/env bash
# Makes the media library that the scan benchmarks describe, with Debian's
# ffmpeg, when missing. Usage: bench/make-scan-corpus.sh WORK
#   WORK/scan/base/      about 50 distinct files: 14 containers, 20 codecs,
#                        from a few KB to tens of MB (the copy inputs of
#                        run.sh are linked in as the large ones)
#   WORK/scan/corpus/    2,000 entries: dNN/NNNN.EXT hard links to base/, the
#                        base files interleaved so every share gets a mix
#   WORK/scan/corpus.list  the corpus, sorted, NUL-separated
#   WORK/scan/seq.list     its first 400 entries, for the one-job runs
#   WORK/scan/small/     1,000 entries (10 x 100) for the memory run
#   WORK/scan/large/     100,000 entries (100 x 1,000) of the same files
#   WORK/scan/tiny.wav   a 20 ms tone of a few hundred bytes, and
#   WORK/scan/tiny/      200 hard links to it, tiny.list naming them: the
#                        start-up rows, where describing costs next to nothing
#   WORK/scan/frames/    ten minutes of 640x360 video at 1.8 Mb/s (30 frames a
#                        second, a keyframe every 2 s) and a tone in MP4,
#                        fragmented MP4, MOV, MPEG-TS, Matroska, and of a tone
#                        in MP3 and ADTS, each with 8 hard links in links.NAME/:
#                        the scan --frames rows (not in the corpus, so its rows
#                        stay comparable with older runs)
set -euo pipefail
WORK=$1
BASE=$WORK/scan/base
mkdir -p "$BASE"

# media NAME SECONDS FFMPEG_OUTPUT_ARGS...: a test picture and tone of
# SECONDS encoded into NAME, unless it exists. Temporary name first, so an
# interrupted run is not reused.
media() {
  local name=$1 seconds=$2
  shift 2
  [ -s "$BASE/$name" ] && return 0
  local tmp=$BASE/.tmp.$name
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=320x240:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" "$@" "$tmp"
  mv "$tmp" "$BASE/$name"
}
audio() {
  local name=$1 seconds=$2
  shift 2
  [ -s "$BASE/$name" ] && return 0
  local tmp=$BASE/.tmp.$name
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=330:sample_rate=44100" \
    -t "$seconds" "$@" "$tmp"
  mv "$tmp" "$BASE/$name"
}

for t in 0.4 3; do
  media "h264_aac_$t.mp4" "$t" -map 0:v -map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -f mp4
  media "h264_aac_$t.mkv" "$t" -map 0:v -map 1:a -c:v libx264 -preset ultrafast -c:a aac -f matroska
  media "h264_$t.ts" "$t" -map 0:v -map 1:a -c:v libx264 -preset ultrafast -c:a mp2 -f mpegts
  media "hevc_$t.mp4" "$t" -map 0:v -c:v libx265 -preset ultrafast -x265-params log-level=none -tag:v hvc1 -f mp4
  media "vp9_opus_$t.webm" "$t" -map 0:v -map 1:a -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus -f webm
  media "vp8_vorbis_$t.webm" "$t" -map 0:v -map 1:a -c:v libvpx -deadline realtime -cpu-used 8 -c:a libvorbis -f webm
  media "mpeg4_mp3_$t.avi" "$t" -map 0:v -map 1:a -c:v mpeg4 -c:a libmp3lame -f avi
  media "mjpeg_pcm_$t.avi" "$t" -map 0:v -map 1:a -c:v mjpeg -q:v 5 -c:a pcm_s16le -f avi
  media "mpeg2_ac3_$t.mpg" "$t" -map 0:v -map 1:a -c:v mpeg2video -c:a ac3 -f vob
  media "mpeg2_mp2_$t.ts" "$t" -map 0:v -map 1:a -c:v mpeg2video -c:a mp2 -f mpegts
  media "theora_$t.ogv" "$t" -map 0:v -map 1:a -c:v libtheora -c:a libvorbis -f ogg
  media "flv1_$t.flv" "$t" -map 0:v -map 1:a -c:v flv1 -c:a libmp3lame -ar 44100 -f flv
  media "prores_$t.mov" "$t" -map 0:v -map 1:a -c:v prores -c:a pcm_s24le -f mov
  media "ffv1_flac_$t.mkv" "$t" -map 0:v -map 1:a -c:v ffv1 -c:a flac -f matroska
  audio "tone_$t.mp3" "$t" -c:a libmp3lame -b:a 128k -f mp3
  audio "tone_$t.wav" "$t" -c:a pcm_s16le -f wav
  audio "tone_$t.flac" "$t" -c:a flac -f flac
  audio "tone_$t.ogg" "$t" -c:a libvorbis -f ogg
  audio "tone_$t.opus" "$t" -c:a libopus -f ogg
  audio "tone_$t.m4a" "$t" -c:a aac -f ipod
  audio "tone_$t.aac" "$t" -c:a aac -f adts
  audio "tone_$t.ac3" "$t" -c:a ac3 -f ac3
  audio "alac_$t.m4a" "$t" -c:a alac -f ipod
done
# Tens of MB: one longer picture file, and the copy inputs of run.sh.
media "h264_aac_long.mkv" 60 -map 0:v -map 1:a -c:v libx264 -preset ultrafast -b:v 3M -c:a aac -f matroska
for big in video.mp4 video.ts audio.mp3 pcm.wav; do
  [ -e "$BASE/big_$big" ] || ln "$WORK/$big" "$BASE/big_$big"
done

# link_tree DIR DIRS PER_DIR: DIR/dNNN/NNNNNN.EXT, hard links cycling
# through the base files. The first folder is linked file by file, the rest
# are hard-linked copies of it; made whole under a temporary name.
link_tree() {
  local dir=$1 dirs=$2 per=$3
  [ -d "$dir" ] && return 0
  local tmp=$dir.tmp f d
  rm -rf "$tmp"
  mkdir -p "$tmp/d000"
  mapfile -t files < <(cd "$BASE" && ls | sort)
  for ((f = 0; f < per; f++)); do
    local src=${files[f % ${#files[@]}]}
    ln "$BASE/$src" "$(printf '%s/d000/%06d.%s' "$tmp" "$f" "${src##*.}")"
  done
  for ((d = 1; d < dirs; d++)); do
    cp -al "$tmp/d000" "$(printf '%s/d%03d' "$tmp" "$d")"
  done
  mv "$tmp" "$dir"
}
link_tree "$WORK/scan/corpus" 20 100
link_tree "$WORK/scan/small" 10 100
link_tree "$WORK/scan/large" 100 1000

TINY=$WORK/scan/tiny.wav
if [ ! -s "$TINY" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=8000" -t 0.02 \
    -c:a pcm_u8 -f wav "$TINY.tmp"
  mv "$TINY.tmp" "$TINY"
fi
if [ ! -d "$WORK/scan/tiny" ]; then
  rm -rf "$WORK/scan/tiny.tmp"
  mkdir "$WORK/scan/tiny.tmp"
  for ((f = 0; f < 200; f++)); do ln "$TINY" "$(printf '%s/tiny.tmp/%03d.wav' "$WORK/scan" "$f")"; done
  mv "$WORK/scan/tiny.tmp" "$WORK/scan/tiny"
fi

# The --frames inputs: one 10-minute encode the size of a web video (about
# 145 MB), remuxed into the other containers so every one holds the same
# packets; MP3 and ADTS of a tone. Constant bit rate, so the moving test
# picture cannot compress to next to nothing.
FRAMES=$WORK/scan/frames
mkdir -p "$FRAMES"
# frames_input NAME FFMPEG_ARGS...: like media, into FRAMES.
frames_input() {
  local name=$1
  shift
  [ -s "$FRAMES/$name" ] && return 0
  local tmp=$FRAMES/.tmp.$name
  ffmpeg -nostdin -v error -y "$@" "$tmp"
  mv "$tmp" "$FRAMES/$name"
}
frames_input long.mp4 -f lavfi -i "testsrc2=size=640x360:rate=30" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 600 -map 0:v -map 1:a \
  -c:v libx264 -preset ultrafast -g 60 -b:v 1800k -minrate 1800k -maxrate 1800k \
  -bufsize 900k -x264-params nal-hrd=cbr -pix_fmt yuv420p -c:a aac -b:a 128k -f mp4
frames_input long_frag.mp4 -i "$FRAMES/long.mp4" -map 0 -c copy \
  -movflags frag_keyframe+empty_moov -f mp4
frames_input long.mov -i "$FRAMES/long.mp4" -map 0 -c copy -f mov
frames_input long.ts -i "$FRAMES/long.mp4" -map 0 -c copy -f mpegts
frames_input long.mkv -i "$FRAMES/long.mp4" -map 0 -c copy -f matroska
frames_input long.mp3 -f lavfi -i "sine=frequency=330:sample_rate=44100" -t 600 \
  -c:a libmp3lame -b:a 128k -f mp3
frames_input long.aac -f lavfi -i "sine=frequency=330:sample_rate=44100" -t 600 \
  -c:a aac -f adts
# 8 names for each, so a row times a scan of many files against a peer run
# once per file, and start-up weighs as it does on a library.
for name in long.mp4 long_frag.mp4 long.mov long.ts long.mkv long.mp3 long.aac; do
  links=$FRAMES/links.$name
  [ -d "$links" ] && continue
  mkdir -p "$links.tmp"
  for ((f = 0; f < 8; f++)); do ln "$FRAMES/$name" "$links.tmp/$f.${name##*.}"; done
  mv "$links.tmp" "$links"
done

(cd "$WORK/scan" && find "$PWD/corpus" -type f -print0 | sort -z >corpus.list)
(cd "$WORK/scan" && find "$PWD/tiny" -type f -print0 | sort -z >tiny.list)
(cd "$WORK/scan" && find "$PWD/base" -type f -print0 | sort -z >base.list)
head -z -n 400 "$WORK/scan/corpus.list" >"$WORK/scan/seq.list"
