// The server's start, its master thread (accepting, queueing, replacing
// workers), the socket queue, and the orderly shut-down: the master closes
// the listening sockets, wakes every worker and joins them all before the
// context goes.
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/fs/files.h"
#include <unistd.h>

#include "scheduler/console/server/web_internal.h"
#include "scheduler/service/service_log.h"
#include "scheduler/service/service_main.h"

namespace vorn::console {

namespace {

bool applyOptions(WebServerContext& ctx, const OptionList& list) {
  for (const auto& [name, value] : list) {
    const int index = optionIndex(name);
    if (index < 0) {
      reportError(nullptr, "Invalid option: %s", name.c_str());
      return false;
    }
    if (ctx.options[index]) reportError(nullptr, "warning: %s: duplicate option", name.c_str());
    ctx.options[index] = value;
  }
  for (int i = 0; i < kOptionCount; ++i)
    if (!ctx.options[i] && optionRow(i).defaultValue) ctx.options[i] = optionRow(i).defaultValue;
  return true;
}

// The limits of one connection, from their options (a value that is not a
// positive number keeps the default).
void settleLimits(WebServerContext& ctx) {
  const long long timeout = std::atoll(ctx.options[kRequestTimeoutMs]->c_str());
  ctx.requestTimeout = std::chrono::milliseconds(timeout > 0 ? timeout : 30000);
  const long long head = std::atoll(ctx.options[kHeadTimeoutMs]->c_str());
  ctx.headTimeout = std::min(ctx.requestTimeout, std::chrono::milliseconds(head > 0 ? head : kDefaultHeadTimeoutMs));
  const long long body = std::atoll(ctx.options[kMaxBodySize]->c_str());
  ctx.maxBodySize = body > 0 ? body : 8388608;
}

int settledWorkerCount(const WebServerContext& ctx, int serviceCount) {
  const long asked = std::atol(ctx.options[kNumThreads]->c_str());
  long count = std::max<long>(serviceCount, asked);
  return static_cast<int>(std::clamp<long>(count, 1, kMaxWorkers));
}

// Starts one worker; the count rises only for a thread that runs.
bool startWorker(WebServerContext& ctx) {
  try {
    ctx.workers.emplace_back(connectionWorker, std::ref(ctx));
    ++ctx.runningWorkers;
    return true;
  } catch (const std::system_error& e) {
    service::printServiceLog(service::kSvcError, "ERROR: TCP [client 0.0.0.0] Cannot start worker thread: %d\n",
                             e.code().value());
    return false;
  }
}

// Takes the threads of the workers that have left out of the context, to be
// joined. Under ctx.mutex.
std::vector<std::thread> takeEndedWorkers(WebServerContext& ctx) {
  std::vector<std::thread> ended;
  for (const std::thread::id id : ctx.endedWorkers) {
    const auto found = std::find_if(ctx.workers.begin(), ctx.workers.end(),
                                    [id](const std::thread& t) { return t.get_id() == id; });
    if (found == ctx.workers.end()) continue;
    ended.push_back(std::move(*found));
    ctx.workers.erase(found);
  }
  ctx.endedWorkers.clear();
  return ended;
}

// Joins the workers that have left (they are past their last use of the
// context, so each join is short) and starts one in place of each that
// asked for it.
void replaceWorkers(WebServerContext& ctx) {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> guard(ctx.mutex);
    ended = takeEndedWorkers(ctx);
  }
  for (std::thread& t : ended) t.join();
  std::lock_guard<std::mutex> guard(ctx.mutex);
  if (ctx.replacements == 0) return;
  char line[160];
  std::snprintf(line, sizeof line, "Will launch %d thread(s) (have launched %llu so far)", ctx.replacements,
                static_cast<unsigned long long>(ctx.launched));
  service::webServerDebugLog(line, 1);
  while (ctx.replacements > 0 && !serverStopping(ctx)) {
    if (!startWorker(ctx)) break;
    ++ctx.launched;
    --ctx.replacements;
  }
}

void shutDown(WebServerContext& ctx) {
  service::webServerDebugLog("Stopping workers", 1);
  closeListeners(ctx);
  closeWaiting(ctx);
  std::unique_lock<std::mutex> guard(ctx.mutex);
  // Sockets still queued are closed unserved.
  for (; ctx.tail < ctx.head; ++ctx.tail) close(ctx.queue[ctx.tail % kQueueSize].fd);
  ctx.socketQueued.notify_all();
  ctx.workerEnded.wait(guard, [&] { return ctx.runningWorkers == 0; });
  std::vector<std::thread> workers = std::move(ctx.workers);
  ctx.workers.clear();
  ctx.endedWorkers.clear();
  guard.unlock();
  for (std::thread& t : workers) t.join();
  service::webServerDebugLog("Exiting main thread", 1);
}

void masterThread(WebServerContext& ctx, std::atomic<bool>& ready) {
  service::printServiceLog(service::kSvcInfo, "Master thread started\n");
  service::printServiceLog(service::kSvcInfo, "Starting version %s\n", service::kServiceVersion);
  ready = true;
  service::printServiceLog(service::kSvcInfo, "Entering master loop\n");
  try {
    while (!serverStopping(ctx)) {
      replaceWorkers(ctx);
      admitArrivals(ctx);
    }
  } catch (...) {
    service::webServerDebugLog("TRAP-MASTER-THREAD-LOOP", 1);
  }
  // A stop code ends the loop without a stop request: the workers see it
  // in serverStopping and leave all the same.
  shutDown(ctx);
  ctx.stopState = kStopped;
}

}  // namespace

Admission enqueueSocket(WebServerContext& ctx, const ServerSocket& socket) {
  std::lock_guard<std::mutex> guard(ctx.mutex);
  if (serverStopping(ctx) || ctx.head - ctx.tail >= kQueueSize) return Admission::kQueueFull;
  int& held = ctx.servedByPeer[socket.peer];
  if (held >= ctx.peerShare) return Admission::kPeerAtShare;
  ++held;
  ctx.queue[ctx.head % kQueueSize] = socket;
  ++ctx.head;
  ctx.socketQueued.notify_one();
  return Admission::kQueued;
}

void releasePeerPlace(WebServerContext& ctx, const PeerKey& peer) {
  {
    std::lock_guard<std::mutex> guard(ctx.mutex);
    const auto found = ctx.servedByPeer.find(peer);
    if (found != ctx.servedByPeer.end() && --found->second <= 0) ctx.servedByPeer.erase(found);
  }
  const uint64_t one = 1;
  // A wake-up already pending says the same: a full counter is no loss.
  (void)!write(ctx.wakeFd, &one, sizeof one);
}

bool dequeueSocket(WebServerContext& ctx, ServerSocket& socket) {
  std::unique_lock<std::mutex> guard(ctx.mutex);
  while (ctx.head == ctx.tail && !serverStopping(ctx))
    ctx.socketQueued.wait_for(guard, std::chrono::milliseconds(kWaitSliceMs));
  if (serverStopping(ctx)) return false;
  socket = ctx.queue[ctx.tail % kQueueSize];
  ++ctx.tail;
  while (ctx.tail > kQueueSize) {
    ctx.tail -= kQueueSize;
    ctx.head -= kQueueSize;
  }
  return true;
}

void reportError(const WebServerConnection* conn, const char* format, ...) {
  char message[32767];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::printf("%s\n", message);
  std::fflush(stdout);
  std::string line = "ERROR: TCP [client " + (conn ? conn->address : std::string("0.0.0.0")) + "] ";
  if (conn && !conn->method.empty() && !conn->uri.empty()) line += conn->method + " " + conn->uri + ": ";
  line += message;
  line += "\n";
  service::writeServiceLogUtf8(service::kSvcError, line);
}

std::unique_ptr<WebServerContext> webServerStart(const OptionList& list, service::ServiceState* state,
                                                 int serviceWorkers) {
  auto ctx = std::make_unique<WebServerContext>();
  ctx->service = state;
  if (!applyOptions(*ctx, list)) return nullptr;
  settleLimits(*ctx);
  if (RAND_bytes(ctx->nonceKey.data(), static_cast<int>(ctx->nonceKey.size())) != 1) return nullptr;
  if (ctx->options[kGlobalPasswordsFile] && !platform::pathExists(*ctx->options[kGlobalPasswordsFile])) return nullptr;
  ctx->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ctx->wakeFd < 0) return nullptr;
  ctx->ownNames = ownHostNames();
  if (!setSslOption(*ctx) || !setPortsOption(*ctx)) return nullptr;
  if (ctx->options[kAccessControlList] && checkAcl(*ctx->options[kAccessControlList], sockaddr_storage{}) < 0) {
    closeListeners(*ctx);
    return nullptr;
  }
  // A client that goes away while its reply is written ends that write, not
  // the process.
  signal(SIGPIPE, SIG_IGN);
  service::writeServiceLogUtf8(service::kSvcInfo, "Initializing SSL\n");
  const int workers = settledWorkerCount(*ctx, serviceWorkers);
  ctx->peerShare = std::max(1, workers / 2);
  std::atomic<bool> ready{false};
  service::writeServiceLogUtf8(service::kSvcInfo, "Launching master thread\n");
  try {
    ctx->master = std::thread(masterThread, std::ref(*ctx), std::ref(ready));
  } catch (const std::system_error&) {
    closeListeners(*ctx);
    return nullptr;
  }
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  service::printServiceLog(service::kSvcInfo, "Launching %d worker threads\n", workers);
  std::lock_guard<std::mutex> guard(ctx->mutex);
  for (int i = 0; i < workers; ++i) startWorker(*ctx);
  return ctx;
}

WebServerContext::~WebServerContext() {
  if (stopState.load() == kRunning) stopState = kStopRequested;
  if (master.joinable()) master.join();
  closeListeners(*this);
  if (wakeFd >= 0) close(wakeFd);
}

}  // namespace vorn::console
