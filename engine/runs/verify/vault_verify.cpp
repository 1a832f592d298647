/*
 * Checks vaults by reading back the blocks that each slot's own database records. For one vault
 * the rows are first copied into memory, then read back on the restore threads, which only note a
 * verdict in each row. Judging starts after all reads have ended: it first asks whether enough
 * blocks were found to believe this is the vault at all, and only then drops rows of missing or
 * damaged blocks and saves the database. The result is a number of problems summed over the
 * vaults, where 0 means that none was found and the run was not stopped.
 */
#include "engine/runs/verify/vault_verify.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/log/logger.h"
#include "engine/runs/restore/block_check.h"
#include "engine/runs/restore/restore_threads.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/slots/vault_slots.h"

namespace vorn {

namespace {

// The cast makes a uint64_t match %llu on platforms where it is a different integer type.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Blocks read back between two progress reports.
constexpr uint64_t kProgressEvery = 64;

// Unread is also the starting value, so a row that no thread reached counts as not read and is
// never dropped.
enum class Verdict : uint8_t { Sound, Damaged, Missing, Unopened, Unread };

struct StoredRow {
  int64_t blockID = 0;
  Digest digest{};
  uint64_t bytes = 0;
  Verdict verdict = Verdict::Unread;
};

bool stopped(const Settings& s) { return s.run.cancelFlag.load() != 0 || s.run.fatalFlag.load() != 0; }

// The rows of the slot's Blocks. false when they could not be read (logged).
bool readBlockRows(Settings& s, int slot, std::vector<StoredRow>& rows) {
  // Column order matters: the int64At indexes below follow it, with i1 to i4 forming the digest.
  static constexpr const char* kRows = "SELECT blockID,i1,i2,i3,i4,bytes FROM Blocks;";
  DBHandle& h = s.catalogues.vaultDB[static_cast<size_t>(slot)];
  // Held until the return, so the error text read from the connection below still belongs to this
  // query. The rows are copied out, so the lock is free again before the slow read-back begins.
  auto guard = lockDB(h);
  DBStatement st(h.db, kRows);
  // A statement that failed to prepare skips the loop and carries its own code to the log line
  // below.
  int rc = st.ok() ? SQLITE_ROW : st.prepareResult();
  while (st.ok() && (rc = st.step()) == SQLITE_ROW) {
    StoredRow r;
    r.blockID = st.int64At(0);
    r.digest = wordsToDigest({st.int64At(1), st.int64At(2), st.int64At(3), st.int64At(4)});
    // A negative size counts as 0; cast directly, it would become a huge unsigned number and spoil
    // the totals.
    r.bytes = static_cast<uint64_t>(std::max<int64_t>(0, st.int64At(5)));
    rows.push_back(r);
  }
  // Only SQLITE_DONE proves that the list is complete; after an error midway the rows gathered so
  // far are not used.
  if (rc == SQLITE_DONE) return true;
  logMessage(nullptr, kLogError, "Could not read the blocks of vault [%s] from [%s] (SQL %d: %s)",
             s.config.rname[static_cast<size_t>(slot)].c_str(), h.path.c_str(), rc, sqlite3_errmsg(h.db));
  return false;
}

Verdict readBack(Settings& s, int slot, int thread, const StoredRow& row) {
  const std::string hex = digestToHex(row.digest);
  std::string stored;
  std::vector<uint8_t> plain;
  const BlockReadBack r =
      readBackBlock(s, thread, slot, vault_block_object(s.config, slot, hex), hex, row.digest, stored, plain);
  switch (r.verdict) {
    case StoredBlock::Sound: return Verdict::Sound;
    case StoredBlock::Damaged: return Verdict::Damaged;
    case StoredBlock::Unopened: return Verdict::Unopened;
    case StoredBlock::Missing: return Verdict::Missing;
    case StoredBlock::Failed: break;
  }
  // A failed read with result 0 leaves no line here but still counts as Unread.
  if (r.result != 0)
    logMessage(nullptr, kLogError, "Could not read block [%s] back from vault [%s] (%d)", hex.c_str(),
               s.config.rname[static_cast<size_t>(slot)].c_str(), r.result);
  return Verdict::Unread;
}

// Reads every row back on the restore threads, reporting progress.
void readBackAll(Settings& s, int slot, std::vector<StoredRow>& rows, const VaultSyncSink& sink, bool& stoppedEarly) {
  const std::string& name = s.config.rname[static_cast<size_t>(slot)];
  std::mutex lock;
  uint64_t done = 0, doneBytes = 0;
  // About ten lines per vault: 1000 rows give 101, so lines at 101, 202 and on to 909. The + 1
  // keeps the divisor above 0 for fewer than ten rows.
  const uint64_t logEvery = rows.size() / 10 + 1;
  runOnRestoreThreads(s, rows.size(), wholeRestorePool(), [&](size_t index, int thread) {
    StoredRow& row = rows[index];
    row.verdict = readBack(s, slot, thread, row);
    // The verdict was written outside the lock, into this index's own row; the counters and the
    // sink calls are shared by the threads and need it.
    std::lock_guard<std::mutex> guard(lock);
    ++done;
    // The recorded size is added whatever the verdict, so the sum reaches the announced total once
    // every row is handled.
    doneBytes += row.bytes;
    if (done % logEvery == 0)
      logMessage(nullptr, kLogSync, "Verified %llu of %llu blocks in [%s]", ull(done), ull(rows.size()), name.c_str());
    if (done % kProgressEvery == 0) {
      if (sink.syncProgress) sink.syncProgress(s, done, doneBytes);
      if (sink.sessionTouch) sink.sessionTouch();
    }
  });
  // Reports the remainder: with 150 rows the loop reports at 64 and 128, and this call gives 150.
  if (sink.syncProgress) sink.syncProgress(s, done, doneBytes);
  stoppedEarly = done < rows.size();
}

// Drops what was condemned. A block that did not open is condemned only
// when the key opened another block.
void judgeVault(Settings& s, int slot, const std::vector<StoredRow>& rows, VaultVerifyCounts& c) {
  for (const StoredRow& row : rows) {
    const std::string hex = digestToHex(row.digest);
    switch (row.verdict) {
      case Verdict::Sound: ++c.sound; break;
      case Verdict::Missing:
        ++c.missing;
        (void)markBlockBad(s, slot, row.blockID, hex, "is missing");  // a row left is an Error there
        break;
      case Verdict::Unopened:
        // The answer depends on what the whole run has seen, so it is asked after the read-back;
        // asked during it, the order of the blocks could change the outcome.
        if (!storedBlockCondemned(s.run, StoredBlock::Unopened)) {
          ++c.unread;
          logMessage(nullptr, kLogError, "Block [%s] in vault [%s] does not open with this computer's key", hex.c_str(),
                     s.config.rname[static_cast<size_t>(slot)].c_str());
          break;
        }
        [[fallthrough]];
      case Verdict::Damaged:
        ++c.damaged;
        // A row that cannot be dropped is an Error there; the count stands.
        (void)markBlockBad(s, slot, row.blockID, hex, "is damaged (it does not read back as its digest)");
        break;
      case Verdict::Unread: ++c.unread; break;
    }
  }
}

// Does the read-back show the vault? One that found too few of its blocks
// (vaultLookShowsVault) reached another place or none: nothing is dropped.
bool readBackShowsVault(const Settings& s, int slot, const std::vector<StoredRow>& rows) {
  uint64_t found = 0;
  // Damaged and unopened blocks count as found, since the vault did return something: 3 sound, 1
  // damaged and 6 missing give 4 of 10.
  for (const StoredRow& row : rows) found += row.verdict != Verdict::Missing && row.verdict != Verdict::Unread ? 1 : 0;
  if (vaultLookShowsVault(rows.size(), found)) return true;
  logMessage(nullptr, kLogError,
             "Vault [%s] gave back %llu of the %llu blocks its database records, fewer than half: it is taken as "
             "unavailable for this run (a disk that is not mounted, other credentials or another computer name), and "
             "nothing is dropped from its records",
             s.config.rname[static_cast<size_t>(slot)].c_str(), ull(found), ull(rows.size()));
  return false;
}

void reportVault(Settings& s, int slot, const VaultVerifyCounts& c) {
  const bool problems = c.damaged + c.missing + c.unread != 0 || c.stopped;
  logMessage(nullptr, problems ? kLogError : kLogSync,
             "Verified %llu blocks in [%s]: %llu sound, %llu damaged, %llu missing, %llu not read%s", ull(c.blocks),
             s.config.rname[static_cast<size_t>(slot)].c_str(), ull(c.sound), ull(c.damaged), ull(c.missing),
             ull(c.unread), c.stopped ? " (stopped before the end)" : "");
}

// One vault: its rows, read back, then judged. The number of problems.
int verifyVault(Settings& s, int slot, const VaultSyncSink& sink) {
  const std::string& name = s.config.rname[static_cast<size_t>(slot)];
  std::vector<StoredRow> rows;
  if (!readBlockRows(s, slot, rows)) return 1;
  const std::string operation = "Verifying [" + name + "] " + std::to_string(rows.size()) + " blocks";
  if (sink.sessionStage) sink.sessionStage(s, operation, 0);
  logMessage(nullptr, kLogSync, "%s", operation.c_str());
  uint64_t totalBytes = 0;
  for (const StoredRow& row : rows) totalBytes += row.bytes;
  if (sink.sync) sink.sync(s, 0, rows.size(), 0, totalBytes, operation);
  VaultVerifyCounts c;
  c.blocks = rows.size();
  readBackAll(s, slot, rows, sink, c.stopped);
  // Must come before judgeVault, which would otherwise drop the row of each missing block when the
  // wrong place was read. The whole vault then counts as one problem.
  if (!readBackShowsVault(s, slot, rows)) return 1;
  judgeVault(s, slot, rows, c);
  (void)saveMemoryDB(s.catalogues.vaultDB[static_cast<size_t>(slot)]);  // a failure is an Error there
  reportVault(s, slot, c);
  // An early stop adds one problem: 2 damaged, 1 missing, 3 unread and a stop give 7. With the
  // cap, eight such results still add up within an int.
  return static_cast<int>(std::min<uint64_t>(c.damaged + c.missing + c.unread + (c.stopped ? 1 : 0), INT32_MAX / 8));
}

}  // namespace

int verifyVaultBlocks(Settings& settings, const VaultSyncSink& sink) {
  initRestoreThreads(settings);
  logLineBreak();
  logMessage(nullptr, kLogSync, "Verifying the blocks stored in every vault");
  int problems = 0;
  for (int slot = 0; slot < kVaultSlots && !stopped(settings); ++slot) {
    if (!syncVaultInUse(settings, slot) || settings.catalogues.vaultDB[static_cast<size_t>(slot)].db == nullptr)
      continue;
    problems += verifyVault(settings, slot, sink);
  }
  // A stopped run did not check everything, so it must not return 0 even if no problem was found.
  if (stopped(settings) && problems == 0) problems = 1;
  return problems;
}

}  // namespace vorn
