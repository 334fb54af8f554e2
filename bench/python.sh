# The Python package's rows, sourced by run.sh after the scan rows (it uses
# run.sh's helpers and the scan corpus of make-scan-corpus.sh): reelsift.scan
# against the tool's scan and against ffprobe run per file from a thread
# pool; reelsift.probe file after file against the floor (libavformat alone,
# one process); reelsift.dask on a LocalCluster against one tool scan.
# Knobs: BENCH_PY_RUNS (default 5), BENCH_PY_PEER_RUNS (ffprobe, default 3),
# BENCH_JOBS (default: nproc).

PY_RUNS=${BENCH_PY_RUNS:-5}
PY_PEER_RUNS=${BENCH_PY_PEER_RUNS:-3}
PY_JOBS=${BENCH_JOBS:-$(nproc)}
PY_WORK=$WORK/scan
PYTHON=/usr/bin/python3
PY_BENCH=(env "PYTHONPATH=$BUILD/python" "$PYTHON" "$ROOT/bench/python_bench.py")

if ! env "PYTHONPATH=$BUILD/python" "$PYTHON" -c 'import reelsift, reelsift.dask' 2>/dev/null; then
  note "no Python package in $BUILD/python (pybind11, Dask): no Python rows"
  row "python" "-" "" "not built" "" "" "" "" "-"
else
  "$ROOT/bench/make-scan-corpus.sh" "$WORK"
  PY_FILES=$(tr -cd '\0' <"$PY_WORK/corpus.list" | wc -c)
  PY_SEQ=$(tr -cd '\0' <"$PY_WORK/seq.list" | wc -c)
  label="$PY_FILES files, $PY_JOBS jobs"

  note "python scan $label: reelsift.scan vs the tool's scan, $PY_RUNS runs each"
  PY_SCAN=("${PY_BENCH[@]}" scan "$PY_JOBS" "$PY_WORK/corpus.list")
  CLI_SCAN=("$TOOL" scan --jobs "$PY_JOBS" -0 --files-from "$PY_WORK/corpus.list")
  rotate "$PY_RUNS" PY_SCAN:py.scan CLI_SCAN:py.cli
  timed_row "python scan" "$label" py.scan py.cli "reelsift scan" "<=" 1.2

  note "python scan $label: reelsift.scan vs ffprobe per file from a pool, $PY_PEER_RUNS runs each"
  PY_FFPROBE=("${PY_BENCH[@]}" ffprobe "$PY_JOBS" "$PY_WORK/corpus.list")
  rotate "$PY_PEER_RUNS" PY_SCAN:py.scan2 PY_FFPROBE:py.ffprobe
  throughput_row "python scan" "$label" py.scan2 py.ffprobe "subprocess ffprobe pool" 25

  note "python probe $PY_SEQ files, one process: reelsift.probe vs scan_floor 1, $PY_RUNS runs each"
  PY_PROBE=("${PY_BENCH[@]}" probe "$PY_WORK/seq.list")
  PY_FLOOR=("$SCAN_FLOOR" 1 "$PY_WORK/seq.list")
  rotate "$PY_RUNS" PY_PROBE:py.probe PY_FLOOR:py.floor
  timed_row "python probe" "$PY_SEQ files, 1 process" py.probe py.floor "floor" "<=" 1.2

  note "python probe $PY_SEQ files from 8 threads vs 1 thread, $PY_RUNS runs each"
  PY_PROBE8=("${PY_BENCH[@]}" probe-threads 8 "$PY_WORK/seq.list")
  PY_PROBE1=("${PY_BENCH[@]}" probe-threads 1 "$PY_WORK/seq.list")
  rotate "$PY_RUNS" PY_PROBE8:py.probe8 PY_PROBE1:py.probe1
  throughput_row "python probe" "$PY_SEQ files, 8 threads" py.probe8 py.probe1 "1 thread" 5

  # A record of 40 MB (one tag): read in linear time, as the tool writes it.
  PY_BIG="$WORK/big-record.ffmeta"
  if [ ! -s "$PY_BIG" ]; then
    { printf ';FFMETADATA1\ntitle='; head -c 41943040 /dev/zero | tr '\0' t; printf '\n'; } >"$PY_BIG"
  fi
  note "python scan of one 40 MB record vs the tool's scan, $PY_RUNS runs each"
  PY_BIG_SCAN=("${PY_BENCH[@]}" big-record "$PY_BIG")
  CLI_BIG_SCAN=("$TOOL" scan --jobs 1 "$PY_BIG")
  rotate "$PY_RUNS" PY_BIG_SCAN:py.big CLI_BIG_SCAN:py.bigcli
  timed_row "python scan" "one 40 MB record" py.big py.bigcli "reelsift scan" "<=" 1.2

  note "dask $label: LocalCluster 2 workers x $((PY_JOBS / 2)) jobs vs the tool's scan, $PY_RUNS runs each"
  read -r dask_s cli_s < <("${PY_BENCH[@]}" dask "$PY_JOBS" "$PY_WORK/corpus.list" "$PY_RUNS" "$TOOL")
  r=$(ratio "$dask_s" "$cli_s")
  row "dask scan" "$label, 2 x $((PY_JOBS / 2))" "$(ms "$dask_s")" "reelsift scan" "$(ms "$cli_s")" \
    "$r" "" "<= 1.3" "$(verdict "$r" "<=" 1.3)"
fi
