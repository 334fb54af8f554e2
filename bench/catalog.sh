# The catalog rows, sourced by run.sh: it uses run.sh's helpers (sample,
# median, row, ...) and adds rows to the same table. The tree is made by
# make-catalog-tree.sh (1,000,000 entries, mostly hard links).
# Knobs: BENCH_CATALOG_ENTRIES (default 1000000), BENCH_CATALOG_RUNS (runs
# per side, default 5), BENCH_JOBS (default: nproc).
CATALOG_ENTRIES=${BENCH_CATALOG_ENTRIES:-1000000}
CATALOG_RUNS=${BENCH_CATALOG_RUNS:-5}
CATALOG_JOBS=${BENCH_JOBS:-$(nproc)}
# Defined by scan.sh too, which BENCH_ONLY=catalog leaves out.
PROCESS_PEAKS=${PROCESS_PEAKS:-$BUILD/bench/process_peaks}
"$ROOT/bench/make-catalog-tree.sh" "$WORK" "$CATALOG_ENTRIES"
CTREE=$WORK/catalog/tree
CATALOG=$SCRATCH/tree.catalog
entries=$(printf "%'d" "$CATALOG_ENTRIES" 2>/dev/null || echo "$CATALOG_ENTRIES")

# The full scan that fills the catalog, then the same plain scan without one.
note "catalog: first scan --catalog of $entries entries, --jobs $CATALOG_JOBS"
: >"$SCRATCH/cat.full"
: >"$SCRATCH/cat.plain"
sample_any() { # like sample, but a scan with failed inputs (exit 1) counts too
  local file=$1 wall rss code cpu
  shift
  read -r wall rss code cpu < <("$RUNSTAT" "$@")
  if [ "$code" != 0 ] && [ "$code" != 1 ]; then
    note "failed (exit $code): $*"
    exit 1
  fi
  echo "$wall $rss $cpu" >>"$file"
}
sample_any "$SCRATCH/cat.full" "$TOOL" scan --jobs "$CATALOG_JOBS" --catalog "$CATALOG" "$CTREE"
note "catalog: plain scan of $entries entries, --jobs $CATALOG_JOBS"
sample_any "$SCRATCH/cat.plain" "$TOOL" scan --jobs "$CATALOG_JOBS" "$CTREE"

# An operator's reader left open in a read transaction through the
# rescans, as a sqlite3 shell would be: they neither fail nor slow for it.
mkfifo "$SCRATCH/reader.in"
sqlite3 -readonly "$CATALOG" <"$SCRATCH/reader.in" >"$SCRATCH/reader.out" &
reader=$!
exec {reader_in}>"$SCRATCH/reader.in"
printf '.timeout 2000\nBEGIN;\nSELECT count(*) FROM entries;\n' >&"$reader_in"

note "catalog: no-change rescans against find -printf, $CATALOG_RUNS runs each, a reader open"
CMD_A=("$TOOL" scan --jobs "$CATALOG_JOBS" --catalog "$CATALOG" --changes "$CTREE")
CMD_B=(find "$CTREE" -printf '%p %s %T@ %i\n')
alternate "$CATALOG_RUNS" cat.changes cat.find
CMD_A=("$TOOL" scan --jobs "$CATALOG_JOBS" --catalog "$CATALOG" "$CTREE")
alternate "$CATALOG_RUNS" cat.served cat.find2
exec {reader_in}>&-
wait "$reader" || { note "the reader failed: $(cat "$SCRATCH/reader.out")"; exit 1; }
timed_row "scan --catalog" "$entries entries, no change, --changes, a reader open" cat.changes \
  cat.find "find -printf" "<=" 1.5
timed_row "scan --catalog" "$entries entries, no change, all printed, a reader open" cat.served \
  cat.find2 "find -printf" "<=" 3
timed_row "scan --catalog" "$entries entries, no change, --changes" cat.changes cat.plain \
  "plain scan" "<=" 0.02
timed_row "scan --catalog" "$entries entries, no change, all printed" cat.served cat.plain \
  "plain scan" "<=" 0.02
timed_row "scan --catalog" "$entries entries, first run (fills it)" cat.full cat.plain \
  "plain scan" - -

# The whole process tree's peak: the parent alone when no worker starts.
read -r parent child count maxrss _ code < <("$PROCESS_PEAKS" "${CMD_A[@]}")
[ "$code" = 0 ] || { note "failed (exit $code): ${CMD_A[*]}"; exit 1; }
ok=$(awk -v k="$maxrss" -v c="$count" 'BEGIN {print (k <= 200 * 1024 && c == 0) ? "PASS" : "FAIL"}')
row "peak RSS" "scan --catalog, $entries entries, all printed" "$(mib "$maxrss")" \
  "workers started: $count" "" "" "" "<= 200 MiB, 0 workers" "$ok"
read -r parent child count maxrss _ code < <("$PROCESS_PEAKS" "$TOOL" scan --jobs "$CATALOG_JOBS" \
  --catalog "$CATALOG" --changes "$CTREE")
[ "$code" = 0 ] || { note "failed (exit $code): scan --changes"; exit 1; }
ok=$(awk -v k="$maxrss" -v c="$count" 'BEGIN {print (k <= 200 * 1024 && c == 0) ? "PASS" : "FAIL"}')
row "peak RSS" "scan --catalog --changes, $entries entries" "$(mib "$maxrss")" \
  "workers started: $count" "" "" "" "<= 200 MiB, 0 workers" "$ok"

# 1% touched: exactly those are described again, and --changes prints them.
touched=$(tr -cd '\0' <"$WORK/catalog/touch.list" | wc -c)
xargs -0 touch <"$WORK/catalog/touch.list"
"$TOOL" scan --jobs "$CATALOG_JOBS" --catalog "$CATALOG" --changes "$CTREE" >"$SCRATCH/cat.touched" \
  2>"$SCRATCH/cat.touched.err" || true
described=$(wc -l <"$SCRATCH/cat.touched")
ok=$( [ "$described" = "$touched" ] && echo PASS || echo FAIL)
row "scan --catalog" "$entries entries, 1% touched, --changes" "$described described" \
  "touched" "$touched" "" "" "= touched" "$ok"
