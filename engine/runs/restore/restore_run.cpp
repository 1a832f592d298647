#include "engine/runs/restore/restore_run.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/config/summaries.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/log/step_times.h"
#include "engine/foundation/time/file_time.h"
#include "engine/runs/restore/restore_folders.h"
#include "engine/runs/restore/restore_links.h"
#include "engine/runs/restore/restore_pool.h"
#include "engine/runs/restore/restore_query.h"
#include "engine/runs/restore/restore_run_state.h"
#include "engine/runs/restore/restore_selection.h"
#include "engine/runs/restore/restore_threads.h"
#include "engine/runs/restore/version_fetch.h"
#include "platform/fs/files.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

std::string description(const RestoreRequest& r) {
  std::string text;
  switch (r.mode) {
    case kRestoreBefore:
      text = "Files before [" + r.firstDateText + "], ";
      break;
    case kRestoreSince:
      text = "Files since [" + r.firstDateText + "], ";
      break;
    case kRestoreBetween:
      text = "Files between [" + r.firstDateText + "] and [" + r.secondDateText + "], ";
      break;
    case kRestoreEvery:
      text = "Every version of each file, ";
      break;
    default:
      text = "Latest version of each file, ";
  }
  return text + (r.destination.empty() ? "to original location." : "to location [" + r.destination + "].");
}

// Each selected file whose version at the restore's date was never stored
// is named and counted as an item that failed: an older version in its
// place would be another content than the file had then. Of the latest
// mode, a file with no stored version fails the same way, and one restored
// from its newest stored version is named in a warning, not a failure: it
// is the newest content backed up, but not the file as last seen.
void countUnstored(RestoreRun& st, const UnstoredFiles& unstored) {
  for (const UnstoredFile& file : unstored.notRestored) {
    const char* path = file.path.c_str();
    if (st.request.mode == kRestoreBefore)
      logMessage(path, kLogError, "[%s] was not restored: the version it had at [%s] was never stored in a vault",
                 path, st.request.firstDateText.c_str());
    else
      logMessage(path, kLogError,
                 "[%s] was not restored: the version modified on [%s] was never stored in a vault, nor any before it",
                 path, fileTimeText(file.date).c_str());
  }
  for (const UnstoredFile& file : unstored.restoredOlder)
    logMessage(file.path.c_str(), kLogWarning,
               "[%s] was restored from its newest stored version: the version modified on [%s] was never stored in "
               "a vault",
               file.path.c_str(), fileTimeText(file.date).c_str());
  st.counters.errors += unstored.notRestored.size();
}

// The folders to make, then the files (runFilesOnThreads, or runFilesInTurn
// with INI threads 0), then the links, in order. Below a destination the
// folders are made on a thread of their own while the files are restored
// (both make a folder only once, and find one made by the other); the
// links wait for both.
void runItems(RestoreRun& st, std::vector<FileJob>& jobs, const std::vector<LinkRow>& links,
              const std::vector<std::string>& folders) {
  std::thread folderMaker;
  if (st.s.config.threads != 0 && !st.request.destination.empty() && !folders.empty()) {
    try {
      folderMaker = std::thread([&] { makeFolders(st, folders); });
    } catch (const std::system_error&) {
      // Made here first instead.
    }
  }
  if (!folderMaker.joinable()) makeFolders(st, folders);
  {
    const StepTimer timer("restore: files");
    if (st.s.config.threads != 0)
      runFilesOnThreads(st, jobs);
    else
      runFilesInTurn(st, jobs);
    if (folderMaker.joinable()) folderMaker.join();
  }
  const StepTimer timer("restore: links");
  restoreLinks(st, links);
}

// Asks the system to read the catalogues a restore queries (fs.db and the
// vault databases it may plan from) in the background: the selection and
// the plan then find their pages in memory instead of waiting for each.
void adviseCatalogues(Settings& s) {
  auto advise = [](const DBHandle& h) {
    if (h.db == nullptr) return;
    const char* path = sqlite3_db_filename(h.db, "main");
    if (path != nullptr && *path != 0) platform::adviseWillRead(path);
  };
  advise(s.catalogues.fsDB);
  for (int slot : restoreSlotOrder(s)) advise(s.catalogues.vaultDB[static_cast<size_t>(slot)]);
}

// Does the catalogue hold any version of a file or link? An empty one is
// most likely a catalogue that was lost and made anew.
bool catalogueHoldsVersions(Settings& settings) {
  auto guard = lockDB(settings.catalogues.fsDB);
  for (const char* sql : {"SELECT 1 FROM Files WHERE inodeID!=0 AND inodeID!=-1 LIMIT 1;",
                          "SELECT 1 FROM Links WHERE linkID!=0 LIMIT 1;"}) {
    DBStatement q(settings.catalogues.fsDB.db, sql);
    // A catalogue that cannot be asked is not said to be empty.
    if (!q.ok() || q.step() != SQLITE_DONE) return true;
  }
  return false;
}

// A latest restore that selected nothing stored from a catalogue without a
// stored version names no file never stored: such a catalogue is most likely
// one lost and scanned anew, and is refused as one (refuseEmptyCatalogue).
void keepTheLostCatalogueRefusal(RestoreRun& st, const std::vector<FileRow>& files, const std::vector<LinkRow>& links,
                                 UnstoredFiles& unstored) {
  if (st.request.mode != kRestoreLatest || !files.empty() || !links.empty() || unstored.notRestored.empty()) return;
  if (!catalogueHoldsVersions(st.s)) unstored.notRestored.clear();
}

// Nothing selected from an empty catalogue: said, and a failure, so that a
// restore from a lost catalogue is never reported as done.
bool refuseEmptyCatalogue(Settings& settings) {
  if (catalogueHoldsVersions(settings)) return false;
  static constexpr const char* kLine =
      "Nothing was restored: the catalogue holds no backed-up files. If this computer's catalogue was lost, "
      "\"-resetall\" brings it back from a vault.";
  logMessage(nullptr, kLogError, "%s", kLine);
  std::printf("%s\n", kLine);
  std::fflush(stdout);
  return true;
}

// A selection that matched nothing restored nothing it was asked for: said,
// and a failure, so that a mistyped folder or a date before the first
// backup is never reported as done.
bool refuseEmptySelection(const RestoreRequest& request) {
  std::string selected;
  for (const RestoreSelection& sel : request.selections) selected += (selected.empty() ? "[" : ", [") + sel.path + "]";
  const std::string line = "Nothing was restored: no backed-up file matches the selection " +
                           (selected.empty() ? std::string("[ALL]") : selected) + " (" + description(request) + ")";
  logMessage(nullptr, kLogError, "%s", line.c_str());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

RestoreResult restoreFiles(Settings& settings, const RestoreRequest& request, const std::string& dateColumn,
                           bool overwrite) {
  const auto start = std::chrono::steady_clock::now();
  logMessage(nullptr, kLogDebug, "restoreFiles()");
  initRestoreThreads(settings);
  adviseCatalogues(settings);
  RestoreRun st(settings, request, overwrite);
  const std::string column = dateColumn == "backup_date" ? "backup_date" : "date";
  std::vector<PreparedSelection> sels;
  for (size_t i = 0; i < request.selections.size(); ++i) sels.push_back(prepareSelection(settings, request.selections[i], i));
  if (sels.empty()) logMessage(nullptr, kLogRestore, "Selection [ALL]");

  std::vector<FileRow> files;
  std::vector<LinkRow> links;
  UnstoredFiles unstored;
  int rc = 0;
  std::optional<StepTimer> selection;
  selection.emplace("restore: selection from fs.db");
  {
    DBTransaction read(settings.catalogues.fsDB);
    rc = selectFiles(st, column, sels, files, unstored);
    if (rc == 0) rc = selectLinks(st, column, sels, links);
  }
  keepTheLostCatalogueRefusal(st, files, links, unstored);
  uint64_t bytes = 0;
  for (const FileRow& f : files) bytes += f.bytes;
  std::printf("restoring files[%zu] bytes [%llu] links[%zu]\n", files.size(), static_cast<unsigned long long>(bytes),
              links.size());
  std::fflush(stdout);
  logRestoreStart(settings.config, kLogRestore, static_cast<int64_t>(files.size()), bytes,
                  static_cast<int64_t>(links.size()), description(request));
  st.counters.totalCount = files.size() + links.size() + unstored.notRestored.size();
  st.counters.totalBytes = bytes;
  countUnstored(st, unstored);
  size_t foldersSelected = 0;
  if (rc == 0) {
    const std::vector<std::string> folders =
        settings.config.restoreemptyfolders != 0 ? selectedFolders(st, sels) : std::vector<std::string>{};
    foldersSelected = folders.size();
    std::vector<FileJob> jobs(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      jobs[i].row = std::move(files[i]);
      jobs[i].number = i + 1;
    }
    selection.reset();
    runItems(st, jobs, links, folders);
    // A log that cannot be written holds no restore up: its lines are dropped.
    (void)flushRestoreLines(st.lines);
    const StepTimer timer("restore: folder modes and owners");
    finishFolders(st, sels);
  }
  selection.reset();
  logMessage(nullptr, kLogDebug, "RESTORE: Restore finished, about to calculate storage");
  st.counters.bytesRestored = st.bytesRestored;
  st.counters.restored = st.restored;
  reportRestoreProgress(settings, {" ", &st.counters, "", 0, 0, 0, true});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logRestoreSummary(settings.config, kLogRestore, static_cast<int64_t>(st.restored),
                    static_cast<int64_t>(st.counters.totalCount), static_cast<int64_t>(st.counters.errors),
                    st.bytesRestored, st.counters.transferred, bytes, seconds);
  RestoreResult result{rc, st.counters.errors};
  // A run that stopped early restored less than it was asked to: never a
  // success. One stopped before its selection was made selected nothing,
  // and says it was stopped, not that nothing matched.
  const bool selectedNothing = st.counters.totalCount == 0 && foldersSelected == 0;
  if (rc == 0 && stopped(settings) && (selectedNothing || st.restored + result.failedItems < st.counters.totalCount))
    result.code = platform::code(platform::Result::Cancelled);
  else if (rc == 0 && selectedNothing && (refuseEmptyCatalogue(settings) || refuseEmptySelection(request)))
    result.code = platform::code(platform::Result::Failed);
  return result;
}

uint64_t failureCount(const RestoreResult& result) { return result.failedItems + (result.code != 0 ? 1 : 0); }

}  // namespace vorn
