#!/usr/bin/env bash
# Installs what is needed, builds the normal and the sanitizer configuration,
# and runs the whole test suite in both (in the normal build also each test
# binary whole, shuffled), then the concurrent block store
# under ThreadSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
bash scripts/build.sh build-asan -DVORN_SANITIZE=ON
jobs=$(nproc)
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)
# ctest runs each test in a process of its own; run every test binary whole
# once too, in shuffled order, so a test that leaves state behind (the time
# zone, a global hook) fails here rather than in some later change.
for t in build/tests/test_*; do
  [ -f "$t" ] && [ -x "$t" ] || continue
  (cd build/tests && VORN_TEST_BIN="$(cd .. && pwd)" "./$(basename "$t")" --gtest_shuffle --gtest_brief=1)
done
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 600)
# The concurrent block store, the restore threads and the vault
# synchronisation under ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target test_runs test_vsync test_platform test_selection test_portal test_service test_console vorn_scheduler vorn
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_runs \
  --gtest_filter='DedupTest.EightWorkers*:BackupRunTest.EightWorkers*:BackupRunTest.StopWhile*:RHashTest.Claims*:Threads/RefusedBlockTest*:RestoreThreads.*:RestoreRunOfManyFiles.*'
# The folder listings and the scan's read-ahead.
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_platform --gtest_filter='PlatformFiles.LargeFolder*'
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_selection --gtest_filter='FolderPrefetch.*:Threads/ScanThreads.*'
# The vault synchronisation's upload threads, in the engine program built
# with ThreadSanitizer.
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_vsync --gtest_filter='Threads/VaultSyncThreads.*'
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_portal --gtest_filter='PostPool.*:LegacyPortal.*'
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_service --gtest_filter='ServiceLog.*:ServiceMain.*'
# The console's master and workers: vorn_scheduler built with ThreadSanitizer
# under many concurrent requests, slow clients and a stop with clients on.
(cd build-tsan/tests && TSAN_OPTIONS=halt_on_error=1 VORN_TEST_BIN="$(cd .. && pwd)" ./test_console \
  --gtest_filter='ConsoleServer.AnswersTwoHundred*:ConsoleServer.SlowClients*:ConsoleServer.StopsWithin*')
echo "all tests passed"
