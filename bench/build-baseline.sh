#!/usr/bin/env bash
# Builds the tool as it was at a git revision, for the benchmarks to run side
# by side with this tree's, and prints the build folder. Usage:
#   bench/build-baseline.sh REV WORK
# The revision's files come out of git (git archive, so the checkout is left
# alone) into WORK/baseline/COMMIT/src and are built in Release into
# WORK/baseline/COMMIT/build, once per commit: a finished build is reused.
# The tool is run from that build folder, where whatever it starts (its scan
# workers) lies beside it. Exit status 1, with the reason on standard error,
# when the revision cannot be had (no git, not a git checkout, a shallow
# clone without it) or does not build.
set -euo pipefail
REV=$1
WORK=$2
ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${JOBS:-$(nproc)}

say() { echo "build-baseline.sh: $*" >&2; }

command -v git >/dev/null || { say "git not found (Debian: git)"; exit 1; }
commit=$(git -C "$ROOT" rev-parse --verify --quiet "$REV^{commit}") || {
  say "no commit $REV in $ROOT"
  exit 1
}
dir=$WORK/baseline/$commit
if [ ! -e "$dir/built" ]; then
  say "building the baseline tool at ${commit:0:12} into $dir ..."
  rm -rf "$dir"
  mkdir -p "$dir/src"
  git -C "$ROOT" archive --format=tar "$commit" | tar -x -C "$dir/src"
  # The tool and what it installs beside it; no tests, fuzz checks or benchmarks.
  if ! { cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DREELSIFT_BUILD_TESTS=OFF \
    -DREELSIFT_BUILD_FUZZ=OFF -DREELSIFT_BUILD_BENCH=OFF &&
    cmake --build "$dir/build" -j "$JOBS"; } >"$dir/build.log" 2>&1; then
    say "the baseline at ${commit:0:12} did not build; see $dir/build.log"
    exit 1
  fi
  touch "$dir/built"
fi
echo "$dir/build"
