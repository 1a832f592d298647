// The settings record of one engine run, in four named parts: the
// configuration (identity, every INI setting, host facts, selections), the
// key chain's secrets (kept enciphered), the open catalogues, and the run
// state (stop flags, the run's switches, what the run learnt about itself).
// readINI fills the first three, freeINI empties them; the start-up sets the
// run's switches before readINI and they last for the whole run. A function
// reads a part by its name (settings.config.vault, settings.catalogues.fsDB);
// one that needs only one part takes that part alone.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/config/crypto_defaults.h"
#include "engine/foundation/config/catalogues.h"
#include "engine/foundation/config/selection_record.h"
#include "engine/foundation/run/blackout_run_state.h"
#include "engine/foundation/run/block_run_state.h"
#include "engine/foundation/run/run_sinks.h"
#include "engine/foundation/run/selection_run_state.h"
#include "engine/foundation/time/clock.h"

namespace vorn {

constexpr int kPortalEntries = 8;

// What the portal writers know of the run (engine/control/portal).
struct PortalWriters;
// The winsvc slots' tunnel keys of the run (engine/vaults/backends/winsvc).
struct WinsvcTunnelKeys;
// The winsvc status pool of the run (engine/vaults/backends/winsvc).
struct WinsvcStatusPool;
// The S3 slots' records and clients of the run (engine/vaults/backends/s3).
struct S3Session;
// The status writers' state of the run (engine/control/status).
struct StatusContext;
// What the catalogue batch keeps for the run (engine/runs/backup).
struct BatchKept;
// The backup run's file lines waiting for the session log (engine/runs/backup).
struct BackupReportQueue;

// An enciphered secret as the key chain stores it: a length byte and 512
// bytes of AES-256-CBC cipher text under the installation's record key.
struct SecretRecord {
  uint8_t length = 0;
  std::array<uint8_t, 512> cipher{};
  bool operator==(const SecretRecord&) const = default;
};

// Fields that the legacy portal status writers keep in the record.
struct LegacyStatus {
  int64_t fileNumber = 0;
  int64_t totalFiles = 0;
  int64_t counts[3] = {0, 0, 0};
  // The storage figures of the portal form ("%llu" texts): the selected
  // files, their bytes and the remote total in MB.
  std::string scanSelected = "0", selectedBytes = "0", storageMB = "0";
};

// Remote folder names of this computer inside a vault, in this order.
enum RemotePath : int { kRpVault = 0, kRpLogs, kRpUpgrade, kRpMeta, kRpSettings, kRpRegistration, kRpStorage, kRpKeys, kRemotePaths };

// Configuration: what the INI file, the identity, the host and the
// selections say. The only part that is ever written back to the INI.
struct SettingsConfig {
  // Identity and user texts.
  std::string baseName, account, computer, domain, organization;
  std::string userfirstname, userlastname, userphone, useremail, billcode;
  // Commands and folders.
  std::string before, after, cache, logs, vault, auxiliary, WDIdest, WDIsrc, plugins;
  // The imaging tool and the Exchange database check tool (INI WDItool,
  // EDBtool); empty: "wbadmin" and "eseutil" looked up on PATH.
  std::string WDItool, EDBtool;
  std::string email_from, email_to, email_cc;
  std::string smtp_host, smtp_user, processAccount;

  // Numeric INI block (left column, then right column).
  int32_t priority = 0, schedule = 0, pause = 0, delay = 180;
  int32_t monfrihr = 0, monfrimin = 0, satsunhr = 0, satsunmin = 0;
  int32_t waituntilday = 1, waituntilmonth = 1, waituntilyear = 2000;
  int32_t inactivity = 12, ignorelinkwarn = 0, localfirst = 1, keepalives = 1;
  int32_t pausemonfrihr = 9, pausemonfrimin = 0, pausesatsunhr = 9, pausesatsunmin = 0;
  int32_t pausespeed = 128, rigoroussync = 1, interactiveupgrade = 1, archive = 0;
  int32_t hidekeys = 0, experimental = 0, preservedeleted = 1, forcerigorous = 0;
  int32_t shutdown = 0, hidesettings = 0, hiderestore = 0, maxupspeed = 0;
  int32_t compression = 5, debug = 0;
  int32_t disabled = 0, fileage = 4;
  int64_t keepfreemb = 1000000000LL;  // bytes
  int32_t dolocal = 0, doauxiliary = 0, doWDI = 0, doremote = 1, lockGUI = 0;
  uint32_t logdays = 90;
  int32_t nodata = 7, noconnect = 7, quotamb = 0, retention = 30, emaillogs = 0;
  int32_t smtp_port = 25, smtp_ssl = 0, smtp_tls = 0, sync = 1, threads = 1, versions = 0;
  int32_t vss = 1, vssfix = 0, fuzzydates = 0, powersoftwo = 0, doubleencrypt = 0;
  int32_t donotfollowlinks = 0, skipEDBValidation = 0, disableHyperV = 0, maxBackupThreads = 0;

  std::string IP, user;

  // Second numeric block.
  int32_t dbjournal = 3, conservememory = 1, blockupgrade = 0, GUITCP = 0;
  // GUITCP holds the console port the service chose (its stored TCPPort),
  // not one the user set: it is used, but never written to the INI file, so
  // the service can choose another when that one is taken.
  bool GUITCPFromService = false;
  int32_t showexpert = 0, showhost = 0, portablekey = 0, restoreemptyfolders = 0;

  // Host facts.
  int32_t arch = 0, platform = 0, major = 0, minor = 0;
  std::string OS, memory, CPU, rebooted;

  // Files.
  std::string path, log, selPath;

  // Portal entries (their host names are secrets).
  std::array<uint16_t, kPortalEntries> portalProtocol{}, portalPort{}, portalVersion{}, portalVerifyPeer{},
      portalVerifyHost{};

  // Vault slots (their hosts and credentials are secrets). rindices says
  // which remote slots the user enabled; a slot this run cannot use is
  // dropped in the run state, never here.
  std::array<uint16_t, kVaultSlots> rmethod{}, rdataport{}, rregport{};
  std::array<uint32_t, kVaultSlots> rflags{};
  std::array<std::string, kVaultSlots> rname{};
  uint16_t rindices = 0;

  std::array<std::string, kRemotePaths> remotePaths{};

  SelectionLists selections{};

  // Day masks, index 0 = Sunday.
  std::array<uint8_t, 7> weekdays{0, 1, 1, 1, 1, 1, 0};
  std::array<uint8_t, 7> weekend{1, 0, 0, 0, 0, 0, 1};

  // The record key text and the default key-chain password (never logged).
  CryptoDefaults crypto;

  // The path of the INI file read by this run.
  std::string iniPath;

  // Ask the lookup page for the computer's public address (INI
  // "publicIPLookup"; 0 turns the lookup off and IP stays "?.?.?.?").
  int32_t publicIPLookup = 1;

  // The self-upgrade: the PEM file of the Ed25519 public key that every
  // package's signature is checked against (INI upgradekey; empty: no
  // upgrade is ever taken), and the download server as host or host:port
  // (INI upgradeserver; empty: the built-in one).
  std::string upgradekey, upgradeserver;

  // The management portal that the service's agent checks in with: its
  // HTTPS base address with an optional port (INI rmgrportal; empty: the
  // agent makes no post), and what its engine commands may do beyond the
  // safe ones (INI rmgrallow, bits of kRmgrAllow*; 0: none).
  std::string rmgrportal;
  int32_t rmgrallow = 0;

  // Further names the console answers to, besides the loopback ones and
  // this computer's own (INI GUIhosts: names separated by commas or blanks;
  // empty: none), for a console reached through a name of the network.
  std::string GUIhosts;
};

constexpr int32_t kRmgrAllowRestoreOverwrite = 1;  // restores that overwrite files
constexpr int32_t kRmgrAllowSupportAddress = 2;    // support mail to an address the portal names
constexpr int32_t kRmgrAllowUpgrade = 4;           // -upgrade and -forceupgrade

// Secrets: the key chain's records, enciphered under the record key.
struct SettingsSecrets {
  SecretRecord keypass, EAccount, EComputer, EDomain, EKey, ShareKey, smtp_password, sql_user, sql_pass;
  // The key chain's fourth record: not interpreted, kept and written back unchanged.
  SecretRecord EReserved;
  std::array<SecretRecord, kPortalEntries> portalHost{};
  std::array<SecretRecord, kVaultSlots> rhostfqdn{}, raccount{}, rpass{}, rregfqdn{};
};

// The run state: never read from or written to the INI.
struct RunState {
  // Workers poll cancelFlag and fatalFlag; a settings read clears them.
  std::atomic<int32_t> cancelFlag{0};
  std::atomic<int32_t> fatalFlag{0};
  // The remote storage quota (INI quotamb) was found exceeded: by the quota
  // check before a job or by a backup run whose allowance ran out. The
  // e-mail report reads it.
  std::atomic<int32_t> quotaExceeded{0};

  // What a settings read and the start-up tests learnt; a settings read
  // clears them. Bit n of droppedSlots: slot n is not used by this run,
  // whatever the configuration enables.
  uint16_t droppedSlots = 0;
  std::array<double, kVaultSlots> mbpsUp{}, mbpsDown{};
  LegacyStatus legacyStatus{};
  // The local vault's data folder was missing at the start while its
  // database recorded blocks (localVaultRecorded; -1: the database could
  // not be read): the vault is left out of the run and no folder is made.
  bool localVaultAway = false;
  int64_t localVaultRecorded = 0;

  // The run's switches, set by the start-up from the command line before
  // readINI and kept for the whole run.
  // The operation uses the catalogues and vaults (verify the databases, test
  // the vaults); cleared again when no vault can be used.
  std::atomic<bool> needsVaults{false};
  // The operations that use the catalogues check them before use.
  std::atomic<bool> verifyCatalogues{false};
  // The versions a backup's catalogue batch takes before it commits; 0: its
  // own count (engine/runs/backup/catalogue_batch.h). Tests of the batch's
  // turns set a small one.
  uint64_t catalogueBatchFiles = 0;
  // The run's first argument is "-ini": a pending .inp is applied.
  std::atomic<bool> iniImportRun{false};
  // The operation records a session in status.db. One that does not (the
  // settings, key chain and database tools, "-reform" that rebuilds it) goes
  // on without a status.db that cannot be used.
  std::atomic<bool> statusDBNeeded{true};
  // Size of the vault throughput test file in MiB; 0: no measurement.
  std::atomic<uint32_t> throughput_test_mib{1};
  // A non-quiet run passed the instance and CA bundle checks: the portal
  // writers may post.
  std::atomic<bool> portal_ready{false};
  // What the portal writers know of the run: what the portal was last told,
  // the legacy portal's client and throttles, the portals disabled after a
  // certificate failure. Made once, by the first portal call (portalMade);
  // the post jobs on the pool's threads hold it with the run.
  std::once_flag portalMade;
  std::shared_ptr<PortalWriters> portal;
  // The winsvc slots' tunnel keys, fetched by the run and kept in memory
  // only; made once, by the first request that needs one (tunnelKeysMade).
  std::once_flag tunnelKeysMade;
  std::shared_ptr<WinsvcTunnelKeys> tunnelKeys;
  // The S3 slots' records (bucket name, set-up, key encoding) and their
  // per-thread clients. Made once, by the first operation of an S3 slot
  // (s3Made). Mutable: the bucket name and key encoding are read through a
  // record the reader only reads, and filling them in is no change of the
  // run.
  mutable std::once_flag s3Made;
  mutable std::shared_ptr<S3Session> s3;
  // The status writers' state of the run: the session, its counts, each
  // writer's row and throttles. Made once, by the first writer that needs it
  // (statusMade); the logger's message sink holds it with the run. Mutable:
  // the writers reach it through a record they only read, and its making is
  // no change of the run.
  mutable std::once_flag statusMade;
  mutable std::shared_ptr<StatusContext> status;
  // What the catalogue batch keeps for the run: the statements of the open
  // batch and the block rows waiting for their insert. Made once, by the
  // first block or statement that needs it (batchKeptMade); mutable like
  // the status.
  mutable std::once_flag batchKeptMade;
  mutable std::shared_ptr<BatchKept> batchKept;
  // The file lines of a backup run waiting for the session log, and the
  // batch of them being written. Made once, by the first line
  // (reportMade); mutable like the status.
  mutable std::once_flag reportMade;
  mutable std::shared_ptr<BackupReportQueue> report;
  // The folders the run entered in its program folder's list of part files
  // (part_files.h), each once. The lock also keeps the list's appends apart
  // from its rewrite. Mutable: a part name is taken through a record the
  // writer only reads, and noting its folder is no change of the run.
  struct PartList {
    std::mutex lock;
    std::set<std::string> listedFolders;  // under lock
  };
  mutable PartList partList;
  // What the run took up of each slot's vault database, for the guard at
  // the end of the job (vault_db_copies.h): the block records as taken up
  // (after any taking back), the databases rebuilt since, and the slots
  // whose vault held no copy of its database at the start.
  struct VaultDBsTakenUp {
    std::mutex lock;
    std::map<int, int64_t> records;       // under lock
    std::set<std::string> renewedLater;   // under lock
    std::set<int> copyGone;               // under lock
  };
  VaultDBsTakenUp vaultDBsTakenUp;
  // The header text of the upgrade package the run last took from each URL
  // (upgrade_package.h): the same package is not fetched twice.
  struct UpgradePackagesTaken {
    std::mutex lock;
    std::map<std::string, std::string> headers;  // under lock
  };
  UpgradePackagesTaken upgradePackagesTaken;
  // What the run found of each slot's vault: written by this program
  // folder alone, or shared with another catalogue (vault_writers.h); each
  // slot is read once. 0 not read, else the finding + 1.
  struct VaultWritersFound {
    std::mutex lock;
    std::string folder;                     // under lock
    std::array<int, kVaultSlots> found{};   // under lock
  };
  VaultWritersFound vaultWritersFound;
  // The minute of the last listing progress row (listing_progress.h): one
  // row a minute at most.
  struct ListingMinute {
    std::mutex lock;
    std::string last;  // under lock
  };
  ListingMinute listingMinute;
  // The run is a backup ("-upload").
  std::atomic<bool> backupRun{false};
  // Event-log category of the job: 5 backup or selection test, 6 restore, 0
  // other. Kept in step with the logger's category (setJobEventCategory).
  std::atomic<uint16_t> jobEventCategory{0};
  // This run's scan missed part of what it was asked to walk (a selection
  // root that could not be resolved or listed, a stop): files it did not see
  // may still exist, so the merge ages nothing away. Set by the scan driver,
  // cleared when a scan begins.
  std::atomic<bool> scanIncomplete{false};
  // Set by a scan whose backup follows in the same run (not a dry run).
  bool scanForBackup = false;
  // The last scan's totals (scan_driver.h) and the files whose versions the
  // last merge aged away (fs_db_merge.h); written on the main thread.
  std::atomic<uint64_t> lastScanErrors{0}, lastScanFiles{0};
  std::atomic<uint64_t> agedFiles{0};
  // What the blackout windows keep for the run (blackout_run_state.h).
  BlackoutRunState blackoutWindows;
  // Upload limit in KB/s per transfer thread (INI maxupspeed; the blackout
  // windows change it during a backup).
  std::atomic<int32_t> uploadThrottle{0};
  // The argument of "-upload": non-zero queues every selected file again.
  std::atomic<int32_t> forceFullBackup{0};
  // The files (fileIDs) whose current version the self-healing checks want
  // read again: the merge of the same run queues a version of each beside
  // the recorded one, which stays restorable until the backup records the
  // version read. Held in the run only: a run that ends before its merge
  // leaves them to the next run's checks, which find them again. Main
  // thread only.
  std::vector<int64_t> readAgainFiles;
  // What the selection sources learnt in this run (selection_run_state.h).
  SelectionRunState selection;
  // What the run's block work knows about itself, read on every thread
  // (block_run_state.h).
  BlockRunState blocks;
  // The interruptions the main thread has recorded (interrupts.h), and the
  // computer's shutdown asked by the engine itself. Main thread only; what
  // the signal handlers note stays with them (platform/process/signals.h).
  bool consoleRecorded = false, closeRecorded = false, shutdownInitiated = false;
  // The self-upgrade replaced the scheduling service's program.
  std::atomic<bool> schedulerReplaced{false};
  // The SQL Server writer was found among the snapshot writers.
  std::atomic<bool> sqlServerWriterPresent{false};
  // Status statements are mirrored to the winsvc status pool.
  std::atomic<bool> remote_status_enabled{true};
  // The operation's label for the web portal ("Other" unless the operation
  // names one). Written on the main thread before any worker starts.
  std::string jobLabel = "Other";
  // The clock the run reads the time of day from (clock.h). Set before any
  // worker starts; only read after.
  Clock clock;
  // Where the run reports, and what it asks of the layers above
  // (run_sinks.h). Installed on the main thread before the workers that read
  // them start.
  RunSinks sinks;
  // The winsvc status pool of the run: its entries and their workers, the
  // timings and the slots whose status mirror is off. Made once, by the
  // first statement that needs it (winsvcStatusMade); the run's end closes
  // it. Declared last, so that it goes first: a worker it still has to join
  // finds everything it reads in this record there.
  std::once_flag winsvcStatusMade;
  std::shared_ptr<WinsvcStatusPool> winsvcStatus;
};

struct Settings {
  SettingsConfig config;
  SettingsSecrets secrets;
  SettingsCatalogues catalogues;
  RunState run;
};

}  // namespace vorn
