#include "platform/snapshot/snapshot_provider.h"

#include <cstdlib>
#include <sstream>

#include "platform/fs/files.h"
#include "platform/snapshot/snapshot_results.h"

namespace platform {

namespace {

constexpr const char* kStepNames[] = {
    "Create",      "Initialize",       "SetBackupState",   "GatherMetadata",     "WaitMetadata",
    "WriterCount", "AddComponent",     "StartSet",         "Prepare",            "WaitPrepare",
    "GatherStatus", "DoSnapshotSet",   "WaitSnapshotSet",  "QuerySnapshotSet",   "SnapshotProperties",
    "BackupSucceeded", "BackupComplete",
};

uint32_t succeed(SnapshotSet&, SnapshotStep) { return kSnapOk; }

uint32_t supportsNothing(SnapshotSet&, const MountEntry&, bool& supported) {
  supported = false;
  return kSnapOk;
}

uint32_t addsNothing(SnapshotSet&, const MountEntry&, std::string&) { return kSnapVolumeNotSupported; }

uint32_t takesNothing(SnapshotSet&) { return kSnapOk; }

uint32_t noCopy(SnapshotSet&, const std::string&, std::string&) { return kSnapObjectNotFound; }

uint32_t releaseNothing(SnapshotSet& set) {
  set.copies.clear();
  set.taken = false;
  return kSnapOk;
}

// The result the script gives the step, 0 when it names none. A script that
// cannot be read fails every step: a test that meant to fail one stage must
// never see a sequence that quietly succeeds.
uint32_t scriptedResult(const SnapshotSet& set, const char* name) {
  std::string text;
  if (!readWholeFile(set.script, text).ok()) return kSnapUnexpected;
  std::istringstream lines(text);
  std::string step, value;
  while (lines >> step >> value)
    if (step == name) return static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 16));
  return kSnapOk;
}

uint32_t scriptedStep(SnapshotSet& set, SnapshotStep step) {
  if (set.script.empty())
    if (const char* script = std::getenv("VORN_SNAPSHOT_SCRIPT")) set.script = script;
  return scriptedResult(set, snapshotStepName(step));
}

// The fake's one copy is a marker file beside the script, so that a test
// can see that every copy it took was released.
std::string scriptedCopy(const SnapshotSet& set) { return set.script + ".copy"; }

uint32_t scriptedTake(SnapshotSet& set) {
  const uint32_t r = scriptedResult(set, "TakeCopies");
  if (r == kSnapOk && writeFileAtomic(scriptedCopy(set), "copy\n").ok()) set.taken = true;
  return r;
}

uint32_t scriptedRelease(SnapshotSet& set) {
  if (set.taken && !removeFile(scriptedCopy(set)).ok() && statPath(scriptedCopy(set)).exists)
    return kSnapUnexpectedProviderError;
  set.copies.clear();
  set.taken = false;
  return kSnapOk;
}

const SnapshotProvider kNone{"none", succeed, supportsNothing, addsNothing, takesNothing, noCopy, releaseNothing};
const SnapshotProvider kScripted{"scripted", scriptedStep, supportsNothing, addsNothing,
                                 scriptedTake, noCopy,      scriptedRelease};

}  // namespace

const char* snapshotStepName(SnapshotStep step) {
  const auto index = static_cast<size_t>(step);
  return index < std::size(kStepNames) ? kStepNames[index] : "?";
}

const SnapshotProvider& noSnapshotProvider() { return kNone; }
const SnapshotProvider& scriptedSnapshotProvider() { return kScripted; }

const SnapshotProvider& snapshotProviderFor(int32_t vssMode) {
  if (vssMode == 0) return kNone;
  const char* script = std::getenv("VORN_SNAPSHOT_SCRIPT");
  if (script != nullptr && *script != '\0') return kScripted;
  return btrfsSnapshotProvider();
}

}  // namespace platform
