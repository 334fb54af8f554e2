# The verdict rows, sourced by run.sh: how often scan --verify is right on a
# labelled set (bench/make-verdict-set.sh: about 50 kinds of intact file,
# each also cut, zeroed and with a block dropped or duplicated), beside
# `ffmpeg -v error -i FILE -f null -`, whose verdict on a file is "found"
# when it prints any error or exits non-zero. Uses run.sh's note and
# WORK/TOOL/SCRATCH; writes its own table (VERDICT_TABLE, printed by run.sh
# after the timed rows) and the number of families that missed a target
# (VERDICT_FAILS). Per file results: WORK/verdicts/results.tsv.
# Targets, per container family: no false alarm on an intact file at either
# level (any verdict but intact or unchecked is an alarm); of the
# truncations (cuts and zeroed tails), at least 95% found by
# --verify=structure and never a smaller share than ffmpeg finds. Dropped
# and duplicated blocks are shown, not judged.
# Knobs: BENCH_VERDICT_JOBS (the scans' --jobs and the number of ffmpeg
# runs at a time, default nproc).

VERDICT_JOBS=${BENCH_VERDICT_JOBS:-$(nproc)}
VSET=$WORK/verdicts

"$ROOT/bench/make-verdict-set.sh" "$WORK"
VLIST=$SCRATCH/verdicts.list
awk -F'\t' -v set="$VSET/set" 'NR > 1 {printf "%s/%s%c", set, $1, 0}' "$VSET/manifest.tsv" >"$VLIST"
vfiles=$(($(wc -l <"$VSET/manifest.tsv") - 1))

# verdicts_of LEVEL: "path<TAB>verdict<TAB>evidence" for every file of the
# set from one scan at LEVEL. A record without a verify object (a timeout or
# crash) is "unchecked"; a file with no record at all, "missing".
verdicts_of() {
  "$TOOL" scan --jobs "$VERDICT_JOBS" --verify="$1" -0 --files-from "$VLIST" \
    2>"$SCRATCH/verdicts.$1.log" |
    python3 -c '
import json, sys
for line in sys.stdin:
    r = json.loads(line)
    if "path" not in r:
        continue
    v = r.get("verify") or {}
    print("%s\t%s\t%s" % (r["path"], v.get("verdict", "unchecked"), ",".join(v.get("evidence", []))))
' || true
}

note "verdicts: $vfiles labelled files, scan --verify=structure"
verdicts_of structure >"$SCRATCH/verdicts.structure"
note "verdicts: scan --verify=decode"
verdicts_of decode >"$SCRATCH/verdicts.decode"
note "verdicts: ffmpeg -v error -f null, $VERDICT_JOBS at a time"
# One line a file: path, 1 when ffmpeg found a fault (an error line or a
# non-zero exit) else 0, and its first error line.
xargs -0 -P "$VERDICT_JOBS" -n 1 sh -c '
  err=$(ffmpeg -nostdin -v error -i "$0" -f null - 2>&1 </dev/null); rc=$?
  found=0; { [ "$rc" != 0 ] || [ -n "$err" ]; } && found=1
  printf "%s\t%s\t%s\n" "$0" "$found" "$(printf "%s" "$err" | head -n 1 | tr "\t" " ")"
' <"$VLIST" >"$SCRATCH/verdicts.ffmpeg"

# Joined per file: the manifest's columns, then structure verdict and
# evidence, decode verdict and evidence, ffmpeg found and its first error.
awk -F'\t' -v OFS='\t' -v set="$VSET/set/" '
  FILENAME != ARGV[4] && index($1, set) == 1 { $1 = substr($1, length(set) + 1) }
  FILENAME ~ /verdicts\.structure$/ { sv[$1] = $2; se[$1] = $3; next }
  FILENAME ~ /verdicts\.decode$/ { dv[$1] = $2; de[$1] = $3; next }
  FILENAME ~ /verdicts\.ffmpeg$/ { fv[$1] = $2; fe[$1] = $3; next }
  FNR == 1 { print $0, "structure", "structure_evidence", "decode", "decode_evidence", "ffmpeg",
             "ffmpeg_error"; next }
  { p = $1
    print $0, (p in sv) ? sv[p] : "missing", se[p], (p in dv) ? dv[p] : "missing", de[p],
          (p in fv) ? fv[p] : "missing", fe[p] }
' "$SCRATCH/verdicts.structure" "$SCRATCH/verdicts.decode" "$SCRATCH/verdicts.ffmpeg" \
  "$VSET/manifest.tsv" >"$VSET/results.tsv"

# The table: per family, then all families. Columns 10-15 of results.tsv:
# structure, its evidence, decode, its evidence, ffmpeg (1 found), its error.
VERDICT_TABLE=$SCRATCH/verdicts.table
awk -F'\t' '
  function alarm(v) { return v != "intact" && v != "unchecked" && v != "missing" }
  function pct(a, n) { return n ? sprintf("%.0f%%", 100 * a / n) : "-" }
  function add(f, key, v) { c[f, key] += v }
  NR == 1 { next }
  { fam = $2; cls = $5; lab = $4
    s = alarm($10); d = alarm($12); ff = ($14 == 1)
    for (k = 0; k < 2; k++) {
      f = k ? "all" : fam
      if (cls == "intact") {
        add(f, "intact", 1); add(f, "fa_s", s); add(f, "fa_d", d); add(f, "fa_f", ff)
      } else if ($6 == "no") {
        add(f, "silent", 1)
      } else if (cls == "truncation") {
        add(f, "tr", 1); add(f, "tr_s", s); add(f, "tr_d", d); add(f, "tr_f", ff)
        t = (lab ~ /^cut/) ? "cut" : "zero"
        add(f, t, 1); add(f, t "_s", s); add(f, t "_f", ff)
      } else {
        t = (lab ~ /^drop/) ? "drop" : "dup"
        add(f, t, 1); add(f, t "_s", s); add(f, t "_d", d); add(f, t "_f", ff)
      }
    }
    if (!(fam in seen)) { seen[fam] = 1; order[++n] = fam }
  }
  END {
    name["mp4"] = "MP4/MOV"; name["mkv"] = "Matroska"; name["ts"] = "MPEG-TS"; name["ogg"] = "Ogg"
    name["flac"] = "FLAC"; name["mp3"] = "MP3"; name["wavavi"] = "WAV/AVI"
    name["audio"] = "other audio"; name["other"] = "other (FLV, PS, ASF)"; name["all"] = "all"
    order[++n] = "all"
    print "family|intact|false alarms s / d / ffmpeg|truncations|found: structure|decode|ffmpeg|" \
      "cuts s / ff|zeroed s / ff|dropped 4k s / d / ff|duplicated 4k s / d / ff|target|result"
    for (i = 1; i <= n; i++) {
      f = order[i]
      miss = ""
      if (c[f, "fa_s"] || c[f, "fa_d"]) miss = miss " false-alarms"
      # The share goals name the families above; other containers are judged
      # on false alarms alone.
      judged = (f != "other")
      if (judged && c[f, "tr"] && c[f, "tr_s"] < 0.95 * c[f, "tr"]) miss = miss " <95%"
      if (judged && c[f, "tr_s"] < c[f, "tr_f"]) miss = miss " <ffmpeg"
      printf "%s|%d|%d / %d / %d|%d%s|%s|%s|%s|%s / %s|%s / %s|%s / %s / %s of %d|%s / %s / %s of %d|" \
        "%s|%s\n", name[f], c[f, "intact"], c[f, "fa_s"], c[f, "fa_d"], c[f, "fa_f"], c[f, "tr"],
        c[f, "silent"] ? sprintf(" (+%d silent)", c[f, "silent"]) : "",
        pct(c[f, "tr_s"], c[f, "tr"]), pct(c[f, "tr_d"], c[f, "tr"]), pct(c[f, "tr_f"], c[f, "tr"]),
        pct(c[f, "cut_s"], c[f, "cut"]), pct(c[f, "cut_f"], c[f, "cut"]),
        pct(c[f, "zero_s"], c[f, "zero"]), pct(c[f, "zero_f"], c[f, "zero"]),
        c[f, "drop_s"], c[f, "drop_d"], c[f, "drop_f"], c[f, "drop"],
        c[f, "dup_s"], c[f, "dup_d"], c[f, "dup_f"], c[f, "dup"],
        judged ? "0 alarms, s >= 95%, s >= ff" : "0 alarms", (miss == "") ? "PASS" : "FAIL" miss
    }
  }' "$VSET/results.tsv" | awk -F'|' '
  { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    for (r = 1; r <= NR; r++) {
      line = ""
      for (i = 1; i <= NF; i++) line = line sprintf("%-" w[i] "s  ", cell[r, i])
      sub(/ +$/, "", line); print line
    }
  }' >"$VERDICT_TABLE"
VERDICT_FAILS=$(grep -v '^all ' "$VERDICT_TABLE" | grep -c ' FAIL' || true)

# Under the table: every false alarm, and every truncation structure missed,
# with what each tool said, so a miss can be looked at without a rerun.
{
  echo
  echo "False alarms on intact files (file: structure / decode / ffmpeg):"
  awk -F'\t' 'NR > 1 && $5 == "intact" {
      a = ($10 != "intact" && $10 != "unchecked") || ($12 != "intact" && $12 != "unchecked")
      if (a || $14 == 1) {
        printf "  %s: %s [%s] / %s [%s] / %s\n", $1, $10, $11, $12, $13, ($14 == 1) ? $15 : "silent"
        k++ } }
    END { if (!k) print "  none" }' "$VSET/results.tsv"
  echo "Truncations --verify=structure calls intact, by kind (decode / ffmpeg found them too: +):"
  awk -F'\t' 'NR > 1 && $5 == "truncation" && $6 == "yes" {
      if (!($3 in seen)) { seen[$3] = 1; order[++n] = $3; fam[$3] = $2 }
      if ($10 == "intact" || $10 == "unchecked" || $10 == "missing") {
        miss[$3] = miss[$3] sprintf(" %s(%s/%s)", $4, ($12 != "intact" && $12 != "unchecked" &&
          $12 != "missing") ? "+" : "-", ($14 == 1) ? "+" : "-"); k++ } }
    END { for (i = 1; i <= n; i++) if (order[i] in miss) printf "  %s/%s:%s\n", fam[order[i]],
            order[i], miss[order[i]]
          if (!k) print "  none" }' "$VSET/results.tsv"
  echo "Per file: $VSET/results.tsv"
} >>"$VERDICT_TABLE"
