// Calling a browsing handler directly, as the dispatcher would: a
// ConsoleCall over a real service record and a settings snapshot, its reply
// text and whatever it streamed recorded.
#pragma once
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "scheduler/console/recorded_reply.h"
#include "scheduler/console/common/console_call.h"

namespace vorn::test {

struct HandlerAnswer {
  bool result = false;
  std::string reply;
  std::string failReply;  // what a failed row with a fixed reply answers instead
  RecordedReply stream;
  // What the browser receives: the streamed body, or else the reply text.
  std::string text() const { return stream.started ? stream.text() : reply; }
};

inline HandlerAnswer callHandler(console::ConsoleHandler handler, service::ServiceState& state, SettingsConfig& config,
                                 const SettingsSecrets& secrets, const std::string& body, const char* name = "browse") {
  HandlerAnswer a;
  const service::SettingsView view = service::settingsViewOf(config, secrets);
  console::ConsoleCall call{state, view, name, "POST", body, a.reply, a.stream, "127.0.0.1"};
  a.result = handler(call);
  a.failReply = call.failReply;
  EXPECT_EQ(a.stream.started, a.stream.ended) << "a started chunked reply must be ended";
  return a;
}

struct JsonFree {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using ParsedJson = std::unique_ptr<cJSON, JsonFree>;

// The answer parsed; a failed parse fails the test.
inline ParsedJson parsed(const std::string& text) {
  ParsedJson j(cJSON_Parse(text.c_str()));
  EXPECT_TRUE(j != nullptr) << "not JSON: " << text.substr(0, 400);
  return j;
}

// JSON allows no raw byte below 0x20 inside a string: the only ones a reply
// may hold are the line breaks and tabs between its members.
inline void expectNoRawControlBytes(const std::string& text) {
  for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 || c == '\n' || c == '\t') << int(c) << " in " << text;
}

inline std::string textOf(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

}  // namespace vorn::test
