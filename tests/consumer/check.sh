#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds and runs consumers against whatever opcfs the environment finds (a
# staging prefix or the Debian packages), with find_package and pkg-config:
#   check.sh CONSUMER_DIR WORK_DIR core|<provider> [cmake arguments...]
# core:       the core alone; no provider target comes along, the program
#             loads neither libcurl nor expat, and a component that is not
#             installed fails find_package with a message naming it.
# <provider>: the core with that provider component (COMPONENTS <provider>,
#             pkg-config opcfs-<provider>), running <provider>_main.cpp; the
#             program loads that provider's library and no other's.
# Writes the opcfs_DIR find_package used to WORK_DIR/<part>/opcfs_DIR.
set -eu
here="$1"
work="$2/$3"
part="$3"
shift 3
mkdir -p "$work"
fail() {
  echo "consumer: $*" >&2
  exit 1
}
canonical_flags() {
  for flag in $(pkg-config --cflags --libs "$1"); do
    case "$flag" in
      -I/usr/include | -L/usr/lib | -L/usr/lib/*-linux-gnu) fail "pkg-config $1 prints the system path $flag" ;;
      *..* | *//*) fail "pkg-config $1 prints a path that is not canonical: $flag" ;;
    esac
  done
}
# The provider consumers the CMake build made, by name.
built_providers() {
  for program in "$work/cmake"/consumer_*; do
    [ -e "$program" ] && echo "${program##*/consumer_}"
  done
  return 0
}
# The opcfs provider libraries a program loads, by name.
loaded_providers() {
  ldd "$1" | sed -n 's/^[[:space:]]*libopcfs-\([^ ]*\)\.so\..*/\1/p'
}

case "$part" in
  core)
    cmake -S "$here" -B "$work/cmake" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON "$@" >/dev/null
    cmake --build "$work/cmake" >/dev/null
    [ -z "$(built_providers)" ] || fail "provider targets exist without their components: $(built_providers)"
    "$work/cmake/consumer"
    if ldd "$work/cmake/consumer" | grep -E 'libcurl|libexpat|libopcfs-' >/dev/null; then
      fail "a program of the core alone loads libcurl, expat or a provider"
    fi
    if cmake -S "$here" -B "$work/missing" -DCOMPONENTS=no_such_provider \
      -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON "$@" >"$work/missing.log" 2>&1; then
      fail "find_package(opcfs COMPONENTS no_such_provider) succeeded"
    fi
    grep -q "no_such_provider" "$work/missing.log" || fail "no message names the missing component"
    canonical_flags opcfs
    # shellcheck disable=SC2046
    c++ -std=c++17 "$here/main.cpp" -o "$work/consumer-pc" $(pkg-config --cflags --libs opcfs)
    "$work/consumer-pc"
    ;;
  *)
    [ -f "$here/${part}_main.cpp" ] || fail "no consumer ${part}_main.cpp for the provider $part"
    cmake -S "$here" -B "$work/cmake" -DCOMPONENTS="$part" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON \
      "$@" >/dev/null
    cmake --build "$work/cmake" >/dev/null
    [ "$(built_providers)" = "$part" ] \
      || fail "COMPONENTS $part gave the provider targets: $(built_providers | tr '\n' ' ')"
    "$work/cmake/consumer_$part"
    canonical_flags "opcfs-$part"
    # shellcheck disable=SC2046
    c++ -std=c++17 "$here/${part}_main.cpp" -o "$work/consumer-pc" $(pkg-config --cflags --libs "opcfs-$part")
    "$work/consumer-pc"
    for program in "$work/cmake/consumer_$part" "$work/consumer-pc"; do
      [ "$(loaded_providers "$program")" = "$part" ] \
        || fail "${program##*/} loads the providers: $(loaded_providers "$program" | tr '\n' ' ')"
    done
    ;;
esac
sed -n 's/^opcfs_DIR:PATH=//p' "$work/cmake/CMakeCache.txt" >"$work/opcfs_DIR"
