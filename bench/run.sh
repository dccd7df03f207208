#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds (if needed) and runs every benchmark of bench/, then prints one table:
# case, baseline median, subject median, ratio, goal, met / not met.
#
#   bench/run.sh [--smoke] [--only commit|save|listing|utilities|startup|s3] [build-dir]
#
# build-dir defaults to build/default. Files are made under
# $OPCFS_BENCH_DIR (default: <build-dir>/bench-work), on the build's file system.
# --smoke runs each case once on tiny inputs and judges no timing; it still
# fails when a benchmark crashes, a commit fails or a result is wrong.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
smoke=0
only=""
build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --only) shift; only="$1" ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) build="$1" ;;
  esac
  shift
done
build=${build:-$repo/build/default}
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPCFS_BUILD_BENCHMARKS=ON >&2
elif ! grep -q '^OPCFS_BUILD_BENCHMARKS:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake "$build" -DOPCFS_BUILD_BENCHMARKS=ON >&2
fi
startup_targets="process_pairs startup_plain startup_core save_c save_core"
if grep -q '^OPCFS_BUILD_WEBDAV:BOOL=ON' "$build/CMakeCache.txt"; then
  startup_targets="$startup_targets startup_webdav"
fi
# shellcheck disable=SC2086
cmake --build "$build" --target bench_commit bench_save bench_listing bench_utilities $startup_targets >&2
if [ "$smoke" -eq 0 ]; then
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  case "$type" in Release|RelWithDebInfo) ;; *) echo "run.sh: warning: build type '$type' is not optimised" >&2 ;; esac
fi

export OPCFS_BENCH_DIR="${OPCFS_BENCH_DIR:-$build/bench-work}"
mkdir -p "$OPCFS_BENCH_DIR"
gbench_args=""
if [ "$smoke" -eq 1 ]; then
  export OPCFS_BENCH_COMMIT_BYTES=65536 OPCFS_BENCH_SMALL_BYTES=4096 OPCFS_BENCH_SAVE_BYTES=65536
  export OPCFS_BENCH_FILES=60 OPCFS_BENCH_FOLDERS=6
  export OPCFS_BENCH_TEXT_UNITS=4096 OPCFS_BENCH_SHORT_UNITS=64 OPCFS_BENCH_CASE_UNITS=4096
  export OPCFS_BENCH_STAMPS=1000 OPCFS_BENCH_COPY_FILES=60 OPCFS_BENCH_LINES=200
  export OPCFS_BENCH_REPS=1 OPCFS_BENCH_WARMUP=0
  gbench_args="--benchmark_repetitions=1 --benchmark_min_time=0.000001"
fi

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
failed=""
for bench in commit save listing utilities; do
  if [ -n "$only" ] && [ "$only" != "$bench" ]; then continue; fi
  echo "== bench_$bench" >&2
  if [ "$bench" = utilities ]; then
    # shellcheck disable=SC2086
    "$build/bench/bench_$bench" $gbench_args >>"$rows" || failed="$failed bench_$bench"
  else
    "$build/bench/bench_$bench" >>"$rows" || failed="$failed bench_$bench"
  fi
done

# ---- start-up and one-shot commit: whole processes ---------------------------
# Each pair runs alternately in one process_pairs run. A program linking the
# core starts at most 1 ms later than a plain C++ program; one that links
# WebDAV is shown beside it. One 4 KiB commit in a process of its own, linking
# only the core, costs at most 1.5x the hand-written C durable save.
if [ -z "$only" ] || [ "$only" = startup ]; then
  echo "== start-up" >&2
  pairs="$build/bench/startup/process_pairs"
  bin="$build/bench/startup"
  reps=200
  if [ "$smoke" -eq 1 ]; then reps=3; fi
  work="$OPCFS_BENCH_DIR/startup"
  mkdir -p "$work"
  head -c 4096 /dev/urandom >"$work/source"
  cp "$work/source" "$work/target"
  {
    "$pairs" "start-up, program linking the core" "plain C++ program" growth-ms 1 "$reps" \
      -- "$bin/startup_plain" -- "$bin/startup_core" &&
      if [ -x "$bin/startup_webdav" ]; then
        "$pairs" "start-up, program linking WebDAV" "plain C++ program" growth-ms 0 "$reps" \
          -- "$bin/startup_plain" -- "$bin/startup_webdav"
      fi &&
      "$pairs" "one 4 KiB commit, whole process, core only" "C durable save process" ratio 1.5 \
        "$(((reps + 3) / 4))" -- "$bin/save_c" "$work/source" "$work/target" \
        -- "$bin/save_core" "$work/source" "$work/target"
  } >>"$rows" || failed="$failed start-up"
fi

# S3: a commit onto a single-node Ceph RADOS Gateway that bench_s3 starts
# itself (tests/providers/s3/ceph-cluster.sh); skipped without Ceph.
if [ -z "$only" ] || [ "$only" = s3 ]; then
  if command -v radosgw >/dev/null 2>&1 && command -v ceph-mon >/dev/null 2>&1; then
    cmake --build "$build" --target bench_s3 >&2
    echo "== bench_s3" >&2
    if [ "$smoke" -eq 1 ]; then
      OPCFS_BENCH_S3_BYTES=1048576 OPCFS_BENCH_S3_BIG_BYTES=16777216 \
        "$build/bench/bench_s3" >>"$rows" || failed="$failed bench_s3"
    else
      "$build/bench/bench_s3" >>"$rows" || failed="$failed bench_s3"
    fi
  else
    echo "== bench_s3 skipped: Ceph is not installed (ceph-mon ceph-osd radosgw)" >&2
  fi
fi

grep '^ROW' "$rows" | awk -F '\t' -v smoke="$smoke" '
function human(v, unit) {
  if (unit == "KiB") return sprintf("%.1f MiB", v / 1024)
  if (unit == "B") return v >= 1048576 ? sprintf("%.2f MiB", v / 1048576) : sprintf("%.1f KiB", v / 1024)
  if (v < 1e3) return sprintf("%.1f ns", v)
  if (v < 1e6) return sprintf("%.2f us", v / 1e3)
  if (v < 1e9) return sprintf("%.2f ms", v / 1e6)
  return sprintf("%.3f s", v / 1e9)
}
BEGIN {
  print "| case | baseline | baseline median | subject median | ratio | goal | result |"
  print "|---|---|---|---|---|---|---|"
}
{
  base = $4 + 0; subj = $5 + 0; goal = $8 + 0
  if ($7 == "growth-ms") {
    # Start-up: the extra time over the baseline; a goal of 0 is shown only.
    growth = (subj - base) / 1e6
    shown = sprintf("%+.2f ms", growth)
    if (goal > 0) { goaltext = sprintf("<= +%g ms", goal); met = growth <= goal }
    else { goaltext = "(shown only)"; met = -1 }
  } else if ($7 == "growth-MiB") {
    growth = (subj - base) / 1024
    shown = sprintf("+%.1f MiB", growth); goaltext = sprintf("<= +%g MiB", goal); met = growth <= goal
  } else {
    # A ninth field is the median of the paired per-round ratios.
    ratio = NF >= 9 ? $9 + 0 : (base > 0 ? subj / base : 0)
    shown = sprintf("%.2fx", ratio); goaltext = sprintf("<= %.2fx", goal); met = ratio > 0 && ratio <= goal
  }
  result = smoke == 1 ? "(smoke)" : (met == -1 ? "-" : (met ? "met" : "NOT MET"))
  printf "| %s | %s | %s | %s | %s | %s | %s |\n", $2, $3, human(base, $6), human(subj, $6), shown, goaltext, result
}'

if [ -n "$failed" ]; then
  echo "run.sh: FAILED:$failed" >&2
  exit 1
fi
