#!/bin/sh
# Builds the Debian packages from a configured build tree, installs them with
# apt-get, builds the consumer (with find_package and with pkg-config) and the
# examples against what the packages installed, runs them, and removes the
# packages again, also when a step fails.
# Usage: .ci/packages.sh BUILD_DIR   (as root, or as a user with sudo)
# Needs: dpkg-dev (dpkg-shlibdeps), file, pkg-config, a C++ compiler, cmake.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

work="$(mktemp -d)"
installed=""
cleanup() {
  status=$?
  if [ -n "$installed" ]; then
    echo "packages: removing $installed after a failure" >&2
    # shellcheck disable=SC2086
    $SUDO apt-get remove --purge -y -q $installed >/dev/null || status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "packages: $*" >&2
  exit 1
}

# ---- build the packages ---------------------------------------------------
cmake --build "$build" --target opcfs >/dev/null
if ! (cd "$build" && cpack -G DEB -B "$work/debs") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack failed"
fi
set -- "$work"/debs/*.deb
if [ $# -ne 2 ] || [ ! -f "$1" ]; then fail "expected two .deb files, got: $*"; fi

runtime=""
dev=""
for deb in "$@"; do
  name="$(dpkg-deb -f "$deb" Package)"
  echo "packages: $(basename "$deb")"
  echo "  Depends: $(dpkg-deb -f "$deb" Depends)"
  case "$name" in
    *-dev) dev="$name"; dev_deb="$deb" ;;
    *) runtime="$name"; runtime_deb="$deb" ;;
  esac
done
if [ -z "$runtime" ] || [ -z "$dev" ]; then fail "need one runtime and one -dev package"; fi
version="$(dpkg-deb -f "$runtime_deb" Version)"

# The runtime Depends are computed from the library; an empty or partial list
# means dpkg-shlibdeps did not run.
runtime_depends="$(dpkg-deb -f "$runtime_deb" Depends)"
for dep in libboost-filesystem libicu libstdc++6 libc6; do
  case "$runtime_depends" in
    *"$dep"*) ;;
    *) fail "$runtime does not depend on $dep" ;;
  esac
done
case "$(dpkg-deb -f "$dev_deb" Depends)" in
  *"$runtime (= $version)"*) ;;
  *) fail "$dev does not depend on $runtime (= $version)" ;;
esac
dpkg-deb -c "$runtime_deb" >"$work/runtime.txt"
dpkg-deb -c "$dev_deb" >"$work/dev.txt"
grep -q "/libopcfs\.so\.[0-9]* ->" "$work/runtime.txt" || fail "$runtime lacks the SONAME link"
grep -q "/libopcfs\.so ->" "$work/dev.txt" || fail "$dev lacks the .so link"
grep -q "/opc/opcfs\.hpp$" "$work/dev.txt" || fail "$dev lacks the headers"
grep -q "/cmake/opcfs/opcfsConfig\.cmake$" "$work/dev.txt" || fail "$dev lacks the CMake package"
grep -q "/pkgconfig/opcfs\.pc$" "$work/dev.txt" || fail "$dev lacks opcfs.pc"

# Removing afterwards must not take away an installation that was here before.
for name in "$runtime" "$dev"; do
  if dpkg-query -W -f '${Status}' "$name" 2>/dev/null | grep -q "ok installed"; then
    fail "$name is already installed; remove it first"
  fi
done

# ---- install --------------------------------------------------------------
installed="$dev $runtime"
$SUDO apt-get install -y -q "$runtime_deb" "$dev_deb" >/dev/null
echo "packages: installed $runtime and $dev $version"

# ---- consumer with find_package -------------------------------------------
# No prefix path and no package registry: only what the packages installed
# can satisfy find_package.
cmake -S "$root/tests/consumer" -B "$work/consumer" \
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON >/dev/null
opcfs_dir="$(sed -n 's/^opcfs_DIR:PATH=//p' "$work/consumer/CMakeCache.txt")"
case "$opcfs_dir" in
  /usr/*) ;;
  *) fail "find_package found opcfs in '$opcfs_dir', not in the installed package" ;;
esac
cmake --build "$work/consumer" >/dev/null
library="$(ldd "$work/consumer/consumer" | sed -n 's/.*libopcfs\.so[^ ]* => \([^ ]*\) .*/\1/p')"
case "$library" in
  /usr/lib/* | /lib/*) ;;
  *) fail "the consumer loads libopcfs from '$library'" ;;
esac
"$work/consumer/consumer"
echo "packages: find_package consumer passed ($opcfs_dir, $library)"

# ---- consumer with pkg-config ---------------------------------------------
pc_version="$(pkg-config --modversion opcfs)"
[ "$pc_version" = "$version" ] || fail "pkg-config reports opcfs $pc_version, the package is $version"
# shellcheck disable=SC2046
c++ -std=c++17 "$root/tests/consumer/main.cpp" -o "$work/consumer-pc" $(pkg-config --cflags --libs opcfs)
"$work/consumer-pc"
echo "packages: pkg-config consumer passed"

# ---- examples, built against the packages ---------------------------------
cmake -S "$root/tests/packaging" -B "$work/examples" \
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON -DOPCFS_EXAMPLES_DIR="$root/examples" >/dev/null
cmake --build "$work/examples" >/dev/null
ctest --test-dir "$work/examples" --output-on-failure
echo "packages: examples passed against the installed packages"

# ---- remove ---------------------------------------------------------------
# shellcheck disable=SC2086
$SUDO apt-get remove --purge -y -q $installed >/dev/null
installed=""
for name in "$runtime" "$dev"; do
  if dpkg-query -W -f '${Status}' "$name" 2>/dev/null | grep -q "ok installed"; then
    fail "$name is still installed after removal"
  fi
done
echo "packages: removed $runtime and $dev"
