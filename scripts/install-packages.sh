#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages (package preset, `deb` target) and installs them
# with apt-get, or removes them again:
#
#   scripts/install-packages.sh            the core: libopcfs0.1, libopcfs-dev
#   scripts/install-packages.sh --webdav   also libopcfs-webdav0.1, libopcfs-webdav-dev
#   scripts/install-packages.sh --remove   removes all of them
#
# Builds as the calling user; asks for sudo itself for apt-get when not run
# as root. The packages stay in build/package/packages.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
mode=core
for arg in "$@"; do
  case "$arg" in
    --webdav) mode=webdav ;;
    --remove) mode=remove ;;
    -h | --help) sed -n '3,12p' "$0"; exit 0 ;;
    *) echo "install-packages.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if [ "$mode" = remove ]; then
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
version="$(sed -n 's/^set(OPCFS_DEB_VERSION \[==\[\(.*\)\]==\])$/\1/p' build/package/debian/packages.cmake)"
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
soversion="$(readlink build/package/libopcfs.so | sed 's/^libopcfs\.so\.//')"
names="libopcfs$soversion libopcfs-dev"
if [ "$mode" = webdav ]; then names="$names libopcfs-webdav$soversion libopcfs-webdav-dev"; fi
debs=""
for name in $names; do debs="$debs ./build/package/packages/${name}_${version}_$arch.deb"; done
# shellcheck disable=SC2086
$SUDO apt-get install -y $debs
