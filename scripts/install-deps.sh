#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs from Debian 12 what opcfs needs; starts no service.
#
#   scripts/install-deps.sh          building, and the README's test command
#   scripts/install-deps.sh --dev    also the developer tools: clang and its
#                                    sanitizer runtime (fuzzing), clang-tidy,
#                                    clang-format, doxygen, lintian, strace,
#                                    what the package build needs (dpkg-dev, file)
#
# Asks for sudo itself when not run as root.
set -eu

dev=0
for arg in "$@"; do
  case "$arg" in
    --dev) dev=1 ;;
    -h | --help) sed -n '3,11p' "$0"; exit 0 ;;
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

# Building the libraries and their tests and benchmarks.
build_packages="build-essential cmake ninja-build pkg-config
  libboost-dev libicu-dev liburiparser-dev libcurl4-openssl-dev libexpat1-dev libssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  acl attr libacl1-dev libattr1-dev tzdata util-linux"

# The peer the save benchmark runs beside the library's save (GLib's
# g_file_replace_contents); linked into bench_save only, which leaves those
# rows out without it.
benchmark_peers="libglib2.0-dev"

# The file systems the save is tested on when the tests run as root (the
# native save's tests/platform/filesystem/save_filesystems_test.cpp, the
# public save's tests/reliability/filesystems_test.cpp): xfs and btrfs made on
# loop images, and bindfs, a FUSE file system without unnamed files.
# ntfs-3g: mkntfs and lowntfs-3g, whose ignore_case mount is the
# case-insensitive file system of tests/platform/filesystem/save_case_test.cpp
# (saves and renames under another spelling of a name).
test_file_systems="xfsprogs btrfs-progs bindfs fuse3 ntfs-3g"

# Servers the provider tests start themselves, each on a free loopback port
# with a private configuration; none of these packages starts a service.
# WebDAV: Apache httpd with mod_dav_fs (apache2-bin, not apache2, which
# enables a system web server; htpasswd from apache2-utils), lighttpd with
# mod_webdav; openssl makes the throwaway certificate of the https tests.
# S3: a single-node Ceph cluster with the RADOS Gateway, bootstrapped by
# tests/providers/s3/ceph-cluster.sh in a private folder (templated units
# only, none enabled); curl cross-checks what the providers store and is
# the second client that saves a package meanwhile (WebDAV and S3 tests).
# Further providers add their test servers here.
provider_test_servers="apache2-bin apache2-utils
  lighttpd lighttpd-mod-webdav
  ceph-mon ceph-osd radosgw curl procps openssl"

# Developer tools: hygiene checks, fuzzing, the reference, the packages.
dev_packages="clang libclang-rt-14-dev clang-tidy-14 clang-format-14
  doxygen lintian strace file dpkg-dev binutils git"

packages="$build_packages $benchmark_peers $test_file_systems $provider_test_servers"
if [ "$dev" -eq 1 ]; then packages="$packages $dev_packages"; fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# Services that a package would start on installation stay stopped: a
# policy-rc.d that refuses is in force for this run only, unless one exists.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
# Test servers that come with a system service: kept disabled when this run
# installs them (the tests never use the system's instance).
services="lighttpd"
new_services=""
for service in $services; do
  if ! dpkg-query -W -f '${Status}' "$service" 2>/dev/null | grep -q "ok installed"; then
    new_services="$new_services $service"
  fi
done
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $packages
for service in $new_services; do
  $SUDO deb-systemd-helper disable "$service.service" >/dev/null 2>&1 || true
  $SUDO update-rc.d "$service" disable >/dev/null 2>&1 || true
done
