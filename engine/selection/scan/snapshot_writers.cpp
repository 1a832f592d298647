/*
 * Turns writer descriptions into components of the snapshot set and into file patterns for the
 * scan. While the set is being built, addVSSComponents registers the selectable components with
 * the provider and records them in the shared VSSSnapshotState. During the scan,
 * convertVSSSelection finds the writers that carry the selected name, obtains a catalogue id for
 * each and sends their patterns through scanVSSWriterFileSpec to scanSelection. Both use
 * st.writers, which the snapshot sequence has to fill first; when there is no usable session,
 * convertVSSSelection reads the descriptions itself.
 */
#include "engine/selection/scan/snapshot_writers.h"

#include <mutex>

#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "engine/selection/snapshots/snapshot_session.h"
#include "platform/errors.h"

namespace vorn {

namespace {

using platform::SnapshotStep;

bool sameName(const std::string& a, const char* b) { return iequalsAscii(a, b); }

// Writers whose components never go into the backup.
bool skippedWriter(Settings& s, const std::string& name) {
  // Names are compared whole and without regard to ASCII case, so a longer name that merely
  // contains one of these is not skipped.
  if (sameName(name, "ASR Writer")) return true;
  static const char* const kIgnored[][2] = {
      {"Acronis VSS Hardware Provider", "ignoring Acronis VSS Hardware Provider"},
      {"StorageCraft Volume Snapshot Software Provider", "ignoring StorageCraft Volume Snapshot Software Provider"},
      {"NTDS", "ignoring NTDS Volume Snapshot Software Provider"},
  };
  for (const auto& ignored : kIgnored)
    if (sameName(name, ignored[0])) {
      logMessage(nullptr, kLogDebug, "%s", ignored[1]);
      return true;
    }
  // This provider is passed over only when the setting asks for it; with disableHyperV 0 its
  // components are added like those of other writers.
  if (s.config.disableHyperV != 0 && sameName(name, "Hyper-V IC Software Shadow Copy Provider")) {
    logMessage(nullptr, kLogInfo, "ignoring Hyper-V Software Shadow Copy Provider");
    return true;
  }
  return false;
}

// Called before skippedWriter, so a writer is noted whether or not its components are added. The
// flag is tested first, which keeps the log line to one as long as the flag stays set.
void noteWriterName(Settings& s, const std::string& name) {
  if (sameName(name, "SqlServerWriter") && !s.run.sqlServerWriterPresent.load()) {
    s.run.sqlServerWriterPresent.store(true);
    logMessage(nullptr, kLogDebug, "found SqlServerWriter");
  }
  if (sameName(name, "System Writer")) logMessage(nullptr, kLogDebug, "ignoring System Writer");
}

// Adds one writer's components; false when a call failed (the scan ends).
bool addWriterComponents(VSSSnapshotState& st, const platform::WriterDescription& w) {
  for (const platform::WriterComponent& c : w.components) {
    const std::string text = std::string(c.selectable ? "VSS AddComponent" : "VSS SKIP non-selectable component") +
                             " NAMEs(WRITER: " + w.name + ", COMPONENT: " + c.name + ") GUIDs(WRITER: " + w.writerId +
                             ", INSTANCE: " + w.instanceId + ")";
    // The provider has to accept a component before it is recorded, so a refused one never reaches
    // st.components. A non-selectable component makes no provider call but is still recorded, with
    // its selectable flag false.
    if (c.selectable && checkVSSResult(st.provider->step(st.set, SnapshotStep::AddComponent), text.c_str()) != 0)
      return false;
    st.components.push_back({w.name, c.name, c.logicalPath, c.selectable, w.writerId, w.instanceId, c.type, 0});
    logMessage(nullptr, kLogDebug, "%s", text.c_str());
  }
  return true;
}

// Compares whole path components: "/data/../etc" splits into "", "data" and "..", and the last one
// gives true, while "/data/..old" gives false because "..old" is only a name.
bool leavesRoot(const std::string& path) {
  size_t start = 0;
  // "<=" lets the component after the last '/' be looked at, even an empty one; the final round
  // sets start to size + 1, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// The files of one component (files, database files, log files), then the
// writer's exclusions, which are scanned again for every component.
int scanComponent(Settings& s, ScanShared& scan, const platform::WriterDescription& w,
                  const platform::WriterComponent& c, int64_t vssID, ScanCounters& counters) {
  int count = 0;
  // Includes of the component come first because an exclusion can only remove rows that are
  // already queued. Repeating the exclusions for each component matters too: a later component may
  // queue a file that an earlier round had taken out.
  for (const auto* group : {&c.files, &c.databaseFiles, &c.databaseLogFiles})
    for (const platform::WriterFileSpec& f : *group)
      count += static_cast<int>(scanVSSWriterFileSpec(s, scan, f.path, f.filespec, f.recursive, false, vssID, counters));
  for (const platform::WriterFileSpec& f : w.excludes)
    count += static_cast<int>(scanVSSWriterFileSpec(s, scan, f.path, f.filespec, false, true, vssID, counters));
  return count;
}

}  // namespace

// Returns the number of writers, not of components, and the number stays the same when a refused
// component ends the loop early. A failed WriterCount is treated as no writers at all.
int addVSSComponents(Settings& s) {
  VSSSnapshotState& st = vssState();
  const uint32_t r = st.provider->step(st.set, SnapshotStep::WriterCount);
  const auto count = r == 0 ? static_cast<unsigned>(st.writers.size()) : 0u;
  logMessage(nullptr, kLogDebug, "VSS Scanning %u Writers (please wait), %ld", count, static_cast<long>(r));
  if (count == 0) {
    logMessage(nullptr, kLogDebug, "NO WRITERS");
    return 0;
  }
  for (const platform::WriterDescription& w : st.writers) {
    noteWriterName(s, w.name);
    if (skippedWriter(s, w.name)) continue;
    if (!addWriterComponents(st, w)) break;
  }
  return static_cast<int>(count);
}

uint64_t scanVSSWriterFileSpec(Settings& s, ScanShared& scan, const std::string& path, const std::string& filespec,
                               bool recursive, bool exclusion, int64_t vssID, ScanCounters& counters) {
  // Expansion comes before the checks, so a ".." or '/' that arrives through a variable's value is
  // caught as well.
  const std::string folder = platform::expandEnvironment(path);
  const std::string spec = platform::expandEnvironment(filespec);
  // A '/' in the name part would move the wildcards' folder, and the walk allows wildcards in the
  // last component only. Refusing an empty folder here also keeps full.back() below valid.
  if (folder.empty() || folder[0] != '/' || leavesRoot(folder) || spec.find('/') != std::string::npos) {
    logMessage(nullptr, kLogError, "Ignoring writer file pattern [%s] [%s]: not an absolute folder and a name",
               folder.c_str(), spec.c_str());
    ++counters.errors;
    return 1;
  }
  std::string full = folder;
  if (full.back() != '/') full += '/';
  full += spec;
  return scanSelection(s, scan, 0, full, recursive ? 1 : 0, exclusion ? '-' : '+', vssID, counters);
}

int convertVSSSelection(Settings& s, ScanShared& scan, const std::string& writer, ScanCounters& counters) {
  VSSSnapshotState& st = vssState();
  int count = 0;
  // The tests run left to right, so the provider is asked only when a session is open and the
  // pointer is set.
  const bool listed = st.session && st.provider != nullptr &&
                      st.provider->step(st.set, SnapshotStep::WriterCount) == 0 && !st.writers.empty();
  // Without a snapshot (the selection test, INI vss 0, a sequence that
  // failed) the writers are still known from their descriptions: their
  // files are then read live.
  const std::vector<platform::WriterDescription> described =
      listed ? std::vector<platform::WriterDescription>{} : platform::readWriterDescriptions(platform::writersFolder());
  // A reference, not a copy: it may be bound to described, which therefore has to live until the
  // loop is done.
  const std::vector<platform::WriterDescription>& writers = listed ? st.writers : described;
  bool found = false;
  if (writers.empty()) {
    logMessage(nullptr, kLogDebug, "VSS stage 120 NO WRITERS");
  } else {
    logMessage(nullptr, kLogDebug, "VSS Searching for [%s] amongst %u Writers (please wait)", writer.c_str(),
               static_cast<unsigned>(writers.size()));
    // The stage encodes the position in the loops. If the first writer matches and has 3
    // components, it runs 121, 123, 124, then 1240 and 1241 to 1243, and the division by 10 brings
    // it back to 124.
    st.stage = 121;
    for (const platform::WriterDescription& w : writers) {
      st.stage += 2;
      // There is no break after a match, so several writers that share the name are all walked.
      if (!sameName(w.name, writer.c_str())) continue;
      found = true;
      int64_t vssID = 0;
      int rc;
      {
        // The lock covers the insert alone. The walks below take the same non-recursive mutex for
        // their catalogue calls, so holding it any longer would deadlock.
        std::lock_guard<std::mutex> g(scan.catalogueLock);
        rc = insertVSSWriterInFSDB(s.catalogues, writer, vssID);
      }
      if (rc != 0) {
        logMessage(nullptr, kLogFatal, "unable to query/add VSS Component writer [%s] in file system db", writer.c_str());
        // Without an id the files could not be tagged with their writer, so the whole selection is
        // given up here.
        return count + 1;
      }
      ++st.stage;
      logMessage(nullptr, kLogDebug,
                 "VSS Writer:[%s] id:[%s] IDWriter:[%s] IDInstance[%s] #Components:[%u] #includeFiles:[%u] "
                 "#excludeFiles:[%u]",
                 w.name.c_str(), w.instanceId.c_str(), w.writerId.c_str(), w.instanceId.c_str(),
                 static_cast<unsigned>(w.components.size()), 0u, static_cast<unsigned>(w.excludes.size()));
      st.stage *= 10;
      for (const platform::WriterComponent& c : w.components) {
        ++st.stage;
        count += scanComponent(s, scan, w, c, vssID, counters);
      }
      st.stage /= 10;
    }
  }
  if (!found) {
    platform::setLastError(platform::kErrorPathNotFound);
    const std::string context = "$VSS:\\" + writer;
    logMessage(context.c_str(), kLogError, "could not find a matching VSS Writer for selection $VSS:\\%s.",
               writer.c_str());
    ++counters.errors;
    ++count;
  }
  return count;
}

}  // namespace vorn
