// The session logs: the engine writes one UTF-16LE log (with a byte-order
// mark) per session into its logs folder and names it in the session's
// Session row. A log is found only through its session: the id chooses the
// row, the row names the file, and the file must lie in the logs folder of
// the settings. No path that a request carries is ever opened.
#include <cjson/cJSON.h>

#include <algorithm>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/text/text.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/files.h"
#include "platform/fs/path_rule.h"
#include "platform/process/processes.h"
#include "scheduler/console/monitor/monitor_handlers.h"
#include "scheduler/console/monitor/monitor_internal.h"
#include "scheduler/console/monitor/status_db_shared.h"

namespace vorn::console {

namespace {

// A log_data chunk: at most this many UTF-16 units.
constexpr int64_t kLogChunkUnits = 32760;

// The folder the engine writes its logs to.
std::string logsFolder(const SettingsConfig& config) {
  return config.logs.empty() ? platform::joinPath(config.path, "logs") : config.logs;
}

// A plain file name: no folder part, not "." or "..".
bool isPlainFileName(const std::string& name) {
  return name.find('/') == std::string::npos && platform::staysInsideBase(name, {.noDotSteps = true});
}

// The log of a Session row, when it is a regular file inside the logs
// folder (links resolved before the test).
std::string logInsideLogsFolder(const SettingsConfig& config, const std::string& logpath, const std::string& log) {
  if (logpath.empty() || !isPlainFileName(log)) return "";
  const std::string folder = platform::resolvedPath(logsFolder(config));
  if (folder.empty()) return "";
  const std::string file = platform::resolvedPath(platform::joinPath(logpath, log));
  if (file.empty() || platform::parentOf(file) != folder || !platform::statFollowingLinks(file).isRegular) return "";
  return file;
}

// The log of the session (the newest session without an id); empty when
// status.db, the row or the file is missing or the file lies elsewhere.
std::string sessionLogPath(service::ServiceState& state, const SettingsConfig& config,
                           std::optional<int64_t> session) {
  sqlite3* db = statusDbOf(state, config);
  if (db == nullptr) return "";
  DBStatement st;
  if (session) {
    (void)st.prepare(db, "SELECT logpath,log FROM Session WHERE sessionID=?;");  // ok() tells
    if (!st.ok() || st.bindAll(*session) != SQLITE_OK) return "";
  } else {
    (void)st.prepare(db, "SELECT logpath,log FROM Session ORDER BY date DESC LIMIT 1;");  // ok() tells
  }
  if (!st.ok() || st.step() != SQLITE_ROW) return "";
  return logInsideLogsFolder(config, st.textAt(0), st.textAt(1));
}

// The log named by the body's "session_id"; empty when there is none.
std::string requestedLog(const ConsoleCall& call) {
  const std::optional<int64_t> session = sessionIdOf(call.body);
  return session ? sessionLogPath(call.service, call.snapshot.config, session) : "";
}

// UTF-16LE bytes as UTF-8; a unit that is half of no pair becomes U+FFFD.
std::string unitsToUtf8(std::string bytes) {
  std::string out;
  if (utf16leBytesToUtf8(bytes, out) == kConvOk) return out;
  auto unitAt = [&](size_t i) { return static_cast<uint16_t>(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)); };
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const uint16_t u = unitAt(i);
    const bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
    const bool pairedHigh = high && i + 3 < bytes.size() && unitAt(i + 2) >= 0xDC00 && unitAt(i + 2) <= 0xDFFF;
    const bool pairedLow = low && i >= 2 && unitAt(i - 2) >= 0xD800 && unitAt(i - 2) <= 0xDBFF;
    if ((high && !pairedHigh) || (low && !pairedLow)) bytes[i] = char(0xFD), bytes[i + 1] = char(0xFF);
  }
  // With every unpaired half replaced only an odd last byte still fails: the
  // text is then empty, as it always was.
  (void)utf16leBytesToUtf8(bytes, out);
  return out;
}

bool isHighSurrogate(const std::string& bytes, size_t i) {
  const uint8_t hi = uint8_t(bytes[i + 1]);
  return hi >= 0xD8 && hi <= 0xDB;
}

// Sends the units from start up to end (or the end of the file) in chunks;
// a chunk never ends in the first half of a surrogate pair that goes on:
// that half is held back to start the next one. False when a read of the
// file failed: only a part of the page was sent.
bool sendUnits(ReplyStream& stream, platform::FileHandle& file, int64_t start, int64_t end) {
  if (start < 0) start = 0;
  if (end <= start || !file.seek(static_cast<uint64_t>(2 + 2 * start))) return true;
  int64_t remaining = end - start;
  std::string bytes;
  size_t held = 0;  // bytes held back at the front of bytes
  while (remaining > 0) {
    bytes.resize(static_cast<size_t>(std::min(remaining, kLogChunkUnits)) * 2);
    const int64_t read = file.read(bytes.data() + held, bytes.size() - held);
    if (read < 0) return false;
    const size_t got = (held + static_cast<size_t>(read)) / 2;  // an odd last byte is no unit
    if (got == 0) return true;
    size_t units = got;
    if (units > 1 && static_cast<int64_t>(units) < remaining && isHighSurrogate(bytes, units * 2 - 2)) --units;
    (void)stream.sendChunk(unitsToUtf8(bytes.substr(0, units * 2)));  // a client that is gone is sent nothing more
    held = (got - units) * 2;
    if (held != 0) bytes.replace(0, held, bytes, units * 2, held);
    remaining -= static_cast<int64_t>(units);
  }
  return true;
}

// The log can be opened for reading (the stream then sends it).
bool opensForReading(const std::string& path) {
  platform::FileHandle file;
  return !path.empty() && file.open(path, platform::OpenMode::kRead) == 0;
}

// The chunked answer of a log that cannot be sent.
void sendOpenFailure(ReplyStream& stream) {
  (void)stream.startChunked("text/plain; charset=utf-8");  // a client that is gone is sent nothing more
  (void)stream.sendChunk("fail on open log");
  (void)stream.endChunked();
}

}  // namespace

bool logIndex(ConsoleCall& call) {
  const std::string path = requestedLog(call);
  const platform::FileInfo info = path.empty() ? platform::FileInfo{} : platform::statFollowingLinks(path);
  if (!info.isRegular) return false;
  const uint64_t bytes = info.size;
  const uint64_t size = bytes / 2, scale = (size + 99) / 100;
  JsonTree reply(cJSON_CreateObject());
  cJSON* index = cJSON_AddArrayToObject(reply.get(), "index");
  auto addPosition = [&](uint64_t position) {
    cJSON* element = cJSON_CreateObject();
    cJSON_AddNumberToObject(element, "position", static_cast<double>(position));
    cJSON_AddItemToArray(index, element);
  };
  for (uint64_t position = 0; position < size || position == 0; position += scale) {
    addPosition(position);
    if (scale == 0) break;
  }
  addPosition(size);
  cJSON_AddNumberToObject(reply.get(), "SizeCharacters", static_cast<double>(size));
  cJSON_AddNumberToObject(reply.get(), "scale", static_cast<double>(scale));
  return appendReplyTree(call, reply);
}

bool logData(ConsoleCall& call) {
  const JsonTree body = parseBody(call.body);
  const int32_t start = static_cast<int32_t>(requiredNumber(body.get(), "start"));
  const int32_t end = static_cast<int32_t>(requiredNumber(body.get(), "end"));
  const std::string path = requestedLog(call);
  platform::FileHandle file;
  if (path.empty() || file.open(path, platform::OpenMode::kRead) != 0) return false;
  (void)call.stream.startChunked("text/plain; charset=utf-8");  // a client that is gone is sent nothing more
  // A page cut by a failed read goes without its closing chunk: the client
  // sees a broken reply (the connection closes after every request), never
  // a whole page.
  if (!sendUnits(call.stream, file, start, end)) return false;
  (void)call.stream.endChunked();
  return true;
}

bool latestLog(ConsoleCall& call) {
  const std::string path = sessionLogPath(call.service, call.snapshot.config, std::nullopt);
  if (!opensForReading(path)) {
    sendOpenFailure(call.stream);
    return true;
  }
  return call.stream.sendFile(path, "");
}

bool monitorLog(ConsoleCall& call) {
  // An empty path gets the stream's not-found answer.
  return call.stream.sendFile(requestedLog(call), "");
}

}  // namespace vorn::console
