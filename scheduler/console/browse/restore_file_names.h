// json_restore_files asked with "byName": the files of one catalogue folder
// one entry per name, in name order, one page at a time, optionally only the
// names that contain a text; each entry carries its restorable versions.
#pragma once
#include <sqlite3.h>

#include <cstdint>

#include "scheduler/console/browse/browse_internal.h"

namespace vorn::console::browse {

// Answers the page the body asks for ("offset", "limit", "contains") of the
// folder's file names on the reply stream:
// {"offset","limit","more","numNames": <file rows that match>,"TreeData":[
//   {"label","path","type":"1","versions":[{"byte","raw_bytes","date",
//   "BackupDate","until"}, ...]}, ...]}
// Versions are the newest backup first; "until" is the restore date
// ("YYYY-MM-DD+HH:MM:SS", one second after the version's backup time) that
// restores exactly that version when asked for the versions backed up
// before it. A file of the catalogue without a restorable version is listed
// with no versions (the page says there is none to restore), so the count
// needs no look into Files for every file of the folder.
void answerFileNames(ConsoleCall& call, const cJSON* body, sqlite3* db, int64_t folder, const std::string& path);

// The restore date that selects a version backed up at backupDate (a local
// file time): the next whole second after it.
std::string restoreDateAfter(int64_t backupDate);

}  // namespace vorn::console::browse
