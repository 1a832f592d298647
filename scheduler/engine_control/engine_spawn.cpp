#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "engine/foundation/catalogue/rebuild/verified_open.h"
#include "platform/errors.h"
#include "platform/result_codes.h"
#include "platform/fs/files.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/service/service_log.h"

namespace vorn::service {

namespace {

constexpr int kThreadStartAttempts = 3;

// Process-wide: the spawn threads are detached, and may outlive the service's state.
// The spawn threads still running, so that a caller can wait for them.
struct SpawnThreads {
  std::mutex lock;
  std::condition_variable ended;
  int running = 0;
};
SpawnThreads g_spawns;

// The launch reads only the configuration (the program folder, the base
// name, debug), so the request keeps its own copy of that alone.
struct SpawnRequest {
  SettingsConfig config;
  std::vector<std::string> args;
};

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) text += (i ? " " : "") + args[i];
  return text;
}

void trace(const SettingsConfig& config, const std::string& text) {
  if (config.debug) writeServiceLogUtf8(kSvcTrace, text);
}

// The engine's whole result code, or how it ended when there is none.
void logEngineEnd(const std::vector<std::string>& args, const EngineEnd& end) {
  std::string how;
  if (end.codeKnown)
    how = "with code " + std::to_string(end.code) +
          (end.code == platform::code(platform::Result::Closed) ||
                   end.code == platform::code(platform::Result::Interrupted)
               ? ": the run was stopped"
               : "");
  else if (end.status >= 0)
    how = "with exit status " + std::to_string(end.status);
  else
    how = "by signal " + std::to_string(end.signal);
  writeServiceLogUtf8(kSvcInfo, "Engine [" + joined(args) + "] ended " + how + "\n");
}

// What the engine's output says that the service log must say too: its
// status.db was damaged and made anew.
void logEngineNotes(const std::vector<std::string>& args, const std::string& output) {
  const std::string_view prefix = kStatusDBMadeAnewPrefix;
  for (size_t at = 0; at < output.size();) {
    const size_t end = std::min(output.find('\n', at), output.size());
    const std::string_view line(output.data() + at, end - at);
    if (line.starts_with(prefix))
      writeServiceLogUtf8(kSvcWarning, "Engine [" + joined(args) + "]: " + std::string(line) + "\n");
    at = end + 1;
  }
}

void spawnThreadEnded() {
  std::lock_guard<std::mutex> guard(g_spawns.lock);
  --g_spawns.running;
  g_spawns.ended.notify_all();
}

// Runs the engine to its end on the request's configuration; its output is dropped.
void engineSpawnThread(std::shared_ptr<SpawnRequest> request) {
  try {
    const SettingsConfig& config = request->config;
    const std::string engine = enginePath(config);
    trace(config, "Checking existence of engine [" + engine + "]\n");
    if (platform::pathExists(engine)) {
      std::vector<std::string> argv{engine};
      argv.insert(argv.end(), request->args.begin(), request->args.end());
      trace(config, "Invoking engine [" + joined(argv) + "]\n");
      std::string output;
      EngineEnd end;
      const int rc = execEngine(argv, config.path, output, end, std::chrono::milliseconds(0), config.priority);
      trace(config, "Engine returned " + std::to_string(rc) + "\n");
      logEngineNotes(request->args, output);
      logEngineEnd(request->args, end);
    }
  } catch (...) {
    writeServiceLogUtf8(kSvcTrace, "TRAP engineSpawnThread\n");
  }
  request.reset();
  spawnThreadEnded();
}

// Process-wide: cleared by the detached backup thread, which may outlive the service's state.
// One automatic backup at a time, whichever loop asks: set while an automatic backup's thread runs.
std::atomic<bool> g_automaticBackupRuns{false};

void automaticBackupThread(std::shared_ptr<SpawnRequest> request, std::chrono::milliseconds upgradeLimit) {
  try {
    (void)launchAutomaticBackup(request->config, engineStopPause, upgradeLimit);  // a failed launch is logged there
  } catch (...) {
    writeServiceLogUtf8(kSvcTrace, "TRAP automaticBackupThread\n");
  }
  request.reset();
  g_automaticBackupRuns = false;
  spawnThreadEnded();
}

// Starts the detached thread, trying again while the system refuses one.
template <typename Start>
uint32_t startSpawnThread(const Start& start) {
  uint32_t error = 0;
  for (int attempt = 1; attempt <= kThreadStartAttempts; ++attempt) {
    {
      std::lock_guard<std::mutex> guard(g_spawns.lock);
      ++g_spawns.running;
    }
    try {
      start();
      return 0;
    } catch (const std::system_error& e) {
      error = static_cast<uint32_t>(e.code().value());
      std::lock_guard<std::mutex> guard(g_spawns.lock);
      --g_spawns.running;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return error != 0 ? error : static_cast<uint32_t>(platform::kErrorNotEnoughMemory);
}

}  // namespace

uint32_t engine_spawn(const SettingsConfig& config, const std::vector<std::string>& args) {
  const std::string text = joined(args);
  trace(config, "Engine spawning [" + text + "]\n");
  uint32_t error = 0;
  try {
    auto request = std::make_shared<SpawnRequest>();
    request->config = config;
    request->args = args;
    error = startSpawnThread([&] { std::thread(engineSpawnThread, request).detach(); });
  } catch (const std::bad_alloc&) {
    error = platform::kErrorNotEnoughMemory;
  } catch (...) {
    writeServiceLogUtf8(kSvcTrace, "TRAP engine_spawn\n");
    error = platform::kErrorNotEnoughMemory;
  }
  if (error == 0)
    writeServiceLogUtf8(kSvcTrace, "Successfully spawned engine thread [" + text + "]\n");
  else
    writeServiceLogUtf8(kSvcTrace,
                        "FAILED (MSDN " + std::to_string(error) + ") - Engine spawn thread [" + text + "]\n");
  return error;
}

bool startAutomaticBackup(const SettingsConfig& config, std::chrono::milliseconds upgradeLimit) {
  if (g_automaticBackupRuns.exchange(true)) return false;
  uint32_t error = 0;
  try {
    auto request = std::make_shared<SpawnRequest>();
    request->config = config;
    error = startSpawnThread([&] { std::thread(automaticBackupThread, request, upgradeLimit).detach(); });
  } catch (...) {
    error = platform::kErrorNotEnoughMemory;
  }
  if (error == 0) return true;
  g_automaticBackupRuns = false;
  printServiceLog(kSvcError, "ERROR: the automatic backup could not be started (%u)\n", error);
  return false;
}

bool automaticBackupRuns() { return g_automaticBackupRuns.load(); }

bool engineSpawnsRunning() {
  std::lock_guard<std::mutex> guard(g_spawns.lock);
  return g_spawns.running > 0;
}

bool waitEngineSpawns(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(g_spawns.lock);
  return g_spawns.ended.wait_for(guard, timeout, [] { return g_spawns.running == 0; });
}

}  // namespace vorn::service
