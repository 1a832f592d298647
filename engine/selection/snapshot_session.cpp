// The snapshot sequence of a run over the platform's snapshot provider, with
// the design's numbered stages: the stage under way is what every failure
// message prints.
#include "engine/selection/snapshot_session.h"

#include <cstdio>
#include <map>

#include "engine/foundation/log/logger.h"
#include "engine/selection/snapshot_volumes.h"
#include "platform/errors.h"
#include "platform/snapshot_results.h"

namespace vorn {

namespace {

using platform::SnapshotStep;

// The one snapshot state of the process. Other files reach it through vssState(), and no lock
// guards it here.
VSSSnapshotState g_state;

// A failed check: the sequence stops at the stage under way.
struct StageFailed {
  uint32_t result;
};

// Returns the provider's raw answer, so a caller that needs the sequence to stop must pass it to
// checkedStep. The provider pointer has to be set already; doVSSSnapshot does that before the
// first step.
uint32_t providerStep(SnapshotStep step) {
  VSSSnapshotState& st = g_state;
  return st.provider->step(st.set, step);
}

void completed(const char* text) { logMessage(nullptr, kLogDebug, "%s", text); }

// Runs a checked step: a nonzero answer of checkVSSResult ends the sequence.
void checkedStep(uint32_t result, const char* call) {
  // The test is on checkVSSResult's answer, not the raw code: "not implemented" counts as success,
  // and S_FALSE stops the sequence with 1. The exception unwinds to doVSSSnapshot.
  if (const uint32_t r = checkVSSResult(result, call); r != 0) throw StageFailed{r};
}

// Leaves st.stage as it was, because the warning here prints it and BeginVSS later takes a nonzero
// stage as the sign of failure.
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

void gatherMetadata(Settings&) {
  VSSSnapshotState& st = g_state;
  // The stage is set before the step it names, here and throughout the sequence; set afterwards, a
  // failure would be reported under the previous stage.
  st.stage = 9;
  checkedStep(providerStep(SnapshotStep::GatherMetadata), "GatherWriterMetadata");
  // Fills the list that addVSSComponents and each status listing work from, so it has to come
  // before startSet.
  st.writers = platform::readWriterDescriptions(platform::writersFolder());
  completed("VSS stage  9 completed");
  st.stage = 10;
  checkedStep(providerStep(SnapshotStep::WaitMetadata), "Wait on WriterMetadataStatus");
  completed("VSS stage 10 completed");
  st.stage = 11;
  completed("VSS stage 11 completed");
}

void startSet(Settings& s) {
  VSSSnapshotState& st = g_state;
  st.stage = 12;
  // The result is not examined: a refused component ends the adding of components but not the
  // snapshot sequence.
  addVSSComponents(s);
  completed("VSS stage 12 completed");
  st.stage = 13;
  checkedStep(providerStep(SnapshotStep::StartSet), "StartSnapshotSet");
  st.snapshotSetStarted = true;
  completed("VSS stage 13 completed");
  // The listing raises st.stage by one per writer, so 13 becomes 16 with three writers; the caller
  // assigns the next stage outright.
  writerStatusListing(s, "*** 0th GatherWriterStatus()", true, true);
}

void prepare(Settings& s) {
  VSSSnapshotState& st = g_state;
  st.stage = 16;
  checkedStep(providerStep(SnapshotStep::Prepare), "PrepareForBackup");
  completed("VSS stage 16 completed");
  st.stage = 11;
  checkedStep(providerStep(SnapshotStep::WaitPrepare), "Wait on PrepareForBackup");
  completed("VSS stage 17 completed");
  st.stage = 18;
  completed("VSS stage 18 completed");
  writerStatusListing(s, "1st GatherWriterStatus()", true, true);
  // Remembered for secondListing, which asks the provider for the writer count again only when
  // this is 0.
  st.firstListingCount = static_cast<uint32_t>(st.writers.size());
  st.stage = 19;
  completed("VSS stage 19 completed");
  for (int stage = 20; stage <= 22; ++stage) {
    st.stage = stage;
    // The answer is dropped on purpose of the flow: only steps passed to checkedStep can end the
    // sequence, and a failed status query is not one of them.
    if (stage == 20) providerStep(SnapshotStep::GatherStatus);
    char text[40];
    std::snprintf(text, sizeof text, "VSS stage %d completed", stage);
    completed(text);
  }
}

// The 2nd listing reuses the 1st's count; with none, the writer count is
// read again and checked.
void secondListing(Settings& s) {
  VSSSnapshotState& st = g_state;
  // Three digits hold a stage with its part: 230 is logged as 23-0, and 280 later as 28-0.
  st.stage = 230;
  if (st.firstListingCount == 0) checkedStep(providerStep(SnapshotStep::WriterCount), "GetWriterMetadataCount");
  writerStatusListing(s, "2nd GatherWriterStatus()", false, false);
  completed("VSS stage 23-0 completed");
}

void takeSnapshots(Settings& s) {
  VSSSnapshotState& st = g_state;
  st.stage = 24;
  uint32_t r = providerStep(SnapshotStep::DoSnapshotSet);
  // Copies are taken only after the provider accepted the set. One check then covers both calls,
  // so a failure in either is reported as DoSnapshotSet.
  if (r == 0) r = st.provider->takeCopies(st.set);
  checkedStep(r, "DoSnapshotSet");
  completed("VSS stage 24 completed");
  st.stage = 254;
  checkedStep(providerStep(SnapshotStep::WaitSnapshotSet), "Wait on DoSnapshotSet");
  completed("VSS stage 25 completed");
  st.stage = 26;
  checkedStep(providerStep(SnapshotStep::QuerySnapshotSet), "DoSnapShotSet QueryStatus");
  completed("VSS stage 26 completed");
  st.stage = 27;
  completed("VSS stage 27 completed");
  writerStatusListing(s, "3rd GatherWriterStatus()", true, true);
}

// Runs the stages in their fixed order and returns only on success; a failed check leaves by
// StageFailed. The stages up to 4 only write log lines, and the provider is first called at stage
// 5.
void runSequence(Settings& s, int mode) {
  VSSSnapshotState& st = g_state;
  for (int stage = 1; stage <= 4; ++stage) {
    st.stage = stage;
    if (stage == 4) {
      completed("VSS SPECIAL CASE - SETTING GLOBAL EXCEPTION HANDLING");
      completed("VSS stage 4a completed");
      completed("VSS stage  4b completed");
    } else {
      char text[40];
      std::snprintf(text, sizeof text, "VSS stage  %d completed", stage);
      completed(text);
    }
  }
  st.stage = 5;
  checkedStep(providerStep(SnapshotStep::Create), "CreateVssBackupComponents");
  // Set as soon as the provider has created its side, well before copies exist; failurePath clears
  // it again if a later stage fails.
  st.session = true;
  completed("VSS stage  5 completed");
  st.stage = 6;
  checkedStep(providerStep(SnapshotStep::Initialize), "InitializeForBackup");
  completed("VSS stage  6 completed");
  st.stage = 7;
  completed("VSS SPECIAL CASE - SETTING CTX BACKUP");
  completed("VSS NOTE setting VSS_CTX_BACKUP");
  completed("VSS stage  7 completed");
  st.stage = 8;
  completed(mode == 2 ? "VSS setting backup mode to VSS_BT_FULL" : "VSS setting backup mode to VSS_BT_COPY");
  checkedStep(providerStep(SnapshotStep::SetBackupState), "SetBackupState");
  completed("VSS stage  8 completed");
  gatherMetadata(s);
  startSet(s);
  st.stage = 14;
  // Volumes can join only a set that has been started, and must be in it before prepare runs,
  // which fixes this call's place.
  addSnapshotVolumes(s);
  completed("VSS stage 14 completed");
  st.stage = 15;
  completed("VSS stage 15 completed");
  prepare(s);
  secondListing(s);
  takeSnapshots(s);
  st.stage = 280;
  resolveSnapshotDevices(s);
  completed("VSS stage 28-0 completed");
  // Stage 0 means success to BeginVSS; any other value left here would bring up its closing
  // warning.
  st.stage = 0;
  completed("VSS SNAPSHOT SUCCESSFUL");
}

}  // namespace

VSSSnapshotState& vssState() { return g_state; }

void resetVSSState() {
  VSSSnapshotState& st = g_state;
  // The release needs the set's contents, so it comes before st.set is cleared. Provider pointer
  // and stage are left alone.
  if (st.provider != nullptr) st.provider->release(st.set);
  st.set = {};
  st.session = false;
  st.snapshotSetStarted = false;
  st.drivesSeen = 0;
  st.volumes.clear();
  st.components.clear();
  st.writers.clear();
  st.firstListingCount = 0;
}

// Returns 0 for success and for "not implemented", 1 for S_FALSE, and otherwise the code
// unchanged.
uint32_t checkVSSResult(uint32_t result, const char* call) {
  if (result == platform::kSnapOk || result == platform::kSnapNotImplemented) return 0;
  if (result == platform::kSnapFalse) {
    logMessage(nullptr, kLogWarning, "VSS [%s%s]", call, " returned S_FALSE");
    return 1;
  }
  const char* name = platform::snapshotResultName(result);
  // Decides the wording only. Codes without a name, without the top (failure) bit or within
  // 0x800423F0 to 0x800423F4 are logged as E_UNEXPECTED: 0x800423F2 is, although the caller still
  // receives 0x800423F2. The null test also protects the string built below.
  const bool listed = name != nullptr && result != platform::kSnapUnexpected &&
                      result != platform::kSnapServiceUnexpected && result != platform::kSnapWriterNotResponding &&
                      (result & 0x80000000u) != 0 && (result < 0x800423F0u || result > 0x800423F4u);
  const std::string text = std::string(" returned ") + (listed ? name : "E_UNEXPECTED");
  logMessage(nullptr, kLogWarning, "VSS [%s%s]", call, text.c_str());
  return result;
}

int doVSSSnapshot(Settings& s, int mode) {
  VSSSnapshotState& st = g_state;
  st.stage = 0;
  // The reset comes before the provider is replaced, so a set left from an earlier run is released
  // by the provider that made it.
  resetVSSState();
  st.provider = &platform::snapshotProviderFor(s.vss);
  try {
    runSequence(s, mode);
  } catch (const StageFailed& f) {
    failurePath(s, f.result);
    return static_cast<int>(f.result);
  }
  return 0;
}

int createVSSSnapshot(Settings& s) {
  const int result = doVSSSnapshot(s, s.vss);
  // The design loads the registry's FilesNotToSnapshot list and the user
  // profile folders here; Linux keeps neither, so the lists stay empty.
  return result;
}

void applyVSSHotFix(Settings&) {
  logMessage(nullptr, kLogDebug, "VSS APPLYING HOT FIX");
  logMessage(nullptr, kLogDebug, "VSS hot fix not run: it would stop and start system services");
}

// Returns 0 when snapshots are off, when the sequence succeeded and when an unexpected exception
// was trapped; a failed check returns its code. A 0 alone therefore does not prove that a session
// is open, which st.session tells.
int BeginVSS(Settings& s) {
  if (s.vss == 0) {
    logMessage(nullptr, kLogInfo, "VSS turned off, proceeding anyways.");
    return 0;
  }
  if (s.vssfix != 0) {
    logMessage(nullptr, kLogInfo, "VSS fix specified in INI, applying it.");
    applyVSSHotFix(s);
  }
  int result = 0;
  try {
    result = createVSSSnapshot(s);
  } catch (...) {
    VSSSnapshotState& st = g_state;
    if (s.vssfix != 0) {
      logMessage(nullptr, kLogWarning,
                 "Unexpected volume shadow copy service initialization exception trapped at stage %d.", st.stage);
      // An exception at stage 0 would look like success to the test below, so 99 is put in its
      // place.
      if (st.stage == 0) st.stage = 99;
    }
    // failurePath did not run for this exception, so the set is released and the flags are cleared
    // here.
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
