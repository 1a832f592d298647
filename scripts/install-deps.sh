#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmark
# need. Safe to run again: apt-get skips what is installed.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libssl-dev openssl libsqlite3-dev sqlite3 zlib1g-dev
  libcurl4-openssl-dev curl libxml2-dev libcjson-dev tcl8.6-dev libzip-dev
  libgtest-dev libgmock-dev libbenchmark-dev libdeflate-dev
  python3 python3-aiosmtpd python3-boto3
  chromium chromium-driver python3-selenium
  radosgw ceph-mon ceph-osd ceph-common
  iproute2 procps ca-certificates btrfs-progs util-linux
)
# The benchmark's peers are installed only for it: scripts/install-deps.sh --bench.
if [ "${1:-}" = --bench ]; then PACKAGES+=(restic borgbackup); fi
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A second install on the machine (another clone's CI) holds apt's locks for a
# while: wait for them instead of failing. apt-get install waits by itself for
# the dpkg lock; update does not wait for the lists lock, so it is tried again.
APT_WAIT=(-o DPkg::Lock::Timeout=1800)
apt_update() {
  local tries=0
  until $SUDO apt-get "${APT_WAIT[@]}" update -qq; do
    tries=$((tries + 1))
    if [ "$tries" -ge 180 ]; then return 1; fi
    sleep 10
  done
}
if [ "${#missing[@]}" -gt 0 ]; then
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${APT_WAIT[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
