// Where the scan reports its progress: the session's stage, the Scan and
// Selections rows of status.db and the save of the status database. The
// status writers live above the selection code, so they install these hooks
// once at start-up, before any scan; until then (and in tests that install
// nothing) the scan reports nothing and goes on.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

struct ScanStatusSink {
  // The session's stage (text, return code).
  std::function<int(Settings&, const std::string& stage, int retcode)> sessionStage;
  // The Scan row: selection number, number of selections, type, name.
  std::function<int(Settings&, uint64_t number, uint64_t count, int type, const std::string& name)> scan;
  // One more entry handled (writeNow 0), or the count written at once.
  std::function<int(Settings&, bool writeNow)> scanProcessed;
  // The handled-entry count starts again at 0 (the filters count afresh).
  std::function<void()> restartProcessed;
  // The Selections row: number, type, origin, selection text, recursive.
  std::function<int(Settings&, uint64_t number, int type, const std::string& source, const std::string& selection,
                    int recursive)>
      selection;
  // Writes the in-memory status database back.
  std::function<void(Settings&)> saveStatus;
};

// Installed before any scan starts and never changed while one runs: the
// scan threads read the hooks without a lock.
void setScanStatusSink(ScanStatusSink sink);
const ScanStatusSink& scanStatusSink();

}  // namespace vorn
