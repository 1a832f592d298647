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
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
