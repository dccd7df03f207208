#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds and runs consumers against whatever opcfs the environment finds (a
# staging prefix or the Debian packages), with find_package and pkg-config:
#   check.sh CONSUMER_DIR WORK_DIR core|webdav [cmake arguments...]
# core:   the core alone; the program must not load libcurl or expat, and a
#         component that is not installed must fail find_package.
# webdav: the core with the WebDAV component (COMPONENTS webdav, opcfs-webdav).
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

case "$part" in
  core)
    cmake -S "$here" -B "$work/cmake" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON "$@" >/dev/null
    cmake --build "$work/cmake" >/dev/null
    [ ! -e "$work/cmake/consumer_webdav" ] || fail "opcfs::webdav exists without the component"
    "$work/cmake/consumer"
    if ldd "$work/cmake/consumer" | grep -E 'libcurl|libexpat' >/dev/null; then
      fail "a program of the core alone loads libcurl or expat"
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
  webdav)
    cmake -S "$here" -B "$work/cmake" -DCOMPONENTS=webdav -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON \
      "$@" >/dev/null
    cmake --build "$work/cmake" >/dev/null
    "$work/cmake/consumer_webdav"
    canonical_flags opcfs-webdav
    # shellcheck disable=SC2046
    c++ -std=c++17 "$here/webdav_main.cpp" -o "$work/consumer-pc" $(pkg-config --cflags --libs opcfs-webdav)
    "$work/consumer-pc"
    ;;
  *) fail "unknown part $part" ;;
esac
sed -n 's/^opcfs_DIR:PATH=//p' "$work/cmake/CMakeCache.txt" >"$work/opcfs_DIR"
