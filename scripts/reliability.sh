#!/usr/bin/env bash
# The reliability checks CI runs after `make test`:
#   asan      the whole suite under ASan + UBSan (g++), the fuzz corpus and
#             regression replays and the hostile-input test included
#   tsan      the suite under TSan, the threaded reader tests among it (the
#             fuzz-labelled tests are left to the asan step: slow under TSan
#             and single-threaded)
#   libfuzzer a short libFuzzer run of fuzz_reader (clang), from the seed corpus
#   valgrind  memcheck of the tool on good and bad inputs: no error, nothing
#             definitely or indirectly lost
# Prints a summary with each step's result and time; exits non-zero when any
# step failed. Usage: scripts/reliability.sh [STEP...]   (default: all four)
# Knobs (environment): JOBS (default nproc), FUZZ_SECONDS (60),
# TSAN_TESTS (a ctest -R regex to run fewer tests under TSan).
# The step functions are called through `step`, which shellcheck cannot see.
# shellcheck disable=SC2317
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root="$PWD"

jobs="${JOBS:-$(nproc)}"
fuzz_seconds="${FUZZ_SECONDS:-60}"
tsan_tests="${TSAN_TESTS:-}"

scripts/install-deps.sh build test fuzz check || exit 1

results=()
failed=0
started_all=$SECONDS

# step NAME COMMAND...: runs one check, recording its result and time.
step() {
  local name="$1" start=$SECONDS status
  shift
  echo "=== $name"
  if "$@"; then status=ok; else status=FAILED; failed=1; fi
  results+=("$(printf '%-10s %-7s %5ds' "$name" "$status" $((SECONDS - start)))")
  echo "=== $name: $status ($((SECONDS - start))s)"
}

asan() {
  cmake --preset asan >/dev/null &&
    cmake --build --preset asan -j "$jobs" &&
    ctest --preset asan -j "$jobs" || return 1
  # The hostile-input outcome tables the suite wrote.
  echo "--- hostile-input outcomes (build/asan/fuzz/hostile/*.md)"
  summarize_hostile build/asan/fuzz/hostile
}

# Per table the hostile test wrote: how many cases each command described
# (d), failed to open with an FFmpegError (f) or the platform's text (s),
# failed to read midway (r, copy only), and the slowest run.
summarize_hostile() {
  local dir="$1"
  [ -d "$dir" ] || return 0
  awk -F' [|] ' '
    /^### / { table = $0; sub(/^### /, "", table); order[++tables] = table; next }
    /^[|] / && $1 != "| case" && $1 !~ /^[|]---/ {
      cases[table]++
      for (i = 3; i <= 5; i++) {
        split($i, w, " ")
        k = w[1] == "describes" ? "d" : w[1] == "ffmpeg-error" ? "f" : \
            w[1] == "system-error" ? "s" : w[1] == "read-error" ? "r" : "x"
        n[table, i, k]++
      }
      ms = $6 + 0
      if (ms > slowest[table]) slowest[table] = ms
    }
    END {
      printf "| %-18s | %5s | %-9s | %-13s | %-13s | %7s |\n", "table", "cases", \
        "info d/f", "reader d/f/s", "copy d/r/f", "max ms"
      printf "|---|---|---|---|---|---|\n"
      for (t = 1; t <= tables; t++) {
        name = order[t]
        printf "| %-18s | %5d | %-9s | %-13s | %-13s | %7d |\n", name, cases[name], \
          (n[name, 3, "d"] + 0) "/" (n[name, 3, "f"] + 0), \
          (n[name, 4, "d"] + 0) "/" (n[name, 4, "f"] + 0) "/" (n[name, 4, "s"] + 0), \
          (n[name, 5, "d"] + 0) "/" (n[name, 5, "r"] + 0) "/" (n[name, 5, "f"] + 0), \
          slowest[name]
        other += n[name, 3, "x"] + n[name, 4, "x"] + n[name, 5, "x"]
      }
      if (other) printf "%d runs with another outcome: see the tables\n", other
    }' "$dir"/*.md
}

tsan() {
  cmake --preset tsan >/dev/null && cmake --build --preset tsan -j "$jobs" || return 1
  # TSan cannot start where the kernel randomizes mmap addresses too widely;
  # running without address randomization is the documented way around.
  local prefix=()
  local probe
  probe="$(find build/tsan/tests -name 'stream_concurrency_test' -type f | head -n 1)"
  if [ -n "$probe" ] && ! "$probe" --gtest_list_tests >/dev/null 2>&1; then
    echo "tsan: the test binary does not start; retrying without ASLR"
    prefix=(setarch "$(uname -m)" -R)
  fi
  local filter=(-LE fuzz)
  [ -z "$tsan_tests" ] || filter+=(-R "$tsan_tests")
  "${prefix[@]}" ctest --preset tsan -j "$jobs" "${filter[@]}" --no-tests=error
}

# Whether FFmpeg alone (uninstrumented, none of the project's code) already
# needs a tenth of the fuzzer's time limit or a quarter of its memory limit
# for the input: then a timeout or OOM on it is FFmpeg's own behaviour.
ffmpeg_own() {
  local line ms mb
  line="$(build/ci/fuzz/ffmpeg_alone "$1")" || return 1
  echo "  ffmpeg alone: $line"
  ms="$(sed -n 's/.*: \([0-9]*\) ms, .*/\1/p' <<<"$line")"
  mb="$(sed -n 's/.* ms, \([0-9]*\) MB peak.*/\1/p' <<<"$line")"
  [ "${ms:-0}" -ge 1000 ] || [ "${mb:-0}" -ge 512 ]
}

libfuzzer() {
  if ! command -v clang++ >/dev/null; then
    echo "libfuzzer: clang++ not found, skipped"
    return 0
  fi
  local build=build/fuzz run=build/fuzz/run
  cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$jobs" &&
    cmake --preset ci >/dev/null && cmake --build --preset ci -j "$jobs" --target ffmpeg_alone ||
    return 1
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts"
  # New inputs go to the scratch corpus; the seed corpus is only read. With
  # -jobs the log is fuzz-0.log in the working directory.
  (cd "$run" && "$root/$build/fuzz/fuzz_reader" -jobs=1 -workers=1 \
    -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$root/$run/artifacts/" corpus "$root/fuzz/corpus" >/dev/null 2>&1)
  local log="$run/fuzz-0.log"
  [ -f "$log" ] || { echo "libfuzzer: no log"; return 1; }
  local execs rate last seconds
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")"
  last="$(grep -E '^#[0-9]+' "$log" | tail -n 1)"
  seconds="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")"
  count() { find "$run/artifacts" -name "$1-*" | wc -l; }
  local crashes timeouts ooms leaks
  crashes="$(($(count crash) + $(count deadly-signal)))"
  timeouts="$(count timeout)"
  ooms="$(count oom)"
  leaks="$(count leak)"
  echo "libfuzzer: ${execs:-?} execs in ${seconds:-<$fuzz_seconds}s, ${rate:-?} exec/s," \
    "corpus $(find "$run/corpus" -type f | wc -l) new + $(find fuzz/corpus -type f | wc -l) seeds"
  echo "libfuzzer: last status: ${last:-none}"
  echo "libfuzzer: crashes $crashes, timeouts $timeouts, ooms $ooms, leaks $leaks," \
    "slow units $(count slow-unit)"
  local bad=0 artifact
  if [ $((crashes + leaks)) -ne 0 ] || grep -qE '^SUMMARY: .*(Sanitizer|deadly signal)' "$log"; then
    bad=1
  fi
  # A timeout or OOM fails the step unless FFmpeg alone reproduces it. A
  # timeout is first run again alone, with the same limit: one that then
  # ends in time was the machine's load (the campaign shares its cores with
  # whatever else runs), not the input's.
  for artifact in "$run"/artifacts/timeout-* "$run"/artifacts/oom-*; do
    [ -e "$artifact" ] || continue
    case "$(basename "$artifact")" in
      timeout-*)
        if "$root/$build/fuzz/fuzz_reader" -timeout=10 -rss_limit_mb=2048 "$artifact" \
          >"$run/again-$(basename "$artifact").log" 2>&1; then
          echo "  $(basename "$artifact"): in time when run alone (the machine's load), not failed"
          continue
        fi
        ;;
    esac
    if ffmpeg_own "$artifact"; then
      echo "  $(basename "$artifact"): FFmpeg's own (see fuzz/README.md), not failed"
    else
      echo "  $(basename "$artifact"): not explained by FFmpeg alone"
      bad=1
    fi
  done
  if [ "$bad" -ne 0 ]; then
    grep -A 30 -E '^==[0-9]+==' "$log" | head -n 60
    echo "libfuzzer: artifacts in $run/artifacts; replay with fuzz_replay FILE"
    return 1
  fi
}

# valgrind_one TOOL WORK N COMMAND INPUT: one run of the tool under memcheck;
# its log goes to WORK/vg-N.log, its exit status and arguments to WORK/rc-N.
valgrind_one() {
  local tool="$1" work="$2" n="$3" command="$4" input="$5"
  local args=("$command" "$input")
  [ "$command" = copy ] && args+=("$work/out-$n.payload")
  valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --log-file="$work/vg-$n.log" "$tool" "${args[@]}" \
    >/dev/null 2>&1
  echo "$? $command $input" >"$work/rc-$n"
}

valgrind_check() {
  # An uninstrumented build (the one `make test` made): valgrind and the
  # sanitizers do not mix.
  cmake --preset ci >/dev/null &&
    cmake --build --preset ci -j "$jobs" --target reelsift make_hostile || return 1
  local tool=build/ci/reelsift/cli/reelsift work=build/ci/valgrind
  rm -rf "$work"
  mkdir -p "$work"
  # Bad inputs: hostile variants of one fixture, the empty, the missing, a
  # directory, and a playlist naming a fixture (followed by path, refused
  # through a byte source).
  build/ci/fuzz/make_hostile "$work/hostile" tests/data/h264_aac.mp4 >/dev/null || return 1
  : >"$work/empty.mp4"
  mkdir -p "$work/directory.mkv"
  printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n%s\n#EXT-X-ENDLIST\n' \
    "$root/tests/data/mpeg2_mp2.ts" >"$work/playlist.m3u8"
  local inputs=(
    tests/data/h264_aac.mp4 tests/data/three_streams.mkv tests/data/mpeg2_mp2.ts
    tests/data/audio_stereo.mp3 tests/data/audio_opus.ogg tests/data/mjpeg.avi
    tests/data/truncated.mp4 tests/data/garbage.bin
    "$work/hostile/h264_aac.prefix-000512.mp4" "$work/hostile/h264_aac.flip-05.mp4"
    "$work/hostile/h264_aac.zero-tail10pct.mp4" "$work/hostile/h264_aac.random-scatter10permille.mp4"
    "$work/empty.mp4" "$work/directory.mkv" "$work/missing.mp4" "$work/playlist.m3u8"
  )
  local runs=() input cmd n=0
  for input in "${inputs[@]}"; do
    for cmd in info reader copy; do
      n=$((n + 1))
      runs+=("$n $cmd $input")
    done
  done
  # One valgrind per run, a few at a time; each writes its own log.
  export -f valgrind_one
  printf '%s\n' "${runs[@]}" | xargs -P "$jobs" -L 1 bash -c 'valgrind_one "$@"' _ "$tool" "$work"
  local bad=0 rc logn
  printf '%-8s %-4s %-6s %-9s %-9s %s\n' status exit cmd def-lost ind-lost input
  for ((logn = 1; logn <= n; logn++)); do
    read -r rc cmd input <"$work/rc-$logn"
    local def ind errs
    def="$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$work/vg-$logn.log")"
    ind="$(sed -n 's/.*indirectly lost: \([0-9,]*\) bytes.*/\1/p' "$work/vg-$logn.log")"
    errs="$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$work/vg-$logn.log")"
    # The tool itself exits 0 or 1; 99 is valgrind's verdict.
    if [ "$rc" -gt 1 ] || [ "${errs:-1}" != 0 ]; then
      bad=1
      printf '%-8s ' FAILED
    else
      printf '%-8s ' ok
    fi
    printf '%-4s %-6s %-9s %-9s %s\n' "$rc" "$cmd" "${def:-0}" "${ind:-0}" "${input#"$root"/}"
    if [ "$rc" -gt 1 ] || [ "${errs:-1}" != 0 ]; then
      grep -E '^==[0-9]+== (Invalid|Conditional|.*lost|   (at|by))' "$work/vg-$logn.log" | head -n 30
    fi
  done
  echo "valgrind: $n runs, $( [ "$bad" = 0 ] && echo 'no errors, nothing definitely or indirectly lost' || echo 'FAILURES above')"
  return "$bad"
}

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(asan tsan libfuzzer valgrind)
for name in "${steps[@]}"; do
  case "$name" in
    asan | tsan | libfuzzer) step "$name" "$name" ;;
    valgrind) step valgrind valgrind_check ;;
    *) echo "reliability.sh: unknown step: $name" >&2; exit 2 ;;
  esac
done

echo
echo "=== reliability summary"
printf '%s\n' "${results[@]}"
echo "total: $((SECONDS - started_all))s"
exit "$failed"
