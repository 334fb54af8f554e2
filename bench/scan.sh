# The scan measurements, sourced by run.sh after its copy and info rows: it
# uses run.sh's helpers (sample, alternate, median, row, ...) and adds rows
# to the same table. The library it describes is made by
# make-scan-corpus.sh. Knobs: BENCH_SCAN_RUNS (runs per side, default 5),
# BENCH_SCAN_MEM_RUNS (default 1), BENCH_JOBS (default: nproc).

SCAN_RUNS=${BENCH_SCAN_RUNS:-5}
SCAN_MEM_RUNS=${BENCH_SCAN_MEM_RUNS:-1}
JOBS=${BENCH_JOBS:-$(nproc)}
SCAN_FLOOR=$BUILD/bench/scan_floor
TREE_PEAK=$BUILD/bench/tree_peak
SCAN_WORK=$WORK/scan

"$ROOT/bench/make-scan-corpus.sh" "$WORK"
SCAN_FILES=$(tr -cd '\0' <"$SCAN_WORK/corpus.list" | wc -c)
SEQ_FILES=$(tr -cd '\0' <"$SCAN_WORK/seq.list" | wc -c)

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

note "scan $SCAN_FILES files, --jobs $JOBS: reelsift vs ffprobe -of json per file (xargs -P $JOBS), $SCAN_RUNS runs each"
CMD_A=("$TOOL" scan --jobs "$JOBS" "$SCAN_WORK/corpus")
CMD_B=(sh -c 'xargs -0 -P "$1" -n 1 ffprobe -v error -of json -show_format -show_streams <"$2"'
  sh "$JOBS" "$SCAN_WORK/corpus.list")
alternate "$SCAN_RUNS" scan.all ffprobe.all
throughput_row scan "$SCAN_FILES files, $JOBS jobs" scan.all ffprobe.all "ffprobe xargs" 15

note "scan $SCAN_FILES files, --jobs $JOBS: reelsift vs scan_floor ($JOBS processes), $SCAN_RUNS runs each"
CMD_B=("$SCAN_FLOOR" "$JOBS" "$SCAN_WORK/corpus.list")
alternate "$SCAN_RUNS" scan.floor floor.all
throughput_row scan "$SCAN_FILES files, $JOBS jobs" scan.floor floor.all "floor" 0.85

note "scan $SEQ_FILES files, --jobs 1: reelsift vs ffprobe one file after another, $SCAN_RUNS runs each"
CMD_A=("$TOOL" scan --jobs 1 --files-from "$SCAN_WORK/seq.list" -0)
CMD_B=(sh -c 'xargs -0 -n 1 ffprobe -v error -of json -show_format -show_streams <"$1"'
  sh "$SCAN_WORK/seq.list")
alternate "$SCAN_RUNS" scan.one ffprobe.one
throughput_row scan "$SEQ_FILES files, 1 job" scan.one ffprobe.one "ffprobe" 10

# Peak memory of the whole tree (parent and workers, Pss summed, so shared
# library pages count once) against the length of the list.
note "scan peak memory: 1,000 vs 100,000 entries, --jobs $JOBS, $SCAN_MEM_RUNS runs each"
: >"$SCRATCH/scanmem.small"
: >"$SCRATCH/scanmem.large"
for ((i = 0; i < SCAN_MEM_RUNS; i++)); do
  for size in small large; do
    read -r kib wall code < <("$TREE_PEAK" "$TOOL" scan --jobs "$JOBS" "$SCAN_WORK/$size")
    if [ "$code" != 0 ]; then
      note "failed (exit $code): scan $SCAN_WORK/$size"
      exit 1
    fi
    echo "$wall $kib 0" >>"$SCRATCH/scanmem.$size"
  done
done
small=$(median scanmem.small 2)
large=$(median scanmem.large 2)
row "tree Pss" "scan 1,000 entries" "$(mib "$small")" "" "" "" "" "" ""
row "tree Pss" "scan 100,000 entries" "$(mib "$large")" "" "" "" "" "" ""
delta=$(awk -v a="$large" -v b="$small" 'BEGIN {print a - b}')
ok=$(awk -v d="$delta" 'BEGIN {print (d <= 8192) ? "PASS" : "FAIL"}')
row "Pss growth" "100,000 - 1,000 entries" "$(mib "$delta")" "" "" "" "" "within 8 MiB" "$ok"
