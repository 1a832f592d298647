// The console server's worker pool in this process: a worker that a fault
// throws out of its connection leaves, the master joins its thread and
// starts another in its place, and the pool keeps its size.
#include <gtest/gtest.h>
#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/fault_seam.h"
#include "scheduler/console/server/web_internal.h"
#include "scheduler/service/service_log.h"
#include "support/test_support.h"

namespace vorn::console {
namespace {

// The access log's name: its opening throws, out of the worker's connection.
constexpr const char* kThrowingLog = "throwing-access.log";

int throwingOpen(const char* path, int flags, mode_t mode) {
  const char* slash = std::strrchr(path, '/');
  if (std::strcmp(slash != nullptr ? slash + 1 : path, kThrowingLog) == 0)
    throw std::runtime_error("a fault while the connection is served");
  return platform::realSystemCalls().open(path, flags, mode);
}

size_t keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// GET of the version over plain HTTP: the status, 0 when no reply came.
long getVersion(int port, std::string& body) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/version";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  long status = 0;
  if (curl_easy_perform(curl.get()) == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

struct Pool {
  uint64_t launched = 0;
  int running = 0;
  size_t threads = 0;  // thread objects the context keeps, joined or not
};

Pool poolOf(WebServerContext& ctx) {
  std::lock_guard<std::mutex> guard(ctx.mutex);
  return Pool{ctx.launched, ctx.runningWorkers, ctx.workers.size()};
}

TEST(ConsoleWorkers, AWorkerThatThrowsIsJoinedAndReplacedAndThePoolKeepsItsSize) {
  test::TempDir dir;
  service::setServiceLogFile(dir.file("service.log"));
  platform::SystemCalls table = platform::realSystemCalls();
  table.open = throwingOpen;
  constexpr int kPool = 2, kFaults = 5;
  {
    platform::SystemCallsOverride faults(table);
    const int port = test::freeLoopbackPort();
    const OptionList options = {{"listening_ports", "127.0.0.1:" + std::to_string(port)},
                                {"num_threads", std::to_string(kPool)},
                                {"access_log_file", dir.file(kThrowingLog)}};
    std::unique_ptr<WebServerContext> server = webServerStart(options, nullptr, 0);
    ASSERT_NE(nullptr, server);
    EXPECT_EQ(kPool, poolOf(*server).running);
    for (int i = 0; i < kFaults; ++i) {
      std::string body;
      // The reply goes out whole before the fault ends the worker.
      EXPECT_EQ(200, getVersion(port, body)) << i;
      EXPECT_FALSE(body.empty()) << i;
    }
    // Each fault ended one worker; the master joins its thread and starts
    // one in its place, so only the pool's own threads stay. (Without the
    // joins the threads that left stay too, and the wait ends at its bound.)
    const auto settled = [](const Pool& p) {
      return p.launched == kFaults && p.running == kPool && p.threads == static_cast<size_t>(kPool);
    };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Pool pool = poolOf(*server);
    while (!settled(pool) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pool = poolOf(*server);
    }
    EXPECT_EQ(static_cast<uint64_t>(kFaults), pool.launched);
    EXPECT_EQ(kPool, pool.running);
    EXPECT_EQ(static_cast<size_t>(kPool), pool.threads);
    std::string body;
    EXPECT_EQ(200, getVersion(port, body)) << "the replacements serve";
    server->stopState = kStopRequested;
    server.reset();
  }
  service::setServiceLogFile("");
  EXPECT_NE(std::string::npos, test::readFile(dir.file("service.log")).find("TRAP-PROCESS-NEW-CONNECTION"));
}

}  // namespace
}  // namespace vorn::console
