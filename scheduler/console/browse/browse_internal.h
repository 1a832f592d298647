// What the browsing handlers share: the request body's members, the paging
// of long listings, the chunked reply and the texts of dates and sizes.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/config/paths.h"
#include "engine/foundation/config/settings.h"
#include "scheduler/console/common/console_call.h"

namespace vorn::console::browse {

struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// The body as a JSON object; an empty object when it is missing or not an
// object, so every member then reads as missing.
Json parseBody(std::string_view body);

// Members, their names compared ignoring case. A missing or non-text member
// reads as the empty text; a number member takes the value (true 1; false,
// null, texts and objects 0).
std::string textMember(const cJSON* body, const char* name);
int64_t numberMember(const cJSON* body, const char* name);
bool hasMember(const cJSON* body, const char* name);
// A flag: true or a non-zero number; missing: fallback.
bool flagMember(const cJSON* body, const char* name, bool fallback);

// The most entries one reply lists, and the number from which a folder
// answers the size warning instead (unless the request asks otherwise).
constexpr int64_t kPageMax = 1000;
constexpr const char* kSizeWarning = "Folder size are bigger than maximum displayed size";

// The page a listing request asks for: members "offset" (entries skipped,
// default 0) and "limit" (entries listed, default and at most kPageMax).
// Every listing that can be long answers one page at a time, so a folder of
// any size never reaches the browser in one reply.
struct Page {
  int64_t offset = 0;
  int64_t limit = kPageMax;
  bool asked = false;  // the request named "offset" or "limit"
};
Page pageOf(const cJSON* body);
// The paging members of a reply: "offset", "limit" and "more" (whether
// entries follow the page), each followed by a comma.
std::string pageMembers(const Page& page, bool more);

// A chunked reply: put() stages text, flush() sends what is staged as one
// chunk, finish() flushes and ends the reply. Once the client is gone the
// rest is dropped.
class ChunkedReply {
 public:
  ChunkedReply(ReplyStream& stream, std::string_view contentType = "application/json");
  ~ChunkedReply();
  ChunkedReply(const ChunkedReply&) = delete;
  ChunkedReply& operator=(const ChunkedReply&) = delete;
  void put(std::string_view text) { staged_ += text; }
  void flush();
  void finish();

 private:
  ReplyStream& stream_;
  std::string staged_;
  bool open_ = false;
  bool ended_ = false;
};

// "\"escaped\"".
std::string quoted(std::string_view text);
// "\"name\": \"escaped value\"" and "\"name\": raw".
std::string member(const char* name, std::string_view value);
std::string rawMember(const char* name, std::string_view raw);

// "MM/DD/YYYY hh:mm AM" or "... PM" of a local file time: hours 13 to 23
// less 12 with PM, 12 with PM, 0 to 11 as they are with AM.
std::string consoleDate(int64_t localFileTime);
// The same of a file's modification time in seconds since 1970.
std::string consoleDateOfPosix(int64_t seconds);

// A size on base 1024: "N bytes", "N KB", "N.N MB" or "N.NN GB", the
// fraction rounded (a fraction that rounds up to a whole carries over).
std::string formatByteSize1024(uint64_t bytes);

// The service's selections file, <program folder>/<base>.sel.
std::string selectionsFileName(const SettingsConfig& config);
// Empties the day lists and reads the file into them afresh, the line
// ("calling-N readSelections()") logged at level 4 first.
void rereadSelections(SettingsConfig& config, RunState& run, const char* logLine);

// "a/b/" for "a/b" and "a/b/".
std::string withTrailingSlash(std::string path);

}  // namespace vorn::console::browse
