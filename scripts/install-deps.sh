#!/bin/sh
# Installs everything opcfs needs to build, test and benchmark on Debian 12.
set -eu
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential cmake ninja-build pkg-config \
  libboost-system-dev libboost-date-time-dev libboost-filesystem-dev \
  libicu-dev liburiparser-dev tzdata \
  googletest libgtest-dev libgmock-dev libbenchmark-dev \
  strace util-linux doxygen file dpkg-dev \
  libcurl4-openssl-dev libexpat1-dev apache2 \
  clang libclang-rt-14-dev clang-tidy-14 clang-format-14

# S3 provider tests: a single-node Ceph cluster with the RADOS Gateway that
# tests/providers/s3/ceph-cluster.sh starts in a private folder (no service);
# the curl program cross-checks what the provider stores.
$SUDO apt-get install -y -q --no-install-recommends ceph-mon ceph-osd radosgw curl procps
