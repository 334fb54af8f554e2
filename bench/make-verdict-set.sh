#!/usr/bin/env bash
# Makes the labelled set the verdict rows judge, with Debian's ffmpeg (and
# flac), when missing or made by an older version of this script. Usage:
#   bench/make-verdict-set.sh WORK
#   WORK/verdicts/set/FAMILY/KIND.LABEL.EXT  the files: every kind intact,
#                        and damaged copies of it, one damage each
#   WORK/verdicts/manifest.tsv  one line a file (header first):
#     path (under set/), family, kind, label, class, findable, size,
#     first_packet_end, offset
#
# Intact files (label "intact"): 2 s of a small test picture with a tone, or
# 3 s of a tone, in about 50 kinds of file over the container families
# mp4 (MP4/MOV), mkv (Matroska/WebM), ts (MPEG-TS/M2TS), ogg, flac, mp3,
# wavavi (WAV/AVI), audio (other audio) and other (FLV, MPEG-PS, ASF video).
# Damaged copies, each labelled with what was done to it:
#   cut-P      the first P% of the bytes (P = 25 50 75 95 99)     truncation
#   zero-P     bytes from P% to the end zeroed, size kept (50 90)  truncation
#   zero-packets  zeroed from the first packet's first byte to the end, size
#              kept: a preallocated download that stopped          truncation
#   drop-4k    4 KiB removed at the middle                         block
#   dup-4k     4 KiB at the middle written twice                   block
# Only damage past the end of the first packet (its offset and size from
# ffprobe: first_packet_end) is made, so every truncation leaves a file that
# FFmpeg opens as far as its first packet; the other offsets are skipped.
# findable is "no" for a zeroed tail of PCM or IMA ADPCM in a container with
# nothing after its samples (WAV, AIFF, AU): zeros are valid samples there
# (silence), so no reader can tell them from a file made that way; such
# files are listed but left out of every share. offset: where the damage
# starts.
set -euo pipefail
WORK=$1
VSET=$WORK/verdicts
STAMP=$(sha1sum "$0" | cut -d' ' -f1)
if [ -s "$VSET/manifest.tsv" ] && [ "$(cat "$VSET/stamp" 2>/dev/null)" = "$STAMP" ]; then
  exit 0
fi
rm -rf "$VSET"
mkdir -p "$VSET/set" "$VSET/src"
SRC=$VSET/src

# Inputs: a test picture (small, so the set makes in seconds) with a tone,
# and a tone alone; a subtitle file for the Matroska kind that carries one.
PICTURE=(-f lavfi -i "testsrc2=size=160x120:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000"
  -t 2 -map 0:v -map 1:a)
TONE=(-f lavfi -i "sine=frequency=330:sample_rate=44100" -t 3)
printf '1\n00:00:00,000 --> 00:00:00,900\nfirst\n\n2\n00:00:01,000 --> 00:00:01,900\nsecond\n' \
  >"$SRC/cues.srt"

KINDS=()  # "family kind.ext silent" for every intact file made
# kind FAMILY KIND.EXT SILENT FFMPEG_ARGS...: encodes
# set/FAMILY/KIND.intact.EXT (SILENT: yes when zeros are valid samples of
# its codec and nothing follows them, so a zeroed tail is silence). Written under a
# temporary name first.
kind() {
  local family=$1 name=$2 silent=$3
  shift 3
  local out=$VSET/set/$family/${name%.*}.intact.${name##*.}
  mkdir -p "$VSET/set/$family"
  ffmpeg -nostdin -v error -y "$@" "$out.tmp"
  mv "$out.tmp" "$out"
  KINDS+=("$family $name $silent")
}
H264=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25)

# MP4/MOV: moov at the end (ffmpeg's default) and at the start, fragmented,
# MOV, HEVC, a start time of 5 s, audio-only M4A (AAC, ALAC).
kind mp4 h264_aac.mp4 no "${PICTURE[@]}" "${H264[@]}" -c:a aac -f mp4
kind mp4 h264_aac_faststart.mp4 no "${PICTURE[@]}" "${H264[@]}" -c:a aac -movflags +faststart -f mp4
kind mp4 h264_aac_frag.mp4 no "${PICTURE[@]}" "${H264[@]}" -c:a aac \
  -movflags frag_keyframe+empty_moov -f mp4
kind mp4 h264_aac.mov no "${PICTURE[@]}" "${H264[@]}" -c:a aac -f mov
kind mp4 hevc_aac.mp4 no "${PICTURE[@]}" -c:v libx265 -preset ultrafast -x265-params log-level=none \
  -tag:v hvc1 -c:a aac -f mp4
kind mp4 h264_aac_offset5.mp4 no "${PICTURE[@]}" "${H264[@]}" -c:a aac -output_ts_offset 5 -f mp4
kind mp4 aac.m4a no "${TONE[@]}" -c:a aac -f ipod
kind mp4 alac.m4a no "${TONE[@]}" -c:a alac -f ipod
# Matroska/WebM: H.264 with AAC (also with subtitles, and a 5 s start),
# VP9/Opus and VP8/Vorbis WebM, FFV1/FLAC, audio-only MKA.
kind mkv h264_aac.mkv no "${PICTURE[@]}" "${H264[@]}" -c:a aac -f matroska
kind mkv h264_aac_srt.mkv no -f lavfi -i "testsrc2=size=160x120:rate=25" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" -i "$SRC/cues.srt" -t 2 -map 0:v -map 1:a \
  -map 2:s "${H264[@]}" -c:a aac -c:s srt -f matroska
kind mkv h264_aac_offset5.mkv no "${PICTURE[@]}" "${H264[@]}" -c:a aac -output_ts_offset 5 -f matroska
kind mkv vp9_opus.webm no "${PICTURE[@]}" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 25 \
  -c:a libopus -f webm
kind mkv vp8_vorbis.webm no "${PICTURE[@]}" -c:v libvpx -deadline realtime -cpu-used 8 -g 25 \
  -c:a libvorbis -f webm
kind mkv ffv1_flac.mkv no "${PICTURE[@]}" -c:v ffv1 -c:a flac -f matroska
kind mkv flac.mka no "${TONE[@]}" -c:a flac -f matroska
# MPEG-TS: H.264/AAC, MPEG-2/MP2, M2TS (192-byte packets), a 5 s offset.
kind ts h264_aac.ts no "${PICTURE[@]}" "${H264[@]}" -c:a aac -f mpegts
kind ts mpeg2_mp2.ts no "${PICTURE[@]}" -c:v mpeg2video -c:a mp2 -f mpegts
kind ts h264_ac3.m2ts no "${PICTURE[@]}" "${H264[@]}" -c:a ac3 -mpegts_m2ts_mode 1 -f mpegts
kind ts h264_aac_offset5.ts no "${PICTURE[@]}" "${H264[@]}" -c:a aac -output_ts_offset 5 -f mpegts
# Ogg: Vorbis, Opus (pre-skip: a negative first time), FLAC, Speex, Theora.
kind ogg vorbis.ogg no "${TONE[@]}" -c:a libvorbis -f ogg
kind ogg opus.opus no "${TONE[@]}" -c:a libopus -f ogg
kind ogg flac.oga no "${TONE[@]}" -c:a flac -f ogg
kind ogg speex.spx no "${TONE[@]}" -c:a libspeex -f ogg
kind ogg theora_vorbis.ogv no "${PICTURE[@]}" -c:v libtheora -g 25 -c:a libvorbis -f ogg
# FLAC: ffmpeg's, 24-bit, and the reference encoder's.
kind flac tone.flac no "${TONE[@]}" -c:a flac -f flac
kind flac tone_s24.flac no "${TONE[@]}" -c:a flac -sample_fmt s32 -bits_per_raw_sample 24 -f flac
ffmpeg -nostdin -v error -y "${TONE[@]}" -ac 2 -c:a pcm_s16le -fflags +bitexact -f wav "$SRC/tone.wav"
flac --silent --force -o "$VSET/set/flac/reference.intact.flac" "$SRC/tone.wav"
KINDS+=("flac reference.flac no")
# MP3: CBR (with an Info header, as ffmpeg writes it), VBR with Xing, CBR
# without any header, and with an ID3v1 tag at the end.
kind mp3 cbr.mp3 no "${TONE[@]}" -ac 2 -c:a libmp3lame -b:a 128k -f mp3
kind mp3 vbr.mp3 no "${TONE[@]}" -ac 2 -c:a libmp3lame -q:a 4 -f mp3
kind mp3 cbr_noxing.mp3 no "${TONE[@]}" -c:a libmp3lame -b:a 96k -write_xing 0 -f mp3
kind mp3 cbr_id3v1.mp3 no "${TONE[@]}" -c:a libmp3lame -b:a 128k -metadata title=tone \
  -write_id3v1 1 -f mp3
# WAV/AVI: 16- and 24-bit PCM, IMA ADPCM in WAV (all-zero blocks decode to
# silence); MPEG-4/MP3, MJPEG/PCM and
# H.264/MP3 in AVI.
kind wavavi pcm16.wav yes "${TONE[@]}" -ac 2 -c:a pcm_s16le -f wav
kind wavavi pcm24.wav yes "${TONE[@]}" -c:a pcm_s24le -f wav
kind wavavi adpcm.wav yes "${TONE[@]}" -c:a adpcm_ima_wav -f wav
kind wavavi mpeg4_mp3.avi no "${PICTURE[@]}" -c:v mpeg4 -c:a libmp3lame -f avi
kind wavavi mjpeg_pcm.avi no "${PICTURE[@]}" -c:v mjpeg -q:v 5 -c:a pcm_s16le -f avi
kind wavavi h264_mp3.avi no "${PICTURE[@]}" "${H264[@]}" -c:a libmp3lame -f avi
# Other audio: ADTS AAC, AC-3, E-AC-3, DTS, MP2, WavPack (also with an APE
# tag at the end), TTA, ALAC in CAF, WMA, AIFF and AU (PCM).
kind audio aac.aac no "${TONE[@]}" -c:a aac -f adts
kind audio ac3.ac3 no "${TONE[@]}" -c:a ac3 -f ac3
kind audio eac3.eac3 no "${TONE[@]}" -c:a eac3 -f eac3
kind audio dts.dts no "${TONE[@]}" -c:a dca -strict -2 -f dts
kind audio mp2.mp2 no "${TONE[@]}" -c:a mp2 -f mp2
kind audio wavpack.wv no "${TONE[@]}" -c:a wavpack -f wv
kind audio wavpack_tag.wv no "${TONE[@]}" -c:a wavpack -metadata title=tone -f wv
kind audio tta.tta no "${TONE[@]}" -c:a tta -f tta
kind audio alac.caf no "${TONE[@]}" -c:a alac -f caf
kind audio wma.wma no "${TONE[@]}" -c:a wmav2 -f asf
kind audio pcm.aiff yes "${TONE[@]}" -c:a pcm_s16be -f aiff
kind audio pcm.au yes "${TONE[@]}" -c:a pcm_s16be -f au
# Other containers with video: FLV, MPEG-PS, ASF.
kind other flv1_mp3.flv no "${PICTURE[@]}" -c:v flv1 -c:a libmp3lame -ar 44100 -f flv
kind other mpeg2_mp2.mpg no "${PICTURE[@]}" -c:v mpeg2video -c:a mp2 -f vob
kind other wmv2_wma.wmv no "${PICTURE[@]}" -c:v wmv2 -c:a wmav2 -f asf

# first_packet FILE: "POS END" of the packet that starts first in the file
# (END = POS + SIZE), over all streams.
first_packet() {
  ffprobe -v error -show_entries packet=pos,size -of compact=p=0 "$1" |
    awk -F'|' '{ s = ""; p = ""
                 for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "size") s = kv[2]
                                              if (kv[1] == "pos") p = kv[2] }
                 if (p ~ /^[0-9]+$/ && s ~ /^[0-9]+$/ && (best == "" || p + 0 < best + 0)) {
                   best = p; end = p + s } }
               END { if (best == "") exit 1; print best, end }'
}

# add LABEL CLASS FINDABLE OFFSET: the manifest line of set/FAMILY/STEM.LABEL.EXT
# (of the intact file the loop below is at).
add() {
  local path=$family/$stem.$1.$ext
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$path" "$family" "$name" "$1" "$2" "$3" \
    "$(stat -c %s "$VSET/set/$path")" "$first_end" "$4" >>"$MANIFEST"
}
# zero LABEL FROM: a copy with bytes FROM..end zeroed, its size kept.
zero() {
  local out=$VSET/set/$family/$stem.$1.$ext findable=yes
  cp "$intact" "$out"
  head -c $((size - $2)) /dev/zero | dd of="$out" bs=64K seek="$2" oflag=seek_bytes \
    conv=notrunc status=none
  [ "$silent" = yes ] && findable=no
  add "$1" truncation "$findable" "$2"
}

# Damaged copies, beside their intact file.
BLOCK=4096
MANIFEST=$VSET/manifest.tsv.tmp
printf 'path\tfamily\tkind\tlabel\tclass\tfindable\tsize\tfirst_packet_end\toffset\n' >"$MANIFEST"
for entry in "${KINDS[@]}"; do
  read -r family name silent <<<"$entry"
  stem=${name%.*} ext=${name##*.}
  intact=$VSET/set/$family/$stem.intact.$ext
  size=$(stat -c %s "$intact")
  if ! read -r first_pos first_end < <(first_packet "$intact"); then
    echo "make-verdict-set.sh: ffprobe finds no packet in $intact" >&2
    exit 1
  fi
  add intact intact yes 0
  for p in 25 50 75 95 99; do
    at=$((size * p / 100))
    ((at > first_end)) || continue
    head -c "$at" "$intact" >"$VSET/set/$family/$stem.cut-$p.$ext"
    add "cut-$p" truncation yes "$at"
  done
  for p in 50 90; do
    at=$((size * p / 100))
    ((at > first_end)) && zero "zero-$p" "$at"
  done
  # A file whose first packet starts at byte 0 would be all zeros: no media.
  ((first_pos > 0)) && zero zero-packets "$first_pos"
  mid=$((size / 2))
  if ((mid > first_end && mid + BLOCK < size)); then
    { head -c "$mid" "$intact"; tail -c +$((mid + BLOCK + 1)) "$intact"; } \
      >"$VSET/set/$family/$stem.drop-4k.$ext"
    add drop-4k block yes "$mid"
    { head -c $((mid + BLOCK)) "$intact"; tail -c +$((mid + 1)) "$intact"; } \
      >"$VSET/set/$family/$stem.dup-4k.$ext"
    add dup-4k block yes "$mid"
  fi
done
rm -rf "$SRC"
mv "$MANIFEST" "$VSET/manifest.tsv"
echo "$STAMP" >"$VSET/stamp"
