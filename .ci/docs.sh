#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the API reference (the `docs` target) when doxygen is installed, and
# skips with a note when it is not; installs nothing.
# Usage: .ci/docs.sh [BUILD_DIR]   (default: build/docs)
# OPCFS_DOCS_WERROR=ON in the environment fails the step on any Doxygen
# warning, undocumented public members included.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/docs}"

if ! command -v doxygen >/dev/null 2>&1; then
  echo "docs: doxygen is not installed; skipped"
  exit 0
fi

generator=""
if command -v ninja >/dev/null 2>&1; then generator="-G Ninja"; fi
# Only the docs target is built, so tests, examples and benchmarks stay out.
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" $generator \
  -DOPCFS_BUILD_TESTS=OFF -DOPCFS_BUILD_EXAMPLES=OFF -DOPCFS_BUILD_BENCHMARKS=OFF \
  -DOPCFS_DOCS_WERROR="${OPCFS_DOCS_WERROR:-OFF}" >/dev/null
cmake --build "$build" --target docs
[ -f "$build/docs/html/index.html" ] || { echo "docs: no index.html written" >&2; exit 1; }
echo "docs: $(doxygen --version), reference in $build/docs/html/index.html"
