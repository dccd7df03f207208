#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
#
# A one-node Ceph cluster with the RADOS Gateway on 127.0.0.1, bootstrapped
# by hand in a private folder: one monitor, one in-memory OSD (memstore) and
# the gateway, for tests of the S3 provider. No system service is used.
#
#   ceph-cluster.sh start DIR   start; prints "port=... access=... secret=..."
#                               and writes the same lines to DIR/s3.env
#   ceph-cluster.sh stop DIR    stop every daemon by its recorded pid and
#                               remove DIR
#   ceph-cluster.sh kill-gateway DIR / start-gateway DIR
#                               stop or start the gateway alone (fault tests)
#
# With OPCFS_CEPH_OWNER_PID set, a watcher stops the cluster once that
# process is gone, so that a crashed or killed test leaves nothing running.
# DIR must be short (admin sockets live under it; paths stay < 108 bytes).
# The keys are fixed test keys of this private loopback cluster.
set -euo pipefail

ACCESS_KEY=OPCFSTESTACCESSKEY01
SECRET_KEY=opcfsTestSecretKey0123456789abcdefghijkl
MEMSTORE_BYTES=${OPCFS_S3_MEMSTORE_BYTES:-3221225472}

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop|kill-gateway|start-gateway DIR" >&2; exit 2; }

free_port() {
  python3 - <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
}

# Stops the daemon whose pid is in $1: TERM, then KILL after a few seconds;
# waits until it is gone (a daemon stays a zombie for a moment).
stop_pid_file() {
  local file=$1 pid i
  [ -f "$file" ] || return 0
  pid=$(cat "$file" 2>/dev/null || true)
  rm -f "$file"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  for i in $(seq 1 50); do
    alive "$pid" || return 0
    sleep 0.1
  done
}

alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null || true)
  [ -n "$state" ] && [ "${state:0:1}" != Z ]
}

ceph_cmd() { timeout 20 ceph -c "$dir/ceph.conf" "$@"; }

start_gateway() {
  local port
  port=$(sed -n 's/^port=//p' "$dir/s3.env")
  # tcp_nodelay: otherwise a reply with a body waits for the client's
  # delayed ACK (about 40 ms) on a reused connection.
  radosgw -c "$dir/ceph.conf" -n client.rgw --rgw-frontends="beast endpoint=127.0.0.1:$port tcp_nodelay=1" \
    --pid-file "$dir/run/rgw.pid"
  # Answers once its pools are made.
  for i in $(seq 1 300); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then return 0; fi
    sleep 0.05
  done
  echo "the gateway does not answer on port $port (log: $dir/log/client.rgw.log)" >&2
  return 1
}

case "$cmd" in
start)
  for tool in ceph-mon ceph-osd radosgw radosgw-admin monmaptool ceph-authtool ceph; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 3; }
  done
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  mkdir -p "$dir/mon/a" "$dir/osd/0" "$dir/run" "$dir/log" "$dir/rgw"
  fsid=$(python3 -c 'import uuid; print(uuid.uuid4())')
  mon1=$(free_port)
  mon2=$(free_port)
  port=$(free_port)
  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = [v2:127.0.0.1:$mon2,v1:127.0.0.1:$mon1]
public addr = 127.0.0.1
ms bind ipv6 = false
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $dir/\$name.keyring
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
pid file = $dir/run/\$name.pid
osd pool default size = 1
osd pool default min size = 1
mon allow pool size one = true
mon warn on pool no redundancy = false
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon max pg per osd = 1000
osd crush chooseleaf type = 0
osd crush initial weight = 1
paxos propose interval = 0.01
paxos min wait = 0.01
mon data avail warn = 1
mon data avail crit = 0
[mon]
mon data = $dir/mon/\$id
[osd]
osd data = $dir/osd/\$id
osd objectstore = memstore
memstore device bytes = $MEMSTORE_BYTES
[client.rgw]
rgw data = $dir/rgw
rgw dns name = 127.0.0.1
rgw enable usage log = false
EOF
  printf 'port=%s\naccess=%s\nsecret=%s\n' "$port" "$ACCESS_KEY" "$SECRET_KEY" >"$dir/s3.env"
  ceph-authtool --create-keyring "$dir/mon.keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  ceph-authtool --create-keyring "$dir/client.admin.keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' >/dev/null
  ceph-authtool --create-keyring "$dir/osd.0.keyring" --gen-key -n osd.0 \
    --cap mon 'allow profile osd' --cap osd 'allow *' >/dev/null
  ceph-authtool --create-keyring "$dir/client.rgw.keyring" --gen-key -n client.rgw \
    --cap mon 'allow rw' --cap osd 'allow rwx' >/dev/null
  cat "$dir/mon.keyring" "$dir/client.admin.keyring" "$dir/osd.0.keyring" \
    "$dir/client.rgw.keyring" >"$dir/mon-all.keyring"
  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon2,v1:127.0.0.1:$mon1]" \
    "$dir/monmap" >/dev/null
  ceph-mon -c "$dir/ceph.conf" --mkfs -i a --monmap "$dir/monmap" \
    --keyring "$dir/mon-all.keyring" >/dev/null 2>&1
  ceph-mon -c "$dir/ceph.conf" -i a
  uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')
  ceph_cmd osd new "$uuid" 0 >/dev/null
  ceph-osd -c "$dir/ceph.conf" -i 0 --mkfs --osd-uuid "$uuid" >/dev/null 2>&1
  ceph-osd -c "$dir/ceph.conf" -i 0
  start_gateway
  timeout 30 radosgw-admin -c "$dir/ceph.conf" user create --uid=opcfs-test \
    --display-name="opcfs test" --access-key="$ACCESS_KEY" --secret="$SECRET_KEY" >/dev/null
  if [ -n "${OPCFS_CEPH_OWNER_PID:-}" ]; then
    (
      while kill -0 "$OPCFS_CEPH_OWNER_PID" 2>/dev/null && [ -d "$dir" ]; do sleep 1; done
      OPCFS_CEPH_WATCHER=1 "$0" stop "$dir"
    ) </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/run/watch.pid"
  fi
  cat "$dir/s3.env"
  ;;
stop)
  [ -d "$dir" ] || exit 0
  [ -n "${OPCFS_CEPH_WATCHER:-}" ] || stop_pid_file "$dir/run/watch.pid"
  stop_pid_file "$dir/run/rgw.pid"
  stop_pid_file "$dir/run/osd.0.pid"
  stop_pid_file "$dir/run/mon.a.pid"
  rm -rf "$dir"
  ;;
kill-gateway)
  stop_pid_file "$dir/run/rgw.pid"
  ;;
start-gateway)
  start_gateway
  ;;
*)
  echo "unknown command: $cmd" >&2
  exit 2
  ;;
esac
