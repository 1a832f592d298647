#!/bin/bash
# Stops or starts again the S3 gateway (radosgw) of a cluster that start.sh
# started, leaving the monitor and the OSD running: a storage service that
# goes away in the middle of a backup and comes back.
#   CEPH_DIR=... RGW_PORT=... ./gateway.sh stop|start
set -euo pipefail
D=${CEPH_DIR:?set CEPH_DIR to the folder given to start.sh}
RGW_PORT=${RGW_PORT:-17480}
alive() { [ -r /proc/$1/stat ] && ! grep -q '^[0-9]* ([^)]*) [ZX]' /proc/$1/stat 2>/dev/null; }
case "${1:-}" in
  stop)
    pid=$(cat "$D/run/rgw.shell.pid")
    # only our own gateway: the one started with this folder's ceph.conf
    tr '\0' ' ' </proc/$pid/cmdline | grep -q -- "$D/ceph.conf" || { echo "pid $pid is not our radosgw" >&2; exit 1; }
    kill -TERM "$pid"
    for _ in $(seq 1 150); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then kill -KILL "$pid"; fi
    ;;
  start)
    radosgw -f -c "$D/ceph.conf" -n client.rgw.a </dev/null >>"$D/log/rgw.out" 2>&1 &
    echo $! > "$D/run/rgw.shell.pid"
    for _ in $(seq 1 600); do
      curl -fsS -m 2 -o /dev/null "http://127.0.0.1:$RGW_PORT/" 2>/dev/null && exit 0
      sleep 0.1
    done
    echo "radosgw did not answer again" >&2
    exit 1
    ;;
  *) echo "usage: $0 stop|start" >&2; exit 2 ;;
esac
