// The portal post pool: status posts go out on worker threads of their own
// so that a slow portal does not hold up the run, and callers wait only when
// they ask to (the first post, forced and final posts).
//
// Each slot holds one request at a time. Its fields are filled by the thread
// that claimed it before the worker starts and read only by that worker; the
// worker copies nothing back from the settings, so no worker ever reads a
// settings record that its run may already have freed. close_post_threads
// joins every worker before a slot is reset or freed.
//
// The workers log only at negative levels, which never reach the status
// writers: a worker never takes the status lock, so a caller that waits for
// the pool while holding it cannot deadlock, and its wait is bounded by the
// requests' own time limits.
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/result_codes.h"
#include "engine/control/portal/portal.h"
#include "engine/control/portal/portal_internal.h"
#include "engine/foundation/config/program_files.h"
#include "engine/foundation/log/logger.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/backends/winsvc/winsvc_status.h"
#include "platform/fs/files.h"
#include "platform/host/host.h"

namespace vorn {

namespace {

struct PostSlot {
  int index = 0;
  bool busy = false;
  PostRequest request;
  int result = 0;
  std::thread thread;  // the worker of the slot's last threaded request
};

// The post pool is the process's: its threads may outlast the operation that
// started them and are closed once more when the engine program ends, after
// the run's record is gone. What a job needs of its run (the portals still
// enabled, the time limits) it holds in its request (PostRequest::writers).
struct PostPool {
  std::mutex lock;
  std::condition_variable slotFreed;
  std::vector<std::unique_ptr<PostSlot>> slots;
  bool created = false;
  // Set once the pool gave up waiting for a free slot; never cleared.
  bool synchronous = false;
  uint64_t threadsStarted = 0;
};
PostPool g_pool;

// Thread starts refused for want of resources are tried again this often.
constexpr int kSpawnTries = 50;

// Does a backup slot in use have a server that takes the posts too?
bool postTakingSlotInUse(const Settings& s) {
  for (int slot = 1; slot < kVaultSlots; ++slot) {
    const auto i = static_cast<size_t>(slot);
    const bool inUse = ((s.config.rindices >> (slot - 1)) & 1) != 0 && ((s.run.droppedSlots >> slot) & 1) == 0;
    if (inUse && (s.config.rflags[i] & 1) != 0 && vault_backend_for(s.config, slot).capabilities.takesPortalPosts)
      return true;
  }
  return false;
}

// Under the pool's lock.
void init_post_threads(const Settings& settings) {
  if (g_pool.created) return;
  const int n = post_pool_size_for(platform::usableProcessors(), postTakingSlotInUse(settings));
  logMessage(nullptr, -kLogDebug, "THREADING       initializing post max_threads[%d]", n);
  for (int i = 0; i < n; ++i) {
    g_pool.slots.push_back(std::make_unique<PostSlot>());
    g_pool.slots.back()->index = i;
  }
  g_pool.created = true;
}

// Under the pool's lock.
PostSlot* freeSlot() {
  for (auto& slot : g_pool.slots)
    if (!slot->busy) return slot.get();
  return nullptr;
}

bool anyBusy() {
  for (auto& slot : g_pool.slots)
    if (slot->busy) return true;
  return false;
}

int runRequest(const PostRequest& request) {
  try {
    return http_post_or_patch(request);
  } catch (...) {
    logMessage(nullptr, -kLogWarning, "postThreadWorker exception-0, MSDN error %ld\n", 0L);
    return platform::code(platform::Result::Exception);
  }
}

int postThreadWorker(PostSlot* slot) {
  const int rc = runRequest(slot->request);
  std::lock_guard guard(g_pool.lock);
  slot->result = rc;
  slot->request.wipe();
  slot->busy = false;
  g_pool.slotFreed.notify_all();
  return rc;
}

// A free slot, marked busy; null when none came free within the wait (the
// pool then posts synchronously for the rest of the process).
PostSlot* claimSlot(const Settings& settings, const PortalTimings& timings) {
  std::unique_lock lock(g_pool.lock);
  init_post_threads(settings);
  if (g_pool.synchronous) return nullptr;
  PostSlot* slot = freeSlot();
  if (slot == nullptr) {
    logMessage(nullptr, -kLogDebug, " =+==+= http_post_async **** waiting for one of %d post threads to finish",
               static_cast<int>(g_pool.slots.size()));
    g_pool.slotFreed.wait_for(lock, timings.slotWait, [&] { return (slot = freeSlot()) != nullptr; });
  }
  if (slot == nullptr) {
    logMessage(nullptr, -kLogInfo, "Gave up on async post, will write to portal synchronously");
    g_pool.synchronous = true;
    return nullptr;
  }
  slot->busy = true;
  return slot;
}

void logSpawnFailure(int error) {
  const char* name = error == ENOMEM ? "ENOMEM" : error == EACCES ? "EACCES" : error == EINVAL ? "EINVAL" : nullptr;
  if (name != nullptr)
    logMessage(nullptr, -kLogDebug,
               "Unable to launch post thread (%s); Microsoft System Error Code %ld. Will attempt to post on main "
               "thread.",
               name, static_cast<long>(error));
  else
    logMessage(nullptr, -kLogDebug,
               "Unable to launch post thread (%ld); Microsoft System Error Code %ld.  Will attempt to post on main "
               "thread.",
               static_cast<long>(error), static_cast<long>(error));
}

// Starts the slot's worker. 0, or the C library error of the failed start.
int startWorker(const Settings& settings, PostSlot* slot) {
  int error = EAGAIN;
  for (int tries = 0; tries < kSpawnTries; ++tries) {
    try {
      std::thread worker(postThreadWorker, slot);
      std::lock_guard guard(g_pool.lock);
      slot->thread = std::move(worker);
      ++g_pool.threadsStarted;
      return 0;
    } catch (const std::system_error& e) {
      error = e.code().value();
      if (error != EAGAIN || settings.run.cancelFlag.load() != 0 || settings.run.fatalFlag.load() != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return error != 0 ? error : EAGAIN;
}

PostRequest makeRequest(Settings& settings, const std::string& url, const std::string& form, int port,
                        bool https, bool patch, const std::string& user, const std::string& password,
                        int portalIndex) {
  PostRequest r;
  r.url = url;
  r.form = form;
  r.user = user;
  r.password = password;
  r.port = port;
  r.https = https;
  r.patch = patch;
  r.portalIndex = portalIndex;
  r.debug = settings.config.debug != 0;
  r.writers = sharedPortalWriters(settings);
  const std::string bundle = caBundlePath(settings.config);
  if (platform::pathExists(bundle)) r.caFile = bundle;
  return r;
}

void runInline(PostRequest& request) {
  runRequest(request);
  request.wipe();
}

}  // namespace

int post_pool_size_for(unsigned processors, bool slotTakesPosts) {
  const int p = static_cast<int>(processors);
  int n = slotTakesPosts ? (p * 3 + 2) / 2 : p * 3 + 1;
  if (n >= 128 || n > 16) n = 16;
  if (n < 2) n = 2;
  return n;
}

void http_post_async(Settings& settings, const std::string& url, const std::string& form, int port, bool https,
                     bool forceSynchronous, bool patch, const std::string& user, const std::string& password,
                     int portalIndex, bool wait) {
  PostRequest request = makeRequest(settings, url, form, port, https, patch, user, password, portalIndex);
  if (forceSynchronous) {
    logMessage(nullptr, -kLogDebug, " =+==+= http_post_async ***force_synchronous*** using [%s]", url.c_str());
    close_post_threads(false);
    close_winsvc_threads(settings.run, false);
    runInline(request);
    return;
  }
  if (wait || settings.config.threads == 0) {
    {
      std::lock_guard guard(g_pool.lock);
      init_post_threads(settings);
    }
    runInline(request);
    return;
  }
  PostSlot* slot = claimSlot(settings, portal_timings(*request.writers));
  if (slot == nullptr) {
    runInline(request);
    return;
  }
  std::thread finished;
  {
    std::lock_guard guard(g_pool.lock);
    finished = std::move(slot->thread);
    request.slotIndex = slot->index;
    slot->request = std::move(request);
    slot->result = 0;
  }
  // The slot's last worker has done its work: this join does not wait on a request.
  if (finished.joinable()) finished.join();
  const int error = startWorker(settings, slot);
  if (error == 0) return;
  logSpawnFailure(error);
  postThreadWorker(slot);
}

void close_post_threads(bool freePool) {
  logMessage(nullptr, -kLogDebug, freePool ? "close_post_threads(true)" : "close_post_threads(false)");
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(g_pool.lock);
    if (!g_pool.created) return;
    g_pool.slotFreed.wait(lock, [] { return !anyBusy(); });
    for (auto& slot : g_pool.slots)
      if (slot->thread.joinable()) workers.push_back(std::move(slot->thread));
    if (freePool) {
      g_pool.slots.clear();
      g_pool.created = false;
    }
  }
  for (std::thread& worker : workers) worker.join();
}

int post_pool_size() {
  std::lock_guard guard(g_pool.lock);
  return static_cast<int>(g_pool.slots.size());
}

uint64_t post_pool_threads_started() {
  std::lock_guard guard(g_pool.lock);
  return g_pool.threadsStarted;
}

void portal_reset_for_tests() {
  close_post_threads(true);
  std::lock_guard guard(g_pool.lock);
  g_pool.synchronous = false;
  g_pool.threadsStarted = 0;
}

}  // namespace vorn
