#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages (`deb` target of the package preset), checks
# them with lintian --pedantic (any error or warning fails), installs them
# with apt-get, builds consumers of the core alone and of the core with WebDAV
# (find_package with components, pkg-config) and the examples against them,
# and removes the packages again, also when a step fails.
# Usage: .ci/packages.sh [BUILD_DIR]   (default build/package; as root or with sudo)
# Needs: dpkg-dev, binutils, lintian, pkg-config, a C++ compiler, cmake, ninja.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/package}"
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
is_installed() {
  dpkg-query -W -f '${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}

# ---- build the packages -----------------------------------------------------
if [ ! -f "$build/CMakeCache.txt" ]; then
  (cd "$root" && cmake --preset package -B "$build") >/dev/null
fi
build="$(cd "$build" && pwd)" # apt-get takes a .deb by a path with a slash in front
grep -q '^CMAKE_INSTALL_PREFIX:PATH=/usr$' "$build/CMakeCache.txt" \
  || fail "$build is not configured with CMAKE_INSTALL_PREFIX=/usr (use the package preset)"
cmake --build "$build" --target deb >"$work/deb.log" 2>&1 || { cat "$work/deb.log" >&2; fail "deb target failed"; }
debs="$build/packages"
version="$(sed -n 's/^set(OPCFS_DEB_VERSION \[==\[\(.*\)\]==\])$/\1/p' "$build/debian/packages.cmake")"
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
soversion="$(readlink "$build/libopcfs.so" | sed 's/^libopcfs\.so\.//')"
core="libopcfs$soversion"
webdav="libopcfs-webdav$soversion"
deb() { echo "$debs/$1_${version}_$arch.deb"; }
for name in "$core" libopcfs-dev "$webdav" libopcfs-webdav-dev; do
  [ -f "$(deb "$name")" ] || fail "no package $name ($(ls "$debs"))"
  echo "packages: $name $version, Depends: $(dpkg-deb -f "$(deb "$name")" Depends)"
done
for name in "$core" "$webdav"; do
  [ -f "$debs/$name-dbgsym_${version}_$arch.ddeb" ] || fail "no debug symbols package for $name"
done

field() { dpkg-deb -f "$(deb "$1")" "$2"; }
# The core's Depends come from dpkg-shlibdeps: ICU and the C++ runtime, and
# neither libcurl nor expat nor any Boost library.
case "$(field "$core" Depends)" in
  *libcurl* | *libexpat* | *libboost*) fail "$core depends on $(field "$core" Depends)" ;;
  *libicu*libstdc++6*) ;;
  *) fail "$core lacks computed Depends: $(field "$core" Depends)" ;;
esac
case "$(field "$webdav" Depends)" in
  *libcurl*"$core"*) ;;
  *) fail "$webdav does not depend on libcurl and $core: $(field "$webdav" Depends)" ;;
esac
case "$(field libopcfs-dev Depends)" in
  *"$core (= $version)"*) ;;
  *) fail "libopcfs-dev does not depend on $core (= $version)" ;;
esac
case "$(field libopcfs-dev Depends)" in
  *libicu* | *libboost-filesystem*) fail "libopcfs-dev depends on what no header includes" ;;
esac
case "$(field libopcfs-webdav-dev Depends)" in
  *"$webdav (= $version)"*"libopcfs-dev (= $version)"*) ;;
  *) fail "libopcfs-webdav-dev lacks its exact Depends: $(field libopcfs-webdav-dev Depends)" ;;
esac
for name in "$core" libopcfs-dev "$webdav" libopcfs-webdav-dev; do
  dpkg-deb -c "$(deb "$name")" >"$work/$name.contents"
  [ "$(field "$name" Multi-Arch)" = same ] || fail "$name is not Multi-Arch: same"
  grep -q "usr/share/doc/$name/copyright$" "$work/$name.contents" || fail "$name has no copyright file"
done
grep -q "/pkgconfig/opcfs\.pc$" "$work/libopcfs-dev.contents" || fail "libopcfs-dev lacks opcfs.pc"
grep -q "/zorvan/storage/webdav\.hpp$" "$work/libopcfs-webdav-dev.contents" \
  || fail "libopcfs-webdav-dev lacks webdav.hpp"
if grep -q "webdav" "$work/libopcfs-dev.contents"; then fail "libopcfs-dev holds WebDAV files"; fi

# ---- lintian ------------------------------------------------------------------
lintian --pedantic --display-info --tag-display-limit 0 "$debs"/*.deb "$debs"/*.ddeb \
  >"$work/lintian.log" 2>&1 || true
grep -v "^running with root privileges" "$work/lintian.log" || true
if grep -E '^(E|W): ' "$work/lintian.log" >/dev/null; then
  fail "lintian reports errors or warnings"
fi
echo "packages: lintian --pedantic reports nothing above info"

# Removing afterwards must not take away an installation that was here before.
for name in "$core" libopcfs-dev "$webdav" libopcfs-webdav-dev; do
  if is_installed "$name"; then fail "$name is already installed; remove it first"; fi
done

# No prefix path and no package registry below: only what the packages
# installed can satisfy find_package and pkg-config.
unset CMAKE_PREFIX_PATH PKG_CONFIG_PATH LD_LIBRARY_PATH
found_in_system() {
  case "$(cat "$work/$1/opcfs_DIR")" in
    /usr/lib/*) ;;
    *) fail "find_package found opcfs in '$(cat "$work/$1/opcfs_DIR")', not in the packages" ;;
  esac
}

# ---- the core alone ---------------------------------------------------------
installed="libopcfs-dev $core"
$SUDO apt-get install -y -q "$(deb "$core")" "$(deb libopcfs-dev)" >/dev/null 2>"$work/apt.log" \
  || { cat "$work/apt.log" >&2; fail "apt-get install of the core failed"; }
echo "packages: installed $core and libopcfs-dev"
"$root/tests/consumer/check.sh" "$root/tests/consumer" "$work" core
found_in_system core
if cmake -S "$root/tests/consumer" -B "$work/no-webdav" -DCOMPONENTS=webdav >"$work/no-webdav.log" 2>&1; then
  fail "find_package(opcfs COMPONENTS webdav) succeeded without libopcfs-webdav-dev"
fi
grep -q "libopcfs-webdav-dev" "$work/no-webdav.log" || fail "the missing component's message names no package"
echo "packages: core consumers passed (find_package, pkg-config); COMPONENTS webdav is refused without it"

# ---- the core with WebDAV -----------------------------------------------------
installed="libopcfs-webdav-dev $webdav $installed"
$SUDO apt-get install -y -q "$(deb "$webdav")" "$(deb libopcfs-webdav-dev)" >/dev/null 2>"$work/apt.log" \
  || { cat "$work/apt.log" >&2; fail "apt-get install of WebDAV failed"; }
echo "packages: installed $webdav and libopcfs-webdav-dev"
"$root/tests/consumer/check.sh" "$root/tests/consumer" "$work" webdav
found_in_system webdav
echo "packages: WebDAV consumers passed (find_package COMPONENTS webdav, pkg-config opcfs-webdav)"

# ---- examples, built against the packages -------------------------------------
cmake -S "$root/tests/packaging" -B "$work/examples" \
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON -DOPCFS_EXAMPLES_DIR="$root/examples" >/dev/null
cmake --build "$work/examples" >/dev/null
ctest --test-dir "$work/examples" --output-on-failure >"$work/examples.log" 2>&1 \
  || { cat "$work/examples.log" >&2; fail "examples failed against the packages"; }
echo "packages: examples passed against the installed packages"

# ---- remove ---------------------------------------------------------------------
# shellcheck disable=SC2086
$SUDO apt-get remove --purge -y -q $installed >/dev/null
for name in $installed; do
  if is_installed "$name"; then
    fail "$name is still installed after removal"
  fi
done
installed=""
for left in /usr/include/opc /usr/include/zorvan "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake/opcfs"; do
  [ ! -e "$left" ] || fail "$left is left after removal"
done
echo "packages: removed all four packages, nothing left behind"
