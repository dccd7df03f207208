#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages (package preset, `deb` target) and installs them
# with apt-get, or removes them again:
#
#   scripts/install-packages.sh            the core: libopcfs0.1, libopcfs-dev
#   scripts/install-packages.sh --webdav   also libopcfs-webdav0.1, libopcfs-webdav-dev
#   scripts/install-packages.sh --s3       also libopcfs-s3-0.1, libopcfs-s3-dev
#   scripts/install-packages.sh --all      the core and every provider
#   scripts/install-packages.sh --remove   removes all of them
#
# Provider options combine (--webdav --s3). Builds as the calling user; asks
# for sudo itself for apt-get when not run as root. The packages stay in
# build/package/packages.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
providers=""
remove=0
all=0
for arg in "$@"; do
  case "$arg" in
    --remove) remove=1 ;;
    --all) all=1 ;;
    -h | --help) sed -n '3,14p' "$0"; exit 0 ;;
    --[a-z]*) providers="$providers ${arg#--}" ;;
    *) echo "install-packages.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if [ "$remove" -eq 1 ]; then
  installed="$(dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' 'libopcfs*' 2>/dev/null \
    | awk '$1 == "ii" { print $2 }')"
  if [ -z "$installed" ]; then echo "install-packages.sh: no opcfs package is installed"; exit 0; fi
  # shellcheck disable=SC2086
  $SUDO apt-get remove --purge -y $installed
  exit 0
fi

cd "$root"
cmake --preset package >/dev/null
cmake --build --preset package --target deb
. "$root/cmake/debian/manifest.sh"
manifest=build/package/debian/packages.cmake
version="$(manifest_version "$manifest")"
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
package_of() { manifest_package_of "$manifest" "$1"; }
if [ "$all" -eq 1 ]; then
  providers="$(manifest_providers "$manifest")"
fi
components="runtime development"
for provider in $providers; do
  if [ -z "$(package_of "$provider-runtime")" ]; then
    echo "install-packages.sh: no provider $provider in build/package (unknown option --$provider)" >&2
    exit 2
  fi
  components="$components $provider-runtime $provider-development"
done
debs=""
for component in $components; do
  debs="$debs ./build/package/packages/$(package_of "$component")_${version}_$arch.deb"
done
# shellcheck disable=SC2086
$SUDO apt-get install -y $debs
