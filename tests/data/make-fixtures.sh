#!/usr/bin/env bash
# Regenerates the media fixtures in this directory with Debian's ffmpeg CLI.
# The outputs are committed, so golden values in the tests do not depend on
# the encoders of the machine that runs them; rerun this only to change a
# fixture, then review the diffs of the tests that use it.
#
# Every file is tiny (64x48 pictures, about one second) and built with
# bitexact flags and no copied metadata, so a rerun with the same FFmpeg
# gives the same bytes.
#
# Usage: tests/data/make-fixtures.sh   (writes next to this script)
set -euo pipefail

out="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

video_src=(-f lavfi -i "testsrc=size=64x48:rate=25:duration=1")
tone_src=(-f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1")
exact=(-map_metadata -1 -fflags +bitexact -flags:v +bitexact -flags:a +bitexact -threads 1)
h264=(-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25)

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }

# Read once: grep -q closing a pipe early would fail the pipeline.
encoders="$(ffmpeg -hide_banner -encoders 2>/dev/null)"
has_encoder() { grep -qw -- "$1" <<<"$encoders"; }

# A one-second tone in the given channel layout.
tone() {
  local rate="$1" layout="$2"
  shift 2
  ff -f lavfi -i "sine=frequency=440:sample_rate=${rate}:duration=1" \
    -af "aformat=channel_layouts=${layout}" "${exact[@]}" "$@"
}

make_video_files() {
  ff "${video_src[@]}" "${tone_src[@]}" "${exact[@]}" "${h264[@]}" \
    -c:a aac -b:a 64k -ac 2 "$out/h264_aac.mp4"
  ff "${video_src[@]}" "${tone_src[@]}" "${exact[@]}" "${h264[@]}" \
    -c:a aac -b:a 64k -ac 2 -movflags +faststart "$out/h264_aac_faststart.mp4"

  printf '1\n00:00:00,000 --> 00:00:00,500\nhello\n\n2\n00:00:00,500 --> 00:00:01,000\nworld\n' \
    >"$work/subs.srt"
  ff "${video_src[@]}" "${tone_src[@]}" -i "$work/subs.srt" -map 0:v -map 1:a -map 2:s \
    "${exact[@]}" "${h264[@]}" -c:a aac -b:a 64k -ac 2 -c:s subrip "$out/three_streams.mkv"

  ff "${video_src[@]}" "${tone_src[@]}" "${exact[@]}" -c:v mpeg2video -b:v 200k \
    -c:a mp2 -b:a 64k -ac 2 "$out/mpeg2_mp2.ts"

  ff "${video_src[@]}" "${exact[@]}" -c:v mjpeg -pix_fmt yuvj420p -q:v 10 "$out/mjpeg.avi"

  # FFmpeg's mp4 muxer writes the timecode as a tmcd track, a data stream.
  ff "${video_src[@]}" "${exact[@]}" "${h264[@]}" -timecode 00:00:00:00 "$out/data_stream.mp4"

  printf 'reelsift attachment\n' >"$work/notes.bin"
  ff "${video_src[@]}" "${exact[@]}" "${h264[@]}" -attach "$work/notes.bin" \
    -metadata:s:t mimetype=application/octet-stream "$out/attachment.mkv"

  if has_encoder libvpx-vp9; then
    ff "${video_src[@]}" "${exact[@]}" -c:v libvpx-vp9 -pix_fmt yuv420p -deadline good -cpu-used 8 \
      -b:v 100k -row-mt 0 "$out/vp9.webm"
  fi
}

make_audio_files() {
  tone 8000 mono -c:a pcm_s16le "$out/audio_mono.wav"
  # FFmpeg calls FL+FR+FC+LFE+BL+BR (mask 0x3F) "5.1" and the variant with
  # side channels (mask 0x60F) "5.1(side)".
  tone 48000 5.1 -c:a aac -b:a 64k "$out/audio_51_back.m4a"
  tone 16000 "5.1(side)" -c:a flac "$out/audio_51_side.flac"
  tone 16000 7.1 -c:a flac "$out/audio_71.flac"
  tone 16000 quad -c:a flac "$out/audio_quad.flac"
  tone 44100 stereo -c:a libmp3lame -b:a 64k "$out/audio_stereo.mp3"
  tone 48000 stereo -c:a libopus -b:a 32k "$out/audio_opus.ogg"
  # Eight seconds at a low rate: long enough that FFmpeg opens it cut short
  # (a one-second file cut ends while it is being opened).
  ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=8" -ac 1 "${exact[@]}" \
    -c:a libopus -b:a 6k "$out/audio_opus_long.ogg"
  tone 8000 mono -c:a wavpack "$out/audio_mono.wv"
  if has_encoder libvorbis; then
    tone 44100 stereo -c:a libvorbis -q:a 0 "$out/audio_vorbis.ogg"
  fi
}

# Files for the scan record's fields: tags in several containers, chapters,
# cover art, programs, colour, interlacing, non-square pixels, side data.
make_probe_files() {
  printf ';FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=400\ntitle=Opening\n'`
    `'[CHAPTER]\nTIMEBASE=1/1000\nSTART=400\nEND=1000\ntitle=Close\n' >"$work/chapters.ffmeta"
  # The metadata of the ffmetadata input (none but the chapters' titles)
  # rather than none at all, which would drop the chapters' titles too. A
  # comment in Latin-1, which is no UTF-8: the record must keep its bytes.
  ff "${video_src[@]}" "${tone_src[@]}" -i "$work/chapters.ffmeta" -map 0:v -map 1:a \
    -map_metadata 2 "${exact[@]:2}" -map_chapters 2 -metadata title=Chaptered -metadata comment=$'caf\xe9 latin-1' \
    -metadata:s:a language=fre -metadata:s:a title=Voice -disposition:a default+comment \
    "${h264[@]}" -c:a flac "$out/chapters.mkv"

  ff "${video_src[@]}" "${exact[@]}" -c:v mpeg2video -flags +ildct+ilme -top 1 -aspect 16:9 \
    -b:v 200k -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -color_range tv \
    "$out/interlaced_anamorphic.mkv"

  ff -f lavfi -i "testsrc=size=64x48:rate=1:duration=1" -frames:v 1 "${exact[@]}" -c:v png \
    "$work/cover.png"
  ff "${tone_src[@]}" -i "$work/cover.png" -map 0 -map 1 "${exact[@]}" -c:a libmp3lame -b:a 64k \
    -c:v png -disposition:v attached_pic -metadata title=Tone -metadata artist=reelsift \
    -metadata album=Fixtures -metadata track=3/9 -metadata date=2024 -metadata genre=Test \
    -metadata:s:v title="Album cover" -metadata:s:v comment="Cover (front)" -id3v2_version 3 \
    "$out/cover_art.mp3"

  ff "${video_src[@]}" "${tone_src[@]}" "${video_src[@]}" -map 0:v -map 1:a -map 2:v "${exact[@]}" \
    -c:v mpeg2video -b:v 200k -c:a mp2 -b:a 64k -program program_num=1:title=First:st=0:st=1 \
    -program program_num=2:title=Second:st=2 "$out/two_programs.ts"

  ff "${video_src[@]}" "${tone_src[@]}" "${exact[@]}" "${h264[@]}" -c:a aac -b:a 64k \
    -metadata title="Tagged clip" -metadata artist=reelsift -metadata album=Fixtures \
    -metadata comment="a comment" -metadata date=2024 -metadata genre=Test -metadata track=2 \
    "$out/side_data.mp4"
  python3 "$out/add-mp4-side-data.py" "$out/side_data.mp4"
}

# Files for the exact frame facts: a second of noise, then two of silence,
# so the bit rate of the first frames (FFmpeg's duration estimate for raw
# ADTS and for an MP3 without a Xing header) is far from the average; and
# a fragmented MP4 (one moof per GOP of 5), whose header indexes no sample;
# two seconds with GOPs of 12 and up to 3 B-frames in a MOV (its sample
# index read instead of the packets) and in a fragmented MP4 with segment
# indexes, whose demuxer indexes only the first fragment when it opens; an
# open GOP (leading B-frames after each keyframe but the first, shown
# before it); and a variable frame rate (frames 12 on twice as long).
make_frames_files() {
  local noise_then_silence=(-f lavfi -i "anoisesrc=color=white:amplitude=0.5:sample_rate=44100:duration=1:seed=7"
    -f lavfi -i "anullsrc=sample_rate=44100:channel_layout=mono"
    -filter_complex "[1]atrim=duration=2[s];[0][s]concat=n=2:v=0:a=1")
  ff "${noise_then_silence[@]}" "${exact[@]}" -c:a aac -b:a 32k -ac 1 -f adts "$out/adts_estimated.aac"
  ff "${noise_then_silence[@]}" "${exact[@]}" -c:a libmp3lame -q:a 4 -ac 1 -write_xing 0 \
    "$out/vbr_estimated.mp3"
  ff "${video_src[@]}" "${tone_src[@]}" "${exact[@]}" -c:v libx264 -preset veryfast -pix_fmt yuv420p \
    -g 5 -bf 2 -c:a aac -b:a 64k -ac 2 -movflags +frag_keyframe+empty_moov "$out/fragmented.mp4"
  local two_seconds=(-f lavfi -i "testsrc=size=64x48:rate=25:duration=2"
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2" "${exact[@]}"
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12 -bf 3 -c:a aac -b:a 64k -ac 2)
  ff "${two_seconds[@]}" -f mov "$out/bframes.mov"
  ff "${two_seconds[@]}" -movflags +frag_keyframe+empty_moov+dash+global_sidx "$out/fragmented_sidx.mp4"
  ff -f lavfi -i "testsrc=size=64x48:rate=25:duration=2" "${exact[@]}" -c:v libx264 -preset veryfast \
    -pix_fmt yuv420p -g 12 -bf 3 -x264-params open-gop=1 "$out/open_gop.mp4"
  ff "${video_src[@]}" "${exact[@]}" -vf "setpts='if(lt(N,12),N,12+(N-12)*2)/(25*TB)'" -fps_mode vfr \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -bf 0 "$out/vfr.mp4"
}

# Files for what ffprobe reports and the record must too: a second service
# whose PAT and PMT come after the first's (two files joined, as a recording
# that changes channel), which the MPEG-TS demuxer finds only when told to
# scan every PMT; a VP8 profile, which FFmpeg has no name for; an M4A with
# a cover picture; an MP4 whose video track lost its sample tables, so that
# the demuxer has no sample to seek that track to; and a TS with B-frames cut
# at a packet boundary inside a GOP, so that its first packet is a picture
# shown after the ones that follow it.
make_record_files() {
  local one_service=("${video_src[@]}" "${tone_src[@]}" "${exact[@]}" -c:v mpeg2video -b:v 200k
    -c:a mp2 -b:a 64k)
  ff "${one_service[@]}" "$work/first.ts"
  ff "${one_service[@]}" -mpegts_service_id 2 -mpegts_pmt_start_pid 0x1100 -mpegts_start_pid 0x200 \
    "$work/second.ts"
  cat "$work/first.ts" "$work/second.ts" >"$out/late_program.ts"

  ff "${video_src[@]}" "${exact[@]}" -c:v libvpx -b:v 100k -deadline good -cpu-used 8 "$out/vp8.webm"

  ff -f lavfi -i "testsrc=size=64x48:rate=1:duration=1" -frames:v 1 "${exact[@]}" -c:v png \
    "$work/cover.png"
  ff "${tone_src[@]}" -i "$work/cover.png" -map 0 -map 1 "${exact[@]}" -c:a aac -b:a 32k -c:v png \
    -disposition:v attached_pic "$out/cover_art.m4a"

  ff -f lavfi -i "testsrc=size=64x48:rate=25:duration=0.04" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=0.04" "${exact[@]}" "${h264[@]}" \
    -c:a aac -b:a 64k -ac 2 "$out/empty_video_track.mp4"
  python3 "$out/empty-video-track.py" "$out/empty_video_track.mp4"

  ff -f lavfi -i "testsrc=size=64x48:rate=25:duration=2" "${exact[@]}" -c:v mpeg2video -b:v 200k \
    -g 12 -bf 2 "$work/bframes.ts"
  # From the 57th packet on: a P-picture whose B-pictures follow it.
  tail -c +$((188 * 56 + 1)) "$work/bframes.ts" >"$out/mid_gop.ts"
}

# HDR10 from libx265 (mastering display and content light level SEI) in
# MKV, MP4 and TS; HDR10+ and Dolby Vision by inserting their public
# messages and records with add-hevc-metadata.py, since Debian's ffmpeg
# writes neither; and AC-3, E-AC-3, TrueHD and DTS from FFmpeg's own
# encoders (the last two experimental), for the commercial names. Five
# pictures of 64x64; no B-frames, so the raw HEVC can be muxed again.
make_header_files() {
  local src=(-f lavfi -i "testsrc=size=64x64:rate=25:duration=0.2")
  local x265=(-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -color_primaries bt2020
    -color_trc smpte2084 -colorspace bt2020nc -x265-params
    "log-level=error:pools=none:frame-threads=1:bframes=0:hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400")
  local ext
  for ext in mkv mp4 ts; do
    ff "${src[@]}" "${exact[@]}" "${x265[@]}" "$out/hdr10_hevc.$ext"
  done
  ff "${src[@]}" "${exact[@]}" "${x265[@]}" -f hevc "$work/base.hevc"
  python3 "$out/add-hevc-metadata.py" hdr10plus "$work/base.hevc" "$work/plus.hevc"
  ff -fflags +genpts -r 25 -i "$work/plus.hevc" "${exact[@]}" -c copy "$out/hdr10plus_hevc.mkv"
  python3 "$out/add-hevc-metadata.py" dovi-rpu "$work/base.hevc" "$work/rpu.hevc"
  ff -fflags +genpts -r 25 -i "$work/rpu.hevc" "${exact[@]}" -c copy -tag:v hvc1 "$out/dovi_hevc.mp4"
  python3 "$out/add-hevc-metadata.py" dvcc "$out/dovi_hevc.mp4" 8 1 1

  local tone=(-f lavfi -i "sine=frequency=440:sample_rate=48000:duration=0.1")
  ff "${tone[@]}" "${tone[@]}" "${tone[@]}" "${tone[@]}" -map 0 -map 1 -map 2 -map 3 "${exact[@]}" \
    -ac 2 -c:a:0 ac3 -b:a:0 96k -c:a:1 eac3 -b:a:1 96k -c:a:2 truehd -c:a:3 dca -strict -2 \
    "$out/dolby_dts.mkv"
}

# An input that FFmpeg opens but that holds no streams.
make_no_streams() { printf ';FFMETADATA1\ntitle=x\n' >"$out/no_streams.ffmeta"; }

# 4 KiB from a fixed-seed xorshift32, in plain bash so the recipe needs
# nothing beyond the shell.
make_garbage() {
  local state=12345 i fmt=''
  for ((i = 0; i < 4096; i++)); do
    ((state ^= (state << 13) & 0xFFFFFFFF, state ^= state >> 17,
      state ^= (state << 5) & 0xFFFFFFFF)) || true
    fmt+="\\$(printf '%03o' $((state & 0xFF)))"
  done
  printf "$fmt" >"$out/garbage.bin"
}

# The moov index of h264_aac.mp4 sits at the end, so its first 3000 bytes
# hold no index and cannot be demuxed.
make_truncated() { head -c 3000 "$out/h264_aac.mp4" >"$out/truncated.mp4"; }

make_video_files
make_audio_files
make_probe_files
make_frames_files
make_record_files
make_header_files
make_no_streams
make_garbage
make_truncated
