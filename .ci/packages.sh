#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages (`deb` target of the package preset), checks
# them with lintian --pedantic (any error or warning fails), installs them
# with apt-get, the core first and then each provider of
# tests/consumer/providers.sh, builds consumers of the core alone and of the
# core with each provider (find_package with components, pkg-config) and the
# examples against them, and removes the packages again, also when a step
# fails.
# Usage: .ci/packages.sh [BUILD_DIR]   (default build/package; as root or with sudo)
# Needs: dpkg-dev, binutils, lintian, pkg-config, a C++ compiler, cmake, ninja.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=tests/consumer/providers.sh
. "$root/tests/consumer/providers.sh"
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
. "$root/cmake/debian/manifest.sh"
manifest="$build/debian/packages.cmake"
version="$(manifest_version "$manifest")"
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
soversion="$(readlink "$build/libopcfs.so" | sed 's/^libopcfs\.so\.//')"
deb() { echo "$debs/$1_${version}_$arch.deb"; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
# The package that holds an install component, as cmake/debian.cmake named it.
package_of() { manifest_package_of "$manifest" "$1"; }
runtime_of() { package_of "$1-runtime"; }

# The build packages exactly the providers of the list, each in a runtime
# package and in libopcfs-<name>-dev (the name find_package's message gives).
built="$(manifest_providers "$manifest" | sort | tr '\n' ' ')"
# shellcheck disable=SC2086
expected="$(printf '%s\n' $OPCFS_PROVIDERS | sort | tr '\n' ' ')"
[ "$built" = "$expected" ] || fail "the build packages the providers '$built', not '$expected'"
core="$(package_of runtime)"
[ "$core" = "libopcfs$soversion" ] || fail "the core's runtime package is '$core', not libopcfs$soversion"
[ "$(package_of development)" = libopcfs-dev ] || fail "the core's -dev package is not libopcfs-dev"
all="$core libopcfs-dev"
runtimes="$core"
for provider in $OPCFS_PROVIDERS; do
  [ -n "$(runtime_of "$provider")" ] || fail "no runtime package for $provider"
  [ "$(package_of "$provider-development")" = "libopcfs-$provider-dev" ] \
    || fail "the -dev package of $provider is not libopcfs-$provider-dev"
  all="$all $(runtime_of "$provider") libopcfs-$provider-dev"
  runtimes="$runtimes $(runtime_of "$provider")"
done
for name in $all; do
  [ -f "$(deb "$name")" ] || fail "no package $name ($(ls "$debs"))"
  echo "packages: $name $version, Depends: $(field "$name" Depends)"
done
for name in $runtimes; do
  [ -f "$debs/$name-dbgsym_${version}_$arch.ddeb" ] || fail "no debug symbols package for $name"
done

# Whether package $1 depends on package $2 (by its exact name) and, with $3,
# with a relation that starts so: "= <version>)" for an exact version.
depends_on() {
  field "$1" Depends | tr ',' '\n' | sed 's/^ *//' | awk -v p="$2" -v r="${3:-}" '
    $1 == p && (r == "" || index($0, p " (" r) == 1) { found = 1 } END { exit !found }'
}
# The core's Depends come from dpkg-shlibdeps: ICU and the C++ runtime, and
# neither libcurl nor expat nor any Boost library.
case "$(field "$core" Depends)" in
  *libcurl* | *libexpat* | *libboost*) fail "$core depends on $(field "$core" Depends)" ;;
  *libicu*libstdc++6*) ;;
  *) fail "$core lacks computed Depends: $(field "$core" Depends)" ;;
esac
depends_on libopcfs-dev "$core" "= $version)" || fail "libopcfs-dev does not depend on $core (= $version)"
case "$(field libopcfs-dev Depends)" in
  *libicu* | *libboost-filesystem*) fail "libopcfs-dev depends on what no header includes" ;;
esac
for provider in $OPCFS_PROVIDERS; do
  rt="$(runtime_of "$provider")"
  dev="libopcfs-$provider-dev"
  # Computed: libcurl and the core, and no other provider.
  case "$(field "$rt" Depends)" in
    *libcurl*) ;;
    *) fail "$rt does not depend on libcurl: $(field "$rt" Depends)" ;;
  esac
  depends_on "$rt" "$core" ">=" || fail "$rt does not depend on $core: $(field "$rt" Depends)"
  for other in $runtimes; do
    if [ "$other" != "$core" ] && [ "$other" != "$rt" ] && depends_on "$rt" "$other"; then
      fail "$rt depends on another provider, $other"
    fi
  done
  for exact in "$rt" libopcfs-dev; do
    depends_on "$dev" "$exact" "= $version)" \
      || fail "$dev does not depend on $exact (= $version): $(field "$dev" Depends)"
  done
done

for name in $all; do
  dpkg-deb -c "$(deb "$name")" >"$work/$name.contents"
  [ "$(field "$name" Multi-Arch)" = same ] || fail "$name is not Multi-Arch: same"
  grep -q "usr/share/doc/$name/copyright$" "$work/$name.contents" || fail "$name has no copyright file"
done
grep -q "/pkgconfig/opcfs\.pc$" "$work/libopcfs-dev.contents" || fail "libopcfs-dev lacks opcfs.pc"
for provider in $OPCFS_PROVIDERS; do
  rt="$(runtime_of "$provider")"
  dev="libopcfs-$provider-dev"
  grep -q "/usr/lib/$multiarch/libopcfs-$provider\.so\.$soversion -> " "$work/$rt.contents" \
    || fail "$rt lacks libopcfs-$provider.so.$soversion"
  for file in "include/zorvan/storage/$provider\.hpp" "include/zorvan/storage/${provider}_export\.hpp" \
    "lib/$multiarch/libopcfs-$provider\.so -> " "lib/$multiarch/pkgconfig/opcfs-$provider\.pc" \
    "lib/$multiarch/cmake/opcfs/opcfs-$provider\.cmake"; do
    grep -q "/usr/$file" "$work/$dev.contents" || fail "$dev lacks /usr/$file"
  done
  if grep -E "/zorvan/storage/${provider}[._]|opcfs-${provider}[.-]" "$work/libopcfs-dev.contents"; then
    fail "libopcfs-dev holds files of the $provider provider"
  fi
done

# ---- lintian ------------------------------------------------------------------
lintian --pedantic --display-info --tag-display-limit 0 "$debs"/*.deb "$debs"/*.ddeb \
  >"$work/lintian.log" 2>&1 || true
grep -v "^running with root privileges" "$work/lintian.log" || true
if grep -E '^(E|W): ' "$work/lintian.log" >/dev/null; then
  fail "lintian reports errors or warnings"
fi
echo "packages: lintian --pedantic reports nothing above info"

# Removing afterwards must not take away an installation that was here before.
for name in $all; do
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
# apt-get install of the given packages; `installed` first, so that a
# failure in between still removes what got in.
install_packages() {
  what="$1"
  shift
  for name in "$@"; do installed="$name $installed"; done
  debfiles=""
  for name in "$@"; do debfiles="$debfiles $(deb "$name")"; done
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q $debfiles >/dev/null 2>"$work/apt.log" \
    || { cat "$work/apt.log" >&2; fail "apt-get install of $what failed"; }
  echo "packages: installed $*"
}

# ---- the core alone ---------------------------------------------------------
install_packages "the core" "$core" libopcfs-dev
"$root/tests/consumer/check.sh" "$root/tests/consumer" "$work" core
found_in_system core
echo "packages: core consumers passed (find_package, pkg-config)"

# ---- each provider after the core ---------------------------------------------
for provider in $OPCFS_PROVIDERS; do
  rt="$(runtime_of "$provider")"
  dev="libopcfs-$provider-dev"
  # The library alone is for programs already built: find_package refuses
  # the component and names the package that gives it.
  install_packages "$provider" "$rt"
  if cmake -S "$root/tests/consumer" -B "$work/no-$provider" -DCOMPONENTS="$provider" \
    -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON >"$work/no-$provider.log" 2>&1; then
    fail "find_package(opcfs COMPONENTS $provider) succeeded without $dev"
  fi
  grep -q "$dev" "$work/no-$provider.log" || fail "the missing component's message does not name $dev"
  install_packages "$provider" "$dev"
  "$root/tests/consumer/check.sh" "$root/tests/consumer" "$work" "$provider"
  found_in_system "$provider"
  echo "packages: $provider consumers passed (find_package COMPONENTS $provider, pkg-config opcfs-$provider); refused without $dev"
done

# ---- examples, built against the packages -------------------------------------
components="$(echo "$OPCFS_PROVIDERS" | tr ' ' ';')"
cmake -S "$root/tests/packaging" -B "$work/examples" -DCOMPONENTS="$components" \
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
removed="$(echo "$installed" | sed "s/ *$//")"
installed=""
for left in /usr/include/opc /usr/include/zorvan "/usr/lib/$multiarch/cmake/opcfs" \
  /usr/lib/"$multiarch"/libopcfs* /usr/lib/"$multiarch"/pkgconfig/opcfs*; do
  [ ! -e "$left" ] || fail "$left is left after removal"
done
echo "packages: removed $(echo "$removed" | wc -w) packages ($removed), nothing left behind"
