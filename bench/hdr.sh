# The HDR rows, sourced by run.sh: reading HDR metadata, commercial names
# and encoder settings from headers and first packets must leave a plain
# scan as fast as it was. Uses run.sh's helpers.
# Corpus: the header fixtures of tests/data (HDR10 in MKV, MP4 and TS,
# HDR10+, Dolby Vision, Dolby and DTS audio) hard-linked to 2,000 entries.
# Against the same scan before the header facts (BENCH_HDR_BASELINE, default
# eaf51e8, built by build-baseline.sh; judged on wall and CPU time), the
# second pass media servers run for HDR today (ffprobe -show_streams, then
# -show_frames on the first frame, per file) and mediainfo --Output=JSON per
# file, all at the same width. Knobs: BENCH_HDR_RUNS (default 9),
# BENCH_HDR_PEER_RUNS (default 3).

HDR_RUNS=${BENCH_HDR_RUNS:-9}
HDR_PEER_RUNS=${BENCH_HDR_PEER_RUNS:-3}
HDR_BASELINE_REV=${BENCH_HDR_BASELINE-eaf51e8}
HDR_JOBS=${BENCH_JOBS:-$(nproc)}
HDR_WORK=$WORK/hdr
HDR_FIXTURES=(hdr10_hevc.mkv hdr10_hevc.mp4 hdr10_hevc.ts hdr10plus_hevc.mkv dovi_hevc.mp4
  dolby_dts.mkv)

if [ ! -s "$HDR_WORK/corpus.list" ]; then
  rm -rf "$HDR_WORK"
  mkdir -p "$HDR_WORK/base" "$HDR_WORK/corpus"
  for f in "${HDR_FIXTURES[@]}"; do cp "$ROOT/tests/data/$f" "$HDR_WORK/base/$f"; done
  for ((i = 0; i < 2000; i++)); do
    f=${HDR_FIXTURES[i % ${#HDR_FIXTURES[@]}]}
    d=$HDR_WORK/corpus/d$(printf '%02d' $((i / 100)))
    mkdir -p "$d"
    ln "$HDR_WORK/base/$f" "$d/$(printf '%04d' "$i").${f#*.}"
  done
  find "$HDR_WORK/corpus" -type f -print0 | sort -z >"$HDR_WORK/corpus.list.tmp"
  mv "$HDR_WORK/corpus.list.tmp" "$HDR_WORK/corpus.list"
fi

HDR_SCAN=("$TOOL" scan --jobs "$HDR_JOBS" "$HDR_WORK/corpus")
hdr_label="HDR fixtures x 2000, $HDR_JOBS jobs"
hdr_base_tool=
if hdr_base_build=$("$ROOT/bench/build-baseline.sh" "$HDR_BASELINE_REV" "$WORK"); then
  hdr_base_tool=$hdr_base_build/reelsift/cli/reelsift
fi
if [ -x "$hdr_base_tool" ]; then
  HDR_BASE=("$hdr_base_tool" scan --jobs "$HDR_JOBS" "$HDR_WORK/corpus")
  note "scan $hdr_label: reelsift vs before the header facts, $HDR_RUNS runs each"
  rotate "$HDR_RUNS" HDR_SCAN:hdr.scan HDR_BASE:hdr.base
  timed_row scan "$hdr_label" hdr.scan hdr.base "before header facts" "<=" 1.05
  cpu_row scan "$hdr_label, cpu" hdr.scan hdr.base "before header facts" "<=" 1.05
  # Bytes read per distinct file, ours against before.
  worst=0
  for f in "${HDR_FIXTURES[@]}"; do
    ours=$("$TOOL" scan --jobs 1 "$HDR_WORK/base/$f" 2>/dev/null |
      python3 -c 'import json, sys; print(json.loads(sys.stdin.readline()).get("bytes_read", 0))')
    theirs=$("$hdr_base_tool" scan --jobs 1 "$HDR_WORK/base/$f" 2>/dev/null |
      python3 -c 'import json, sys; print(json.loads(sys.stdin.readline()).get("bytes_read", 0))')
    worst=$(awk -v a="$ours" -v b="$theirs" -v w="$worst" 'BEGIN {d = a - b; print (d > w) ? d : w}')
  done
  row "bytes read" "HDR fixtures, most per file beyond before" "$worst B" "before header facts" \
    "" "" "" "<= 1048576 B" "$(verdict "$worst" "<=" 1048576)"
else
  row scan "$hdr_label" "" "baseline $HDR_BASELINE_REV: not built (see above)" "" "" "" "" "-"
fi

note "scan $hdr_label: reelsift vs the ffprobe second pass and mediainfo, $HDR_PEER_RUNS runs each"
HDR_SECOND_PASS=(sh -c 'xargs -0 -P "$1" -n 1 sh -c '\''ffprobe -v error -of json -show_format \
  -show_streams "$0" && ffprobe -v error -of json -show_frames -read_intervals %+#1 \
  -select_streams v "$0" 2>/dev/null'\'' <"$2"' sh "$HDR_JOBS" "$HDR_WORK/corpus.list")
rotate "$HDR_PEER_RUNS" HDR_SCAN:hdr.scan2 HDR_SECOND_PASS:hdr.second
timed_row scan "$hdr_label" hdr.scan2 hdr.second "ffprobe streams + first frame" - -
if command -v mediainfo >/dev/null; then
  HDR_MEDIAINFO=(sh -c 'xargs -0 -P "$1" -n 1 mediainfo --Output=JSON <"$2"' sh "$HDR_JOBS"
    "$HDR_WORK/corpus.list")
  rotate "$HDR_PEER_RUNS" HDR_SCAN:hdr.scan3 HDR_MEDIAINFO:hdr.mediainfo
  timed_row scan "$hdr_label" hdr.scan3 hdr.mediainfo "mediainfo" - -
else
  row scan "$hdr_label" "" "mediainfo not installed (scripts/install-deps.sh bench)" "" "" "" "" "-"
fi
