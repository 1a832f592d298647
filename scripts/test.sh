#!/usr/bin/env bash
# Installs what is needed, builds the sanitizer configuration and runs
# every test once under AddressSanitizer and UndefinedBehaviorSanitizer,
# shuffled and in shards; then the concurrent code under ThreadSanitizer.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase's end is logged with the seconds since the start, so a slow
# phase shows in the CI log.
phase() { echo "== $1 done at ${SECONDS} s"; }
bash scripts/install-deps.sh
phase install
# The includes keep the code's floors (scripts/include_graph.py --check: no
# cycle between folders at any depth, no include up a floor), and the check
# catches what is planted against it. Before the build: a broken floor fails
# the run in seconds.
python3 scripts/include_graph_test.py
python3 scripts/include_graph.py --check
phase floors
# One build for every test: the browser pages, the Ceph gateway's backups
# and the long sequence of kills and damaged vaults run the sanitized
# programs like every other test does. A second, optimised build only for
# them cost a sixth of a run on two cores and found nothing this one does
# not. The sanitizer builds optimise with -Og: compiling them is most of a
# run on a small machine, and -Og compiles in two thirds of -O1's time for
# tests about as fast.
sanitized_flags="-Og -g1 -DNDEBUG"
bash scripts/build.sh build-asan -DVORN_SANITIZE=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$sanitized_flags"
phase build-asan
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Each test binary in shards of shuffled tests side by side
# (scripts/run_shuffled.sh): a process of its own for each test cost a
# sanitizer start-up of about a CPU second, a quarter of the pass on two
# cores.
bash scripts/run_shuffled.sh build-asan "$jobs"
phase tests-asan
echo "== the ten slowest tests:"
python3 scripts/slowest_tests.py 10 build-asan/tests/results
# The concurrent block store, the restore threads and the vault
# synchronisation under ThreadSanitizer.
# Only the test files these filters reach are compiled.
tsan_files="backup_run_test.cpp block_dedup_test.cpp block_store_test.cpp dedup_workers_test.cpp
  folder_runs_test.cpp head_start_test.cpp piece_deflate_test.cpp restore_threads_test.cpp
  rhashtable_test.cpp read_ahead_test.cpp vault_archive_test.cpp files_test.cpp pending_file_test.cpp
  folder_prefetch_test.cpp scan_walk_test.cpp vault_sync_process_test.cpp legacy_portal_test.cpp
  post_pool_test.cpp service_log_test.cpp service_main_test.cpp engine_process_test.cpp
  scheduler_loop_test.cpp service_engine_end_test.cpp console_api_rows_test.cpp console_server_test.cpp console_workers_test.cpp"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$sanitized_flags" -DVORN_TSAN=ON \
  "-DVORN_TEST_FILES=$(echo $tsan_files | tr ' ' ';')" >/dev/null
cmake --build build-tsan -j "$jobs" --target test_runs test_archives test_vsync test_platform test_selection test_portal test_service \
  test_engine_control fake_engine test_console vorn_scheduler vorn
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_runs \
  --gtest_filter='DedupTest.EightWorkers*:BackupRunTest.EightWorkers*:BackupRunTest.StopWhile*:BackupRunTest.FileLines*:BackupRunTest.ARunOfMoreFiles*:BackupRunTest.AFailedBatch*:RHashTest.Claims*:Threads/RefusedBlockTest*:RestoreThreads.*:RestoreRunOfManyFiles.*:RestoreRunOfThousands.*:RestoreRunOfLargeVersions.*:PieceDeflate.*:FolderRuns.*:HeadStartTest.*:ReadAhead.*'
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
  --gtest_filter='SchedulerLoopTest.*:ServiceEngineEnd.*:ServiceOutlived.*:EngineProcessTest.Spawn*:EngineProcessTest.AnEngineStarts*')
# The console's master and workers: vorn_scheduler built with ThreadSanitizer
# under many concurrent requests, slow clients and a stop with clients on,
# and workers that a fault ends, joined and replaced.
(cd build-tsan/tests && TSAN_OPTIONS=halt_on_error=1 VORN_TEST_BIN="$(cd .. && pwd)" ./test_console \
  --gtest_filter='ConsoleServer.AnswersTwoHundred*:ConsoleServer.SlowClients*:ConsoleServer.StopsWithin*:ConsoleServer.AnswersOnlyToTheNames*:ConsoleRows.*:ConsoleWorkers.*')
phase tsan
echo "all tests passed"
