#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Reliability stage of CI: the libFuzzer targets for a bounded time each, and
# the concurrency tests under ThreadSanitizer. The fault sweeps, real faults
# and bad-input tests run with the normal suite (ctest --preset default/asan).
#
# Needs clang++ and its libFuzzer runtime (Debian 12: clang-14, libclang-rt-14-dev).
# Usage: .ci/reliability.sh [SECONDS_PER_FUZZER]   (default 30)
set -eu
cd "$(dirname "$0")/.."

seconds="${1:-30}"
fuzzers="fuzz_time fuzz_time_paths fuzz_text_conversions fuzz_text_case fuzz_path fuzz_iri
  fuzz_multistatus fuzz_s3_replies fuzz_s3_keys"

# ---- fuzzing (ASan + UBSan; any crash, leak or sanitizer report fails) ----
cmake --preset fuzz
# shellcheck disable=SC2086
cmake --build --preset fuzz --target $fuzzers

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for fuzzer in $fuzzers; do
  echo "== $fuzzer: ${seconds}s"
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  mkdir -p "$work/$fuzzer"
  if ! "build/fuzz/fuzz/$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/$fuzzer-" \
      "$work/$fuzzer" "fuzz/corpus/$fuzzer" > "$work/$fuzzer.log" 2>&1; then
    tail -n 60 "$work/$fuzzer.log"
    for artifact in "$work/$fuzzer"-*; do
      [ -e "$artifact" ] && echo "reproducer: $artifact ($(od -An -tx1 "$artifact" | head -c 400))"
    done
    echo "$fuzzer: FAILED" >&2
    exit 1
  fi
  grep -E 'stat::number_of_executed_units|cov:' "$work/$fuzzer.log" | tail -n 2
done

# ---- concurrency under ThreadSanitizer --------------------------------------
cmake --preset tsan
cmake --build --preset tsan --target reliability_concurrency_tests
ctest --preset tsan -L concurrency
