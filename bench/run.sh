#!/usr/bin/env bash
# Side-by-side benchmarks of reelsift against its peers. Usage:
#   bench/run.sh BUILD_DIR
# BUILD_DIR holds a build configured with -DREELSIFT_BUILD_BENCH=ON (make
# bench does all of it). Media inputs are made once with the ffmpeg CLI in
# bench/work/ and reused. Every pair runs alternately (A B A B ...) with
# stdout sent to /dev/null; each figure is the median of its runs. Output
# files go to bench/work/ and are deleted after every run.
# Knobs (environment): BENCH_RUNS (copy runs per side, default 11),
# BENCH_INFO_RUNS (default 15), BENCH_MEM_RUNS (default 3),
# BENCH_MIN_TIME (reader_bench seconds per repetition, default 0.2),
# BENCH_REPS (reader_bench repetitions, default 7), BENCH_ONLY (the parts to
# run, of "copy info scan hdr catalog memory read python verdicts"; default
# all); the scan rows have their own (bench/scan.sh), and so have the catalog
# rows (bench/catalog.sh), the Python rows (bench/python.sh, which needs the
# scan part's helpers) and the verdict rows (bench/verdicts.sh).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=$ROOT/bench/work
RUNS=${BENCH_RUNS:-11}
INFO_RUNS=${BENCH_INFO_RUNS:-15}
MEM_RUNS=${BENCH_MEM_RUNS:-3}
MIN_TIME=${BENCH_MIN_TIME:-0.2}
BENCH_REPS=${BENCH_REPS:-7}
ONLY=" ${BENCH_ONLY:-copy info scan hdr catalog memory read python verdicts} "
# part NAME: whether the part NAME is to run.
part() { [[ $ONLY == *" $1 "* ]]; }
# The large inputs below are made only for the parts that read them.
needs_inputs() { part copy || part info || part scan || part memory || part read; }

TOOL=$BUILD/reelsift/cli/reelsift
LIMIT=$BUILD/bench/limit
RUNSTAT=$BUILD/bench/runstat
READER_BENCH=$BUILD/bench/reader_bench
for bin in "$TOOL" "$LIMIT" "$RUNSTAT" "$READER_BENCH" "$BUILD/bench/scan_floor" \
  "$BUILD/bench/process_peaks" "$BUILD/bench/record_cost"; do
  if [ ! -x "$bin" ]; then
    echo "run.sh: $bin is missing; build with -DREELSIFT_BUILD_BENCH=ON first" >&2
    exit 1
  fi
done
for cmd in ffmpeg ffprobe; do
  command -v "$cmd" >/dev/null || { echo "run.sh: $cmd not found (Debian: ffmpeg)" >&2; exit 1; }
done

mkdir -p "$WORK"
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
SCRATCH=$(mktemp -d "$WORK/run.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
OUT=$WORK/out.bin
ROWS=$SCRATCH/rows
: >"$ROWS"

note() { echo "run.sh: $*" >&2; }

# ---------------------------------------------------------------- inputs

# make_input NAME FFMPEG_ARGS...: runs ffmpeg into NAME unless it exists.
# Written under a temporary name first, so an interrupted run is not reused.
make_input() {
  local name=$1
  shift
  [ -s "$WORK/$name" ] && return 0
  note "making $name ..."
  local tmp=$WORK/.tmp.$name
  ffmpeg -nostdin -v error -y "$@" "$tmp"
  mv "$tmp" "$WORK/$name"
  rm -f "$WORK/$name.meta"
}

if needs_inputs; then
  # Large packets: H.264 frames of ~75 KB at ~15 Mb/s, with AAC; ~60 MB.
  make_input video.mp4 \
    -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -t 32 -map 0:v -map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
    -b:v 20M -maxrate 20M -bufsize 20M -c:a aac -b:a 128k -f mp4
  # 4096-byte packets: the WAV demuxer reads 4 KiB at a time; ~100 MB.
  make_input pcm.wav \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -ac 2 -t 521 -c:a pcm_s16le -f wav
  # Small packets: 128 kb/s CBR MP3 frames are 417-418 bytes; ~30 MB.
  make_input audio.mp3 \
    -f lavfi -i "sine=frequency=440:sample_rate=44100" -ac 2 -t 1875 \
    -c:a libmp3lame -b:a 128k -compression_level 9 -f mp3
  # MPEG-TS (188-byte transport packets, PES reassembly) of the same content; ~50 MB.
  make_input video.ts -i "$WORK/video.mp4" -t 26 -map 0 -c copy -f mpegts
  # 1 GiB for the memory run: the MP4 looped, so it differs from the 60 MB run
  # in size only (same container, codecs and packets).
  make_input big.mp4 -stream_loop -1 -i "$WORK/video.mp4" -map 0 -c copy -fs 1073741824 -f mp4
fi

# meta NAME: "STREAMS PACKETS" of an input, counted once and cached.
meta() {
  local file=$WORK/$1.meta
  if [ ! -s "$file" ]; then
    ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of flat "$WORK/$1" |
      awk -F'"' '/^streams\.stream\./ {n++; p += $2} END {print n, p}' >"$file"
  fi
  cat "$file"
}

# The WAV must really come in 4 KiB packets, or the small-packet case lies.
if needs_inputs; then
  wav_packet=$(ffprobe -v error -read_intervals "%+#3" -show_entries packet=size -of csv=p=0 \
    "$WORK/pcm.wav" | sed -n 2p)
  if [ "$wav_packet" != 4096 ]; then
    note "warning: pcm.wav packets are $wav_packet bytes, not 4096"
  fi
fi

# ---------------------------------------------------------------- helpers

# sample FILE CMD...: one run; appends its wall seconds, peak KiB and CPU
# seconds to FILE.
sample() {
  local file=$1
  shift
  local wall rss code cpu
  read -r wall rss code cpu < <("$RUNSTAT" "$@")
  rm -f "$OUT"
  if [ "$code" != 0 ]; then
    note "failed (exit $code): $*"
    exit 1
  fi
  echo "$wall $rss $cpu" >>"$file"
}

# run_cmd ARRAY FILE: one sample of the command held in the array ARRAY.
run_cmd() {
  local -n cmd=$1
  sample "$2" "${cmd[@]}"
}

# rotate RUNS ARRAY:KEY...: runs the commands in turn (A B C A B C ...), each
# after one unrecorded warm-up, appending each one's samples to its KEY.
rotate() {
  local runs=$1 entry i
  shift
  for entry in "$@"; do run_cmd "${entry%%:*}" /dev/null; done
  for entry in "$@"; do : >"$SCRATCH/${entry#*:}"; done
  for ((i = 0; i < runs; i++)); do
    for entry in "$@"; do run_cmd "${entry%%:*}" "$SCRATCH/${entry#*:}"; done
  done
}

# alternate RUNS KEY_A KEY_B: runs the arrays CMD_A and CMD_B alternately,
# after one unrecorded warm-up each.
alternate() {
  local runs=$1 a=$SCRATCH/$2 b=$SCRATCH/$3 i
  sample /dev/null "${CMD_A[@]}"
  sample /dev/null "${CMD_B[@]}"
  : >"$a"
  : >"$b"
  for ((i = 0; i < runs; i++)); do
    sample "$a" "${CMD_A[@]}"
    sample "$b" "${CMD_B[@]}"
  done
}

# median KEY COLUMN
median() {
  awk -v c="$2" '{print $c}' "$SCRATCH/$1" | sort -g |
    awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# peak_kib KEY CMD...: one memory run, appended to KEY. GNU time's %M when
# /usr/bin/time is there (Debian package "time"), else runstat's own wait4
# figure, which is the same ru_maxrss.
peak_kib() {
  local key=$SCRATCH/$1
  shift
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f %M -o "$SCRATCH/time.out" "$@" >/dev/null
    rm -f "$OUT"
    echo "0 $(tail -n 1 "$SCRATCH/time.out") 0" >>"$key"
  else
    sample "$key" "$@"
  fi
}

# row MEASURE INPUT OURS PEER_NAME PEER RATIO CPU_RATIO TARGET VERDICT
row() { printf '%s|%s|%s|%s|%s|%s|%s|%s|%s\n' "$@" >>"$ROWS"; }

ms() { awk -v s="$1" 'BEGIN {printf "%.1f ms", s * 1000}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.2f MiB", k / 1024}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
# verdict RATIO OP LIMIT: PASS when RATIO OP LIMIT holds (OP is <= or <).
verdict() {
  awk -v r="$1" -v op="$2" -v l="$3" \
    'BEGIN {ok = (op == "<") ? (r < l) : (r <= l); print ok ? "PASS" : "FAIL"}'
}

# timed_row MEASURE INPUT KEY_A KEY_B PEER_NAME OP LIMIT: a row of wall-time
# medians, judged on the wall-time ratio; the CPU-time ratio (user + system)
# is shown beside it, as it suffers less from a busy machine. OP "-" shows
# the row without judging it.
timed_row() {
  local ours peer r cpu target=- result=-
  ours=$(median "$3" 1)
  peer=$(median "$4" 1)
  r=$(ratio "$ours" "$peer")
  cpu=$(ratio "$(median "$3" 3)" "$(median "$4" 3)")
  if [ "$6" != - ]; then
    target="$6 $7"
    result=$(verdict "$r" "$6" "$7")
  fi
  row "$1" "$2" "$(ms "$ours")" "$5" "$(ms "$peer")" "$r" "$cpu" "$target" "$result"
}

# cpu_row MEASURE INPUT KEY_A KEY_B PEER_NAME OP LIMIT: as timed_row, judged
# on the CPU-time ratio (user + system of the command and its descendants);
# the wall-time ratio beside it.
cpu_row() {
  local ours peer r wall
  ours=$(median "$3" 3)
  peer=$(median "$4" 3)
  r=$(ratio "$ours" "$peer")
  wall=$(ratio "$(median "$3" 1)" "$(median "$4" 1)")
  row "$1" "$2" "$(ms "$ours") cpu" "$5" "$(ms "$peer") cpu" "$r" "wall $wall" "cpu $6 $7" \
    "$(verdict "$r" "$6" "$7")"
}

# ---------------------------------------------------------------- copy

INPUTS=(video.mp4 pcm.wav audio.mp3 video.ts)
if part copy; then
  for input in "${INPUTS[@]}"; do
    src=$WORK/$input
    read -r streams packets < <(meta "$input")
    # Two floors: the payload alone, and the payload with the progress write
    # after every read that the tool must do. The first shows what that write
    # costs; the second is the one a copier with a live count can reach.
    note "copy $input ($streams streams, $packets packets): reelsift vs limit, $RUNS runs each"
    CMD_A=("$TOOL" copy "$src" "$OUT")
    CMD_B=("$LIMIT" "$src" "$OUT")
    alternate "$RUNS" "copy.$input" "limit.$input"
    timed_row copy "$input" "copy.$input" "limit.$input" "limit, payload only" - -
    note "copy $input: reelsift vs limit --progress, $RUNS runs each"
    CMD_B=("$LIMIT" --progress "$src" "$OUT")
    alternate "$RUNS" "copyp.$input" "limitp.$input"
    timed_row copy "$input" "copyp.$input" "limitp.$input" "limit --progress" "<=" 1.15

    if [ "$streams" = 1 ]; then
      note "copy $input: reelsift vs ffmpeg -f data, $RUNS runs each"
      CMD_B=(ffmpeg -nostdin -v error -y -i "$src" -map 0 -c copy -f data "$OUT")
      alternate "$RUNS" "copy2.$input" "ffdata.$input"
      timed_row copy "$input" "copy2.$input" "ffdata.$input" "ffmpeg -f data" "<" 1
    fi
  done
fi

# ---------------------------------------------------------------- info

if part info; then
  for input in "${INPUTS[@]}"; do
    src=$WORK/$input
    note "info $input: reelsift vs ffprobe, $INFO_RUNS runs each"
    CMD_A=("$TOOL" info "$src")
    CMD_B=(ffprobe -v error -show_format -show_streams "$src")
    alternate "$INFO_RUNS" "info.$input" "ffprobe.$input"
    timed_row info "$input" "info.$input" "ffprobe.$input" ffprobe "<=" 1
  done
fi

# ---------------------------------------------------------------- scan

if part scan; then
  # shellcheck source=bench/scan.sh
  . "$ROOT/bench/scan.sh"
  if part python; then
    # shellcheck source=bench/python.sh
    . "$ROOT/bench/python.sh"
  fi
fi

# ---------------------------------------------------------------- hdr

if part hdr; then
  # shellcheck source=bench/hdr.sh
  . "$ROOT/bench/hdr.sh"
fi

# ---------------------------------------------------------------- catalog

if part catalog; then
  # shellcheck source=bench/catalog.sh
  . "$ROOT/bench/catalog.sh"
fi

# ---------------------------------------------------------------- memory

if part memory; then
  for input in video.mp4 pcm.wav video.ts big.mp4; do
    src=$WORK/$input
    note "peak memory on $input: reelsift copy vs ffprobe, $MEM_RUNS runs each"
    : >"$SCRATCH/mem.$input"
    : >"$SCRATCH/memprobe.$input"
    for ((i = 0; i < MEM_RUNS; i++)); do
      peak_kib "mem.$input" "$TOOL" copy "$src" "$OUT"
      peak_kib "memprobe.$input" ffprobe -v error -show_format -show_streams "$src"
    done
    ours=$(median "mem.$input" 2)
    peer=$(median "memprobe.$input" 2)
    r=$(ratio "$ours" "$peer")
    row "peak RSS" "$input" "$(mib "$ours")" "ffprobe" "$(mib "$peer")" "$r" "" "< 1" \
      "$(verdict "$r" "<" 1)"
  done
  # Flat in input size: the 1 GiB run against the 60 MB one, same content.
  small=$(median "mem.video.mp4" 2)
  big=$(median "mem.big.mp4" 2)
  delta=$(awk -v a="$big" -v b="$small" 'BEGIN {print a - b}')
  ok=$(awk -v d="$delta" 'BEGIN {print (d <= 2048 && d >= -2048) ? "PASS" : "FAIL"}')
  row "RSS growth" "big.mp4 - video.mp4" "$(mib "$delta")" "" "" "" "" "within 2 MiB" "$ok"
fi

# ---------------------------------------------------------------- reader_bench

if part read; then
  note "reader_bench (min time ${MIN_TIME}s, $BENCH_REPS repetitions, randomly interleaved)"
  "$READER_BENCH" --inputs="$WORK" --benchmark_min_time="$MIN_TIME" \
    --benchmark_repetitions="$BENCH_REPS" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$SCRATCH/reader.csv" --benchmark_out_format=csv >&2
  # CSV columns: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,
  # items_per_second,... ; names look like "wav_4k/floor/4096_median".
  awk -F, '
    $1 ~ /_median"?$/ {
      name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
      split(name, p, "/")   # p[1] input, p[2] floor|reelsift, p[3] read size
      key = p[1] " read " p[3]
      bps[key, p[2]] = $6; ips[key, p[2]] = $7
      if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    }
    END {
      for (i = 1; i <= n; i++) {
        k = order[i]; o = bps[k, "reelsift"]; f = bps[k, "floor"]
        if (o == "" || f == "") continue
        printf "Read|%s|%.0f MiB/s %.2fM reads/s|floor|%.0f MiB/s %.2fM reads/s|%.3f||-|-\n",
          k, o / 1048576, ips[k, "reelsift"] / 1e6, f / 1048576, ips[k, "floor"] / 1e6, f / o
      }
    }' "$SCRATCH/reader.csv" | sort -t'|' -k2,2V >>"$ROWS"
fi

# ---------------------------------------------------------------- verdicts

VERDICT_FAILS=0
if part verdicts; then
  # shellcheck source=bench/verdicts.sh
  . "$ROOT/bench/verdicts.sh"
fi

# ---------------------------------------------------------------- table

echo
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')," \
  "$(uname -sr), $(ffmpeg -version | head -n 1 | cut -d' ' -f1-3)"
# The timed rows' legend and table, when any part made one (the verdict part
# alone makes none).
if [ -s "$ROWS" ]; then
  echo "Medians: copy $RUNS runs, info $INFO_RUNS runs, scan ${SCAN_RUNS:--} runs (against ffprobe ${PEER_RUNS:--}," \
    "start-up ${STARTUP_RUNS:--}), memory $MEM_RUNS runs per side, alternating, warm page cache." \
    "Ratio = reelsift / peer, wall time (for Read: time per byte);"
  echo "cpu ratio = the same for user + system time. Load average: $LOAD0 at start," \
    "$(cut -d' ' -f1-3 /proc/loadavg) at end."
  for input in "${INPUTS[@]}" big.mp4; do
    needs_inputs || break
    read -r streams packets < <(meta "$input")
    size=$(stat -c %s "$WORK/$input")
    printf '  %-10s %7.1f MB  %d stream(s)  %7d packets  %6.0f B/packet\n' "$input" \
      "$(awk -v s="$size" 'BEGIN {print s / 1e6}')" "$streams" "$packets" \
      "$(awk -v s="$size" -v p="$packets" 'BEGIN {print s / p}')"
  done
  if part scan; then
      echo "  scan corpus: $SCAN_FILES entries, hard links to $(ls "$SCAN_WORK/base" | wc -l) files" \
        "($(du -sh --apparent-size "$SCAN_WORK/base" | cut -f1)), $(ls "$SCAN_WORK/base" |
          sed 's/.*\.//' | sort -u | wc -l) extensions; the one-job rows use its first $SEQ_FILES;" \
        "--jobs $JOBS"
      if [ -n "$BASE_TOOL" ]; then
        echo "  baseline: $BASELINE_REV (commit $BASE_COMMIT) built in Release by bench/build-baseline.sh"
      else
        echo "  $BASE_NOTE"
      fi
  fi
  echo
  {
    echo "measure|input|reelsift|peer|peer figure|ratio|cpu ratio|target|result"
    cat "$ROWS"
  } | awk -F'|' '
    { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
    END {
      for (r = 1; r <= NR; r++) {
        line = ""
        for (i = 1; i <= 9; i++) line = line sprintf("%-" w[i] "s  ", cell[r, i])
        sub(/ +$/, "", line); print line
      }
    }'
fi
fails=$(awk -F'|' '$9 == "FAIL"' "$ROWS" | wc -l)
if part verdicts; then
  echo
  echo "Verdicts on the labelled set (bench/make-verdict-set.sh: $vfiles files, manifest" \
    "$VSET/manifest.tsv), --jobs $VERDICT_JOBS."
  echo "s = scan --verify=structure, d = --verify=decode, ff = ffmpeg -v error -i FILE -f null -" \
    "(found: an error line or a non-zero exit)."
  echo "Truncations: cuts at 25/50/75/95/99% and tails zeroed from 50% and 90% (all past the" \
    "first packet) and from the first packet on;"
  echo "silent: zeroed tails of PCM and IMA ADPCM (valid samples), in no share. Judged per" \
    "family, not on the \"all\" row."
  echo
  cat "$VERDICT_TABLE"
  fails=$((fails + VERDICT_FAILS))
fi
echo
echo "Targets missed: $fails"
