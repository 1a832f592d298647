// How a backup run reports its progress: the run lives below the session
// status writers, so they install themselves in the run's sinks
// (settings.run.sinks.backup; the engine's start of a backup does) and the
// run calls them through these hooks. Without writers installed the run
// reports nothing and works the same.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// One progress row of the Backup table.
struct BackupProgressRow {
  std::string stage;  // "transferring", "de-duping", the run's stage text ...
  uint64_t filesTotal = 0, bytesTotal = 0, filesDone = 0, bytesDone = 0;
  std::string itemName;  // the file in hand; " " for none
  uint64_t itemSize = 0, itemDone = 0;
  uint64_t sourceBytes = UINT64_MAX;  // all ones: not known
  std::string sessionStage;           // the run's stage text for the Session row
  bool force = false;
  uint64_t transferred = 0;  // stored bytes of the new blocks so far
};

// The calls of the run; each does nothing when no writer is installed.
void backupSessionStage(Settings& settings, const std::string& stage);
void backupSessionTouch(const Settings& settings);
void backupProgress(Settings& settings, const BackupProgressRow& row);
void backupStagePercent(const Settings& settings, const std::string& stage, int percent);

}  // namespace vorn
