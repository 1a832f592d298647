/*
 * Builds an in-memory SQLite inventory of volumes, writer components and the files they name, and
 * copies it to vss.db once a probe has completed. probePlugins creates the tables, adds the volume
 * rows and drives a snapshot session through numbered stages; a failing checked step throws
 * ProbeFailed, which ends the sequence. Session data lives in the shared state behind vssState, so
 * the provider must be set before a step runs and the writers read before component rows are
 * written. The stage counter in the run settings doubles as the outcome: zero after success, the
 * point reached after a failure.
 */
#include "engine/selection/snapshots/vss_probe.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/summaries.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/text/text.h"
#include "engine/foundation/system/host_facts.h"
#include "engine/foundation/time/file_time.h"
#include "engine/selection/model/selection_text.h"
#include "engine/selection/snapshots/snapshot_session.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/snapshot/snapshot_results.h"
#include "platform/fs/volume_size.h"

namespace vorn {

namespace {

using platform::SnapshotStep;

// The schema the console reads: names, types and collations exactly.
constexpr const char* kSchema[][3] = {
    {"CREATE TABLE IF NOT EXISTS Volumes (volume TEXT, nbytes INTEGER, size TEXT, modify_date INTEGER, type TEXT);",
     "Volumes table created", "Error in Volumes table creation"},
    {"CREATE TABLE IF NOT EXISTS Network (computer TEXT, share TEXT, nbytes INTEGER, size TEXT, modify_date INTEGER, "
     "type TEXT);",
     "Network table created", "Error in Network table creation"},
    {"CREATE TABLE IF NOT EXISTS Folders (name TEXT,dhash INTEGER,phash INTEGER,date INTEGER, skip INTEGER, rest "
     "INTEGER);",
     "Table 0 created", "Error in table 0 creation"},
    {"CREATE TABLE IF NOT EXISTS VSSFiles (WriterName TEXT, WriterNumber INTEGER, ComponentName TEXT COLLATE NOCASE, "
     "SelectionPath TEXT, SelectionBackupPath TEXT, SelectionFile TEXT, FolderName TEXT COLLATE NOCASE, FileName TEXT "
     "COLLATE NOCASE, FileSize INTEGER, FileTime INTEGER, skip INTEGER, rest INTEGER);",
     "Table 1 created", "Error in table 1 creation"},
    {"CREATE TABLE IF NOT EXISTS VSSComponents (Volume TEXT, WriterGUID TEXT, instanceGUID TEXT, ComponentType "
     "INTEGER, WriterName TEXT, WriterNumber INTEGER, ComponentName TEXT COLLATE NOCASE, ComponentPath TEXT COLLATE "
     "NOCASE, ComponentCaption TEXT, ComponentSelectable BOOL, SelectionSize INTEGER, SelectionFiles INTEGER, "
     "selected INTEGER, rest INTEGER);",
     "Table 2 created", "Error in table 2 creation"},
    {"CREATE TABLE IF NOT EXISTS WindowsExcludes (VSSWriterName TEXT COLLATE NOCASE, FileName TEXT COLLATE NOCASE, "
     "skip INTEGER);",
     "Table 3 created", "Error in table 3 creation"},
    {"CREATE INDEX IF NOT EXISTS ix_FileName on VSSFiles (FileName);", "Index 1 created", "Error in Index 1 creation"},
    {"CREATE INDEX IF NOT EXISTS ix_FolderName on VSSFiles (FolderName);", "Index 2 created",
     "Error in Index 2 creation"},
};

// The eleven placeholders follow the column list, and fileRow binds its values in the same order,
// so a column added here needs a value at the same position there. The last column, rest, is the
// literal 0.
constexpr const char* kInsertFile =
    "INSERT INTO VSSFiles (WriterName, WriterNumber, ComponentName, SelectionPath, SelectionBackupPath, SelectionFile, "
    "FolderName, FileName, FileSize, FileTime, skip, rest) VALUES (?,?,?,?,?,?,?,?,?,?,?,0);";
// Changes skip from 0 to 2, so a row already marked is left alone. FileName and ComponentName
// match without regard to ASCII case because their columns are declared COLLATE NOCASE; WriterName
// must match exactly.
constexpr const char* kSkipFile =
    "UPDATE VSSFiles SET skip=2 WHERE skip=0 AND FileName=? AND WriterName=? AND ComponentName=?;";

// Carries the code of a failed step from checkedProbeStep to probeVSSSnapshot. It is thrown for
// nonzero codes only, so the value returned from there cannot be mistaken for success.
struct ProbeFailed {
  uint32_t result;
};

// The text is an argument of a fixed format, so a percent sign in a path or statement is printed
// as it stands.
void vssText(const std::string& text) { logMessage(nullptr, kLogDebug, "VSS [%s]", text.c_str()); }

// Leaves by exception when checkVSSResult gives a nonzero code, which lets probeSequence list its
// steps without testing each one. st.provider must already be set; probeVSSSnapshot does that
// before the sequence starts.
void checkedProbeStep(SnapshotStep step, const char* call) {
  VSSSnapshotState& st = vssState();
  if (const uint32_t r = checkVSSResult(st.provider->step(st.set, step), call); r != 0) throw ProbeFailed{r};
}

// One statement with its values bound: 0, or 3 (not prepared), 1 (the step
// did not finish) or 2 (finalizing failed), each logged with the statement.
template <typename... Values>
int runRow(sqlite3* db, const char* sql, const Values&... values) {
  DBStatement st(db, sql);
  int result = 0;
  if (!st.ok())
    result = 3;
  else if (st.bindAll(values...) != SQLITE_OK || st.step() != SQLITE_DONE)
    result = 1;
  else if (st.finalize() != SQLITE_OK)
    result = 2;
  // The log shows the statement with its question marks, not the bound values. A failed row does
  // not stop the probe: the callers go on with the next one.
  if (result != 0) vssText("Error(" + std::to_string(result) + ") in INSERTION: [" + sql + "]");
  return result;
}

// The vss.db date text of a modify time: local time by the rules of its
// date, "MM/DD/YYYY hh:mm AM" with 12-hour clock hours.
std::string dateText(int64_t posixSeconds) {
  int64_t local = 0;
  if (toLocalFileTimeTZ(fileTimeFromPosix(posixSeconds), local) == 0) local = toLocalFileTime(fileTimeFromPosix(posixSeconds));
  const CivilTime t = civilFromFileTime(local);
  // Hours above 12 lose 12, so 15:07 prints as 03:07 PM and 12:30 as 12:30 PM. Hour 0 is kept:
  // half past midnight prints as 00:30 AM.
  const int hour = t.hour > 12 ? t.hour - 12 : t.hour;
  char text[40];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d %s", t.month, t.day, t.year, hour, t.minute,
                t.hour < 12 ? "AM" : "PM");
  return text;
}

void createTables(sqlite3* db) {
  // SQLite fixes the text encoding once the database has content, so this must run before the
  // first CREATE TABLE; later it would have no effect.
  sqlite3_exec(db, "PRAGMA encoding = \"UTF-16le\";", nullptr, nullptr, nullptr);
  // A statement that cannot be prepared is passed over and the next one tried. The array order
  // matters: both indexes are on VSSFiles and come after the statement that creates it.
  for (const auto& statement : kSchema) {
    DBStatement st(db, statement[0]);
    if (!st.ok()) continue;
    if (st.step() == SQLITE_DONE) vssText(statement[1]);
    if (st.finalize() != SQLITE_OK) vssText(statement[2]);
  }
}

void addVolumeRows(Settings& s, sqlite3* db) {
  std::vector<DriveEntry> drives;
  (void)listDrives(drives);  // without a drive list there are no volume rows to add
  for (const DriveEntry& d : drives) {
    const platform::FileInfo root = platform::statPath(d.root);
    const uint64_t bytes = platform::volumeTotalBytes(d.root);
    const char* type = root.exists && root.isDir ? "(volume)" : "(mapped drive)";
    const int rc = runRow(db, "INSERT INTO Volumes (volume,nbytes,size,modify_date,type) VALUES (?,?,?,?,?);", d.root,
                          static_cast<int64_t>(bytes), formatByteSize(s.config, bytes), dateText(root.mtimeSec), type);
    vssText(rc == 0 ? "Volume entry added" : "Error in Volume entry add");
  }
}

// What the rows of one component share, and its running totals.
struct ComponentRows {
  sqlite3* db;
  bool detail;
  // Writer and component are references into st.writers, so an object of this type must not
  // outlive that vector or a change to it.
  const platform::WriterDescription& writer;
  int writerNumber;
  const platform::WriterComponent& component;
  int64_t files = 0, bytes = 0;
};

// One file pattern and its role: with exclusion false its matches become new rows, with true they
// mark rows that are already there.
struct SpecRow {
  const platform::WriterFileSpec& spec;
  bool exclusion;
};

// SQLite reports SQLITE_DONE for an update that matches nothing, so the logged line shows that the
// statement ran, not that a row was marked. The tag tells the route: "1" from a folder listing,
// "2" from a single name.
void skipRow(ComponentRows& c, const std::string& name, const char* tag) {
  DBStatement st(c.db, kSkipFile);
  if (st.ok() && st.bindAll(name, c.writer.name, c.component.name) == SQLITE_OK && st.step() == SQLITE_DONE)
    vssText(std::string("Excluded[") + tag + "] FileName='" + name + "' from WriterName='" + c.writer.name +
            "' AND ComponentName='" + c.component.name + "';");
}

int fileRow(ComponentRows& c, const SpecRow& r, const std::string& folder, const std::string& name,
            const platform::FileInfo& info, bool missing, const char* tag) {
  // Counting comes before the detail test, so a fast probe gets the same totals as a detailed one
  // although it writes no file rows.
  if (!missing) {
    ++c.files;
    c.bytes += static_cast<int64_t>(info.size);
  }
  if (!c.detail) return 0;
  // A missing file has nothing to insert and takes the same route as an exclusion: rows of that
  // name under the same writer and component are marked.
  if (r.exclusion || missing) {
    skipRow(c, name, tag);
    return 0;
  }
  const int64_t time = toLocalFileTime(fileTimeFromPosix(info.mtimeSec, info.mtimeNsec));
  return runRow(c.db, kInsertFile, c.writer.name, c.writerNumber, c.component.name, r.spec.path, r.spec.alternate,
                r.spec.filespec, folder, name, static_cast<int64_t>(info.size), time, 0);
}

// A pattern or a recursive file pattern: the matching entries of the
// folder; a recursive one descends into the sub-folders whose names match.
int folderRows(ComponentRows& c, const SpecRow& r, const std::string& folder, const std::string& spec) {
  std::vector<platform::DirEntry> entries;
  // An absent folder is passed over silently, while other listing errors are logged. Both return 7
  // and leave the totals as they were.
  if (const uint32_t rc = platform::listDirectory(folder, entries).code; rc != 0) {
    if (rc != platform::kErrorFileNotFound && rc != platform::kErrorPathNotFound)
      vssText("ERROR: Skipping '" + folder + spec + "' because query returned '" + std::to_string(rc) + "'");
    return 7;
  }
  // Sorting by name makes the order of the rows independent of the order in which the file system
  // lists its entries.
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  int result = 0;
  for (const platform::DirEntry& e : entries) {
    // Links are passed over even when their name matches, so the descent below cannot follow one
    // back into a folder it came from.
    if (!wildcardMatch(spec, e.name) || e.info.isSpecial || e.info.isLink) continue;
    // The added slash keeps the rule that folder ends in '/', on which joining it with a name
    // relies. The pattern applies at each level: "*.log" enters a sub-folder named "old.log" but
    // not one named "old".
    if (e.info.isDir && r.spec.recursive)
      result = folderRows(c, r, folder + e.name + "/", spec);
    else
      result = fileRow(c, r, folder, e.name, e.info, false, "1");
  }
  return result;
}

// Expects the folder with its closing slash, as specRows passes it: "/data/.." arrives as
// "/data/../" and is caught by the search for "/../". Empty and relative folders are refused too.
bool outsidePath(const std::string& folder) {
  return folder.empty() || folder[0] != '/' || folder.find("/../") != std::string::npos;
}

// Environment names are expanded first, so the checks below judge the final path. The return value
// is not used by writeVSSComponentRows; the outcome lies in the rows and totals.
int specRows(ComponentRows& c, const SpecRow& r) {
  std::string folder = platform::expandEnvironment(r.spec.path);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const std::string spec = platform::expandEnvironment(r.spec.filespec);
  if (outsidePath(folder) || spec.find('/') != std::string::npos) {
    vssText("Note(1): will ignore VSS selection [" + folder + spec + "] because invalid/illegal name");
    return 7;
  }
  // A recursive pattern needs the folder walk even without wildcards. What remains names a single
  // entry, which one stat settles.
  if (spec.find_first_of("*?") != std::string::npos || r.spec.recursive) return folderRows(c, r, folder, spec);
  const platform::FileInfo info = platform::statPath(folder + spec);
  const bool missing = !info.exists;
  if (missing) vssText("Note(1): will ignore VSS selection [" + folder + spec + "] because file/folder was not found");
  return fileRow(c, r, folder, spec, info, missing, "2");
}

// Must run after the component's files have been counted, because the row takes the totals as they
// stand at that moment.
void componentRow(ComponentRows& c) {
  const platform::WriterComponent& k = c.component;
  runRow(c.db,
         "INSERT INTO VSSComponents (WriterGUID, instanceGUID, ComponentType, WriterName, WriterNumber, ComponentName, "
         "ComponentPath, ComponentCaption, ComponentSelectable, SelectionSize, SelectionFiles, rest) VALUES "
         "(?,?,?,?,?,?,?,?,?,?,?,0);",
         c.writer.writerId, c.writer.instanceId, static_cast<int64_t>(k.type), c.writer.name, c.writerNumber, k.name,
         k.logicalPath, k.caption, k.selectable ? 1 : 0, c.bytes, c.files);
  // The component named by this one's logical path ("path\name") gets its
  // totals too.
  const size_t cut = k.logicalPath.find_last_of('\\');
  // The logical path "Data\Main" splits into path "Data" and name "Main", and the row holding
  // those two values is raised. A path without a backslash, or ending in one, leads to no update.
  // The parent's row must have been written earlier, or the updates match nothing; totals climb
  // one level, not further.
  if (cut == std::string::npos || cut + 1 == k.logicalPath.size()) return;
  const std::string parent = k.logicalPath.substr(0, cut), name = k.logicalPath.substr(cut + 1);
  if (c.bytes != 0)
    runRow(c.db, "UPDATE VSSComponents SET SelectionSize=SelectionSize+? WHERE ComponentPath=? AND ComponentName=?;",
           c.bytes, parent, name);
  if (c.files != 0)
    runRow(c.db, "UPDATE VSSComponents SET SelectionFiles=SelectionFiles+? WHERE ComponentPath=? AND ComponentName=?;",
           c.files, parent, name);
}

// reached: the probe stage of the run, advanced per writer and component.
int writeVSSComponentRows(int32_t& reached, bool detail, sqlite3* db) {
  VSSSnapshotState& st = vssState();
  const bool listed = st.provider->step(st.set, SnapshotStep::WriterCount) == 0;
  // A failed WriterCount step counts as no writers, whatever st.writers holds, so no component
  // rows are written.
  const auto count = listed ? static_cast<unsigned>(st.writers.size()) : 0u;
  char text[80];
  if (count == 0) {
    vssText("VSS stage 120 NO WRITERS");
  } else {
    std::snprintf(text, sizeof text, "VSS Scanning %u Writers (please wait)", count);
    vssText(text);
    reached = 121;
    for (size_t i = 0; i < st.writers.size(); ++i) {
      const platform::WriterDescription& w = st.writers[i];
      reached += 2;
      if (iequalsAscii(w.name, "ASR Writer")) continue;
      // Adds a digit for the components. For the first writer 121 has become 123, this line makes
      // it 1240, and its components count 1241, 1242 and so on; the division after the loop brings
      // it back to 124.
      reached = (reached + 1) * 10;
      for (const platform::WriterComponent& k : w.components) {
        ++reached;
        ComponentRows c{db, detail, w, static_cast<int>(i) + 100, k};
        for (const auto* group : {&k.files, &k.databaseFiles, &k.databaseLogFiles})
          for (const platform::WriterFileSpec& f : *group) specRows(c, {f, false});
        // Separate totals take what the exclusions match, so those files are not counted again.
        // The component's own totals still include them. This pass comes after the inserts because
        // an exclusion marks existing rows.
        ComponentRows excluded{db, detail, w, static_cast<int>(i) + 100, k};
        for (const platform::WriterFileSpec& f : w.excludes) specRows(excluded, {f, true});
        componentRow(c);
      }
      reached /= 10;
    }
    std::snprintf(text, sizeof text, "VSS DONE Scanning %u Writers (please wait)", count);
    vssText(text);
  }
  std::snprintf(text, sizeof text, "VSS Scanning %u Writers (done)", count);
  vssText(text);
  return static_cast<int>(count);
}

// The probe's twin of the run's component pass: every component is recorded
// with its writer's catalogue id.
void addProbeComponents(Settings& s, sqlite3* db) {
  VSSSnapshotState& st = vssState();
  addVSSComponents(s);
  for (SnapshotComponent& c : st.components) {
    stringToID64(c.writerName, kIDUpperCase, c.writerId64);
    runRow(db, "UPDATE WindowsExcludes SET skip=1 WHERE skip=0 AND VSSWriterName=?;", c.writerName);
  }
}

// Records the listed drives in the shared state and counts them; no provider step runs here.
void probeVolumes() {
  VSSSnapshotState& st = vssState();
  st.drivesSeen = 0;
  vssText("VSS add all supported volumes");
  std::vector<DriveEntry> drives;
  (void)listDrives(drives);  // without a drive list no volume is checked
  for (const DriveEntry& d : drives) {
    vssText("Checking: " + d.root);
    st.volumes.push_back({"", d.root, d.root});
    ++st.drivesSeen;
  }
}

void stageText(int32_t& reached, int stage) {
  reached = stage;
  char text[40];
  std::snprintf(text, sizeof text, "VSS stage %2d completed", stage);
  vssText(text);
}

// A checked step of the probe under its stage number.
void probeStage(int32_t& reached, int number, SnapshotStep step, const char* call) {
  reached = number;
  checkedProbeStep(step, call);
  stageText(reached, number);
}

// The reference reached is the run's own stage field, so when a step throws, the number of that
// stage is still there for the messages in probeVSSSnapshot and runVSSProbe. The loops over stages
// report numbers that have no provider step here.
void probeSequence(Settings& s, bool detail, sqlite3* db) {
  VSSSnapshotState& st = vssState();
  int32_t& reached = s.run.selection.probeStage;
  for (int stage = 1; stage <= 4; ++stage) stageText(reached, stage);
  probeStage(reached, 5, SnapshotStep::Create, "CreateVssBackupComponents");
  // Set as soon as Create has succeeded, because closeVSSProbe does nothing without this flag. An
  // unexpected exception in a later stage therefore still gets its session closed.
  st.session = true;
  probeStage(reached, 6, SnapshotStep::Initialize, "InitializeForBackup");
  stageText(reached, 7);
  probeStage(reached, 8, SnapshotStep::SetBackupState, "SetBackupState");
  probeStage(reached, 9, SnapshotStep::GatherMetadata, "GatherWriterMetadata");
  st.writers = platform::readWriterDescriptions(platform::writersFolder());
  probeStage(reached, 10, SnapshotStep::WaitMetadata, "Wait on WriterMetadataStatus");
  for (int stage = 11; stage <= 12; ++stage) stageText(reached, stage);
  probeStage(reached, 13, SnapshotStep::StartSet, "StartSnapshotSet");
  reached = 14;
  probeVolumes();
  vssText("VSS Adding components");
  addProbeComponents(s, db);
  stageText(reached, 14);
  probeStage(reached, 15, SnapshotStep::SetBackupState, "SetBackupState");
  probeStage(reached, 16, SnapshotStep::Prepare, "PrepareForBackup");
  probeStage(reached, 17, SnapshotStep::WaitPrepare, "Wait on PrepareForBackup");
  for (int stage = 18; stage <= 19; ++stage) stageText(reached, stage);
  // The result is dropped, so a bad writer status does not end the probe, unlike the checked steps
  // around it.
  st.provider->step(st.set, SnapshotStep::GatherStatus);
  vssText("VSS stage 20-23 completed");
  probeStage(reached, 24, SnapshotStep::DoSnapshotSet, "DoSnapshotSet");
  probeStage(reached, 25, SnapshotStep::WaitSnapshotSet, "Wait on DoSnapshotSet");
  probeStage(reached, 26, SnapshotStep::QuerySnapshotSet, "DoSnapShotSet QueryStatus");
  stageText(reached, 27);
  writeVSSComponentRows(reached, detail, db);
  vssText("VSS stage 29 completed");
}

// Returns 0 or the code of the failed step. On such a failure it releases the set and clears the
// session flag, so the later closeVSSProbe returns at once; other exceptions pass on to
// runVSSProbe with the flag as it was.
int probeVSSSnapshot(bool detail, sqlite3* db, int mode, Settings& s) {
  vssText(detail ? "VSS detail probe requested" : "VSS fast probe requested");
  s.run.selection.probeStage = 0;
  resetVSSState();
  VSSSnapshotState& st = vssState();
  st.provider = &platform::snapshotProviderFor(mode);
  try {
    probeSequence(s, detail, db);
  } catch (const ProbeFailed& f) {
    vssText("VSS ERROR SO ABORTING SNAPSHOT");
    logMessage(nullptr, kLogWarning,
               "problem encountered starting Microsoft Windows volume shadow copy service code <%d> stage <%d> "
               "proceeding anyways.",
               static_cast<int>(f.result), s.run.selection.probeStage);
    st.provider->release(st.set);
    st.session = false;
    return static_cast<int>(f.result);
  }
  s.run.selection.probeStage = 0;
  vssText("VSS SNAPSHOT SUCCESSFUL");
  return 0;
}

int runVSSProbe(bool detail, sqlite3* db, int mode, Settings& s) {
  int result = 0;
  try {
    result = probeVSSSnapshot(detail, db, mode, s);
  } catch (...) {
    logCaughtException("runVSSProbe");
    logMessage(nullptr, kLogWarning,
               "Unexpected volume shadow copy service initialization exception trapped at stage %d.",
               s.run.selection.probeStage);
    vssText("ERROR Unexpected volume shadow copy service initialization exception trapped so check client side logs");
    // Stage 0 means success to the test below, so an exception raised before the first stage gets
    // 99 and the advice is still logged.
    if (s.run.selection.probeStage == 0) s.run.selection.probeStage = 99;
    result = static_cast<int>(platform::kSnapUnexpected);
  }
  if (s.run.selection.probeStage != 0) {
    logMessage(nullptr, kLogWarning,
               "Please check the Event Viewer in Microsoft Windows Administrative Tools for more information on why "
               "Microsoft Volume Shadow Services failed to start.");
    vssText("ERROR Please check the client side Event Viewer in Microsoft Windows Administrative Tools for more "
            "information on why Microsoft Volume Shadow Services failed to start.");
  }
  return result;
}

// A failing BackupComplete is logged but does not prevent the release. Clearing the flag at the
// end makes a second call return without effect.
void closeVSSProbe() {
  VSSSnapshotState& st = vssState();
  if (!st.session || st.provider == nullptr) return;
  vssText("Closing session...");
  const uint32_t r = st.provider->step(st.set, SnapshotStep::BackupComplete);
  logMessage(nullptr, kLogDebug, "VSS [%s] %lld", "BackupComplete", static_cast<long long>(r));
  if (r != 0) {
    const char* name = platform::snapshotResultName(r);
    vssText(std::string("BackupComplete returned ") + (name != nullptr ? name : std::to_string(r).c_str()));
    logMessage(nullptr, kLogDebug, "VSS aborting snapshot [2]");
    vssText("problem encountered in closing");
  }
  vssText("Final cleanup...");
  logMessage(nullptr, kLogDebug, "VSS releasing snapshot");
  st.provider->release(st.set);
  st.session = false;
  vssText("Done");
}

// Runs after failed and completed probes alike. Exceptions from closing end here, so they cannot
// keep a completed inventory from being saved.
void endVSSProbe() {
  vssText("VSS beginning snapshot close");
  try {
    closeVSSProbe();
  } catch (...) {
    logCaughtException("endVSSProbe");
    logMessage(nullptr, kLogWarning, "Unexpected volume shadow copy service exception trapped while closing.");
  }
  vssText("VSS snapshot closed");
}

// Closes the database on each way out of probePlugins. SQLite can hand back a handle even when
// opening fails, which is why the pointer is tested and not the result of the open.
struct MemoryDB {
  sqlite3* db = nullptr;
  ~MemoryDB() {
    if (db != nullptr) sqlite3_close(db);
  }
};

}  // namespace

// The result moves from kProbeFailed to kProbeNotSaved when the probe returns 0, and to
// kProbeSaved once the copy has succeeded. Since kProbeNotSaved is 0, callers must not read zero
// as success.
int probePlugins(Settings& s, const std::string& folder, bool detail, int mode) {
  std::string base = folder.empty() ? "vss/" : folder;
  (void)createDirectoryPath(base);  // a missing folder fails the inventory's writes, which say so
  if (base.back() != '/') base += '/';
  removeOwnFile(base + "vss.txt");
  vssText("Creating in memory DB");
  MemoryDB memory;
  if (sqlite3_open(":memory:", &memory.db) != SQLITE_OK) {
    vssText("ERROR creating in memory DB");
    vssText("Plugin probe complete");
    return kProbeNoDatabase;
  }
  vssText("Creating tables");
  createTables(memory.db);
  addVolumeRows(s, memory.db);
  int result = kProbeFailed;
  if (runVSSProbe(detail, memory.db, mode, s) == 0) {
    vssText("VSS probe completed");
    result = kProbeNotSaved;
  }
  endVSSProbe();
  // A probe that failed leaves the inventory of the last one that did not:
  // the console never shows a half-read set of writers as the computer's.
  if (result == kProbeNotSaved) {
    if (copyDBViaBackupAPI(memory.db, base + "vss.db", true) == 0) {
      vssText("Database saved");
      result = kProbeSaved;
    } else {
      vssText("ERROR writing database");
    }
  }
  vssText("Plugin probe complete");
  return result;
}

}  // namespace vorn
