/*
 * Writes a session's storage totals and sync progress as database rows and as portal records. Each
 * writer takes the status lock, returns 0 if no settings record is held, builds its SQL, fills the
 * one record shared through the status context, and hands both to status_dispatch before saving
 * status.db. Flags in that context choose between inserting a row and updating it, and change only
 * after the dispatch has returned 0. status_sync has to come before status_sync_progress, which
 * only updates the Sync row and relies on the totals left by the former. The sink installed at the
 * end lets storage code reach these writers through the run state.
 */
#include "engine/control/status/status_storage_rows.h"

#include <algorithm>
#include <bit>

#include "engine/control/portal/portal.h"
#include "engine/control/status/status_context.h"
#include "engine/control/status/status_estimate.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/dates.h"
#include "engine/vaults/upkeep/accounting/storage_accounting.h"
#include "engine/vaults/core/vault_backend.h"
#include "platform/errors.h"
#include "platform/process/program.h"

namespace vorn {

namespace {

using Lock = std::unique_lock<StatusLock>;

constexpr uint64_t kSyncBlockStep = 97;  // blocks between two written progress rows

// StatusValue holds signed 64-bit integers, so a count above 2^63-1 would be stored as a negative
// number.
int64_t sql(uint64_t value) { return static_cast<int64_t>(value); }

// folder + separator + name, without a second separator.
std::string inFolder(const std::string& folder, const std::string& name, char separator) {
  // Returning early also keeps back() from being called on an empty string, which is undefined.
  if (folder.empty()) return name;
  const char last = folder.back();
  return last == '\\' || last == '/' ? folder + name : folder + separator + name;
}

// The log, settings and selections paths of a vault as the portal shows
// them: the program folder's for the local vault, the vault's own folders
// for a remote one, with the separator its back-end gives the portal ('/'
// for S3 and the known methods that store nothing, '\' for winsvc, an
// unknown method's as built).
void vaultPaths(const Settings& s, int slot, StatusRecord& rec) {
  if (slot == 0) {
    rec.log_path = s.config.log;
    rec.ini_path = inFolder(s.config.path, s.config.baseName + ".ini", '/');
    rec.sel_path = inFolder(s.config.path, s.config.baseName + ".sel", '/');
    return;
  }
  rec.log_path = inFolder(s.config.remotePaths[kRpLogs], log_file_name(s.config), '\\');
  rec.ini_path = inFolder(s.config.remotePaths[kRpSettings], s.config.baseName + ".ini", '\\');
  rec.sel_path = inFolder(s.config.remotePaths[kRpSettings], s.config.baseName + ".sel", '\\');
  const char to = vault_backend_for(s.config, slot).capabilities.portalMethod(s, slot).pathSeparator;
  if (to == '\0') return;
  const char from = to == '/' ? '\\' : '/';
  // The replacement covers the whole path, including separators inside the configured folder:
  // b\logs with x.log is built as b\logs\x.log and becomes b/logs/x.log for '/'.
  for (std::string* p : {&rec.log_path, &rec.ini_path, &rec.sel_path}) std::replace(p->begin(), p->end(), from, to);
}

// One Storage record per vault, straight to the web portal.
void postVaultRecords(Settings& s, StatusRecord& rec) {
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    const size_t i = static_cast<size_t>(slot);
    // Slot 0 is the local vault and is switched by dolocal; the other slots count as configured
    // when their method is not 0.
    if (slot == 0 ? s.config.dolocal == 0 : s.config.rmethod[i] == 0) continue;
    // rec is the context's shared record, not a local one, so the index, speeds, byte count and
    // paths set in this loop stay in it after the last vault.
    rec.index = slot;
    rec.mps_up = s.run.mbpsUp[i];
    rec.mps_down = s.run.mbpsDown[i];
    uint64_t blocks = 0, bytes = 0;
    // A vault whose totals could not be read is not posted: 0 bytes would be false.
    if (const int rc = vault_block_totals(s, blocks, bytes, slot, true); rc != 0) {
      logMessage(nullptr, kLogDebug, "Storage record of vault #%d not posted: its totals could not be read (%d)", slot,
                 rc);
      continue;
    }
    rec.backedup_bytes = bytes;
    vaultPaths(s, slot, rec);
    // The portal call gets a copy, so whatever it does with its argument cannot alter the shared
    // record that the next vault builds on.
    StatusRecord copy = rec;
    const int rc = vorn_web_portal_status(s, copy, false, false);
    if (rc != 0)
      logMessage(nullptr, kLogDebug, "Could not update portal (Internal:%d;MSDN:%ld)", rc,
                 static_cast<long>(platform::getLastError()));
  }
}

// The figures stand in the column order of both statements; only the session id moves, last for
// the WHERE clause of the update and first for the insert. A new column must be added to the list
// and to both SQL texts at the same position, or the values shift.
void addStorageStatement(StatusText& text, const StatusContext& ctx, const Settings& s, const StorageRow& r,
                         bool update) {
  // Local bytes are written as 0 when the local vault is off, whatever the caller passed.
  const uint64_t local = s.config.dolocal != 0 ? r.localBytes : 0;
  const std::vector<StatusValue> figures = {sql(r.selectedFiles),   sql(r.selectedBytes), sql(r.restorableFiles),
                                            sql(r.restorableBytes), sql(r.sharedFiles),   sql(r.sharedBytes),
                                            sql(local),             sql(r.remoteBytes),   sql(r.backupVaults),
                                            sql(r.storageVaults)};
  if (update) {
    std::vector<StatusValue> values = figures;
    values.push_back(sessionIdValue(ctx));
    text.add("UPDATE Storage SET date=datetime(\"now\"), selected_files=?,selected_bytes=?,restoreable_files=?,"
             "restorable_bytes=?,shared_files=?,shared_bytes=?,local_bytes=?,remote_bytes=?,nBackupVaults=?,"
             "nStorageVaults=? WHERE sessionID=?;",
             std::move(values));
    return;
  }
  std::vector<StatusValue> values = {sessionIdValue(ctx)};
  values.insert(values.end(), figures.begin(), figures.end());
  text.add("INSERT INTO Storage (sessionID,date,selected_files,selected_bytes,restoreable_files,restorable_bytes,"
           "shared_files,shared_bytes,local_bytes,remote_bytes,nBackupVaults,nStorageVaults) VALUES "
           "(?,datetime(\"now\"),?,?,?,?,?,?,?,?,?,?);",
           std::move(values));
}

// Rounds down, so 1 of 3 gives 33, and a total of 0 gives 0. The product is 128 bits wide because
// part * 100 would overflow 64 bits from about 1.8e17 bytes. A part larger than the total gives
// more than 100, so callers that need a ceiling must raise the total first.
uint64_t percentOf(uint64_t part, uint64_t total) {
  return total == 0 ? 0 : static_cast<uint64_t>(static_cast<unsigned __int128>(part) * 100 / total);
}

}  // namespace

int status_storage(const RunState& run, const StorageRow& r, bool update) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  Settings& s = *ctx.settings;
  StatusText text;
  // An update asked for before the session has its row would change nothing:
  // the row is inserted then.
  addStorageStatement(text, ctx, s, r, update && ctx.storageRowWritten);
  StatusRecord& rec = ctx.record;
  prepareStatusRecord(rec, "Storage");
  rec.selected_files = r.selectedFiles;
  rec.selected_bytes = r.selectedBytes;
  rec.restorable_files = r.restorableFiles;
  rec.restorable_bytes = r.restorableBytes;
  rec.shared_files = r.sharedFiles;
  rec.shared_bytes = r.sharedBytes;
  // Counts the set bits of the slot mask: a mask of 6 (slots 1 and 2) gives 2.
  rec.remote_vaults = std::popcount(static_cast<unsigned>(remoteSlotsInUse(s)));
  rec.unique_bytes = r.remoteBytes;
  postVaultRecords(s, rec);
  appendSessionUpdate(text, ctx);
  if (status_dispatch(s, text, ctx.portalOn, false, true, false) != 0) return kRetDispatchFailed;
  // Set only after the dispatch returned 0; after kRetDispatchFailed the next call inserts again,
  // even when asked to update.
  ctx.storageRowWritten = true;
  (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  return 0;
}

int status_sync(const RunState& run, uint64_t block, uint64_t totalBlocks, uint64_t bytes, uint64_t totalBytes,
                const std::string& operation) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  Settings& s = *ctx.settings;
  SyncRowState& st = ctx.syncRows;
  // A total below the current position is raised to it, so the percentages stay at or below 100:
  // block 12 of 10 is stored as 12 of 12.
  totalBlocks = std::max(totalBlocks, block);
  totalBytes = std::max(totalBytes, bytes);
  // Kept for status_sync_progress, which is not given the totals and needs them for its time
  // estimate.
  st.totalBytes = totalBytes;
  StatusText text;
  if (!st.rowExists)
    text.add("INSERT INTO Sync (sessionID,date,curblock,totalblocks,curbytes,totalbytes,op) VALUES "
             "(?,datetime(\"now\"),?,?,?,?,?);",
             {sessionIdValue(ctx), sql(block), sql(totalBlocks), sql(bytes), sql(totalBytes), operation});
  else
    text.add("UPDATE Sync SET date=datetime(\"now\"),curblock=?,totalblocks=?,curbytes=?,totalbytes=?,op=? WHERE "
             "sessionID=?;",
             {sql(block), sql(totalBlocks), sql(bytes), sql(totalBytes), operation, sessionIdValue(ctx)});
  StatusRecord& rec = ctx.record;
  prepareStatusRecord(rec, "Connection");
  rec.t_perc = percentOf(block, std::max<uint64_t>(totalBlocks, 1));
  rec.t_files = std::max<uint64_t>(totalBlocks, 1);
  rec.t_bytes = totalBytes;
  rec.i_name.clear();
  rec.i_file = block;
  rec.i_byte = bytes;
  rec.src_bytes = 0;
  rec.i_perc = rec.xfer_i_perc = percentOf(bytes, totalBytes);
  // The starting point for status_sync_progress, which counts a rise above this percentage as
  // progress worth a row.
  st.lastPercent = rec.i_perc;
  if (status_dispatch(s, text, ctx.portalOn, false, true, false) != 0) return kRetDispatchFailed;
  st.rowExists = true;
  (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  return 0;
}

int status_sync_progress(const RunState& run, uint64_t block, uint64_t bytes) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  Settings& s = *ctx.settings;
  SyncRowState& st = ctx.syncRows;
  StatusRecord& rec = ctx.record;
  if (st.estimate.reset) {
    estimateStart(st.estimate);
    rec.xfer_eta_sec = 0;
  }
  // With no bytes transferred there is no pace to project from and the division would be by zero,
  // so the earlier estimate stays. The product is widened to 128 bits because time multiplied by
  // bytes can exceed 64.
  if (bytes != 0)
    rec.xfer_eta_sec = static_cast<uint64_t>(static_cast<unsigned __int128>(estimateElapsed(st.estimate)) *
                                             st.totalBytes / bytes);
  prepareStatusRecord(rec, "Connection");
  rec.i_file = block;
  rec.i_byte = bytes;
  // A total of 0 bytes counts as complete here, whereas percentOf alone would give 0.
  rec.i_perc = rec.xfer_i_perc = rec.t_bytes == 0 ? 100 : percentOf(bytes, rec.t_bytes);
  // Either condition is enough. With lastBlock 100 and lastPercent 40, block 197 qualifies at any
  // percentage, while block 196 needs at least 41.
  const bool moved = block >= st.lastBlock + kSyncBlockStep || rec.i_perc > st.lastPercent;
  bool share = false;
  // The throttle is consulted only when there was progress, so calls without any do not reach its
  // stored time. Its result decides whether a row is written at all; share decides whether that
  // row also leaves this machine.
  if (!moved || !passesTwoLevelThrottle(st.progressTime, kSameTenSeconds, kSameMinute, share)) {
    // Released first because status_session_touch takes the status lock itself; the references
    // into the context must not be used after this.
    lock.unlock();
    (void)status_session_touch(run);  // a failure is logged there
    return 0;
  }
  // The marks move only when a row is written, so small steps add up: from 0, calls at blocks 50
  // and 90 may be skipped and 97 still qualifies.
  st.lastBlock = block;
  st.lastPercent = rec.i_perc;
  StatusText text;
  // Totals and operation stay as status_sync wrote them; without a Sync row for the session this
  // changes nothing.
  text.add("UPDATE Sync SET date=datetime(\"now\"),curblock=?,curbytes=? WHERE sessionID=?;",
           {sql(block), sql(bytes), sessionIdValue(ctx)});
  appendSessionUpdate(text, ctx);
  // One flag drives both the portal post and the vault mirror, so with the portal off the row goes
  // to status.db only.
  share = share && ctx.portalOn;
  if (status_dispatch(s, text, share, false, share, false) != 0) return kRetDispatchFailed;
  (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  return 0;
}

void installStorageStatusSink(RunState& run) {
  StorageStatusSink& sink = run.sinks.storage;
  sink.sessionStage = [](Settings& s, const std::string& stage, int rc) {
    return status_session_stage(s.run, stage, rc);
  };
  // This callback receives no settings, so it captures the run by reference; the run state must
  // stay at its address for as long as the sink can be called. The others find the run through the
  // settings they are given.
  sink.sessionTouch = [&run] { return status_session_touch(run); };
  // Translates the storage figures into a StorageRow. The names differ in places: the restorable
  // file count is filled from restorableVersions, and the shared bytes from sharedStorage.
  sink.storage = [](Settings& s, const StorageFigures& f, uint64_t backupVaults, uint64_t storageVaults,
                    uint64_t remoteTotal, bool, bool update) {
    StorageRow row;
    row.selectedFiles = f.selectedFiles;
    row.selectedBytes = f.selectedBytes;
    row.restorableFiles = f.restorableVersions;
    row.restorableBytes = f.restorableBytes;
    row.sharedFiles = f.sharedFiles;
    row.sharedBytes = f.sharedStorage;
    row.backupVaults = backupVaults;
    row.storageVaults = storageVaults;
    row.remoteBytes = remoteTotal;
    row.localBytes = f.localBytes;
    return status_storage(s.run, row, update);
  };
  sink.syncProgress = [](Settings& s, uint64_t block, uint64_t bytes) {
    return status_sync_progress(s.run, block, bytes);
  };;
}

}  // namespace vorn
