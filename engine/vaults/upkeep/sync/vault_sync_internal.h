// Inside the vault synchronisation only: the installed sink, where a slot's
// blocks live, and the pool of threads that store blocks in a remote
// destination.
#pragma once
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/keys/digests.h"
#include "engine/vaults/upkeep/sync/vault_sync.h"

namespace vorn {

// The run's synchronisation sink (settings.run.sinks.vaultSync), installed
// before a synchronisation starts and not changed while one runs.
void syncTouch(const RunState& run);
void syncStage(Settings& s, const std::string& stage);

bool syncStopped(const RunState& run);

// One block on its way into a destination.
struct SyncBlock {
  int64_t blockID = 0;
  DigestWords words{};
  int64_t bytes = 0;
  int64_t rh = -1;
  std::string hex;
};

// The counters of one pair, written under the pool's lock.
struct SyncCounters {
  uint64_t transferred = 0, transferredBytes = 0, errors = 0;
};

// One worker record: free while not busy. A record is never released while
// its thread may run: every thread is joined before the pool goes.
struct syncThreadData {
  bool busy = false;
  int threadNumber = 0;
  bool deleteAfter = false;
  SyncBlock block;
  std::string localFile, remoteObject;
  int result = 0;
  std::thread thread;
};

struct SyncPool {
  Settings* settings = nullptr;
  DBHandle* connection = nullptr;  // the source database, destination attached
  int source = 0, destination = 0;
  bool verbose = false;
  bool threaded = false;
  std::mutex lock;
  std::condition_variable freed;
  std::vector<std::unique_ptr<syncThreadData>> records;
  SyncCounters counters;

  SyncPool() = default;
  SyncPool(const SyncPool&) = delete;
  SyncPool& operator=(const SyncPool&) = delete;
  ~SyncPool();
};

// Sizes the pool for the pair (at most 32 threads).
void init_sync_threads(SyncPool& pool, Settings& s, DBHandle& connection, int source, int destination, bool verbose);
// Hands a block to a free worker, waiting for one; runs it on the calling
// thread when threads are off or none can be started.
void spawn_sync_thread(SyncPool& pool, bool deleteAfter, const std::string& remoteObject, const std::string& localFile,
                       const SyncBlock& block);
// Waits for every worker and joins its thread.
void close_sync_threads(SyncPool& pool);
// Records the block in the attached destination database. 0 or the SQLite
// code.
[[nodiscard]] int recordSyncedBlock(DBHandle& connection, const SyncBlock& block);

}  // namespace vorn
