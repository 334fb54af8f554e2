#!/usr/bin/env bash
# Builds bench/record_cost.cc against the sources of a git revision, for the
# record-cost row to run beside this tree's, and prints the program's path.
# Usage:
#   bench/build-record-cost.sh REV WORK
# The sources are those build-baseline.sh takes out of git into
# WORK/baseline/COMMIT/src (it builds the revision's tool too); the program
# is built in Release into WORK/baseline/COMMIT/record_cost, once per commit
# and version of record_cost.cc. Exit status 1, with the reason on standard
# error, when the revision cannot be had or the program does not build.
set -euo pipefail
REV=$1
WORK=$2
ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${JOBS:-$(nproc)}

say() { echo "build-record-cost.sh: $*" >&2; }

base_build=$("$ROOT/bench/build-baseline.sh" "$REV" "$WORK")
dir=$(dirname "$base_build")
out=$dir/record_cost
stamp=$(sha1sum "$ROOT/bench/record_cost.cc" "$ROOT/bench/record_cost/CMakeLists.txt" | sha1sum)
if [ ! -x "$out/record_cost" ] || [ "$(cat "$out/built" 2>/dev/null)" != "$stamp" ]; then
  say "building record_cost against ${dir##*/} ..."
  rm -rf "$out"
  if ! { cmake -S "$ROOT/bench/record_cost" -B "$out" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DREELSIFT_TREE="$dir/src" &&
    cmake --build "$out" -j "$JOBS" --target record_cost; } >"$dir/record_cost.log" 2>&1; then
    say "record_cost did not build against ${dir##*/}; see $dir/record_cost.log"
    exit 1
  fi
  echo "$stamp" >"$out/built"
fi
echo "$out/record_cost"
