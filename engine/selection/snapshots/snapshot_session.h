// The snapshot session of a run: the sequence that takes a read-only copy of
// every volume holding a selected path before the scan (BeginVSS), the
// writer components it adds, and its close at the end of the job
// (closeVSSSession, called by EndVSS). The snapshot is an aid, never a
// condition: whatever fails, the run goes on and reads the live files.
//
// The state is process-wide and belongs to the main thread: it changes only
// in BeginVSS, the probe and the close. Between them the backup run only
// reads the volume table (snapshot_path.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "platform/snapshot/snapshot_provider.h"
#include "platform/snapshot/snapshot_writers.h"

namespace vorn {

// One volume met by the volume pass. A volume in the set has a snapshot id;
// its device path is the folder of its copy once the copies were taken, and
// the volume path itself otherwise (files then read live).
struct SnapshotVolume {
  std::string snapshotId;
  std::string volumePath;  // the mount point
  std::string devicePath;
  uint64_t copyDevice = 0;  // the device of the copy at devicePath, once taken; 0 when none
};

// One writer component examined while the set was built (or by the probe).
struct SnapshotComponent {
  std::string writerName, componentName, logicalPath;
  bool added = false;  // added to the backup: told the outcome at the close
  std::string writerId, instanceId;
  uint32_t componentType = 0;
  int64_t writerId64 = 0;  // filled by the probe only
};

struct VSSSnapshotState {
  const platform::SnapshotProvider* provider = nullptr;
  platform::SnapshotSet set;
  bool session = false;  // a provider session is open
  int32_t stage = 0;
  bool snapshotSetStarted = false;
  uint32_t drivesSeen = 0;
  std::vector<SnapshotVolume> volumes;          // grows with the mount table
  std::vector<SnapshotComponent> components;    // grows with the writers
  std::vector<platform::WriterDescription> writers;  // the gathered metadata
  uint32_t firstListingCount = 0;
  // The FilesNotToSnapshot patterns (cleared with the state) and the user
  // profile folders they were expanded with (snapshot_exclusions.h).
  std::vector<std::string> filesNotToSnapshot;
  std::vector<std::string> profileFolders;
};

VSSSnapshotState& vssState();

// Releases the session (deleting every copy it made) and clears the state.
void resetVSSState();

// The session of a run; 0, or the failing result of the sequence (which the
// caller does not examine).
[[nodiscard]] int BeginVSS(Settings& settings);
// doVSSSnapshot with INI vss, an exception turned into result 0.
[[nodiscard]] int createVSSSnapshot(Settings& settings);
// The sequence; mode 2 is a full backup, any other a copy backup. 0, or the
// result of the step that failed; a failure releases whatever the set made.
[[nodiscard]] int doVSSSnapshot(Settings& settings, int mode);
// 0 when the call counts as succeeded, else nonzero (logged at Warning).
[[nodiscard]] uint32_t checkVSSResult(uint32_t result, const char* call);
// The repair series (INI vssfix) would stop and start unrelated system
// services; it is logged and not run.
void applyVSSHotFix(Settings& settings);

// The close: each added component is told backupSucceeded, the backup is
// completed, the writers' final states are listed and every copy is
// deleted. Nothing without a session.
void closeVSSSession(Settings& settings, bool backupSucceeded);

// Writer state texts of the listings, and the listing itself: one line per
// writer; the stage grows by one per writer.
void writerStatusListing(Settings& settings, const char* title, bool gather, bool messages);

// Stage 12: adds every selectable component of the writers to the backup
// and records every component in the table. The writer count.
int addVSSComponents(Settings& settings);

}  // namespace vorn
