#include <thread>

#include "platform/fs/files.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/service/service_log.h"

namespace vorn::service {

namespace {

// After the self-upgrade the engine it started may still run: settle for 5
// s, then wait up to 600 s for it, a second at a time.
constexpr int kUpgradeSettleMs = 5000;
constexpr int kUpgradeWaitSeconds = 600;

// Runs the self-upgrade and waits for it, at most limit. False when the
// service stops meanwhile.
bool runUpgrade(const SettingsConfig& config, const std::string& engine, const EnginePause& pause,
                std::chrono::milliseconds limit) {
  printServiceLog(kSvcInfo, "Checking for upgrade\n");
  std::string output;
  EngineEnd end;
  // The upgrade logs its own outcome; the backup is launched after it either way.
  if (execEngine({engine, "-upgrade"}, config.path, output, end, limit, config.priority) == kExecOverTime)
    printServiceLog(kSvcWarning, "The upgrade check did not end within %lld s and was stopped\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  if (pause(kUpgradeSettleMs)) return false;
  for (int second = 0; second < kUpgradeWaitSeconds && isRunningInternal(config.baseName, config.path) != 0; ++second) {
    if (second % 60 == 0) printServiceLog(kSvcInfo, "Waiting on upgrade\n");
    if (pause(1000)) return false;
  }
  return true;
}

}  // namespace

bool sleepPause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return false;
}

int launchAutomaticBackup(const SettingsConfig& config, const EnginePause& pause, std::chrono::milliseconds upgradeLimit) {
  const std::string engine = enginePath(config);
  if (!platform::pathExists(engine)) {
    printServiceLog(kSvcInfo, "ERROR: Can't find engine [%s]\n", engine.c_str());
    return 0;
  }
  if (!config.blockupgrade && !runUpgrade(config, engine, pause, upgradeLimit)) return 0;
  const uint32_t rc = engine_spawn(config, {"-upload"});
  if (rc != 0) printServiceLog(kSvcInfo, "ERROR: engine call failed in trying to launch an automatic backup\n");
  return static_cast<int>(rc);
}

}  // namespace vorn::service
