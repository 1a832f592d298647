// The threads that store synchronised blocks in a remote destination. The
// main thread fetches each block and hands it over; a worker uploads it and
// only then records it in the destination's database. Workers are always
// joined, never abandoned: a record lives as long as its thread may run.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/upkeep/sync/vault_sync_internal.h"
#include "platform/fs/files.h"
#include "platform/host/host.h"

namespace vorn {

namespace {

constexpr int kMaxSyncThreads = 32;
constexpr auto kFreeRecordPoll = std::chrono::milliseconds(10);
constexpr int kUploadFailed = -5;
constexpr int kRowNotRecorded = -6;

// Destinations in use whose server takes only so many transfers at once
// (winsvc) size the pool by the measured upload rate of the highest such
// slot; otherwise three per processor and one more.
int poolSize(const Settings& s) {
  int size = 0;
  for (int slot = 1; slot < kVaultSlots; ++slot)
    if (syncVaultInUse(s, slot) && vault_backend_for(s.config, slot).capabilities.threadsByUploadRate)
      size = 2 + static_cast<int>(s.run.mbpsUp[static_cast<size_t>(slot)] / 16);
  if (size == 0) size = 3 * static_cast<int>(platform::usableProcessors()) + 1;
  return std::clamp(size, 1, kMaxSyncThreads);
}

int sync_transfer_block(SyncPool& pool, syncThreadData& r) {
  Settings& s = *pool.settings;
  const int rc = vault_upload(s, r.threadNumber, pool.destination, r.localFile, r.remoteObject, r.block.hex);
  if (r.deleteAfter) removeOwnFile(r.localFile);
  if (rc != 0) {
    if (rc == 2)
      logMessage(nullptr, kLogError,
                 "synchronization upload problem [%d]->[%d], could not find block [%s] or write file locally in cache",
                 pool.source, pool.destination, r.block.hex.c_str());
    else
      logMessage(nullptr, kLogError, "synchronization upload problem [%d]->[%d], problem %d encountered uploading block [%s]",
                 pool.source, pool.destination, rc, r.block.hex.c_str());
    std::lock_guard<std::mutex> guard(pool.lock);
    ++pool.counters.errors;
    return kUploadFailed;
  }
  if (const int sql = recordSyncedBlock(*pool.connection, r.block); sql != SQLITE_OK) {
    logMessage(nullptr, kLogError,
               "synchronization upload problem [%d]->[%d] for file [%s], SQL error %d for statement [%s], reason [%s]",
               pool.source, pool.destination, r.localFile.c_str(), sql, "INSERT INTO attached_db.Blocks",
               sqlite3_errstr(sql));
    std::lock_guard<std::mutex> guard(pool.lock);
    ++pool.counters.errors;
    return kRowNotRecorded;
  }
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    ++pool.counters.transferred;
    pool.counters.transferredBytes += static_cast<uint64_t>(std::max<int64_t>(0, r.block.bytes));
  }
  if (pool.verbose && s.config.debug != 0)
    logMessage(nullptr, kLogSync, "Transfered block 3 [%s]", r.block.hex.c_str());
  return 0;
}

void syncThreadWorker(SyncPool& pool, syncThreadData& r) {
  const int rc = sync_transfer_block(pool, r);
  std::lock_guard<std::mutex> guard(pool.lock);
  r.result = rc;
  r.busy = false;
  pool.freed.notify_all();
}

// The lowest free record, waiting for one; the number of busy ones in busy.
syncThreadData& takeFreeRecord(SyncPool& pool, int& busy) {
  std::unique_lock<std::mutex> guard(pool.lock);
  for (;;) {
    busy = 0;
    syncThreadData* free = nullptr;
    for (auto& r : pool.records) {
      if (r->busy)
        ++busy;
      else if (free == nullptr)
        free = r.get();
    }
    if (free != nullptr) {
      free->busy = true;  // taken; the caller fills it
      return *free;
    }
    pool.freed.wait_for(guard, kFreeRecordPoll);
    guard.unlock();
    syncTouch((*pool.settings).run);
    guard.lock();
  }
}

void warnNoThread(const std::system_error& e) {
  const int err = e.code().value();
  if (err == ENOMEM)
    logMessage(nullptr, kLogWarning,
               "Unable to launch sync thread (ENOMEM); Microsoft System Error Code %d. Will attempt to backup on main "
               "thread.",
               err);
  else if (err == EINVAL)
    logMessage(nullptr, kLogWarning,
               "Unable to launch sync thread (EINVAL); Microsoft System Error Code %d. Will attempt to sync on main "
               "thread.",
               err);
  else
    logMessage(nullptr, kLogWarning,
               "Unable to launch sync thread (%d); Microsoft System Error Code %d.  Will attempt to sync on main thread.",
               err, err);
}

// Starts the worker, again at once while the system has too many threads
// and the run goes on. False when no thread could be had.
bool startWorker(SyncPool& pool, syncThreadData& r) {
  Settings& s = *pool.settings;
  for (;;) {
    try {
      logMessage(nullptr, kLogDebug, "SPAWN syncThreadWorker [%d]", r.threadNumber);
      r.thread = std::thread(syncThreadWorker, std::ref(pool), std::ref(r));
      return true;
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::resource_unavailable_try_again && !syncStopped(s.run)) {
        syncTouch((*pool.settings).run);
        continue;
      }
      warnNoThread(e);
      return false;
    }
  }
}

}  // namespace

int recordSyncedBlock(DBHandle& connection, const SyncBlock& b) {
  auto guard = lockDB(connection);
  DBStatement st(connection.db,
                 "INSERT INTO attached_db.Blocks (blockID,i1,i2,i3,i4,bytes,rh) SELECT ?,?,?,?,?,?,? WHERE NOT EXISTS "
                 "(SELECT 1 FROM attached_db.Blocks WHERE blockID=?);");
  if (!st.ok()) return st.prepareResult() != SQLITE_OK ? st.prepareResult() : SQLITE_ERROR;
  st.bindAll(b.blockID, b.words[0], b.words[1], b.words[2], b.words[3], b.bytes, b.rh, b.blockID);
  const int rc = st.step();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void init_sync_threads(SyncPool& pool, Settings& s, DBHandle& connection, int source, int destination, bool verbose) {
  pool.settings = &s;
  pool.connection = &connection;
  pool.source = source;
  pool.destination = destination;
  pool.verbose = verbose;
  pool.threaded =
      destination != 0 && s.config.threads != 0 && vault_backend_for(s.config, destination).capabilities.threadedSync;
  const int size = pool.threaded ? poolSize(s) : 1;
  logMessage(nullptr, kLogDebug, "THREADING       initializing synchronize max_threads[%d]", size);
  std::lock_guard<std::mutex> guard(pool.lock);
  for (int i = 0; i < size; ++i) {
    pool.records.push_back(std::make_unique<syncThreadData>());
    pool.records.back()->threadNumber = i;
  }
}

void spawn_sync_thread(SyncPool& pool, bool deleteAfter, const std::string& remoteObject, const std::string& localFile,
                       const SyncBlock& block) {
  Settings& s = *pool.settings;
  int busy = 0;
  syncThreadData& r = takeFreeRecord(pool, busy);
  // A finished worker's thread is joined before its record is used again.
  if (r.thread.joinable()) r.thread.join();
  r.deleteAfter = deleteAfter;
  r.remoteObject = remoteObject;
  r.localFile = localFile;
  r.block = block;
  r.result = 0;
  // The upload limit is shared among the transfers running; no lock is held
  // while the blackout check may wait.
  if (const auto& pause = s.run.sinks.vaultSync.pause) pause(s, pool.threaded ? busy + 1 : 1);
  if (pool.threaded && startWorker(pool, r)) return;
  syncThreadWorker(pool, r);
}

void close_sync_threads(SyncPool& pool) {
  logMessage(nullptr, kLogDebug, "BEGIN: close_sync_threads() -- waiting on threads");
  for (auto& r : pool.records) {
    syncTouch((*pool.settings).run);
    if (r->thread.joinable()) r->thread.join();
  }
  logMessage(nullptr, kLogDebug, "END: close_sync_threads()");
}

SyncPool::~SyncPool() {
  for (auto& r : records)
    if (r->thread.joinable()) r->thread.join();
}

}  // namespace vorn
