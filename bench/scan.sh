# The scan measurements, sourced by run.sh after its copy and info rows: it
# uses run.sh's helpers (sample, median, row, ...) and adds rows to the same
# table. The library it describes is made by make-scan-corpus.sh; the
# previous release it is compared with is built by build-baseline.sh.
# Knobs: BENCH_SCAN_RUNS (runs per side against the baseline and the floor,
# default 9), BENCH_SCAN_PEER_RUNS (against ffprobe, default 3: tens of
# seconds a run, and far from its target), BENCH_STARTUP_RUNS (default 15),
# BENCH_SCAN_MEM_RUNS (default 1), BENCH_FRAMES_RUNS (the scan --frames
# rows, default 9), BENCH_VERIFY_RUNS (the scan --verify structure and
# payload rows, default 5), BENCH_DECODE_RUNS (the decode rows, default 3),
# BENCH_JOBS (default: nproc),
# BENCH_BASELINE (the revision to compare with, default 742c4d6, the last
# release before the engine became a layer of its own; empty: no baseline).

SCAN_RUNS=${BENCH_SCAN_RUNS:-9}
PEER_RUNS=${BENCH_SCAN_PEER_RUNS:-3}
STARTUP_RUNS=${BENCH_STARTUP_RUNS:-15}
SCAN_MEM_RUNS=${BENCH_SCAN_MEM_RUNS:-1}
FRAMES_RUNS=${BENCH_FRAMES_RUNS:-9}
JOBS=${BENCH_JOBS:-$(nproc)}
BASELINE_REV=${BENCH_BASELINE-742c4d6}
SCAN_FLOOR=$BUILD/bench/scan_floor
PROCESS_PEAKS=$BUILD/bench/process_peaks
SCAN_WORK=$WORK/scan

"$ROOT/bench/make-scan-corpus.sh" "$WORK"
SCAN_FILES=$(tr -cd '\0' <"$SCAN_WORK/corpus.list" | wc -c)
SEQ_FILES=$(tr -cd '\0' <"$SCAN_WORK/seq.list" | wc -c)
TINY_FILES=$(tr -cd '\0' <"$SCAN_WORK/tiny.list" | wc -c)
head -z -n "$JOBS" "$SCAN_WORK/tiny.list" >"$SCRATCH/tiny.jobs.list"

# The previous release, built from git into bench/work/baseline/ and run from
# its own build folder (so it finds whatever it starts beside it). Without
# it the rows against it say why they are missing.
BASE_TOOL=
BASE_COMMIT=
BASE_NOTE="baseline $BASELINE_REV: not built (see above)"
if [ -z "$BASELINE_REV" ]; then
  BASE_NOTE="no baseline (BENCH_BASELINE is empty)"
elif base_build=$("$ROOT/bench/build-baseline.sh" "$BASELINE_REV" "$WORK"); then
  BASE_TOOL=$base_build/reelsift/cli/reelsift
  BASE_COMMIT=$(basename "$(dirname "$base_build")")
  if [ ! -x "$BASE_TOOL" ]; then
    BASE_NOTE="baseline $BASELINE_REV: no reelsift/cli/reelsift in $base_build"
    BASE_TOOL=
  fi
fi
[ -n "$BASE_TOOL" ] || note "$BASE_NOTE"
BASE_NAME="baseline ${BASE_COMMIT:0:7}"

# throughput_row MEASURE INPUT KEY_A KEY_B PEER_NAME FACTOR: reelsift must
# describe at least FACTOR times as many files per second as the peer, so
# the wall-time ratio reelsift / peer must be at most 1 / FACTOR.
throughput_row() {
  local ours peer r cpu limit
  ours=$(median "$3" 1)
  peer=$(median "$4" 1)
  r=$(ratio "$ours" "$peer")
  cpu=$(ratio "$(median "$3" 3)" "$(median "$4" 3)")
  limit=$(awk -v f="$6" 'BEGIN {printf "%.4f", 1 / f}')
  row "$1" "$2" "$(ms "$ours")" "$5" "$(ms "$peer")" "$r" "$cpu" "<= $limit (${6}x)" \
    "$(verdict "$r" "<=" "$limit")"
}

# missing_row MEASURE INPUT: a row for a comparison with the baseline that
# could not be made.
missing_row() { row "$1" "$2" "" "$BASE_NOTE" "" "" "" "" "-"; }

# ------------------------------------------------ throughput, many workers

SCAN_ALL=("$TOOL" scan --jobs "$JOBS" "$SCAN_WORK/corpus")
BASE_ALL=("$BASE_TOOL" scan --jobs "$JOBS" "$SCAN_WORK/corpus")
FLOOR_ALL=("$SCAN_FLOOR" "$JOBS" "$SCAN_WORK/corpus.list")
label="$SCAN_FILES files, $JOBS jobs"
if [ -n "$BASE_TOOL" ]; then
  note "scan $label: reelsift, $BASE_NAME and scan_floor in turn, $SCAN_RUNS runs each"
  rotate "$SCAN_RUNS" SCAN_ALL:scan.all BASE_ALL:base.all FLOOR_ALL:floor.all
  timed_row scan "$label" scan.all base.all "$BASE_NAME" "<=" 1.05
else
  note "scan $label: reelsift and scan_floor in turn, $SCAN_RUNS runs each"
  rotate "$SCAN_RUNS" SCAN_ALL:scan.all FLOOR_ALL:floor.all
  missing_row scan "$label"
fi
throughput_row scan "$label" scan.all floor.all "floor" 0.8
# The work-sharing floor itself, in wall and CPU time.
timed_row scan "$label, wall" scan.all floor.all "floor" "<=" 1.05
cpu_row scan "$label, cpu" scan.all floor.all "floor" "<=" 1.05
[ -z "$BASE_TOOL" ] || timed_row scan "$label, $BASE_NAME" base.all floor.all "floor" - -

note "scan $label: reelsift vs ffprobe -of json per file (xargs -P $JOBS), $PEER_RUNS runs each"
FFPROBE_ALL=(sh -c 'xargs -0 -P "$1" -n 1 ffprobe -v error -of json -show_format -show_streams <"$2"'
  sh "$JOBS" "$SCAN_WORK/corpus.list")
rotate "$PEER_RUNS" SCAN_ALL:scan.all2 FFPROBE_ALL:ffprobe.all
throughput_row scan "$label" scan.all2 ffprobe.all "ffprobe xargs" 15

# ------------------------------------------------ throughput, one worker

SCAN_ONE=("$TOOL" scan --jobs 1 --files-from "$SCAN_WORK/seq.list" -0)
BASE_ONE=("$BASE_TOOL" scan --jobs 1 --files-from "$SCAN_WORK/seq.list" -0)
label="$SEQ_FILES files, 1 job"
if [ -n "$BASE_TOOL" ]; then
  note "scan $label: reelsift vs $BASE_NAME, $SCAN_RUNS runs each"
  rotate "$SCAN_RUNS" SCAN_ONE:scan.one BASE_ONE:base.one
  timed_row scan "$label" scan.one base.one "$BASE_NAME" "<=" 1.05
else
  missing_row scan "$label"
fi
note "scan $label: reelsift vs ffprobe one file after another, $PEER_RUNS runs each"
FFPROBE_ONE=(sh -c 'xargs -0 -n 1 ffprobe -v error -of json -show_format -show_streams <"$1"'
  sh "$SCAN_WORK/seq.list")
rotate "$PEER_RUNS" SCAN_ONE:scan.one2 FFPROBE_ONE:ffprobe.one
throughput_row scan "$label" scan.one2 ffprobe.one "ffprobe" 10

# ------------------------------------------------ exact stream facts

# scan --frames on ten minutes of the same packets in each container, 8
# names of one file a run, --jobs 1: against plain scan of the same names
# (what the facts add) and ffprobe -count_packets once per name, one after
# another (the pass users run for them today), in turn. MP4 and MOV,
# fragmented or not, hold a complete sample index, so the facts can cost
# next to nothing there; the others need a packet pass, which should still
# beat ffprobe's and read each byte about once.
FRAMES_WORK=$SCAN_WORK/frames
# indexed NAME: whether NAME's container holds a complete sample index.
indexed() { case $1 in *.mp4 | *.mov) return 0 ;; *) return 1 ;; esac; }
# bytes_read FILE [OPTION...]: the record's bytes_read for FILE with
# --frames (and the options), empty when the record has none.
bytes_read() {
  "$TOOL" scan --frames --jobs 1 "${@:2}" "$1" 2>/dev/null |
    python3 -c 'import json, sys; print(json.loads(sys.stdin.readline()).get("bytes_read", ""))'
}
# io_read FILE: the bytes the kernel counts as read (rchar of /proc/PID/io)
# by one scan --frames of FILE and its worker: a shell's own count after it
# has reaped the scan, which takes in what its reaped children read. The
# media is most of it; the rest is the record through the socket and pipe.
io_read() {
  sh -c '"$1" scan --frames --jobs 1 "$2" >/dev/null 2>&1; sed -n "s/^rchar: //p" /proc/$$/io' \
    sh "$TOOL" "$1"
}
for name in long.mp4 long_frag.mp4 long.mov long.ts long.mkv long.mp3 long.aac; do
  src=$FRAMES_WORK/$name
  links=$FRAMES_WORK/links.$name
  FRAMES_ALL=("$TOOL" scan --frames --jobs 1 "$links")
  PLAIN_ALL=("$TOOL" scan --jobs 1 "$links")
  COUNT_ALL=(sh -c 'for f in "$1"/*; do
    ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of json "$f" || exit
  done' sh "$links")
  note "scan --frames $name x 8: vs plain scan and ffprobe -count_packets, $FRAMES_RUNS runs each"
  rotate "$FRAMES_RUNS" FRAMES_ALL:"frames.$name" PLAIN_ALL:"plain.$name" COUNT_ALL:"count.$name"
  size=$(stat -c %s "$src")
  read_bytes=$(bytes_read "$src")
  io_bytes=$(io_read "$src")
  if indexed "$name"; then
    timed_row "scan --frames" "$name x 8" "frames.$name" "plain.$name" "plain scan" "<=" 1.2
    throughput_row "scan --frames" "$name x 8" "frames.$name" "count.$name" "ffprobe -count_packets" 10
    share_limit=0.02
  else
    timed_row "scan --frames" "$name x 8" "frames.$name" "plain.$name" "plain scan" - -
    throughput_row "scan --frames" "$name x 8" "frames.$name" "count.$name" "ffprobe -count_packets" 1.5
    share_limit=1.05
  fi
  # The record's count against the kernel's: it may not miss a read, and
  # the socket, pipe and list take a little more.
  if [ -n "$read_bytes" ] && [ -n "$io_bytes" ]; then
    io_share=$(awk -v r="$read_bytes" -v k="$io_bytes" 'BEGIN {printf "%.4f", k / r}')
    io_ok=$(awk -v r="$read_bytes" -v k="$io_bytes" 'BEGIN {print (k >= r && k <= r + 1048576) ? "ok" : "FAIL"}')
    row "bytes read" "$name, --frames, kernel's count" "$(mib "$((io_bytes / 1024))")" "bytes_read" \
      "$(mib "$((read_bytes / 1024))")" "$io_share" "" "bytes_read .. +1 MiB" "$io_ok"
  fi
  if [ -n "$read_bytes" ]; then
    share=$(awk -v r="$read_bytes" -v s="$size" 'BEGIN {printf "%.4f", r / s}')
    row "bytes read" "$name, --frames" "$(mib "$((read_bytes / 1024))")" "file size" \
      "$(mib "$((size / 1024))")" "$share" "" "<= $share_limit of size" \
      "$(verdict "$share" "<=" "$share_limit")"
  else
    row "bytes read" "$name, --frames" "" "no bytes_read in the record" "" "" "" \
      "<= $share_limit of size" FAIL
  fi
  # --keyframes on an index reads the keyframes alone, each once (a
  # fragmented file's fragment headers come on top).
  if [ "$name" = long.mp4 ] || [ "$name" = long.mov ]; then
    key_bytes=$(bytes_read "$src" --keyframes)
    if [ -n "$key_bytes" ]; then
      share=$(awk -v r="$key_bytes" -v s="$size" 'BEGIN {printf "%.4f", r / s}')
      row "bytes read" "$name, --keyframes" "$(mib "$((key_bytes / 1024))")" "file size" \
        "$(mib "$((size / 1024))")" "$share" "" "<= 0.10 of size" "$(verdict "$share" "<=" 0.10)"
    else
      row "bytes read" "$name, --keyframes" "" "no bytes_read in the record" "" "" "" \
        "<= 0.10 of size" FAIL
    fi
  fi
done

# ------------------------------------------------ integrity checks

# scan --verify at each level on the 10-minute files, --jobs 1, side by side
# with what it stands on or replaces, in turn: structure against --frames
# over the 8 names (the same pass, plus a few header reads; MP4 and MOV give
# up their index for the pass, so their rows are shown, not judged);
# payload against reading the same bytes (cat, cached); decode of the one
# file against ffmpeg decoding it to null on one thread.
VERIFY_RUNS=${BENCH_VERIFY_RUNS:-5}
DECODE_RUNS=${BENCH_DECODE_RUNS:-3}
for name in long.mp4 long.ts long.mkv long.mp3; do
  src=$FRAMES_WORK/$name
  links=$FRAMES_WORK/links.$name
  FRAMES_ALL=("$TOOL" scan --frames --jobs 1 "$links")
  STRUCTURE_ALL=("$TOOL" scan --verify=structure --jobs 1 "$links")
  PAYLOAD_ALL=("$TOOL" scan --verify=payload --jobs 1 "$links")
  CAT_ALL=(sh -c 'cat "$1"/* >/dev/null' sh "$links")
  note "scan --verify $name x 8: structure vs --frames, payload vs cat, $VERIFY_RUNS runs each"
  rotate "$VERIFY_RUNS" STRUCTURE_ALL:"structure.$name" FRAMES_ALL:"vframes.$name" \
    PAYLOAD_ALL:"payload.$name" CAT_ALL:"cat.$name"
  if indexed "$name"; then
    timed_row "scan --verify=structure" "$name x 8" "structure.$name" "vframes.$name" \
      "scan --frames" - -
  else
    timed_row "scan --verify=structure" "$name x 8" "structure.$name" "vframes.$name" \
      "scan --frames" "<=" 1.05
  fi
  timed_row "scan --verify=payload" "$name x 8" "payload.$name" "cat.$name" "cat > /dev/null" \
    "<=" 1.2
  DECODE_ONE=("$TOOL" scan --verify=decode --jobs 1 "$src")
  FFMPEG_ONE=(ffmpeg -nostdin -v error -threads 1 -i "$src" -f null -)
  note "scan --verify=decode $name: vs ffmpeg -threads 1 -f null, $DECODE_RUNS runs each"
  rotate "$DECODE_RUNS" DECODE_ONE:"decode.$name" FFMPEG_ONE:"ffdecode.$name"
  timed_row "scan --verify=decode" "$name" "decode.$name" "ffdecode.$name" \
    "ffmpeg -threads 1 -f null" "<=" 1.0
done

# ------------------------------------------------ record cost

# What a worker spends on each input, probe and record, without the engine
# (record_cost, in one process, after a warm-up pass): this tree against the
# records before complete records, fb5cd0c's (BENCH_RECORD_BASELINE), built
# from its sources with the same FFmpeg and flags by build-record-cost.sh,
# on the corpus's distinct files (base/, each once a round) and on a tiny
# file, where FFmpeg's own work is smallest and the record's share largest.
# Judged on CPU time per file, which a busy machine disturbs less than wall
# time; the wall-time ratio is shown beside it. The floor is the same open
# and probe on libavformat alone: what any record costs on top of FFmpeg.
RECORD_REV=${BENCH_RECORD_BASELINE-fb5cd0c}
RECORD_RUNS=${BENCH_RECORD_RUNS:-9}
RECORD_COST=$BUILD/bench/record_cost
BASE_RECORD_COST=
if [ -n "$RECORD_REV" ] &&
  BASE_RECORD_COST=$("$ROOT/bench/build-record-cost.sh" "$RECORD_REV" "$WORK"); then
  RECORD_NAME="records of ${RECORD_REV:0:7}"
else
  BASE_RECORD_COST=
  note "record cost: no baseline (BENCH_RECORD_BASELINE=$RECORD_REV), see above"
fi
# record_rotate RUNS ARRAY:KEY...: as rotate, for commands that print their
# own "WALL 0 CPU" sample (seconds per file).
record_rotate() {
  local runs=$1 entry i
  shift
  for entry in "$@"; do : >"$SCRATCH/${entry#*:}"; done
  for ((i = 0; i < runs; i++)); do
    for entry in "$@"; do
      local cmd="${entry%%:*}[@]"
      "${!cmd}" 2>/dev/null >>"$SCRATCH/${entry#*:}" || { note "failed: ${!cmd}"; exit 1; }
    done
  done
}
us() { awk -v s="$1" 'BEGIN {printf "%.1f us", s * 1e6}'; }
# record_row INPUT KEY_A KEY_B PEER_NAME OP LIMIT: CPU time per file, judged
# on its ratio (OP "-": shown only); the wall-time ratio beside it.
record_row() {
  local ours peer r wall target=- result=-
  ours=$(median "$2" 3)
  peer=$(median "$3" 3)
  r=$(ratio "$ours" "$peer")
  wall=$(ratio "$(median "$2" 1)" "$(median "$3" 1)")
  if [ "$5" != - ]; then
    target="cpu $5 $6"
    result=$(verdict "$r" "$5" "$6")
  fi
  row "record cost" "$1" "$(us "$ours") cpu" "$4" "$(us "$peer") cpu" "$r" "wall $wall" "$target" "$result"
}
for list in base tiny; do
  case $list in
    base) rounds=5 label="base/ ($(tr -cd '\0' <"$SCAN_WORK/base.list" | wc -c) files), per file" ;;
    tiny) rounds=1 label="tiny.wav ($TINY_FILES names), per file" ;;
  esac
  REC_OURS=("$RECORD_COST" "$SCAN_WORK/$list.list" "$rounds")
  REC_FLOOR=("$RECORD_COST" --floor "$SCAN_WORK/$list.list" "$rounds")
  REC_BASE=("$BASE_RECORD_COST" "$SCAN_WORK/$list.list" "$rounds")
  note "record cost on $list: reelsift${BASE_RECORD_COST:+, $RECORD_NAME} and the floor in turn, $RECORD_RUNS runs each"
  if [ -n "$BASE_RECORD_COST" ]; then
    record_rotate "$RECORD_RUNS" REC_OURS:"rec.$list" REC_BASE:"brec.$list" REC_FLOOR:"frec.$list"
    if [ "$list" = base ]; then
      record_row "$label" "rec.$list" "brec.$list" "$RECORD_NAME" "<=" 1.1
    else
      record_row "$label" "rec.$list" "brec.$list" "$RECORD_NAME" - -
    fi
  else
    record_rotate "$RECORD_RUNS" REC_OURS:"rec.$list" REC_FLOOR:"frec.$list"
    row "record cost" "$label" "" "no baseline (BENCH_RECORD_BASELINE)" "" "" "" "cpu <= 1.1" "-"
  fi
  record_row "$label" "rec.$list" "frec.$list" "libavformat floor" - -
  [ -z "$BASE_RECORD_COST" ] ||
    record_row "$label, $RECORD_NAME" "brec.$list" "frec.$list" "libavformat floor" - -
done

# ------------------------------------------------ start-up

# The whole process on one tiny file; then what each further file costs in
# one worker, and what each further worker costs (the worker's start-up
# plus one tiny file), from the medians' differences. CPU time (user +
# system of the tool and its workers) for the workers: they start side by
# side, so their start-up hardly shows in wall time on an idle machine.
TINY_ONE=("$TOOL" scan --jobs 1 "$SCAN_WORK/tiny.wav")
TINY_MANY=("$TOOL" scan --jobs 1 -0 --files-from "$SCAN_WORK/tiny.list")
TINY_JOBS=("$TOOL" scan --jobs "$JOBS" -0 --files-from "$SCRATCH/tiny.jobs.list")
BASE_TINY_ONE=("$BASE_TOOL" scan --jobs 1 "$SCAN_WORK/tiny.wav")
BASE_TINY_MANY=("$BASE_TOOL" scan --jobs 1 -0 --files-from "$SCAN_WORK/tiny.list")
BASE_TINY_JOBS=("$BASE_TOOL" scan --jobs "$JOBS" -0 --files-from "$SCRATCH/tiny.jobs.list")
our_cmds=(TINY_ONE:tiny.one TINY_MANY:tiny.many)
base_cmds=(BASE_TINY_ONE:btiny.one BASE_TINY_MANY:btiny.many)
if [ "$JOBS" -gt 1 ]; then
  our_cmds+=(TINY_JOBS:tiny.jobs)
  base_cmds+=(BASE_TINY_JOBS:btiny.jobs)
fi
[ -n "$BASE_TOOL" ] || base_cmds=()
note "scan start-up: 1 and $TINY_FILES tiny files with 1 job, $JOBS with $JOBS jobs, $STARTUP_RUNS runs each"
rotate "$STARTUP_RUNS" "${our_cmds[@]}" "${base_cmds[@]}"

# One file at the default --jobs, as a user runs it: workers start only as
# inputs wait for them, so this is one worker's start, against the previous
# release (which forked its workers) and one ffprobe run of the same file.
SMALL_DEFAULT=("$TOOL" scan "$SCAN_WORK/small.mp4")
BASE_SMALL_DEFAULT=("$BASE_TOOL" scan "$SCAN_WORK/small.mp4")
FFPROBE_SMALL=(ffprobe -v error -of json -show_format -show_streams "$SCAN_WORK/small.mp4")
cp "$ROOT/samples/sample.mp4" "$SCAN_WORK/small.mp4"
default_cmds=(SMALL_DEFAULT:small.default FFPROBE_SMALL:small.ffprobe)
[ -z "$BASE_TOOL" ] || default_cmds+=(BASE_SMALL_DEFAULT:bsmall.default)
note "scan start-up: 1 file at the default --jobs vs${BASE_TOOL:+ $BASE_NAME and} one ffprobe run, $STARTUP_RUNS runs each"
rotate "$STARTUP_RUNS" "${default_cmds[@]}"
if [ -n "$BASE_TOOL" ]; then
  timed_row start-up "1 file, default --jobs (wall)" small.default bsmall.default "$BASE_NAME" "<=" 1
  cpu_row start-up "1 file, default --jobs" small.default bsmall.default "$BASE_NAME" "<=" 1
else
  missing_row start-up "1 file, default --jobs"
fi
timed_row start-up "1 file, default --jobs (wall)" small.default small.ffprobe "one ffprobe run" "<=" 0.6
cpu_row start-up "1 file, default --jobs" small.default small.ffprobe "one ffprobe run" "<=" 0.6

# per KEY_MANY KEY_ONE COLUMN COUNT: (median of MANY - median of ONE) / (COUNT - 1)
per() {
  awk -v a="$(median "$1" "$3")" -v b="$(median "$2" "$3")" -v n="$4" \
    'BEGIN {printf "%.6f", (a - b) / (n - 1)}'
}
ms2() { awk -v s="$1" 'BEGIN {printf "%.2f ms", s * 1000}'; }
# startup_row MEASURE INPUT OURS BASE: OURS and BASE in seconds; BASE empty
# without a baseline. Shown, not judged.
startup_row() {
  if [ -n "$4" ]; then
    row "$1" "$2" "$(ms2 "$3")" "$BASE_NAME" "$(ms2 "$4")" "$(ratio "$3" "$4")" "" "-" "-"
  else
    row "$1" "$2" "$(ms2 "$3")" "$BASE_NOTE" "" "" "" "-" "-"
  fi
}
b1= bf= bw= bc=
if [ -n "$BASE_TOOL" ]; then
  b1=$(median btiny.one 1)
  bc=$(median btiny.one 3)
  bf=$(per btiny.many btiny.one 1 "$TINY_FILES")
fi
startup_row start-up "1 tiny file, 1 job (wall)" "$(median tiny.one 1)" "$b1"
startup_row start-up "1 tiny file, 1 job (cpu)" "$(median tiny.one 3)" "$bc"
startup_row start-up "each further file, 1 job (wall)" \
  "$(per tiny.many tiny.one 1 "$TINY_FILES")" "$bf"
if [ "$JOBS" -gt 1 ]; then
  [ -z "$BASE_TOOL" ] || bw=$(per btiny.jobs btiny.one 3 "$JOBS")
  startup_row start-up "each further worker (cpu)" "$(per tiny.jobs tiny.one 3 "$JOBS")" "$bw"
  further=$(per tiny.jobs tiny.one 3 "$JOBS")
  row start-up "each further worker (cpu), judged" "$(ms2 "$further")" "" "" "" "" "<= 10 ms" \
    "$(awk -v s="$further" 'BEGIN {print (s <= 0.010) ? "PASS" : "FAIL"}')"
  [ -z "$BASE_TOOL" ] || bw=$(median btiny.jobs 1)
  startup_row start-up "$JOBS tiny files, $JOBS jobs (wall)" "$(median tiny.jobs 1)" "$bw"
fi

# ------------------------------------------------ memory

# High-water marks of the parent and of its largest worker (process_peaks),
# for 1,000 and 100,000 entries of the same files: the parent holds one
# directory's names per level of the walk and a task per worker, a worker
# one input at a time, whatever the list's length. The reference for a
# worker is a bare libavformat process that has probed every distinct file
# of the library once (scan_floor 1 on base/).
# peaks KEY CMD...: one run of CMD under process_peaks; appends
# "PARENT_KIB LARGEST_CHILD_KIB MAXRSS_KIB" to KEY (the last exact: the
# largest of the command and its reaped children, from wait4).
peaks() {
  local key=$SCRATCH/$1 parent child count maxrss wall code
  shift
  read -r parent child count maxrss wall code < <("$PROCESS_PEAKS" "$@")
  if [ "$code" != 0 ]; then
    note "failed (exit $code): $*"
    exit 1
  fi
  echo "$parent $child $maxrss" >>"$key"
}
note "scan peak memory: 1,000 vs 100,000 entries, --jobs $JOBS, $SCAN_MEM_RUNS runs each"
for key in mem.small mem.large bmem.small bmem.large mem.floor; do : >"$SCRATCH/$key"; done
for ((i = 0; i < SCAN_MEM_RUNS; i++)); do
  for size in small large; do
    peaks "mem.$size" "$TOOL" scan --jobs "$JOBS" "$SCAN_WORK/$size"
    [ -z "$BASE_TOOL" ] || peaks "bmem.$size" "$BASE_TOOL" scan --jobs "$JOBS" "$SCAN_WORK/$size"
  done
  peaks mem.floor "$SCAN_FLOOR" 1 "$SCAN_WORK/base.list"
done
# mem_row MEASURE INPUT KEY COLUMN: ours against the baseline, shown.
mem_row() {
  local ours peer
  ours=$(median "mem.$3" "$4")
  if [ -n "$BASE_TOOL" ]; then
    peer=$(median "bmem.$3" "$4")
    row "$1" "$2" "$(mib "$ours")" "$BASE_NAME" "$(mib "$peer")" "$(ratio "$ours" "$peer")" "" "-" "-"
  else
    row "$1" "$2" "$(mib "$ours")" "$BASE_NOTE" "" "" "" "-" "-"
  fi
}
# growth_row MEASURE COLUMN LIMIT_MIB: large - small within LIMIT_MIB.
growth_row() {
  local delta ok
  delta=$(awk -v a="$(median mem.large "$2")" -v b="$(median mem.small "$2")" 'BEGIN {print a - b}')
  ok=$(awk -v d="$delta" -v l="$3" 'BEGIN {print (d <= l * 1024) ? "PASS" : "FAIL"}')
  row "$1" "100,000 - 1,000 entries" "$(mib "$delta")" "" "" "" "" "within $3 MiB" "$ok"
}
mem_row "parent HWM" "scan 1,000 entries" small 1
mem_row "parent HWM" "scan 100,000 entries" large 1
growth_row "parent growth" 1 2
mem_row "worker HWM" "largest, 1,000 entries" small 2
mem_row "worker HWM" "largest, 100,000 entries" large 2
growth_row "worker growth" 2 2
# Within 4 MiB of the previous release's largest worker.
if [ -n "$BASE_TOOL" ]; then
  ours=$(median mem.large 2)
  peer=$(median bmem.large 2)
  ok=$(awk -v a="$ours" -v b="$peer" 'BEGIN {print (a - b <= 4096) ? "PASS" : "FAIL"}')
  row "worker HWM" "largest, 100,000 entries" "$(mib "$ours")" "$BASE_NAME" "$(mib "$peer")" \
    "$(ratio "$ours" "$peer")" "" "within +4 MiB" "$ok"
fi
# The bare process lives a tenth of a second, too short to sample to its
# end: its figure is wait4's (it is the larger of scan_floor's two).
ours=$(median mem.large 2)
floor_kib=$(median mem.floor 3)
ok=$(awk -v a="$ours" -v b="$floor_kib" 'BEGIN {print (a - b <= 4096) ? "PASS" : "FAIL"}')
row "worker HWM" "largest, 100,000 entries" "$(mib "$ours")" "bare probe of base/" \
  "$(mib "$floor_kib")" "$(ratio "$ours" "$floor_kib")" "" "within +4 MiB" "$ok"
