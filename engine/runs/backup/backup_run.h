// The backup run proper ("-upload" calls it once, after the scan has queued
// in fs.db a Files row with inodeID 0 for every new or changed file version
// and a Links row with backup_date 0 for every link to record).
//
// It counts what is pending, loads the block table from the hash vault, then
// takes the files from the largest to the smallest: files of at most 4 MiB go
// to the small-file workers, larger ones are cut on the run's own thread with
// their new blocks stored by transfer threads, so compression and encryption
// run on every core. A file that has vanished since the scan loses its
// pending row; a row whose folder is gone is an orphan and is skipped. Then
// the links get their backup date, and the summary closes the run.
//
// A file is recorded as done only once every block it names is stored in
// every vault it goes to; a file that fails stays pending and is taken again
// by the next run. The catalogues held in memory are saved vault databases
// first, fs.db last, so a run killed at any moment leaves nothing marked done
// without its blocks.
#pragma once
#include <cstdint>
#include <string>
#include <thread>

#include "platform/result_codes.h"
#include "engine/foundation/config/settings.h"
#include "engine/runs/backup/block_store.h"

namespace vorn {

// Codes of a run that stopped before its end besides platform::Result::Failed
// (the block table could not be made) and the stop flags' codes.
enum class BackupStop : int {
  kHarvestLost = platform::code(platform::Result::NoBlockList),  // a file came back without its block list
  kListFailed = -6,    // a counting or listing statement failed
  kDeleteFailed = -7,  // a vanished version could not be deleted
};

// The number a run's result keeps for r.
[[nodiscard]] constexpr int backupCode(BackupStop r) { return static_cast<int>(r); }

struct HeadStart;

// What a run did, in two fields: a count of files is never a code.
struct BackupResult {
  int code = 0;              // 0, or the code of the step that stopped the run
  uint64_t failedFiles = 0;  // files that failed; they stay pending for the next run
};

// allowance: the quota left in bytes (all ones without a quota); the run
// stops taking files when it is 0 and never changes it. headStart: the
// large files cut while the scan ran (head_start.h), or null; the run closes
// it and waits for its cuts before it ends. indexesLater: the Files indexes
// that the run or its scan set aside stay aside when it ends, for the caller
// to make again with FilesIndexesBeside (otherwise the run makes them itself).
BackupResult backupFilesV2(Settings& settings, uint64_t& allowance, HeadStart* headStart = nullptr,
                           bool indexesLater = false);

// Makes the Files indexes that a run left aside again on a thread of its own,
// while the caller goes on with steps that need no fs.db (the synchronisation
// of the vaults). The thread holds fs.db's lock from before the constructor
// returns until the last index is made, so every statement and transaction
// that takes the lock afterwards finds all of them. join(), or the
// destructor, waits for it; the caller joins before fs.db is read by them or
// archived. Without indexes aside it does nothing; when no thread can start,
// the constructor makes them itself.
class FilesIndexesBeside {
 public:
  explicit FilesIndexesBeside(Settings& settings);
  ~FilesIndexesBeside();
  FilesIndexesBeside(const FilesIndexesBeside&) = delete;
  FilesIndexesBeside& operator=(const FilesIndexesBeside&) = delete;
  void join();

 private:
  std::thread thread_;
};

// The vault whose block rows make the run's block table: the local vault
// when local backups are on, else the first remote vault in use.
int hashVaultOf(const SettingsConfig& config, const VaultsInUse& vaults);
// Whether a vault in use takes one file at a time: the run then cuts every
// file itself, in turn, on its own thread.
bool serialFilesWanted(const Settings& settings, const VaultsInUse& vaults);
// Whether every block goes to the local vault and to no other.
bool blocksOnlyToLocalVault(const Settings& settings, const VaultsInUse& vaults);

// Is the file a database or disk image whose modify date cannot be trusted
// (the extension of its name begins with ldf, mdf, vhd, vfd or edb)? Its
// version takes the backup date instead.
bool untrustedModifyDate(const std::string& path);

}  // namespace vorn
