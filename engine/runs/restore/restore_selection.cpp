/*
 * Turns the text of a selections file into selections, readies each for matching and tests
 * catalogue paths against them. Matching compares bare strings and relies on the closing '/' of a
 * folder, so prepareSelection must first settle whether a path is a folder or a file. Preparing
 * looks at the disk and the catalogue; matching needs neither.
 */
#include "engine/runs/restore/restore_selection.h"

#include <algorithm>
#include <string_view>

#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/catalogue/fs_db_scan_rows.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// More than three characters are required, so some path is left before the mark: "/a /S" carries
// it, while "/s" is a path.
bool endsWithSubfolderMark(const std::string& line) {
  if (line.size() <= 3) return false;
  const char before = line[line.size() - 3];
  return (before == ' ' || before == '\t') && line[line.size() - 2] == '/' &&
         (line.back() == 's' || line.back() == 'S');
}

void trimBlanks(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
}

RestoreSelection selectionFromLine(std::string line) {
  RestoreSelection sel;
  trimBlanks(line);
  // The mark stands after the closing quote, so it comes off first: "/home/ann/" /s gives
  // /home/ann/ with subfolders. The second trim drops the blanks before the mark, which would hide
  // that quote.
  if (endsWithSubfolderMark(line)) {
    sel.withSubfolders = 1;
    line.resize(line.size() - 3);
    trimBlanks(line);
  }
  // Each end is handled alone, so a quote on one side only is dropped too.
  if (!line.empty() && line.front() == '"') line.erase(0, 1);
  if (!line.empty() && line.back() == '"') line.pop_back();
  sel.path = std::move(line);
  return sel;
}

// The file's text as UTF-8: UTF-16LE when it says so, else taken as UTF-8.
std::string selectionsText(const std::string& bytes, const std::string& file) {
  if (looksLikeUtf16le(bytes)) {
    std::string text;
    if (utf16leBytesToUtf8(bytes, text) == 0) return text;
  }
  if (!isValidUtf8(bytes))
    logMessage(file.c_str(), kLogError,
               "B: restore selections file [%s] (%zu) does not appear to be UTF8 or Unicode, attempting to proceed "
               "anyways (MSDN code: %d, reason: %s)",
               file.c_str(), bytes.size(), 1113, "Invalid Unicode was found in a string.");
  return bytes;
}

bool endsWithTmp(const std::string& file) {
  return file.size() >= 4 && iequalsAscii(std::string_view(file).substr(file.size() - 4), ".tmp");
}

bool matchesSelection(const std::string& path, const PreparedSelection& sel) {
  // A file needs equal length, which with the prefix test below means the same path; a folder
  // takes what begins with it.
  if (sel.namesFile ? path.size() != sel.path.size() : path.size() < sel.path.size()) return false;
  if (path.compare(0, sel.path.size(), sel.path) != 0) return false;
  // Without subfolders "/home/ann/" takes "/home/ann/a.txt" but not "/home/ann/docs/b.txt", which
  // has another '/' after the prefix.
  if (!sel.withSubfolders && path.size() != sel.path.size())
    return path.find('/', sel.path.size()) == std::string::npos;
  return true;
}

}  // namespace

PreparedSelection prepareSelection(Settings& s, const RestoreSelection& sel, size_t index) {
  PreparedSelection p{sel.path, sel.withSubfolders != 0, false};
  if (p.path.empty()) {
    p.path.assign(1, '/');  // not = "/": GCC 12 warns falsely (-Wrestrict) on that inlined here
  } else if (isDirectory(p.path) != 0) {
    if (p.path.back() != '/') p.path += '/';
  } else {
    // What is no directory on disk now may still be a folder in the catalogue, such as one since
    // deleted.
    int found = 0;
    const std::string asFolder = p.path.back() == '/' ? p.path : p.path + "/";
    const int rc = findPathInFSDB(s.catalogues, asFolder, found);
    logMessage(nullptr, kLogRestore, "TESTING[%zu] Selection [%s] rec:%d", index, asFolder.c_str(), sel.withSubfolders);
    // A failed lookup counts as a folder too; only one that succeeds and finds nothing makes the
    // path a file.
    if (rc != 0 || found != 0) {
      p.path = asFolder;
    } else {
      if (!p.withSubfolders && p.path.size() > 1 && p.path.back() == '/') p.path.pop_back();
      p.namesFile = true;
    }
  }
  logMessage(nullptr, kLogInfo, "Apple Selection [%s]", p.path.c_str());
  logMessage(nullptr, kLogRestore, p.withSubfolders ? "Selection [%s] with subfolders" : "Selection [%s] without subfolders",
             p.path.c_str());
  return p;
}

bool matchesAny(const std::string& path, const std::vector<PreparedSelection>& selections) {
  for (const PreparedSelection& sel : selections)
    if (matchesSelection(path, sel)) return true;
  return false;
}

int loadRestoreSelections(std::vector<RestoreSelection>& list, int count, const std::string& file) {
  logMessage(nullptr, kLogDebug, "Allocating %d restore selections, [%s]", count, file.c_str());
  list.clear();
  std::string bytes;
  if (const platform::FileResult read = platform::readWholeFile(file, bytes); !read.ok()) {
    logMessage(file.c_str(), kLogError, "Could not open restore selections file [%s] (MSDN code: %ld)",
               read.path.c_str(), static_cast<long>(read.code));
    return kRestoreSelectionsNoFile;
  }
  if (bytes.empty()) {
    logMessage(file.c_str(), kLogError, "Insufficient data in restore selections file [%s] (length %u) (MSDN code: %ld)",
               file.c_str(), 0u, 0L);
    return kRestoreSelectionsEmpty;
  }
  std::string text = selectionsText(bytes, file);
  // Left in place, the byte order mark would become part of the first path.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  // One more than count is accepted, so 3 allows four selections; a negative count allows one.
  // Widening before the addition keeps the largest int from overflowing.
  const size_t room = count < 0 ? 1 : static_cast<size_t>(count) + 1;
  size_t at = 0;
  while (at < text.size() && list.size() < room) {
    // Skips indentation, blank lines and the line break where the last pass stopped. A blank line
    // must give no selection, since an empty path would select from "/".
    at = text.find_first_not_of(" \t\r\n", at);
    if (at == std::string::npos) break;
    const size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    list.push_back(selectionFromLine(text.substr(at, end - at)));
    logMessage(nullptr, kLogDebug, "Loading restore selection [%zu] path [%s] recursive [%d] from file [%s]",
               list.size() - 1, list.back().path.c_str(), list.back().withSubfolders, file.c_str());
    at = end;
  }
  if (list.empty()) return kRestoreSelectionsUnreadable;
  // Reached only with at least one selection, so a temporary file that gave none stays on disk.
  if (endsWithTmp(file)) removeOwnFile(file);
  return 0;
}

}  // namespace vorn
