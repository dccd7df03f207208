#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Code hygiene: the licence line of every file (.ci/spdx.sh), what the providers include,
# formatting of every C++ file, clang-tidy over src/ (the checks of .clang-tidy; any finding
# fails) and the API reference with Doxygen's warnings as errors, so that an
# undocumented public member fails too.
# Usage: .ci/hygiene.sh [BUILD_DIR]   (default: build/default)
# Needs: clang-tidy-14 (run-clang-tidy-14 comes with it), doxygen, cmake.
# The build tree is configured when it is not yet; its compile_commands.json
# feeds clang-tidy. OPCFS_DOCS_WERROR is switched on for the docs step and
# set back to its previous value afterwards.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/default}"

fail() {
  echo "hygiene: $*" >&2
  exit 1
}

for tool in clang-tidy-14 run-clang-tidy-14 doxygen cmake; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed"
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  generator=""
  if command -v ninja >/dev/null 2>&1; then generator="-G Ninja"; fi
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$build" $generator >/dev/null
fi
build="$(cd "$build" && pwd)"
[ -f "$build/compile_commands.json" ] || fail "$build has no compile_commands.json"

work="$(mktemp -d)"
previous="$(sed -n 's/^OPCFS_DOCS_WERROR:BOOL=//p' "$build/CMakeCache.txt")"
restore() {
  status=$?
  if [ -n "$previous" ]; then
    cmake -S "$root" -B "$build" -DOPCFS_DOCS_WERROR="$previous" >/dev/null || status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap restore EXIT
trap 'exit 130' INT TERM

# ---- licence ----------------------------------------------------------------
"$root/.ci/spdx.sh" || fail "licence lines missing"

# ---- layering -----------------------------------------------------------------
# A provider's library sees the public headers (include/), the base
# (src/base) and the folders below providers/, never the core's private
# folders: what it included from them it could not link.
private="$(cd "$root/src" && for d in */; do [ "$d" = "base/" ] || printf '%s|' "${d%/}"; done)"
leaks="$(cd "$root" && git grep -n -E "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<](${private%|})/" -- providers || true)"
if [ -n "$leaks" ]; then
  echo "$leaks" >&2
  fail "providers include private headers of the core (allowed: include/, src/base, providers/)"
fi
echo "hygiene: providers include only public headers, the base and their own folders"

# ---- clang-format -----------------------------------------------------------
command -v clang-format-14 >/dev/null 2>&1 || fail "clang-format-14 is not installed"
(cd "$root" && git ls-files '*.cpp' '*.hpp' | xargs clang-format-14 --dry-run --Werror) \
  || fail "clang-format: sources differ from .clang-format (run clang-format-14 -i on them)"
echo "hygiene: sources formatted as .clang-format says"

# ---- clang-tidy -------------------------------------------------------------
# The regex picks the library's sources out of the compile database; each
# file finds the repository's .clang-tidy above it.
status=0
run-clang-tidy-14 -clang-tidy-binary "$(command -v clang-tidy-14)" -p "$build" -quiet \
  "$root/src/" "$root/providers/" >"$work/tidy.raw" 2>&1 || status=$?
# run-clang-tidy always asks for colour; the escapes go before matching.
esc="$(printf '\033')"
sed "s/${esc}\[[0-9;]*m//g" "$work/tidy.raw" >"$work/tidy.log"
# The "N warnings generated" lines count suppressed warnings in system headers.
findings="$(grep -c -E '(warning|error): .*\[[a-z0-9.,-]+\]$' "$work/tidy.log" || true)"
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^[^ ]*clang-tidy-14 ' "$work/tidy.log" >&2 || true
  fail "clang-tidy: $findings finding(s) in src/ (exit status $status)"
fi
echo "hygiene: clang-tidy clean on src/ ($(clang-tidy-14 --version | sed -n 's/.*version \([0-9.]*\).*/\1/p'))"

# ---- API reference ------------------------------------------------------------
cmake -S "$root" -B "$build" -DOPCFS_DOCS_WERROR=ON >/dev/null
if ! cmake --build "$build" --target docs >"$work/docs.log" 2>&1; then
  cat "$work/docs.log" >&2
  fail "docs: Doxygen reported $(grep -c -E ': (warning|error): ' "$work/docs.log" || true) problem(s)"
fi
[ -f "$build/docs/html/index.html" ] || fail "docs: no index.html written"
echo "hygiene: docs built with no Doxygen warnings ($(doxygen --version)), $build/docs/html/index.html"
