// What the selection sources learn about the run while it reads and takes
// them: the selection errors counted, the imaging failures and days, the
// Exchange verdicts the snapshot's end reports, the stage the snapshot
// probe reached, and what the scan and the path resolution found once for
// the run (%HOMEUSERS%, sqlcmd, whether scan threads may be used). Part of
// the run state (Settings::run.selection); a new record starts a run with
// all of it cleared.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/foundation/time/selection_days.h"

namespace vorn {

struct SelectionRunState {
  // Selection errors reported at level Error (selection_list.h); the run
  // adds them to its own total.
  std::atomic<uint64_t> errors{0};
  // Failures of the imaging tool (disk_imaging.h), and the day slots whose
  // selections ask for imaging (markWDISelectionDays).
  std::atomic<int> imagingFailures{0};
  std::array<std::atomic<uint8_t>, kSelectionDays> wdiDays{};
  // An Exchange file failed its check or copy; an Exchange database or log
  // was backed up (exchange_source.h). Told to the writer at the snapshot's
  // end.
  std::atomic<bool> exchangeError{false};
  std::atomic<bool> exchangeBackedUp{false};
  // The value of %HOMEUSERS% (path_resolve.h), found at its first use in the
  // run; the failure to find it is reported once.
  struct HomeUsers {
    std::mutex lock;
    bool known = false, failureReported = false;
    std::string value;
  } homeUsers;
  // sqlcmd answered as the SQL Server command line tool (sql_source.h); a no
  // is asked again.
  std::atomic<bool> sqlcmdPresent{false};
  // The scan may walk on scan threads (scan_driver.h). Cleared by the vault
  // validation: the later scans of the run walk on the calling thread.
  std::atomic<bool> scanThreadsAllowed{true};
  // Starts one scan thread; throws std::system_error when the system
  // refuses. Empty: std::thread. Tests install one that refuses. Set before
  // the scan starts.
  std::function<std::thread(std::function<void()>)> scanThreadStarter;
  // The stage the snapshot probe reached (vss_probe.h): 0 when it completed,
  // the stage of its failure otherwise. Main thread only.
  int32_t probeStage = 0;
};

}  // namespace vorn
