// The settings record of one engine run: identity, every INI setting, the
// key chain's secrets (kept enciphered), portal entries, the eight vault
// slots, the open catalogues and the run's flags. readINI fills it, freeINI
// empties it; nearly every engine function takes it first.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "engine/foundation/config/crypto_defaults.h"
#include "engine/foundation/catalogue/db_handle.h"
#include "engine/foundation/config/selection_record.h"

namespace vorn {

constexpr int kVaultSlots = 8;
constexpr int kPortalEntries = 8;

// What one run learns about itself, never written back to the INI: the vault
// slots that were dropped for this run (a failed start-up test, a method that
// stores nothing), and, beside the cancel and fatal flags of the record, the
// run's own switches.
struct RunState {
  // Bit n set: slot n is not used by this run, whatever the INI enables.
  uint16_t droppedSlots = 0;
};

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
};

// Remote folder names of this computer inside a vault, in this order.
enum RemotePath : int { kRpVault = 0, kRpLogs, kRpUpgrade, kRpMeta, kRpSettings, kRpRegistration, kRpStorage, kRpKeys, kRemotePaths };

struct Settings {
  // Identity and user texts.
  std::string baseName, account, computer, domain, organization;
  std::string userfirstname, userlastname, userphone, useremail, billcode;
  // Commands and folders.
  std::string before, after, cache, logs, vault, auxiliary, WDIdest, WDIsrc, plugins;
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
  int32_t showexpert = 0, showhost = 0, portablekey = 0, restoreemptyfolders = 0;

  // Host facts.
  int32_t arch = 0, platform = 0, major = 0, minor = 0;
  std::string OS, memory, CPU, rebooted;

  // Files.
  std::string path, log, selPath;

  // Key-chain secret records, enciphered.
  SecretRecord keypass, EAccount, EComputer, EDomain, EKey, ShareKey, smtp_password, sql_user, sql_pass;
  // The key chain's fourth record: not interpreted, kept and written back unchanged.
  SecretRecord EReserved;

  // Portal entries.
  std::array<SecretRecord, kPortalEntries> portalHost{};
  std::array<uint16_t, kPortalEntries> portalProtocol{}, portalPort{}, portalVersion{}, portalVerifyPeer{},
      portalVerifyHost{};

  // Vault slots.
  std::array<uint16_t, kVaultSlots> rmethod{}, rdataport{}, rregport{};
  std::array<uint32_t, kVaultSlots> rflags{};
  std::array<std::string, kVaultSlots> rname{};
  std::array<SecretRecord, kVaultSlots> rhostfqdn{}, raccount{}, rpass{}, rregfqdn{};

  // Run flags. Workers poll cancelFlag and fatalFlag.
  std::atomic<int32_t> cancelFlag{0};
  std::atomic<int32_t> fatalFlag{0};
  uint16_t rindices = 0;

  // Databases.
  DBHandle fsDB, statusDB;
  std::array<DBHandle, kVaultSlots> vaultDB{};

  std::array<std::string, kRemotePaths> remotePaths{};
  std::array<double, kVaultSlots> mbpsUp{}, mbpsDown{};

  SelectionLists selections{};
  LegacyStatus legacyStatus{};

  // Day masks, index 0 = Sunday.
  std::array<uint8_t, 7> weekdays{0, 1, 1, 1, 1, 1, 0};
  std::array<uint8_t, 7> weekend{1, 0, 0, 0, 0, 0, 1};

  // The record key text and the default key-chain password (never logged).
  CryptoDefaults crypto;

  // Run-time only: the path of the INI file read by this run.
  std::string iniPath;

  // What this run learnt about itself (never written to the INI).
  RunState run;

  // Ask the lookup page for the computer's public address (INI
  // "publicIPLookup"; 0 turns the lookup off and IP stays "?.?.?.?").
  int32_t publicIPLookup = 1;
};

}  // namespace vorn
