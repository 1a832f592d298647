// Small read operations on fs.db: the full path of a file or link from its
// identifiers, presence tests for folders and paths, the VSS writers and the
// tests for the Exchange and NTDS writers. All run on settings.catalogues.fsDB under its
// lock, except the attached form, which runs on the caller's connection.
//
// Paths compare exactly (case and all): Linux names that differ only in case
// are two entries, although the stored columns are NOCASE.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/config/db_handle.h"

namespace vorn {

struct SettingsCatalogues;

// Full path of a file version: 0 found (path written), 1 query error, 2 no
// folder row, 4 no name row under that folder. The folder text of the last
// folder asked for is kept per catalogue, so files listed folder by folder
// query each folder once.
[[nodiscard]] int getFileFullPathFSDB(SettingsCatalogues& catalogues, std::string& path, int64_t dirID, int64_t fileID);
// The full paths of several files of one folder: results[i] and paths[i] are
// what getFileFullPathFSDB gives for fileIDs[i], failures logged the same
// way. With enough of them the folder's names are read in one query rather
// than one query a file.
void getFolderFilesFullPathsFSDB(SettingsCatalogues& catalogues, int64_t dirID, const std::vector<int64_t>& fileIDs,
                                 std::vector<std::string>& paths, std::vector<int>& results);
// The same against the catalogue attached as "fsb" to connection, with a
// folder cache of its own.
[[nodiscard]] int getAttachedFileFullPathFSDB(SettingsCatalogues& catalogues, DBHandle& connection, std::string& path,
                                              int64_t dirID, int64_t fileID);
// Folder text followed by the link's name; a missing row counts as empty.
// 0, or 1 on a query error.
[[nodiscard]] int getLinkFullPathFSDB(SettingsCatalogues& catalogues, std::string& path, int64_t dirID, int64_t linkID);
// The full paths of several links of one folder: results[i] and paths[i] are
// what getLinkFullPathFSDB gives for linkIDs[i]. The folder's text is read
// once and, with enough links, their names in one query.
void getFolderLinksFullPathsFSDB(SettingsCatalogues& catalogues, int64_t dirID, const std::vector<int64_t>& linkIDs,
                                 std::vector<std::string>& paths, std::vector<int>& results);

// found = 1 when the folder row of path exists ('/' appended when missing).
// 0, or 1 on a query error.
[[nodiscard]] int isFolderInFSDB(SettingsCatalogues& catalogues, std::string_view path, int& found);
// found = 1 when a folder row stores exactly this path. 0, or 1 on a query
// error. The path is bound as it is, never altered.
[[nodiscard]] int findPathInFSDB(SettingsCatalogues& catalogues, std::string_view path, int& found);

// Registers a VSS writer by its name (identifier over the upper-cased name)
// unless present: 0 with its identifier, or 1 (identifier 0).
[[nodiscard]] int insertVSSWriterInFSDB(SettingsCatalogues& catalogues, std::string_view name, int64_t& vssID);

// flag = 1 when vssID is the Exchange / NTDS writer of the catalogue. 0, or 1
// on a query error. Identifier 0 (no writer) is "no" at once. The writer's
// identifier is remembered once matched; afterwards no query is made. Without
// settings there is no catalogue to ask: the answer is "no".
[[nodiscard]] int isExchange(SettingsCatalogues* catalogues, int64_t vssID, int& flag);
[[nodiscard]] int isNTDS(SettingsCatalogues* catalogues, int64_t vssID, int& flag);

// The record of kind State that the fs.db operations keep on the handle's
// connection, made on first use (see DBHandle::connectionState). Its user
// holds the handle's lock while it reads or changes the record.
template <class State>
State& fsdbCatalogueState(DBHandle& h) {
  std::shared_ptr<void>& slot = h.connectionState[std::type_index(typeid(State))];
  if (!slot) slot = std::make_shared<State>();
  return *static_cast<State*>(slot.get());
}

}  // namespace vorn
