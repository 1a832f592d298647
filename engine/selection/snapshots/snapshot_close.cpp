// The close of the snapshot session and the writer status listings.
#include "engine/foundation/log/logger.h"
#include "engine/selection/model/selection_text.h"
#include "engine/selection/snapshots/snapshot_session.h"
#include "engine/selection/sources/exchange_source.h"
#include "platform/snapshot/snapshot_results.h"

namespace vorn {

namespace {

using platform::SnapshotStep;

void vssText(const char* text) { logMessage(nullptr, kLogDebug, "VSS [%s]", text); }

// Two different codes share the first text, and a code not listed gets the UNKNOWN text, so the
// result is never null.
const char* backupSucceededFailure(uint32_t r) {
  switch (r) {
    case platform::kSnapServiceUnexpected:
    case platform::kSnapUnexpected: return "SetBackupSucceeded returned VSS_E_UNEXPECTED";
    case platform::kSnapBadState: return "SetBackupSucceeded returned VSS_E_BAD_STATE";
    case platform::kSnapObjectNotFound: return "SetBackupSucceeded returned VSS_E_OBJECT_NOT_FOUND";
    case platform::kSnapInvalidXmlDocument: return "SetBackupSucceeded returned VSS_E_INVALID_XML_DOCUMENT";
    case platform::kSnapOutOfMemory: return "SetBackupSucceeded returned E_OUTOFMEMORY";
    case platform::kSnapInvalidArg: return "SetBackupSucceeded returned E_INVALIDARG";
    default: return "SetBackupSucceeded returned UNKNOWN";
  }
}

// Tells each added component the outcome; the last result recorded.
uint32_t informWriters(const RunState& run, VSSSnapshotState& st, bool succeeded, uint32_t last) {
  // Goes through the components that addVSSComponents recorded and passes over those not marked as
  // added. When none is added, the value passed in as last comes back unchanged.
  for (const SnapshotComponent& c : st.components) {
    if (!c.added) continue;
    if (startsWithNoCase(c.writerName, "Microsoft Exchange Writer"))
      // The Exchange writer hears of success only when an Exchange file was
      // backed up and none failed: it truncates its logs on that word.
      logMessage(nullptr, kLogDebug,
                 "VSS [Informing Microsoft Exchange writer [%s] [%s] we're closing using SetBackupSucceeded == %d",
                 c.writerName.c_str(), c.componentName.c_str(),
                 succeeded && exchangeBackedUp(run) && !exchangeError(run) ? 1 : 0);
    else
      logMessage(nullptr, kLogDebug, "VSS [Informing writer [%s] [%s] we're closing using SetBackupSucceeded  == %d]",
                 c.writerName.c_str(), c.componentName.c_str(), succeeded ? 1 : 0);
    // Each answer replaces the one before, so an early failure shows in the log but not in the
    // result if a later component succeeds.
    last = st.provider->step(st.set, SnapshotStep::BackupSucceeded);
    if (last != 0) vssText(backupSucceededFailure(last));
  }
  return last;
}

const char* writerStateText(int state) {
  static const char* const kStates[] = {
      "VSS_WS_UNKNOWN",  "VSS_WS_STABLE", "VSS_WS_WAITING_FOR_FREEZE", "VSS_WS_WAITING_FOR_THAW",
      "VSS_WS_WAITING_FOR_POST_SNAPSHOT", "VSS_WS_WAITING_FOR_BACKUP_COMPLETE", "VSS_WS_FAILED_AT_IDENTIFY",
      "VSS_WS_FAILED_AT_PREPARE_BACKUP", "VSS_WS_FAILED_AT_PREPARE_SNAPSHOT", "VSS_WS_FAILED_AT_FREEZE",
      "VSS_WS_FAILED_AT_THAW", "VSS_WS_FAILED_AT_POST_SNAPSHOT", "VSS_WS_FAILED_AT_BACKUP_COMPLETE",
      "VSS_WS_FAILED_AT_PRE_RESTORE", "VSS_WS_FAILED_AT_POST_RESTORE",
  };
  // The state is the array index, so 1 gives VSS_WS_STABLE. Numbers outside 1 to 14, other than
  // 16, give null, which must not reach a %s.
  if (state >= 1 && state <= 14) return kStates[state];
  return state == 16 ? "VSS_WS_COUNT" : nullptr;
}

}  // namespace

// The writers of a description are stable from the moment they are read:
// nothing on this system freezes them, so each reports VSS_WS_STABLE.
void writerStatusListing(Settings&, const char* title, bool gather, bool) {
  VSSSnapshotState& st = vssState();
  logMessage(nullptr, kLogDebug, "%s", title);
  // With gather false the provider is not asked; the lines below come from st.writers either way.
  if (gather && st.provider != nullptr) st.provider->step(st.set, SnapshotStep::GatherStatus);
  for (const platform::WriterDescription& w : st.writers) {
    // Moves the stage on for each writer: a listing entered at 18 with two writers ends at 20.
    // Callers that go on with numbered stages must set their own afterwards.
    ++st.stage;
    logMessage(nullptr, kLogDebug, "VSS Writer [%s] Status [%s] Instance[%s] writer[%s]", w.name.c_str(),
               writerStateText(1), w.instanceId.c_str(), w.writerId.c_str());
  }
}

void closeVSSSession(Settings& s, bool backupSucceeded) {
  VSSSnapshotState& st = vssState();
  // Nothing to close when snapshots are off, when the sequence failed or when the session was
  // closed before; the flag cleared at the end makes a second call return here.
  if (s.config.vss == 0 || !st.session || st.provider == nullptr) return;
  const uint32_t count = st.provider->step(st.set, SnapshotStep::WriterCount);
  logMessage(nullptr, kLogDebug, "VSS [%s] [%ld:%ld components]", "Closing session...",
             static_cast<long>(st.components.size()), static_cast<long>(st.writers.size()));
  // A fatal error in the run overrides the caller's word, so the writers are not told of success
  // after one.
  const bool succeeded = backupSucceeded && s.run.fatalFlag.load() == 0;
  // The components hear the outcome before BackupComplete ends the backup. The answer to
  // WriterCount serves as the starting result, for the case that no component was added.
  const uint32_t last = informWriters(s.run, st, succeeded, count);
  vssText("Sending BackupComplete-EndVSS");
  if (st.provider->step(st.set, SnapshotStep::BackupComplete) != 0) {
    logMessage(nullptr, kLogDebug, "VSS aborting snapshot [1]");
    // The code from informWriters decides only whether this second line is logged; both cases go
    // on to the cleanup.
    if (last != platform::kSnapAsyncFinished) logMessage(nullptr, kLogDebug, "VSS aborting snapshot [2]");
  } else {
    if (s.config.debug != 0) vssText("QueryStatus returned S_OK");
    writerStatusListing(s, "Final GatherWriterStatus()", true, false);
  }
  vssText("Final cleanup...");
  logMessage(nullptr, kLogDebug, "VSS releasing snapshot");
  // Reached whether or not BackupComplete succeeded, since the copies have to go in both cases. A
  // failed deletion is a warning, and the session still counts as closed.
  if (const uint32_t r = st.provider->release(st.set); r != 0)
    logMessage(nullptr, kLogWarning, "VSS snapshot copies could not all be deleted, code <%u>", r);
  // Only the flags are cleared; the lists of writers and components stay until resetVSSState runs
  // for the next snapshot.
  st.session = false;
  st.snapshotSetStarted = false;
  vssText("Done");
}

}  // namespace vorn
