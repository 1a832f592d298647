/*
 * Shared tools of the browse handlers, from reading a request to writing its answer. A body is
 * parsed into an object that the member readers query with defaults for missing or mistyped
 * members, and paging is derived from it. Replies are put together as JSON text by the member
 * helpers and can be staged in a ChunkedReply, which sends them in pieces and ends the stream
 * once.
 */
#include <algorithm>
#include <cstdio>

#include "engine/foundation/config/paths.h"
#include "engine/foundation/time/file_time.h"
#include "scheduler/console/browse/browse_internal.h"
#include "scheduler/support/json_text.h"

namespace vorn::console::browse {

Json parseBody(std::string_view body) {
  Json json(cJSON_ParseWithLength(body.data(), body.size()));
  // Invalid JSON, or an array or a bare value, becomes an empty object, so the readers below find
  // no members and use their defaults.
  if (!json || !cJSON_IsObject(json.get())) json.reset(cJSON_CreateObject());
  return json;
}

std::string textMember(const cJSON* body, const char* name) {
  const cJSON* item = cJSON_GetObjectItem(body, name);
  return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "";
}

int64_t numberMember(const cJSON* body, const char* name) {
  const cJSON* item = cJSON_GetObjectItem(body, name);
  if (cJSON_IsTrue(item)) return 1;
  if (!cJSON_IsNumber(item)) return 0;
  const double v = item->valuedouble;
  // Converting a double outside the int64_t range is undefined, so values from 9.0e18 on, just
  // below 2^63, are clamped first. Fractions are cut toward zero: 2.9 gives 2.
  if (v >= 9.0e18) return INT64_MAX;
  if (v <= -9.0e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

bool hasMember(const cJSON* body, const char* name) { return cJSON_GetObjectItem(body, name) != nullptr; }

bool flagMember(const cJSON* body, const char* name, bool fallback) {
  const cJSON* item = cJSON_GetObjectItem(body, name);
  if (item == nullptr) return fallback;
  if (cJSON_IsBool(item)) return cJSON_IsTrue(item);
  return cJSON_IsNumber(item) && item->valuedouble != 0;
}

Page pageOf(const cJSON* body) {
  Page page;
  page.asked = hasMember(body, "offset") || hasMember(body, "limit");
  // A negative offset becomes 0. A limit that is present is forced into 1 to kPageMax, so 0 gives
  // 1; an absent one keeps the default of Page.
  page.offset = std::max<int64_t>(0, numberMember(body, "offset"));
  if (hasMember(body, "limit")) page.limit = std::clamp<int64_t>(numberMember(body, "limit"), 1, kPageMax);
  return page;
}

// Ends with a comma, so the caller must add another member after it.
std::string pageMembers(const Page& page, bool more) {
  return rawMember("offset", std::to_string(page.offset)) + ",\n" + rawMember("limit", std::to_string(page.limit)) +
         ",\n" + rawMember("more", more ? "true" : "false") + ",\n";
}

ChunkedReply::ChunkedReply(ReplyStream& stream, std::string_view contentType) : stream_(stream) {
  open_ = stream_.startChunked(contentType);
}

ChunkedReply::~ChunkedReply() { finish(); }

void ChunkedReply::flush() {
  // A failed send clears open_; later flushes then drop their text and finish sends no end.
  if (open_ && !staged_.empty()) open_ = stream_.sendChunk(staged_);
  staged_.clear();
}

void ChunkedReply::finish() {
  // Lets a handler finish early, with the destructor's second call doing nothing.
  if (ended_) return;
  flush();
  ended_ = true;
  if (open_) (void)stream_.endChunked();  // the reply is done either way
}

std::string quoted(std::string_view text) { return "\"" + scheduler::jsonEscape(text) + "\""; }

std::string member(const char* name, std::string_view value) { return rawMember(name, quoted(value)); }

// The raw value goes in unescaped and must already be valid JSON; text belongs in member.
std::string rawMember(const char* name, std::string_view raw) {
  return "\"" + std::string(name) + "\": " + std::string(raw);
}

std::string consoleDate(int64_t localFileTime) {
  const CivilTime t = civilFromFileTime(localFileTime);
  const bool pm = t.hour >= 12;
  // Hour 13 shows as 01 PM, while 12 stays 12 PM.
  const int hour = t.hour > 12 ? t.hour - 12 : t.hour;
  char text[48];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d %s", t.month, t.day, t.year, hour, t.minute,
                pm ? "PM" : "AM");
  return text;
}

std::string consoleDateOfPosix(int64_t seconds) { return consoleDate(toLocalFileTime(fileTimeFromPosix(seconds))); }

std::string formatByteSize1024(uint64_t n) {
  char text[48];
  if (n < (1u << 10)) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(n));
    return text;
  }
  if (n < (1u << 20)) {
    std::snprintf(text, sizeof text, "%llu KB", static_cast<unsigned long long>(n >> 10));
    return text;
  }
  const bool gb = n >= (1ull << 30);
  const uint64_t unit = gb ? (1ull << 30) : (1ull << 20), scale = gb ? 100 : 10;
  uint64_t whole = n / unit;
  // Rounds to the nearest digit shown, and a full part carries over: one byte under 2 MB gives
  // part 10, so it prints "2.0 MB". The KB branch above cuts instead: 2047 is "1 KB".
  uint64_t part = static_cast<uint64_t>(static_cast<long double>(n - whole * unit) / unit * scale + 0.5L);
  if (part >= scale) {
    ++whole;
    part = 0;
  }
  std::snprintf(text, sizeof text, gb ? "%llu.%02llu GB" : "%llu.%01llu MB", static_cast<unsigned long long>(whole),
                static_cast<unsigned long long>(part));
  return text;
}

std::string withTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

}  // namespace vorn::console::browse
