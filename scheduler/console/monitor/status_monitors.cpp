// The six status monitors: the rows of one session in one table of
// status.db, one JSON object per row in a single array.
#include <cjson/cJSON.h>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/config/summaries.h"
#include "scheduler/console/common/json_reply.h"
#include "scheduler/console/monitor/monitor_handlers.h"
#include "scheduler/console/monitor/monitor_internal.h"
#include "scheduler/console/monitor/status_db_shared.h"

namespace vorn::console {

namespace {

using RowWriter = void (*)(const SettingsConfig& config, const DBStatement& row, cJSON* element);

struct MonitorQuery {
  const char* member;
  const char* sql;  // one parameter: the session id
  RowWriter write;
  bool firstRowOnly;
};

// How a column is shown: a number, a text (a NULL column leaves its member
// out) or a byte count written for people.
enum class Shown { Number, Text, Size };

struct Member {
  const char* name;
  Shown shown;
};

// The row's columns from the first on, one member each.
void addMembers(const SettingsConfig& config, const DBStatement& row, cJSON* o, std::initializer_list<Member> members) {
  int column = 0;
  for (const Member& m : members) {
    if (m.shown == Shown::Number)
      cJSON_AddNumberToObject(o, m.name, static_cast<double>(row.int64At(column)));
    else if (m.shown == Shown::Size)
      cJSON_AddStringToObject(o, m.name, formatByteSize(config, static_cast<uint64_t>(row.int64At(column))).c_str());
    else if (!row.isNullAt(column))
      cJSON_AddStringToObject(o, m.name, row.textAt(column).c_str());
    ++column;
  }
}

void writeBackup(const SettingsConfig& config, const DBStatement& row, cJSON* o) {
  addMembers(config, row, o,
             {{"changed_files", Shown::Number},
              {"files_completed", Shown::Number},
              {"changed_bytes", Shown::Number},
              {"completed_bytes", Shown::Number},
              {"errors", Shown::Number}});
}

// A restore that is not at 100 % on both counts shows one error more.
void writeRestore(const SettingsConfig& config, const DBStatement& row, cJSON* o) {
  addMembers(config, row, o,
             {{"total_files", Shown::Number},
              {"percent_files", Shown::Number},
              {"total_bytes", Shown::Size},
              {"percent_bytes", Shown::Number}});
  const bool whole = row.int64At(1) == 100 && row.int64At(3) == 100;
  const uint64_t errors = static_cast<uint64_t>(row.int64At(4)) + (whole ? 0 : 1);
  cJSON_AddNumberToObject(o, "errors", static_cast<double>(errors));
}

// A rate counts above one millionth of a MB/s.
constexpr double kNoRate = 0.000001;

void addRateSlot(cJSON* array, const DBStatement& row, int nameColumn, int upColumn) {
  cJSON* o = cJSON_CreateObject();
  const std::string name = row.textAt(nameColumn);
  const double up = row.doubleAt(upColumn), down = row.doubleAt(upColumn + 1);
  if (!name.empty() && (up > kNoRate || down > kNoRate)) {
    cJSON_AddStringToObject(o, "name", name.c_str());
    cJSON_AddNumberToObject(o, "up", up);
    cJSON_AddNumberToObject(o, "down", down);
  }
  cJSON_AddItemToArray(array, o);
}

// The local vault, then the seven remote slots (their method is not shown).
void writeThroughput(const SettingsConfig&, const DBStatement& row, cJSON* array) {
  addRateSlot(array, row, 0, 1);
  for (int slot = 0; slot < 7; ++slot) addRateSlot(array, row, 3 + slot * 4, 5 + slot * 4);
}

void writeMessage(const SettingsConfig& config, const DBStatement& row, cJSON* o) {
  addMembers(config, row, o,
             {{"type", Shown::Text}, {"msdn", Shown::Text}, {"path", Shown::Text}, {"message", Shown::Text}});
}

void writeStorage(const SettingsConfig& config, const DBStatement& row, cJSON* o) {
  addMembers(config, row, o,
             {{"selected_files", Shown::Text},
              {"selected_bytes", Shown::Size},
              {"restoreable_files", Shown::Number},
              {"restorable_bytes", Shown::Size},
              {"local_bytes", Shown::Size},
              {"remote_bytes", Shown::Size},
              {"nBackupVaults", Shown::Text},
              {"shared_files", Shown::Text},
              {"shared_bytes", Shown::Size},
              {"nStorageVaults", Shown::Text}});
}

std::string selectionType(const std::string& op) {
  switch (op.empty() ? '\0' : op[0]) {
    case '+':
      return "Backup";
    case 's':
      return "Backup-WDI";
    case '-':
      return "Ignore";
    case '!':
      return "-Filter";
    default:
      return op;
  }
}

void writeSelection(const SettingsConfig&, const DBStatement& row, cJSON* o) {
  const std::string op = row.textAt(1);
  const std::string sel = row.textAt(2);
  cJSON_AddNumberToObject(o, "nums", static_cast<double>(row.int64At(0)));
  cJSON_AddStringToObject(o, "type", selectionType(op).c_str());
  cJSON_AddStringToObject(o, "value", (!op.empty() && op[0] == '!' ? "<" + sel + ">" : sel).c_str());
  cJSON_AddStringToObject(o, "SubDirectories", row.int64At(3) != 0 ? "yes" : "");
  cJSON_AddStringToObject(o, "origin", row.textAt(4).c_str());
}

const MonitorQuery kBackupQuery{
    "backup", "SELECT total_files,percent_files,total_bytes,percent_bytes,errors FROM Backup WHERE sessionID=?;",
    writeBackup, false};
const MonitorQuery kRestoreQuery{
    "restore", "SELECT total_files,percent_files,total_bytes,percent_bytes,errors FROM Restore WHERE sessionID=?;",
    writeRestore, false};
const MonitorQuery kThroughputQuery{
    "brandwidth",
    "SELECT l1name,l1_mbs_up,l1_mbs_down,r1name,r1method,r1_mbs_up,r1_mbs_down,r2name,r2method,r2_mbs_up,"
    "r2_mbs_down,r3name,r3method,r3_mbs_up,r3_mbs_down,r4name,r4method,r4_mbs_up,r4_mbs_down,r5name,r5method,"
    "r5_mbs_up,r5_mbs_down,r6name,r6method,r6_mbs_up,r6_mbs_down,r7name,r7method,r7_mbs_up,r7_mbs_down "
    "FROM Throughput WHERE sessionID=? LIMIT 1;",
    writeThroughput, true};
const MonitorQuery kErrorsQuery{"errors", "SELECT type,msdn,fname,msg FROM Message WHERE sessionID=?;", writeMessage,
                                false};
const MonitorQuery kStorageQuery{
    "storage",
    "SELECT selected_files,selected_bytes,restoreable_files,restorable_bytes,local_bytes,remote_bytes,"
    "nBackupVaults,shared_files,shared_bytes,nStorageVaults FROM Storage WHERE sessionID=?;",
    writeStorage, false};
const MonitorQuery kSelectionsQuery{"selections", "SELECT num,op,sel,recursive,src FROM Selections WHERE sessionID=?;",
                                    writeSelection, false};

// The rows of the body's session; the array stays empty when status.db is
// missing, the table cannot be read or the session has no rows. Reading
// stops once the rows can no longer fit in one reply (a session may have
// recorded a message for every one of a million files).
void fillRows(const ConsoleCall& call, const MonitorQuery& query, cJSON* array) {
  sqlite3* db = statusDbOf(call.service, call.snapshot.config);
  if (db == nullptr) return;
  const std::optional<int64_t> session = sessionIdOf(call.body);
  if (!session) return;
  DBStatement st(db, query.sql);
  if (!st.ok() || st.bindAll(*session) != SQLITE_OK) return;
  ListRoom room;
  while (st.step() == SQLITE_ROW) {
    if (query.firstRowOnly) {
      query.write(call.snapshot.config, st, array);
      return;
    }
    cJSON* element = cJSON_CreateObject();
    query.write(call.snapshot.config, st, element);
    cJSON_AddItemToArray(array, element);
    if (!listHasRoom(room, element)) return;
  }
}

// The panels only show these rows: a list too long for one reply shows its
// first rows, with "more": true.
bool answerMonitor(ConsoleCall& call, const MonitorQuery& query) {
  JsonTree reply(cJSON_CreateObject());
  cJSON* array = cJSON_AddArrayToObject(reply.get(), query.member);
  fillRows(call, query, array);
  return replyTreeEndingList(call, reply.get(), array);
}

}  // namespace

bool monitorBackup(ConsoleCall& call) { return answerMonitor(call, kBackupQuery); }
bool monitorRestore(ConsoleCall& call) { return answerMonitor(call, kRestoreQuery); }
bool monitorThroughput(ConsoleCall& call) { return answerMonitor(call, kThroughputQuery); }
bool monitorErrors(ConsoleCall& call) { return answerMonitor(call, kErrorsQuery); }
bool monitorStorage(ConsoleCall& call) { return answerMonitor(call, kStorageQuery); }
bool monitorSelections(ConsoleCall& call) { return answerMonitor(call, kSelectionsQuery); }

}  // namespace vorn::console
