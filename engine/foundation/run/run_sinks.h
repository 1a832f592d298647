// Where a run reports what it does, and the few services it asks of the
// layers above the one it lives in. The session status writers, the
// blackout windows and the read-back of stored blocks live above the scan,
// the runs and the vault code; the engine's start-up installs them here, in
// the run's own record (Settings::run.sinks), and the code below reads them
// through the settings it is given.
//
// Installed on the main thread before the workers that read them start, and
// never changed while they run: the workers read them without a lock. An
// empty function (a null pointer) does nothing: a run that nothing was
// installed for (a test, a tool) reports nothing and works the same, except
// where a hook says otherwise.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace vorn {

struct Settings;
struct RunState;
struct StorageFigures;
struct BackupProgressRow;
struct DedupProgress;
struct RestoreProgress;

// A digest as the databases keep it; the same alias as digests.h declares,
// repeated so the run's record needs none of the key code.
using DigestWords = std::array<int64_t, 4>;

// The progress of an imaging tool (child_process.h); until installed the
// progress is parsed and dropped.
struct ImagingProgressSink {
  // Sets the session's stage (text, return code).
  std::function<int(Settings&, const std::string&, int)> sessionStage;
  // Records the imaging percent.
  std::function<int(Settings&, int)> imagingPercent;
  // Writes the in-memory status database back.
  std::function<void(Settings&)> saveStatus;
};

// The merge's progress (fs_db_merge.h): the session's stage text (settings,
// text, return code) and the session touch.
struct MergeProgressSink {
  std::function<int(Settings&, const std::string&, int)> sessionStage;
  std::function<int()> sessionTouch;
};

// What the runs report to the session status: the blackout windows, the
// selection check, the history retrievals.
struct RunStatusSink {
  // The session's stage (text, return code).
  std::function<int(Settings&, const std::string&, int)> sessionStage;
  // Keeps the session row fresh.
  std::function<int()> sessionTouch;
  // A permissions row (file name, file number, total files, unreadable so
  // far, force).
  std::function<int(Settings&, const std::string&, uint64_t, uint64_t, uint64_t, bool)> permissions;
};

// The scan's progress: the session's stage, the Scan and Selections rows of
// status.db and the save of the status database. The scan threads read it
// too.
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

// The status writers the storage accounting reports through
// (storage_accounting.h); without them the figures are still computed and
// logged.
struct StorageStatusSink {
  std::function<int(Settings&, const std::string& stage, int retcode)> sessionStage;
  std::function<int()> sessionTouch;
  // The Storage row (final and update flags as storage_summary got them).
  std::function<int(Settings&, const StorageFigures&, uint64_t backupVaults, uint64_t storageVaults,
                    uint64_t remoteTotal, bool final, bool update)>
      storage;
  // The Sync row's progress: lines and bytes of a listing so far.
  std::function<int(Settings&, uint64_t block, uint64_t bytes)> syncProgress;
};

// What the vault synchronisation reports to the session (vault_sync.h):
// the vault layer does not reach the status writers or the blackout windows
// itself.
struct VaultSyncSink {
  std::function<int(Settings&, const std::string& stage, int retcode)> sessionStage;
  std::function<int()> sessionTouch;
  // The Sync row: current and total blocks and bytes, the operation.
  std::function<int(Settings&, uint64_t, uint64_t, uint64_t, uint64_t, const std::string&)> sync;
  std::function<int(Settings&, uint64_t block, uint64_t bytes)> syncProgress;
  // Keeps the caller out of the blackout windows (may wait); divisor is the
  // number of transfers sharing the upload limit. Called with no lock held.
  std::function<int(Settings&, int divisor)> pause;
  // Reads back the local copy (file) of a block before it is copied out of
  // the source slot: 0 when it holds the block whose digest the words give;
  // otherwise the block is not copied, and, with mayDrop (a copy read
  // afresh after one that was not sound), one found damaged is dropped
  // from the source's records. Without it nothing is judged.
  std::function<int(Settings&, int source, int64_t blockID, const std::string& file, const DigestWords& words,
                    bool mayDrop)>
      checkBlock;
};

// What retention reports (retention.h): the stage "retention" and the
// legacy portal's record of type 6.
struct RetentionSink {
  std::function<int(Settings&)> retentionStatus;
  std::function<int(Settings&)> legacyRecord;
};

// What the vault housekeeping (archives, the auxiliary mirror, the upgrade
// retrieval) needs from above (housekeeping_sink.h): the session's stage
// and touch, the account-key file encryption of the runs, and the software
// upgrade check of the command line. Without them the stage and touch do
// nothing and the encryption fails, so nothing that should leave the
// machine encrypted ever leaves it plain.
struct HousekeepingSink {
  std::function<int(Settings&, const std::string& stage, int retcode)> sessionStage;
  std::function<int()> sessionTouch;
  // Encrypts the file with the key every computer of the account derives
  // (base name and account), at the compression level: 0 or the failure.
  std::function<int(Settings&, const std::string& in, const std::string& out, int level)> encryptWithAccountKey;
  std::function<int(Settings&)> checkSoftwareUpgrade;
};

// How a backup run reports its progress (backup_progress.h); the engine's
// start of a backup installs them.
struct BackupStatusWriters {
  int (*sessionStage)(Settings& settings, const std::string& stage) = nullptr;
  int (*sessionTouch)(const Settings& settings) = nullptr;
  int (*progress)(Settings& settings, const BackupProgressRow& row) = nullptr;
  int (*stagePercent)(const Settings& settings, const std::string& stage, int percent) = nullptr;
};

// A progress row of a file being cut (block_dedup.h).
using DedupProgressWriter = void (*)(Settings& settings, const DedupProgress& progress);
// A progress row of a restore (version_fetch.h).
using RestoreProgressWriter = void (*)(Settings& settings, const RestoreProgress& progress);
// Progress of the long transforms (vorns3_aes.h; stage texts "encrypting",
// "compressing", "decrypting", "decompressing").
using StageReporter = void (*)(const RunState& run, const char* stage, int percent);

// The length of a stored block's plain bytes, read back from the slot's
// vault (self_heal.h): 0 with the length, or non-zero when it cannot be
// told. The read-back lives with the runs.
using PlainBlockLengthReader = int (*)(Settings& settings, int slot, int64_t blockID, uint64_t& length);

// Finds the primary data file of a SQL Server database named as
// server\database or server\instance\database: true with the path filled
// (selection_convert.h). The SQL Server sources install it, bound to the
// record whose run it serves; without it no legacy SQL selection converts to
// a file.
using SqlDatabaseFileFinder = std::function<bool(const std::string& selection, std::string& file)>;

struct RunSinks {
  ImagingProgressSink imaging;
  MergeProgressSink merge;
  RunStatusSink runStatus;
  ScanStatusSink scan;
  StorageStatusSink storage;
  VaultSyncSink vaultSync;
  RetentionSink retention;
  HousekeepingSink housekeeping;
  BackupStatusWriters backup;
  DedupProgressWriter dedupProgress = nullptr;
  RestoreProgressWriter restoreProgress = nullptr;
  StageReporter backupStage = nullptr, restoreStage = nullptr;
  PlainBlockLengthReader plainBlockLength = nullptr;
  SqlDatabaseFileFinder sqlDatabaseFile;
};

}  // namespace vorn
