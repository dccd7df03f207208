#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs the README's test command as an ordinary user, on a copy of the
# tracked tree in that user's home: tests that need root must skip there,
# and every other test pass. Run as root; creates the user when missing.
# Usage: .ci/as-user.sh [USER]   (default: opcfsuser)
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
user="${1:-opcfsuser}"
[ "$(id -u)" -eq 0 ] || { echo "as-user: run as root" >&2; exit 2; }
id "$user" >/dev/null 2>&1 || useradd -m "$user"
home="$(getent passwd "$user" | cut -d: -f6)"
copy="$home/opcfs-ci"
rm -rf "$copy"
mkdir -p "$copy"
(cd "$root" && git ls-files -z | xargs -0 cp --parents -t "$copy")
chown -R "$user:" "$copy"
runuser -u "$user" -- sh -c \
  'cd "$1" && cmake --preset default >/dev/null && cmake --build --preset default && ctest --preset default' \
  sh "$copy" >"$copy.log" 2>&1 || { tail -n 60 "$copy.log" >&2; echo "as-user: failed as $user" >&2; exit 1; }
grep -E "tests passed|Skipped|Disabled" "$copy.log"
rm -rf "$copy" "$copy.log"
echo "as-user: the README's test command passed as $user"
