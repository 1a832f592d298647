// The snapshot sequence of a run over the platform's snapshot provider, with
// numbered stages: the stage under way is what every failure
// message prints.
#include "engine/selection/snapshots/snapshot_session.h"

#include <cstdio>
#include <map>

#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/selection/snapshots/snapshot_exclusions.h"
#include "engine/selection/snapshots/snapshot_volumes.h"
#include "platform/errors.h"
#include "platform/snapshot/snapshot_results.h"

namespace vorn {

namespace {

using platform::SnapshotStep;

// The process's: the release at exit below must still reach the copies of a run whose record is gone.
VSSSnapshotState g_state;

// Copies still held when the process ends (a job road that never reached
// the close) are deleted then: a snapshot never outlives its run.
struct ReleaseAtExit {
  ~ReleaseAtExit() {
    if (g_state.provider != nullptr && g_state.set.taken) g_state.provider->release(g_state.set);
  }
} g_releaseAtExit;

// A failed check: the sequence stops at the stage under way.
struct StageFailed {
  uint32_t result;
};

uint32_t providerStep(SnapshotStep step) {
  VSSSnapshotState& st = g_state;
  return st.provider->step(st.set, step);
}

void completed(const char* text) { logMessage(nullptr, kLogDebug, "%s", text); }

// Runs a checked step: a nonzero answer of checkVSSResult ends the sequence.
void checkedStep(uint32_t result, const char* call) {
  if (const uint32_t r = checkVSSResult(result, call); r != 0) throw StageFailed{r};
}

void failurePath(Settings&, uint32_t result) {
  VSSSnapshotState& st = g_state;
  logMessage(nullptr, kLogDebug, "VSS ERROR SO ABORTING SNAPSHOT");
  logMessage(nullptr, kLogWarning,
             "problem encountered starting Microsoft Windows volume shadow copy service code <%u> msdn <%ld> stage "
             "<%d> proceeding anyways.",
             result, static_cast<long>(platform::getLastError()), st.stage);
  // A set that was started is always aborted: its copies are deleted here,
  // never left for the close to find.
  if (st.provider != nullptr) st.provider->release(st.set);
  st.snapshotSetStarted = false;
  st.session = false;
}

// "VSS stage  9 completed": a blank before a single digit.
void stageDone(int number) {
  char text[40];
  std::snprintf(text, sizeof text, "VSS stage %2d completed", number);
  completed(text);
}

void plainStage(int number) {
  g_state.stage = number;
  stageDone(number);
}

// A checked step under its stage number; a few steps log the completed text
// of another number.
void checkedStage(int number, SnapshotStep step, const char* call, int doneNumber) {
  g_state.stage = number;
  checkedStep(providerStep(step), call);
  stageDone(doneNumber);
}

void gatherMetadata() {
  checkedStage(9, SnapshotStep::GatherMetadata, "GatherWriterMetadata", 9);
  g_state.writers = platform::readWriterDescriptions(platform::writersFolder());
  checkedStage(10, SnapshotStep::WaitMetadata, "Wait on WriterMetadataStatus", 10);
  plainStage(11);
}

void startSet(Settings& s) {
  g_state.stage = 12;
  addVSSComponents(s);
  stageDone(12);
  checkedStage(13, SnapshotStep::StartSet, "StartSnapshotSet", 13);
  g_state.snapshotSetStarted = true;
  writerStatusListing(s, "*** 0th GatherWriterStatus()", true, true);
}

void prepare(Settings& s) {
  VSSSnapshotState& st = g_state;
  checkedStage(16, SnapshotStep::Prepare, "PrepareForBackup", 16);
  checkedStage(11, SnapshotStep::WaitPrepare, "Wait on PrepareForBackup", 17);
  plainStage(18);
  writerStatusListing(s, "1st GatherWriterStatus()", true, true);
  st.firstListingCount = static_cast<uint32_t>(st.writers.size());
  plainStage(19);
  st.stage = 20;
  providerStep(SnapshotStep::GatherStatus);
  for (int stage = 20; stage <= 22; ++stage) plainStage(stage);
}

// The 2nd listing reuses the 1st's count; with none, the writer count is
// read again and checked.
void secondListing(Settings& s) {
  VSSSnapshotState& st = g_state;
  st.stage = 230;
  if (st.firstListingCount == 0) checkedStep(providerStep(SnapshotStep::WriterCount), "GetWriterMetadataCount");
  writerStatusListing(s, "2nd GatherWriterStatus()", false, false);
  completed("VSS stage 23-0 completed");
}

void takeSnapshots(Settings& s) {
  VSSSnapshotState& st = g_state;
  st.stage = 24;
  uint32_t r = providerStep(SnapshotStep::DoSnapshotSet);
  if (r == 0) r = st.provider->takeCopies(st.set);
  checkedStep(r, "DoSnapshotSet");
  stageDone(24);
  checkedStage(254, SnapshotStep::WaitSnapshotSet, "Wait on DoSnapshotSet", 25);
  checkedStage(26, SnapshotStep::QuerySnapshotSet, "DoSnapShotSet QueryStatus", 26);
  plainStage(27);
  writerStatusListing(s, "3rd GatherWriterStatus()", true, true);
}

void runSequence(Settings& s, int mode) {
  VSSSnapshotState& st = g_state;
  for (int stage = 1; stage <= 3; ++stage) plainStage(stage);
  st.stage = 4;
  completed("VSS SPECIAL CASE - SETTING GLOBAL EXCEPTION HANDLING");
  completed("VSS stage 4a completed");
  completed("VSS stage  4b completed");
  checkedStage(5, SnapshotStep::Create, "CreateVssBackupComponents", 5);
  st.session = true;
  checkedStage(6, SnapshotStep::Initialize, "InitializeForBackup", 6);
  st.stage = 7;
  completed("VSS SPECIAL CASE - SETTING CTX BACKUP");
  completed("VSS NOTE setting VSS_CTX_BACKUP");
  stageDone(7);
  st.stage = 8;
  completed(mode == 2 ? "VSS setting backup mode to VSS_BT_FULL" : "VSS setting backup mode to VSS_BT_COPY");
  checkedStage(8, SnapshotStep::SetBackupState, "SetBackupState", 8);
  gatherMetadata();
  startSet(s);
  st.stage = 14;
  addSnapshotVolumes(s);
  stageDone(14);
  plainStage(15);
  prepare(s);
  secondListing(s);
  takeSnapshots(s);
  st.stage = 280;
  resolveSnapshotDevices(s);
  completed("VSS stage 28-0 completed");
  st.stage = 0;
  completed("VSS SNAPSHOT SUCCESSFUL");
}

}  // namespace

VSSSnapshotState& vssState() { return g_state; }

void resetVSSState() {
  VSSSnapshotState& st = g_state;
  if (st.provider != nullptr) st.provider->release(st.set);
  st.set = {};
  st.session = false;
  st.snapshotSetStarted = false;
  st.drivesSeen = 0;
  st.volumes.clear();
  st.components.clear();
  st.writers.clear();
  st.firstListingCount = 0;
  st.filesNotToSnapshot.clear();
}

uint32_t checkVSSResult(uint32_t result, const char* call) {
  // E_NOTIMPL is a failure: a step that was not done is never taken as
  // done.
  if (result == platform::kSnapOk) return 0;
  if (result == platform::kSnapFalse) {
    logMessage(nullptr, kLogWarning, "VSS [%s%s]", call, " returned S_FALSE");
    return 1;
  }
  const char* name = platform::snapshotResultName(result);
  const bool listed = name != nullptr && result != platform::kSnapUnexpected &&
                      result != platform::kSnapNotImplemented &&
                      result != platform::kSnapServiceUnexpected && result != platform::kSnapWriterNotResponding &&
                      (result & 0x80000000u) != 0 && (result < 0x800423F0u || result > 0x800423F4u);
  const std::string text = std::string(" returned ") + (listed ? name : "E_UNEXPECTED");
  logMessage(nullptr, kLogWarning, "VSS [%s%s]", call, text.c_str());
  return result;
}

int doVSSSnapshot(Settings& s, int mode) {
  VSSSnapshotState& st = g_state;
  st.stage = 0;
  resetVSSState();
  st.provider = &platform::snapshotProviderFor(s.config.vss);
  try {
    runSequence(s, mode);
  } catch (const StageFailed& f) {
    failurePath(s, f.result);
    return static_cast<int>(f.result);
  }
  return 0;
}

int createVSSSnapshot(Settings& s) {
  const int result = doVSSSnapshot(s, s.config.vss);
  // After every sequence, whatever its outcome: the volumes it met expand
  // the patterns.
  expandUserProfilePatterns();
  loadFilesNotToSnapshot();
  return result;
}

void applyVSSHotFix(Settings&) {
  logMessage(nullptr, kLogDebug, "VSS APPLYING HOT FIX");
  logMessage(nullptr, kLogDebug, "VSS hot fix not run: it would stop and start system services");
}

int BeginVSS(Settings& s) {
  if (s.config.vss == 0) {
    logMessage(nullptr, kLogInfo, "VSS turned off, proceeding anyways.");
    return 0;
  }
  if (s.config.vssfix != 0) {
    logMessage(nullptr, kLogInfo, "VSS fix specified in INI, applying it.");
    applyVSSHotFix(s);
  }
  int result = 0;
  try {
    result = createVSSSnapshot(s);
  } catch (...) {
    logCaughtException("BeginVSS");
    VSSSnapshotState& st = g_state;
    if (s.config.vssfix != 0) {
      logMessage(nullptr, kLogWarning,
                 "Unexpected volume shadow copy service initialization exception trapped at stage %d.", st.stage);
      if (st.stage == 0) st.stage = 99;
    }
    if (st.provider != nullptr) st.provider->release(st.set);
    st.session = false;
    st.snapshotSetStarted = false;
    result = 0;
  }
  if (g_state.stage != 0)
    logMessage(nullptr, kLogWarning,
               "Please check the Event Viewer in Microsoft Windows Administrative Tools for more information on why "
               "Microsoft Volume Shadow Services failed to start.");
  return result;
}

}  // namespace vorn
