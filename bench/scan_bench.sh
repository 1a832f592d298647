#!/bin/bash
# The scan of 100,000 files: a tree of 100 folders of 1,000 small files in
# /tmp, a program folder of its own, and "vorn -sel" run twice (the first
# scan, then the unchanged re-scan). Prints each run's time and files/s, from
# the engine's own start to its end and for the scan alone (the session
# log's "doSelections" to "proceeding" lines).
#
#   bash bench/scan_bench.sh [build folder] [files]
set -euo pipefail

build=${1:-build}
files=${2:-100000}
program=$(realpath "$build/vorn")
work=$(mktemp -d /tmp/vorn-scan-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

tree=$work/tree
folders=100
per=$((files / folders))
for ((d = 0; d < folders; d++)); do
  mkdir -p "$tree/d$d"
  (cd "$tree/d$d" && seq -f "f%g.txt" 1 "$per" | xargs touch)
done

home=$work/program
mkdir -p "$home"
cp "$program" "$home/vorn"
cd "$home"
./vorn -ident bench pc-bench example.org >/dev/null
printf '[Info]\norganization=bench\npublicIPLookup=0\n[Backup]\ndolocal=1\ndoremote=0\nvault=%s\ndebug=1\n' \
  "$home/vault" >vorn.ini
printf '[Everyday]\n+ %s /s\n' "$tree" >vorn.sel

# Seconds between the first line holding $1 and the first after it holding $2.
span() {
  iconv -f UTF-16LE -t UTF-8 "$3" | awk -v a="$1" -v b="$2" '
    function secs(line) { split(substr(line, 13, 8), t, ":"); return t[1] * 3600 + t[2] * 60 + t[3] }
    index($0, a) && !s { s = secs($0) }
    index($0, b) && s { print secs($0) - s; exit }'
}

for run in "first scan" "unchanged re-scan"; do
  rm -f logs/*.htm* 2>/dev/null || true
  start=$(date +%s.%N)
  ./vorn -sel >/dev/null
  end=$(date +%s.%N)
  log=$(ls logs/*.htm* | head -1)
  # awk, not bc: a fresh machine has no bc.
  whole=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  scan=$(span "doSelections(): nowdate" "proceeding" "$log")
  printf '%-18s %6d files  engine %6.2f s (%8.0f files/s)  scan %s s (1 s resolution)\n' "$run" "$files" \
    "$whole" "$(awk -v n="$files" -v s="$whole" 'BEGIN { if (s <= 0) s = 0.01; print n / s }')" "$scan"
done
