// The texts the agent sends: escaped JSON strings, hexadecimal form values,
// the check-in form and the opening of a result document.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "scheduler/remote/portal_transport.h"
#include "scheduler/remote/rmgr_header.h"
#include "scheduler/remote/rmgr_producers.h"
#include "scheduler/support/json_text.h"

namespace vorn::remote {
namespace {

TEST(RemoteText, JsonEscapeAndHexEncode) {
  struct Case {
    std::string in, escaped;
  };
  const Case cases[] = {{"", ""},
                        {"a/b", "a\\/b"},
                        {"tab\there\r", "tab\\there\\r"},
                        {"q\"\\", "q\\\"\\\\"},
                        {"\b\f\n", "\\b\\f\\n"},
                        {"\x01\xc3\xa9", "\\u0001\xc3\xa9"},
                        {std::string("\0\x1f\x7f", 3), "\\u0000\\u001f\x7f"}};
  for (const Case& c : cases) EXPECT_EQ(c.escaped, scheduler::jsonEscape(c.in)) << c.in;
  EXPECT_EQ("616263", scheduler::hexEncode("abc"));
  EXPECT_EQ("00FF20", scheduler::hexEncode(std::string("\0\xff ", 3)));
  EXPECT_EQ("abc", scheduler::hexDecode("616263"));
  EXPECT_EQ("\xab", scheduler::hexDecode("aB"));
  // A character that is no hex digit counts as 0, so 6G gives 0x60. An unpaired last digit is
  // dropped: 616 gives only the byte 0x61.
  EXPECT_EQ("\x60", scheduler::hexDecode("6G"));
  EXPECT_EQ("a", scheduler::hexDecode("616"));
}

TEST(RemoteText, PairWritersKeepTheReplyBound) {
  std::string reply = "{";
  EXPECT_TRUE(scheduler::appendJsonInt(reply, "priority", -1, ",\n"));
  EXPECT_TRUE(scheduler::appendJsonString(reply, "path", "/a\"b", ""));
  EXPECT_EQ("{\"priority\":-1,\n\"path\":\"\\/a\\\"b\"", reply);
  // Three bytes below the capacity, one more byte still fits; the next is refused and leaves the
  // text as it was, at capacity - 2.
  std::string full(scheduler::kJsonReplyCapacity - 3, 'x');
  EXPECT_TRUE(scheduler::appendJsonText(full, "y"));
  EXPECT_FALSE(scheduler::appendJsonText(full, "z"));
  EXPECT_EQ(scheduler::kJsonReplyCapacity - 2, full.size());

  std::string wide;
  // The largest 32-bit value must not turn into -1, and one more than it must not wrap to 0.
  EXPECT_TRUE(scheduler::appendJsonUInt(wide, "a", 4294967295u, ","));
  EXPECT_TRUE(scheduler::appendJsonUInt64(wide, "keepfree", 4294967296ull, ""));
  EXPECT_EQ("\"a\":4294967295,\"keepfree\":4294967296", wide);

  cJSON* tree = cJSON_CreateObject();
  cJSON_AddStringToObject(tree, "response", "OK");
  std::string read;
  EXPECT_TRUE(scheduler::appendJsonTree(read, tree));
  cJSON_Delete(tree);
  EXPECT_EQ("\n{\n\t\"response\":\t\"OK\"\n}", read);
}

TEST(RemoteText, FormFields) {
  std::string body;
  // An empty value is sent as a single space, which is 20 in hexadecimal form and a bare space
  // otherwise. The & goes only before a field that follows another.
  EXPECT_TRUE(appendFormField(body, 100, "a", "", true));
  EXPECT_TRUE(appendFormField(body, 100, "b", "", false));
  EXPECT_TRUE(appendFormFieldInt(body, 100, "c", -7));
  EXPECT_EQ("a=20&b= &c=-7", body);
  // The addition &d=xy takes five bytes and the limit leaves four, so nothing is appended, not
  // even part of the field.
  EXPECT_FALSE(appendFormField(body, body.size() + 4, "d", "xy", false));
  EXPECT_EQ("a=20&b= &c=-7", body);
}

TEST(RemoteText, CheckinFormAndResultHead) {
  RmgrHeader h;
  h.rm_id = 42;
  h.engine = 1;
  h.mem = -5;
  h.CPU = 3;
  h.sleep = 60;
  h.brand = "vorn";
  h.account = "";
  h.actual_cpu = "pc@example.com";
  std::tm t{};
  t.tm_year = 126;
  // std::tm counts years from 1900 and months from 0, so 126 and 0 mean January 2026. The 7 is
  // milliseconds, padded to 007.
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  h.date = rmgrDateText(t, 7);
  EXPECT_EQ("2026-01-02T03:04:05.007", h.date);
  EXPECT_EQ(
      "APIversion=1&platform=0&rm_id=42&engine=1&mem=-5&CPU=3&sleep=60&brand=766F726E&account=20&actual_cpu="
      "7063406578616D706C652E636F6D&date=2026-01-02T03:04:05.007",
      rmgrCheckinForm(h));
  // The head leaves its object open for the result's own members, so the test closes it before
  // parsing. Here rm_id is a JSON string and actual_cpu is plain text, not the hexadecimal of the
  // form.
  const std::string doc = rmgrResultHead("FSDBTREE", h) + "\n}\n";
  cJSON* json = cJSON_Parse(doc.c_str());
  ASSERT_NE(nullptr, json);
  EXPECT_STREQ("42", cJSON_GetObjectItemCaseSensitive(json, "rm_id")->valuestring);
  EXPECT_STREQ("pc@example.com", cJSON_GetObjectItemCaseSensitive(json, "actual_cpu")->valuestring);
  cJSON_Delete(json);
}

TEST(RemoteText, LikePatternEscapesItsWildcards) {
  EXPECT_EQ("%report%", rmgrLikePattern("report"));
  EXPECT_EQ("%50\\%\\_a\\\\b'%", rmgrLikePattern("50%_a\\b'"));
}

TEST(RemoteText, ReplySinkRefusesAChunkThatDoesNotFit) {
  RmgrReplySink sink;
  sink.capacity = 8;
  char data[] = "abcdefgh";
  // Four bytes and a terminator fit into 8. Returning 0 for the second chunk, fewer bytes than
  // were offered, is how a write callback makes libcurl fail the transfer; the text keeps only the
  // first chunk.
  EXPECT_EQ(4u, post_buffered_callback(data, 1, 4, &sink));
  EXPECT_EQ(0u, post_buffered_callback(data, 1, 4, &sink));  // 4 + 4 leaves no room for the terminator
  EXPECT_EQ("abcd", sink.text);
}

}  // namespace
}  // namespace vorn::remote
