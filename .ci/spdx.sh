#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Every tracked source, header, script and CMake file names its licence in
# its first two lines: "SPDX-License-Identifier: Apache-2.0" (after the "#!"
# line of a script). Lists the files that do not and fails.
# Usage: .ci/spdx.sh [--fix]   (--fix adds the line where it is missing)
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
fix=0
[ "${1:-}" = "--fix" ] && fix=1
tag="SPDX-License-Identifier: Apache-2.0"

# Sources and headers (also generated from *.in), CMake files, shell scripts,
# and executable files that start with "#!".
files() {
  git ls-files -- '*.cpp' '*.hpp' '*.h' '*.c' '*.hpp.in' '*.cmake' '*.cmake.in' \
    'CMakeLists.txt' '*/CMakeLists.txt' '*.sh'
  git ls-files -s | awk '$1 == "100755" { print $4 }' | while read -r f; do
    case "${f##*/}" in *.*) ;; *) head -c 2 "$f" | grep -q '^#!' && echo "$f" ;; esac
  done
}

missing=0
for f in $(files | sort -u); do
  if head -n 2 "$f" | grep -q "$tag"; then continue; fi
  if [ "$fix" -eq 1 ]; then
    case "$f" in
      *.cpp | *.hpp | *.h | *.c | *.hpp.in) comment="// $tag" ;;
      *) comment="# $tag" ;;
    esac
    if head -n 1 "$f" | grep -q '^#!'; then
      sed -i "1a $comment" "$f"
    else
      sed -i "1i $comment" "$f"
    fi
    echo "spdx: added to $f"
  else
    echo "spdx: no '$tag' in the first two lines of $f" >&2
    missing=$((missing + 1))
  fi
done
if [ "$missing" -ne 0 ]; then
  echo "spdx: $missing file(s) without the licence line (.ci/spdx.sh --fix adds it)" >&2
  exit 1
fi
echo "spdx: every source, header, script and CMake file carries $tag"
