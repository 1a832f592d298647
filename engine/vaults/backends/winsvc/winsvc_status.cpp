#include "engine/vaults/backends/winsvc/winsvc_status.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "engine/vaults/backends/winsvc/winsvc.h"
#include "engine/vaults/backends/winsvc/winsvc_request.h"
#include "platform/host/host.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct WinsvcStatusSlot {
  int index = 0;
  int vaultSlot = 0;
  std::string text;  // empty: the entry is free
  Settings* settings = nullptr;
  int result = 0;
  std::thread thread;
  bool detached = false;
};

struct SlotStatistics {
  double minimum = 99999999.0, maximum = 0, sum = 0;
  uint64_t count = 0;
};

}  // namespace

// The run's status pool: its entries and their workers, the request timings
// and the slots whose status mirror is off. The lock guards the entries'
// fields and the statistics; no one sleeps or joins a thread while holding
// it.
struct WinsvcStatusPool {
  std::mutex lock;
  bool started = false;
  std::vector<std::unique_ptr<WinsvcStatusSlot>> entries;
  SlotStatistics statistics[kVaultSlots];
  WinsvcStatusCloseWaits waits;
  // Set by the close to break off the requests that outlast its waits.
  std::atomic<bool> abandon{false};
  // Slots whose status mirror is off for the rest of the run: the server
  // could not read the statements even with a new key, or could not be
  // reached. The pool's release (the run's end) turns them on again.
  std::array<std::atomic<bool>, kVaultSlots> droppedSlots{};
  // The run's end closes the pool; a worker left running when the run goes
  // all the same is broken off and joined, so that no thread outlives it.
  ~WinsvcStatusPool() {
    abandon.store(true);
    for (auto& entry : entries)
      if (entry && entry->thread.joinable()) entry->thread.join();
  }
};

namespace {

// Set on the pool's worker threads: a statement that a worker sends (a line
// it logged became a status row) goes out on that worker, never waits for
// another entry. Per thread, not per run: it marks the thread itself.
thread_local bool t_poolWorker = false;

WinsvcStatusPool& statusPool(RunState& run) {
  std::call_once(run.winsvcStatusMade, [&run] { run.winsvcStatus = std::make_shared<WinsvcStatusPool>(); });
  return *run.winsvcStatus;
}

int poolSize() {
  const unsigned processors = platform::usableProcessors();
  return static_cast<int>(std::min(16u, 3 * processors + 1));
}

void recordTiming(Settings& s, int slot, int curlCode, double seconds, const std::string& statement) {
  if (s.config.debug == 0 || s.config.experimental == 0 || slot < 0 || slot >= kVaultSlots) return;
  WinsvcStatusPool& pool = statusPool(s.run);
  std::unique_lock guard(pool.lock);
  SlotStatistics& st = pool.statistics[slot];
  st.minimum = std::min(st.minimum, seconds);
  st.maximum = std::max(st.maximum, seconds);
  st.sum += seconds;
  ++st.count;
  const SlotStatistics copy = st;
  guard.unlock();
  logMessage(nullptr, -kLogDebug, "VORN_winsvc_status[%llu]; res(%d) %0.4f sec (avg = %0.3f, min = %0.3f, max = %0.3f) [%s]",
             static_cast<unsigned long long>(copy.count), curlCode, seconds, copy.sum / static_cast<double>(copy.count),
             copy.minimum, copy.maximum, statement.c_str());
}

void logPersisting(const SettingsConfig& config, int slot, const char* reason, int level) {
  logMessage(nullptr, level,
             "Status update on %s failed, reason [%s].  If this problem persists over several backups then please "
             "contact technical support.",
             winsvc_slot_name(config, slot), reason);
}

// The worker's request: one more try after a changed tunnel key (with a new
// key) and after lost packets.
int pooledRequest(Settings& s, const std::string& statement, int slot) {
  int rc = VORN_winsvc_status(s, statement, slot, false);
  if (rc == WINSVC_RC_BAD_URL) {
    logMessage(nullptr, -kLogWarning, "Status update on %s failed, reason [encryption key changed], retrying...",
               winsvc_slot_name(s.config, slot));
    rc = VORN_winsvc_status(s, statement, slot, true);
    if (rc == WINSVC_RC_BAD_URL) logPersisting(s.config, slot, "garbled URL or encryption problem", -kLogWarning);
  } else if (rc == WINSVC_RC_577) {
    logMessage(nullptr, -kLogWarning, "Status update on %s failed, reason [577 - loss of packets?], retrying...",
               winsvc_slot_name(s.config, slot));
    rc = VORN_winsvc_status(s, statement, slot, false);
    if (rc == WINSVC_RC_577) logPersisting(s.config, slot, "577 - loss of packets?", -kLogWarning);
  }
  return rc;
}

void turnStatusMirrorsOn(WinsvcStatusPool& pool) {
  for (auto& dropped : pool.droppedSlots) dropped.store(false);
}

bool slotDropped(WinsvcStatusPool& pool, int slot) {
  return slot >= 0 && slot < kVaultSlots && pool.droppedSlots[static_cast<size_t>(slot)].load();
}

// A slot that cannot take the statements is left out of the status mirror
// for the rest of the run; the run itself goes on.
int dropSlotAfter(WinsvcStatusPool& pool, const SettingsConfig& config, int slot, int rc) {
  const bool unreadable = rc == WINSVC_RC_BAD_URL;
  // A libcurl code: no exchange after the tries (a request broken off by the
  // pool's close says nothing of the server).
  const bool unreachable = rc > 0 && rc < 100 && rc != CURLE_ABORTED_BY_CALLBACK;
  if ((!unreadable && !unreachable) || slot < 0 || slot >= kVaultSlots) return rc;
  if (!pool.droppedSlots[static_cast<size_t>(slot)].exchange(true))
    logMessage(nullptr, -kLogWarning, "%s: status updates are off for the rest of this run (%d)",
               winsvc_slot_name(config, slot), rc);
  return rc;
}

void winsvcThreadWorker(WinsvcStatusPool& pool, WinsvcStatusSlot* entry) {
  Settings* settings = nullptr;
  std::string statement;
  int slot = 0;
  {
    std::lock_guard guard(pool.lock);
    settings = entry->settings;
    statement = entry->text;
    slot = entry->vaultSlot;
  }
  int rc = 0;
  const bool wasWorker = t_poolWorker;
  t_poolWorker = true;
  try {
    rc = dropSlotAfter(pool, settings->config, slot, pooledRequest(*settings, statement, slot));
  } catch (...) {
    logCaughtException("winsvcThreadWorker");
    logMessage(nullptr, kLogFatal, "Please contact technical support. Trap in winsvcThreadWorker().");
    rc = platform::code(platform::Result::Exception);
  }
  t_poolWorker = wasWorker;
  std::lock_guard guard(pool.lock);
  entry->result = rc;
  entry->text.clear();
}

// The first free entry, filled, with the thread of its last request handed
// to the caller to join (it has finished its work). Null while none is free.
WinsvcStatusSlot* takeEntry(WinsvcStatusPool& pool, Settings& s, const std::string& statement, int slot,
                            std::thread& finished) {
  std::lock_guard guard(pool.lock);
  for (auto& entry : pool.entries) {
    if (!entry || !entry->text.empty()) continue;
    finished = std::move(entry->thread);
    entry->settings = &s;
    entry->result = 0;
    entry->vaultSlot = slot;
    entry->text = statement;
    entry->detached = false;
    return entry.get();
  }
  return nullptr;
}

void logSpawnFailure(int error) {
  const long system = static_cast<long>(error);
  if (error == ENOMEM)
    logMessage(nullptr, kLogWarning,
               "Unable to launch winsvc_status thread (ENOMEM); Microsoft System Error Code %ld. Will run on main thread.",
               system);
  else if (error == EACCES)
    logMessage(nullptr, kLogWarning,
               "Unable to launch winsvc_status thread (EACCES); Microsoft System Error Code %ld.  Will run on main "
               "thread.",
               system);
  else if (error == EINVAL)
    logMessage(nullptr, kLogWarning,
               "Unable to launch winsvc_status thread (EINVAL); Microsoft System Error Code %ld.  Will run on main "
               "thread.",
               system);
  else
    logMessage(nullptr, kLogWarning,
               "Unable to launch winsvc_status thread (%ld); Microsoft System Error Code %ld.  Will run on main thread.",
               system, system);
}

// Starts the entry's worker, trying again while the system has no thread to
// spare and the run goes on. 0, or the C library error of the failed start.
int startWorker(WinsvcStatusPool& pool, Settings& s, WinsvcStatusSlot* entry) {
  for (;;) {
    try {
      std::thread worker(winsvcThreadWorker, std::ref(pool), entry);
      std::lock_guard guard(pool.lock);
      entry->detached = true;
      entry->thread = std::move(worker);
      return 0;
    } catch (const std::system_error& e) {
      const int error = e.code().value();
      const bool again = error == EAGAIN && s.run.cancelFlag.load() == 0 && s.run.fatalFlag.load() == 0;
      if (!again) return error != 0 ? error : EAGAIN;
    }
  }
}

bool busy(WinsvcStatusPool& pool, const WinsvcStatusSlot& entry) {
  std::lock_guard guard(pool.lock);
  return !entry.text.empty() && entry.thread.joinable();
}

// Waits up to polls intervals for the entry's worker to finish its request.
int waitForEntry(WinsvcStatusPool& pool, const WinsvcStatusSlot& entry, int polls, std::chrono::milliseconds poll,
                 const char* pass) {
  int n = 0;
  while (n < polls && busy(pool, entry)) {
    std::this_thread::sleep_for(poll);
    ++n;
    logMessage(nullptr, kLogDebug, "close_winsvc_threads(WAIT-%s:%d == %d)", pass, entry.index, n);
  }
  return n;
}

void joinEntry(WinsvcStatusPool& pool, WinsvcStatusSlot& entry, int tries) {
  std::thread worker;
  {
    std::lock_guard guard(pool.lock);
    if (!entry.thread.joinable()) return;
    logMessage(nullptr, kLogDebug, "%d:\tclose_winsvc_threads(%s): tries %d", entry.index, entry.text.c_str(), tries);
    worker = std::move(entry.thread);
  }
  worker.join();
  std::lock_guard guard(pool.lock);
  entry.detached = false;
  entry.text.clear();
}

}  // namespace

int VORN_winsvc_status(Settings& settings, const std::string& statement, int slot, bool force) {
  WinsvcRequest request;
  if (int rc = encrypt_string(settings, slot, statement, request.path, force); rc != 0) return rc;
  request.kind = WinsvcKind::Status;
  request.path = "vornstat.php?msg=" + request.path;
  request.abandon = &statusPool(settings.run).abandon;
  WinsvcReply reply;
  const auto start = SteadyClock::now();
  winsvc_perform(settings, slot, request, reply);
  recordTiming(settings, slot, reply.curlCode, std::chrono::duration<double>(SteadyClock::now() - start).count(),
               statement);
  if (reply.localError != 0) return reply.localError;
  if (reply.curlCode != 0) {
    logMessage(nullptr, -kLogWarning, "%s: cannot upload message [%s] because %s",
               winsvc_slot_name(settings.config, slot), statement.c_str(), reply.errorText.c_str());
    return reply.curlCode;
  }
  if (reply.httpStatus == 200 && startsWithNoCase(reply.body, "OK")) return 0;
  return winsvc_classify_reply(reply.body);
}

int winsvc_status_retry(Settings& settings, const std::string& statement, int slot) {
  WinsvcStatusPool& pool = statusPool(settings.run);
  if (slotDropped(pool, slot)) return WINSVC_RC_STATUS_OFF;
  int rc = VORN_winsvc_status(settings, statement, slot, false);
  if (rc != WINSVC_RC_BAD_URL) return rc;
  logMessage(nullptr, -kLogWarning, "Status update on %s failed, reason [encryption key changed], retrying...",
             winsvc_slot_name(settings.config, slot));
  rc = VORN_winsvc_status(settings, statement, slot, true);
  // A server that cannot read the statements loses its status mirror; the
  // run goes on.
  if (rc == WINSVC_RC_BAD_URL) logPersisting(settings.config, slot, "garbled URL or encryption problem", -kLogWarning);
  return dropSlotAfter(pool, settings.config, slot, rc);
}

void init_winsvc_threads(RunState& run) {
  WinsvcStatusPool& pool = statusPool(run);
  std::lock_guard guard(pool.lock);
  if (pool.started) return;
  pool.started = true;
  pool.abandon.store(false);
  const int size = poolSize();
  pool.entries.clear();
  for (int i = 0; i < size; ++i) {
    pool.entries.push_back(std::make_unique<WinsvcStatusSlot>());
    pool.entries.back()->index = i;
  }
}

int winsvc_status(Settings& settings, const std::string& statement, int slot, bool inlineCall) {
  if (inlineCall || t_poolWorker) return winsvc_status_retry(settings, statement, slot);
  WinsvcStatusPool& pool = statusPool(settings.run);
  if (slotDropped(pool, slot)) return WINSVC_RC_STATUS_OFF;
  init_winsvc_threads(settings.run);
  WinsvcStatusSlot* entry = nullptr;
  for (;;) {
    std::thread finished;
    entry = takeEntry(pool, settings, statement, slot, finished);
    if (finished.joinable()) finished.join();
    if (entry != nullptr) break;
    // Every entry is busy: wait for one, but not beyond the run's stop.
    if (stopRequested(settings)) return platform::code(platform::Result::Interrupted);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (settings.config.threads == 0) {
    winsvcThreadWorker(pool, entry);
    return 0;
  }
  const int error = startWorker(pool, settings, entry);
  if (error == 0) return 0;
  logSpawnFailure(error);
  winsvcThreadWorker(pool, entry);
  return error;
}

void close_winsvc_threads(RunState& run, bool release) {
  WinsvcStatusPool& pool = statusPool(run);
  WinsvcStatusCloseWaits waits;
  {
    std::lock_guard guard(pool.lock);
    if (!pool.started) {
      if (release) turnStatusMirrorsOn(pool);
      return;
    }
    waits = pool.waits;
  }
  // The entries stay in place while the pool is started; only this close
  // frees them, after their workers have ended.
  for (auto& entry : pool.entries) {
    if (!entry) continue;
    const int tries = waitForEntry(pool, *entry, waits.firstPassPolls, waits.poll, "1");
    logMessage(nullptr, kLogDebug, "1:close_winsvc_threads(%d) - tries = %d", entry->index, tries);
    if (!busy(pool, *entry)) joinEntry(pool, *entry, 0);
  }
  for (auto& entry : pool.entries) {
    if (!entry) continue;
    const int tries = waitForEntry(pool, *entry, waits.secondPassPolls, waits.poll, "2");
    // A request that outlasted both waits is broken off, so that its worker
    // ends and can be joined: no worker is left running on a freed entry.
    if (busy(pool, *entry)) pool.abandon.store(true);
    joinEntry(pool, *entry, tries);
  }
  pool.abandon.store(false);
  if (!release) return;
  std::lock_guard guard(pool.lock);
  pool.entries.clear();
  pool.started = false;
  turnStatusMirrorsOn(pool);
}

void winsvc_status_set_close_waits(RunState& run, const WinsvcStatusCloseWaits& waits) {
  WinsvcStatusPool& pool = statusPool(run);
  std::lock_guard guard(pool.lock);
  pool.waits = waits;
}

int winsvc_status_pool_size(RunState& run) {
  WinsvcStatusPool& pool = statusPool(run);
  std::lock_guard guard(pool.lock);
  return static_cast<int>(pool.entries.size());
}

}  // namespace vorn
