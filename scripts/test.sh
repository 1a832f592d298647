#!/usr/bin/env bash
# Installs what is needed, builds the normal and the sanitizer configuration,
# runs every test once, shuffled and in shards: the slow end-to-end programs
# in the normal build, every other program under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the concurrent code under
# ThreadSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase's end is logged with the seconds since the start, so a slow
# phase shows in the CI log.
phase() { echo "== $1 done at ${SECONDS} s"; }
bash scripts/install-deps.sh
phase install
# The browser pages, the Ceph gateway's backups and the long sequence of
# kills and damaged vaults drive the programs through slow peers and long
# runs: they run in the normal build, which builds only them and the
# programs. What the sanitizers would check in those programs the other
# tests reach too, and those run once, in the sanitizer build: a second
# pass of them in the normal build found nothing the sanitizer pass did not
# and cost a third of the run on two cores.
end_to_end="test_console_pages test_ceph test_probe"
VORN_BUILD_TARGETS="vorn vorn_scheduler vorn_www fake_engine $end_to_end" bash scripts/build.sh build
phase build
# The sanitizer builds optimise at -O1: a quarter less compile time, the
# biggest part of a run on a small machine, for tests a little slower.
bash scripts/build.sh build-asan -DVORN_SANITIZE=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
phase build-asan
jobs=$(nproc)
# Each test binary in shards of shuffled tests side by side
# (scripts/run_shuffled.sh).
bash scripts/run_shuffled.sh build "$jobs" only "$end_to_end"
phase tests
echo "== the ten slowest end-to-end tests (normal build):"
python3 scripts/slowest_tests.py 10 build/tests/results
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# In shards too: a process of its own for each test cost a sanitizer
# start-up of about a CPU second, a quarter of the pass on two cores.
bash scripts/run_shuffled.sh build-asan "$jobs" skip "$end_to_end"
phase tests-asan
echo "== the ten slowest tests under the sanitizers:"
python3 scripts/slowest_tests.py 10 build-asan/tests/results
# The concurrent block store, the restore threads and the vault
# synchronisation under ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DVORN_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target test_runs test_archives test_vsync test_platform test_selection test_portal test_service \
  test_engine_control fake_engine test_console vorn_scheduler vorn
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_runs \
  --gtest_filter='DedupTest.EightWorkers*:BackupRunTest.EightWorkers*:BackupRunTest.StopWhile*:BackupRunTest.FileLines*:BackupRunTest.ARunOfMoreFiles*:BackupRunTest.AFailedBatch*:RHashTest.Claims*:Threads/RefusedBlockTest*:RestoreThreads.*:RestoreRunOfManyFiles.*:RestoreRunOfLargeVersions.*:PieceDeflate.*:FolderRuns.*:HeadStartTest.*'
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_archives --gtest_filter='Archives.*'
# The folder listings and the scan's read-ahead.
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_platform --gtest_filter='PlatformFiles.LargeFolder*:PendingFile.*'
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_selection --gtest_filter='FolderPrefetch.*:Threads/ScanThreads.*'
# The vault synchronisation's upload threads, in the engine program built
# with ThreadSanitizer.
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_vsync --gtest_filter='Threads/VaultSyncThreads.*'
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_portal --gtest_filter='PostPool.*:LegacyPortal.*'
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_service --gtest_filter='ServiceLog.*:ServiceMain.*'
# The scheduling loop beside the engine runs it starts on threads of their own.
(cd build-tsan/tests && VORN_TEST_BIN="$(cd .. && pwd)" TSAN_OPTIONS=halt_on_error=1 ./test_engine_control \
  --gtest_filter='SchedulerLoopTest.*:EngineProcessTest.Spawn*')
# The console's master and workers: vorn_scheduler built with ThreadSanitizer
# under many concurrent requests, slow clients and a stop with clients on,
# and workers that a fault ends, joined and replaced.
(cd build-tsan/tests && TSAN_OPTIONS=halt_on_error=1 VORN_TEST_BIN="$(cd .. && pwd)" ./test_console \
  --gtest_filter='ConsoleServer.AnswersTwoHundred*:ConsoleServer.SlowClients*:ConsoleServer.StopsWithin*:ConsoleRows.*:ConsoleWorkers.*')
phase tsan
echo "all tests passed"
