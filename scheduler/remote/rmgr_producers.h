// The data behind the portal's catalogue and computer commands: a part of
// the backup catalogue fs.db as a folder tree, the catalogue entries whose
// name holds a text, and the folder tree of this computer's disks. Each
// producer appends its fields to a result document as it makes them, so a
// tree of any size needs only small buffers; they read the round's copy of
// the configuration and open the catalogue read-only: a listing never changes it.
#pragma once
#include <cstdint>
#include <string>

#include "platform/result_codes.h"
#include "engine/foundation/config/settings.h"
#include "scheduler/remote/rmgr_result_file.h"

struct sqlite3;

namespace vorn::remote {

constexpr int kFsdbTreeDefaultLimit = 1500;

// Producer results besides platform::Result::Failed.
constexpr int kProducerDone = 0;

// Where the portal's restore trees offer to restore: the console's own
// default, service::defaultRestoreDestination of this computer's domain
// and name.
std::string rmgrDefaultRestorePath(const SettingsConfig& config);

// "defaultRestorePath", then (when fs.db opens) "totalFolders" and
// "totalFiles" for a folder other than the top, the truncation warning, and
// "TREE" with the folder's contents, depth levels loaded below it. A limit
// of 0 means 1,500 objects.
int rmgr_fsdb_tree(RmgrResultFile& out, const SettingsConfig& config, int64_t dirId, int limit, int depth);
// One level of the catalogue tree below parent, loaded depth levels deep;
// the number of objects listed, descendants included.
int rmgr_fsdb_children(RmgrResultFile& out, int64_t parent, sqlite3* db, const SettingsConfig& config, int depth,
                       int indent, int limit, bool& firstInArray);

// "query" (the LIKE pattern) and "LIST" with every catalogue entry whose name
// holds the text, case ignored for ASCII letters; '%', '_' and '\' in the
// text match only themselves. A limit of 0 means no limit.
int rmgr_fsdb_search(RmgrResultFile& out, const SettingsConfig& config, const std::string& text, int limit);
// The LIKE pattern of a search text (escape character '\').
std::string rmgrLikePattern(const std::string& text);

// "defaultRestorePath", "root" and "TREE": the starting folder two levels
// deep, or a "Computer" group with every local disk one level deep. The
// number of objects listed.
int rmgr_cmptr_tree(RmgrResultFile& out, const SettingsConfig& config, const std::string& start, int limit);
int rmgr_cmptr_children(RmgrResultFile& out, const std::string& folder, const SettingsConfig& config, int depth,
                        int indent, int limit, bool& firstInArray);

}  // namespace vorn::remote
