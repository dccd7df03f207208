#!/bin/sh
# Installs everything opcfs needs to build, test and benchmark on Debian 12.
set -eu
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# The WebDAV tests start their own Apache and lighttpd from private
# configurations. apache2-bin installs the server without a system service;
# lighttpd's package would start one, so no service may start while it is
# installed, and it is not enabled afterwards.
POLICY=/usr/sbin/policy-rc.d
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
  trap '$SUDO rm -f "$POLICY"' EXIT
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential cmake ninja-build pkg-config \
  libboost-system-dev libboost-date-time-dev libboost-filesystem-dev \
  libicu-dev liburiparser-dev tzdata \
  googletest libgtest-dev libgmock-dev libbenchmark-dev \
  strace util-linux doxygen file dpkg-dev \
  libcurl4-openssl-dev libexpat1-dev apache2-bin apache2-utils lighttpd lighttpd-mod-webdav \
  clang libclang-rt-14-dev clang-tidy-14 clang-format-14 \
  acl attr libacl1-dev libattr1-dev

# S3 provider tests: a single-node Ceph cluster with the RADOS Gateway that
# tests/providers/s3/ceph-cluster.sh starts in a private folder (no service);
# the curl program cross-checks what the provider stores.
$SUDO apt-get install -y -q --no-install-recommends ceph-mon ceph-osd radosgw curl procps
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now lighttpd >/dev/null 2>&1 || true
fi
