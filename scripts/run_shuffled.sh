#!/usr/bin/env bash
# Runs every test binary of one build in shuffled order, each split in shards
# that run side by side:
#   run_shuffled.sh <build-dir> <jobs> [skip|only "<binaries>"]
# skip leaves the named binaries out; only runs the named ones and no other.
#
# Each shard is a process of its own holding a share of one binary's tests in
# random order, so a test that leaves state behind (the time zone, a global
# hook) for the tests after it fails here, and the slow binaries (the browser
# pages, the vault synchronisation) no longer run their tests one after the
# other. The binaries whose tests share one loop device or one Ceph gateway
# stay whole: their tests must not meet. Each shard writes its results as
# JSON into <build-dir>/tests/results; a failing shard prints its output and
# ends the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath -- "$1")"
jobs="$2"
mode="${3:-skip}"
named=" ${4:-} "
case "$mode" in skip|only) ;; *) echo "run_shuffled: skip or only, not '$mode'" >&2; exit 2 ;; esac
shards=6
results="$build/tests/results"
rm -rf -- "$results"
mkdir -p "$results"
# The slowest binaries start first, so none of them is left alone at the end.
slow_first="test_console_pages test_probe test_vsync test_ceph test_control test_s3vault test_webstor test_runs test_console"
list="$results/shards.txt"
{
  for bin in $slow_first; do [ -x "$build/tests/$bin" ] && echo "$bin"; done
  find "$build/tests" -maxdepth 1 -name 'test_*' -type f -perm -u+x -printf '%f\n' | sort |
    while read -r bin; do case " $slow_first " in *" $bin "*) ;; *) echo "$bin" ;; esac; done
} | while read -r bin; do
  listed=no
  case "$named" in *" $bin "*) listed=yes ;; esac
  if { [ "$mode" = skip ] && [ $listed = yes ]; } || { [ "$mode" = only ] && [ $listed = no ]; }; then continue; fi
  case "$bin" in
    test_snapshots|test_ceph|test_probe) echo "$bin 1 0" ;;
    *) for ((i = 0; i < shards; i++)); do echo "$bin $shards $i"; done ;;
  esac
done > "$list"

run_shard() {
  local bin="$1" total="$2" index="$3" name="$1.$3"
  cd "$RUN_BUILD/tests"
  if ! GTEST_TOTAL_SHARDS="$total" GTEST_SHARD_INDEX="$index" VORN_TEST_BIN="$RUN_BUILD" \
      timeout -k 10 1800 "./$bin" --gtest_shuffle --gtest_brief=1 \
      "--gtest_output=json:$RUN_RESULTS/$name.json" > "$RUN_RESULTS/$name.log" 2>&1; then
    echo "== $bin shard $index of $total failed:"
    cat "$RUN_RESULTS/$name.log"
    exit 255
  fi
}
export -f run_shard
export RUN_BUILD="$build" RUN_RESULTS="$results"
xargs -P "$jobs" -L 1 bash -c 'run_shard "$@"' _ < "$list"
