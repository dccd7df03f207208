#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs a build into a staging prefix (cmake --install) and builds the
# consumers against it: the core alone and the core with each provider of
# providers.sh, once with find_package (components) and once with
# pkg-config; then builds the core as a subproject (FetchContent). A program
# of the core alone must not load libcurl or expat. Usage: run.sh BUILD_DIR
set -eu
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/consumer/providers.sh
. "$here/providers.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "consumer: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")"
LD_LIBRARY_PATH="$work/prefix/$libdir"
PKG_CONFIG_PATH="$work/prefix/$libdir/pkgconfig"
export LD_LIBRARY_PATH PKG_CONFIG_PATH

# Every provider the build installed is one of the list, and the other way round.
installed="$(find "$PKG_CONFIG_PATH" -name 'opcfs-*.pc' | sed 's|.*/opcfs-\(.*\)\.pc$|\1|' | sort | tr '\n' ' ')"
# shellcheck disable=SC2086
expected="$(printf '%s\n' $OPCFS_PROVIDERS | sort | tr '\n' ' ')"
[ "$installed" = "$expected" ] || fail "the build installed the providers '$installed', not '$expected'"

for part in core $OPCFS_PROVIDERS; do
  "$here/check.sh" "$here" "$work" "$part" -DCMAKE_PREFIX_PATH="$work/prefix"
done

# As a subproject: the library target alone, built into the parent's tree.
cmake -S "$here/subproject" -B "$work/subproject" -DOPCFS_SOURCE_DIR="$(cd "$here/../.." && pwd)" >/dev/null
cmake --build "$work/subproject" --target consumer >/dev/null
LD_LIBRARY_PATH="$work/subproject/_deps/opcfs-build" "$work/subproject/consumer"
echo "consumer: find_package and pkg-config builds of the core and of the providers ($OPCFS_PROVIDERS), and the subproject build, passed"
