// The overview page: the newest sessions with a colour each (streamed) and
// the four-week calendar of backups and stored bytes.
#include <cjson/cJSON.h>

#include <ctime>
#include <vector>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/time/clock.h"
#include "scheduler/console/monitor/monitor_handlers.h"
#include "scheduler/console/monitor/monitor_internal.h"
#include "scheduler/console/monitor/status_db_shared.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/support/json_text.h"

namespace vorn::console {

namespace {

using scheduler::jsonEscape;

constexpr int kOverviewSessions = 512;

// Sessions of these operations; the newest first.
constexpr const char* kSessionList =
    "SELECT Session.date, Session.operation, Session.stage, Session.errors, Session.retcode, Session.sessionID, "
    "Session.logpath, Session.log, Backup.total_files, Backup.total_bytes, Restore.total_files, "
    "Restore.total_bytes, (SELECT COUNT(*) FROM Message WHERE Message.sessionID=Session.sessionID AND "
    "Message.type NOT IN ('Warning','Interrupt')), (SELECT COUNT(*) FROM Message WHERE Message.sessionID=Session.sessionID AND "
    "Message.type='Warning'), Restore.inprogress_file, Restore.inprogress_bytes FROM Session LEFT JOIN Backup on Session.sessionID=Backup.sessionID LEFT JOIN Restore on "
    "Session.sessionID=Restore.sessionID WHERE Session.operation IN (?,?,?,?,?,?) ORDER BY Session.date DESC LIMIT ?;";

constexpr const char* kListedOperations[] = {"upload", "download", "sync", "test before/after commands",
                                             "test selections", "test connection"};

// The first of two columns that is not NULL, as text; "0" when both are.
std::string firstCount(const DBStatement& row, int column, int fallback) {
  if (!row.isNullAt(column)) return std::to_string(static_cast<uint64_t>(row.int64At(column)));
  if (!row.isNullAt(fallback)) return std::to_string(static_cast<uint64_t>(row.int64At(fallback)));
  return "0";
}

// One session of the list: colour and result follow its stage; a session
// that failed counts as one error more, a stopped one as the errors it
// recorded (the stop is its result). The errors and warnings it recorded,
// counted as the errors panel lists them (a stop's own lines are no error),
// close the object.
std::string sessionObject(const DBStatement& row, bool first) {
  const std::string stage = row.textAt(2);
  const int64_t errors = row.int64At(3), retcode = row.int64At(4);
  std::string text = first ? "\n{" : "\n,{";
  text += "\n\"date\":\"" + jsonEscape(row.textAt(0)) + "\",\n\"operation\":\"" + jsonEscape(row.textAt(1)) +
          "\",\n\"SessionId\":\"" + jsonEscape(row.textAt(5)) + "\",";
  bool failed = true;
  std::string result = stage;
  if (!startsWithNoCase(stage, "completed")) {
    if (!startsWithNoCase(stage, "interrupted during") && !startsWithNoCase(stage, "failed to load"))
      result = "interrupted during " + stage;
  } else if (!startsWithNoCase(stage, "completed (interrupted") && !startsWithNoCase(stage, "completed (with fatal")) {
    failed = false;
  }
  text += failed ? "\n\"color\": 3," : "\n\"color\": 1,";
  text += "\n\"result\": \"" + jsonEscape(result) + "\",";
  if (!failed && errors != 0) text += "\n\"color\": 2,";
  if (!failed && retcode != 0) text += "\n\"color\": 2,";
  // A restore lists what it wrote, not what was selected: a restore that
  // kept every file, or could write none, restored nothing.
  const bool restore = row.textAt(1) == "download" && !row.isNullAt(14);
  text += "\n\"files\": \"" + (restore ? firstCount(row, 14, 14) : firstCount(row, 8, 10)) + "\",";
  text += "\n\"data\": \"" + (restore ? firstCount(row, 15, 15) : firstCount(row, 9, 11)) + "\",";
  if (restore) {
    text += "\n\"selected_files\": \"" + firstCount(row, 10, 10) + "\",";
    text += "\n\"selected_bytes\": \"" + firstCount(row, 11, 11) + "\",";
  }
  const bool stopped = startsWithNoCase(stage, "completed (interrupted");
  text += "\n\"errors\": " + std::to_string(errors + (failed && !stopped ? 1 : 0)) + ",";
  text += "\n\"error_count\": " + std::to_string(row.int64At(12)) + ",";
  text += "\n\"warning_count\": " + std::to_string(row.int64At(13)) + "}";
  return text;
}

void streamSessions(ConsoleCall& call, bool running) {
  sqlite3* db = statusDbOf(call.service, call.snapshot.config);
  if (db == nullptr) return;
  DBStatement st(db, kSessionList);
  const auto& o = kListedOperations;
  if (!st.ok() || st.bindAll(o[0], o[1], o[2], o[3], o[4], o[5], kOverviewSessions) != SQLITE_OK) return;
  bool first = true, newest = true;
  while (st.step() == SQLITE_ROW) {
    // The newest session of a running engine is the run in progress, unless
    // it has its outcome: the engine is only ending, or has not yet written
    // its own session.
    const bool skip = newest && running && !finishedStage(st.textAt(2));
    newest = false;
    if (skip) continue;
    (void)call.stream.sendChunk(sessionObject(st, first));  // a client that is gone is sent nothing more
    first = false;
  }
}

struct CalendarCell {
  int year = 0, month = 0, day = 0;
  int stage = 0;
  std::string restorable = "-1", remote = "-1";
};

// Today at 21 + weekday, back to index 0; cells of the previous month get
// stage 4.
std::vector<CalendarCell> calendarCells(const std::tm& today) {
  std::vector<CalendarCell> cells(static_cast<size_t>(22 + today.tm_wday));
  std::tm day = today;
  bool previousMonth = false;
  for (int i = static_cast<int>(cells.size()) - 1; i >= 0; --i) {
    CalendarCell& cell = cells[static_cast<size_t>(i)];
    if (i + 1 < static_cast<int>(cells.size()) && day.tm_mday >= cells[static_cast<size_t>(i) + 1].day)
      previousMonth = true;
    cell.year = day.tm_year + 1900;
    cell.month = day.tm_mon + 1;
    cell.day = day.tm_mday;
    cell.stage = previousMonth ? 4 : 0;
    day.tm_mday -= 1;
    day.tm_hour = 12;
    day.tm_isdst = -1;
    std::mktime(&day);
  }
  return cells;
}

CalendarCell* cellOf(std::vector<CalendarCell>& cells, std::string_view date) {
  if (date.size() < 10) return nullptr;
  const int year = std::atoi(std::string(date.substr(0, 4)).c_str());
  const int month = std::atoi(std::string(date.substr(5, 2)).c_str());
  const int day = std::atoi(std::string(date.substr(8, 2)).c_str());
  for (CalendarCell& c : cells)
    if (c.year == year && c.month == month && c.day == day) return &c;
  return nullptr;
}

void colourUploads(sqlite3* db, bool running, std::vector<CalendarCell>& cells) {
  DBStatement st(db,
                 "SELECT date, stage, errors, retcode FROM Session WHERE operation='upload' and date >= "
                 "date('now', '-27 days') ORDER BY date ASC;");
  if (!st.ok()) return;
  struct Upload {
    std::string date, stage;
    int64_t errors, retcode;
  };
  std::vector<Upload> uploads;
  while (st.step() == SQLITE_ROW) uploads.push_back({st.textAt(0), st.textAt(1), st.int64At(2), st.int64At(3)});
  // The newest upload of a running engine is the run in progress.
  if (running && !uploads.empty()) uploads.pop_back();
  for (const Upload& u : uploads) {
    CalendarCell* cell = cellOf(cells, u.date);
    if (cell == nullptr) continue;
    cell->stage = !startsWithNoCase(u.stage, "completed") ? 3 : (u.errors != 0 || u.retcode != 0) ? 2 : 1;
  }
}

void storedBytes(sqlite3* db, std::vector<CalendarCell>& cells) {
  DBStatement st(db,
                 "SELECT date,restorable_bytes,remote_bytes from storage WHERE date >= date('now', '-27 "
                 "days') ORDER BY date;");
  if (!st.ok()) return;
  while (st.step() == SQLITE_ROW) {
    CalendarCell* cell = cellOf(cells, st.textAt(0));
    if (cell == nullptr || st.int64At(1) == 0 || st.int64At(2) == 0) continue;
    cell->restorable = st.textAt(1);
    cell->remote = st.textAt(2);
  }
}

cJSON* calendarJson(const std::vector<CalendarCell>& cells) {
  cJSON* array = cJSON_CreateArray();
  for (auto c = cells.rbegin(); c != cells.rend(); ++c) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "stage", c->stage);
    cJSON_AddStringToObject(o, "restorable_bytes", c->restorable.c_str());
    cJSON_AddStringToObject(o, "remote_bytes", c->remote.c_str());
    const std::string date = std::to_string(c->month) + "/" + std::to_string(c->day) + "/" + std::to_string(c->year);
    cJSON_AddStringToObject(o, "date", date.c_str());
    cJSON_AddItemToArray(array, o);
  }
  return array;
}

}  // namespace

bool listedOperation(std::string_view operation) {
  for (const char* listed : kListedOperations)
    if (operation == listed) return true;
  return false;
}

bool overviewDetail(ConsoleCall& call) {
  const bool running = getEngineStats(call.snapshot.config) != 0;
  (void)call.stream.startChunked("application/json");  // a client that is gone is sent nothing more
  (void)call.stream.sendChunk("\n{\"detail\":[");
  streamSessions(call, running);
  (void)call.stream.sendChunk("\n]}");
  (void)call.stream.endChunked();
  return true;
}

bool overviewMonitor(ConsoleCall& call) {
  const std::tm today = clockLocalTime(call.service.clock);
  JsonTree reply(cJSON_CreateObject());
  cJSON_AddNumberToObject(reply.get(), "month", today.tm_mon + 1);
  const bool running = getEngineStats(call.snapshot.config) != 0;
  sqlite3* db = statusDbOf(call.service, call.snapshot.config);
  if (db == nullptr) {
    cJSON_AddItemToObject(reply.get(), "calendar", cJSON_CreateArray());
  } else {
    std::vector<CalendarCell> cells = calendarCells(today);
    colourUploads(db, running, cells);
    storedBytes(db, cells);
    cJSON_AddItemToObject(reply.get(), "calendar", calendarJson(cells));
  }
  return appendReplyTree(call, reply);
}

}  // namespace vorn::console
