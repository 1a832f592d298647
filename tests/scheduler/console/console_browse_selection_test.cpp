// The selection requests and trees on a real selections file in a program
// folder of the test's own: a toggle from a tree node and back leaves the
// file byte for byte as it was, codes follow the file, texts from the
// browser cannot add lines of their own, and the day lists read back as JSON.
#include <gtest/gtest.h>

#include <filesystem>

#include "scheduler/console/console_browse_call.h"
#include "engine/foundation/text/text.h"
#include "platform/fault_seam.h"
#include "platform/fs/files.h"
#include "scheduler/console/common/json_reply.h"
#include "scheduler/console/browse/browse_internal.h"
#include "scheduler/console/browse/browse_rows.h"
#include "scheduler/selections/selections_file.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

using namespace console::browse;

// The selections file's text without its byte-order mark.
std::string fileText(const std::string& bytes) {
  std::string out;
  EXPECT_EQ(0, utf16leBytesToUtf8(bytes.substr(2), out));
  return out;
}

class SelectionBrowse : public ::testing::Test {
 protected:
  void SetUp() override {
    for (service::ServiceSettings* s : {&snapshot, &state.settings}) {
      s->config.path = dir.path();
      s->config.baseName = "vorn";
    }
    // The program folder is excluded by itself: the data lie elsewhere.
    data = outside.file("data");
    std::filesystem::create_directories(data + "/inner");
    writeFile(data + "/inner/file.txt", "x");
  }

  std::string selFile() const { return dir.file("vorn.sel"); }

  HandlerAnswer ask(console::ConsoleHandler h, const std::string& body) {
    return callHandler(h, state, snapshot.config, snapshot.secrets, body);
  }

  // The file as the service writes it, from a browser's text.
  void saveText(const std::string& text) {
    Json body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "text_selections", text.c_str());
    std::unique_ptr<char, decltype(&free)> printed(cJSON_PrintUnformatted(body.get()), free);
    ASSERT_TRUE(ask(saveSel, printed.get()).result);
    ASSERT_EQ(0, scheduler::writeSelections_scheduler(scheduler::formatSelections(state.settings.config, ""), selFile()));
  }

  std::string change(const std::string& path, const std::string& code, int day = 0, const char* type = "0") {
    return ask(changeSelection, "{\"DaySelection\":" + std::to_string(day) + ",\"selection\":\"" + path +
                                    "\",\"SelectionCode\":\"" + code + "\",\"type\":\"" + type + "\"}")
        .reply;
  }

  TempDir dir, outside;
  service::ServiceState state;
  service::ServiceSettings snapshot;
  std::string data;
};

TEST_F(SelectionBrowse, ToggleOnAndOffRestoresTheFileByteForByte) {
  saveText("[Everyday]\r\n+ /srv/keep/ /s\r\n[Monday]\r\n-  /srv/keep/tmp\r\n");
  const std::string before = readFile(selFile());
  for (int day : {0, 2}) {
    SCOPED_TRACE(day);
    EXPECT_NE(std::string::npos, change(data, "+", day).find("\"PASS\""));
    const std::string during = readFile(selFile());
    EXPECT_NE(before, during);
    EXPECT_NE(std::string::npos, fileText(during).find(data)) << "the include is in the file";
    change(data, "", day);
    EXPECT_TRUE(before == readFile(selFile())) << "the file did not change back";
  }
}

TEST_F(SelectionBrowse, CodesFollowTheFile) {
  saveText("[Everyday]\r\n+ " + data + "/inner/ /s\r\n");
  const auto codeOf = [&](const std::string& folder, const std::string& label) {
    ParsedJson j = parsed(ask(selectionTreeData, "{\"DaySelection\":0,\"FolderPath\":\"" + folder + "/\"}").text());
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(j.get(), "data")) if (textOf(e, "label") == label) return textOf(e, "code");
    return std::string("missing");
  };
  EXPECT_EQ("+", codeOf(data + "/inner", "file.txt"));
  EXPECT_EQ("+", codeOf(data, "inner/"));
  EXPECT_EQ(">", codeOf(outside.path(), "data/"));
  change(data + "/inner", "-");
  EXPECT_EQ("-", codeOf(data, "inner/"));
}

// A folder that the text names with its closing '/' is the folder a tree
// node names without it: its own line changes, and no second line for the
// same folder says the opposite.
TEST_F(SelectionBrowse, ATreeChangeMeetsTheLineTheTextWroteWithItsClosingSlash) {
  for (const char* code : {"+", ""}) {
    SCOPED_TRACE(code);
    saveText("[Everyday]\r\n+ " + data + "/ /s\r\n- " + data + "/inner/ /s\r\n");
    EXPECT_NE(std::string::npos, change(data + "/inner", code).find("\"PASS\""));
    const std::string text = fileText(readFile(selFile()));
    EXPECT_EQ(std::string::npos, text.find("- " + data + "/inner")) << text;
    EXPECT_EQ(std::string::npos, text.find("-  " + data + "/inner")) << text;
    size_t lines = 0;
    for (size_t at = text.find(data + "/inner"); at != std::string::npos; at = text.find(data + "/inner", at + 1))
      ++lines;
    EXPECT_LE(lines, 1u) << text;
  }
}

// A path with a line break, a relative path or one that climbs, or a day
// outside the ten, changes nothing and answers FAIL; so does a change that
// could not be written, which is not kept either.
TEST_F(SelectionBrowse, BrowserTextsCannotWriteLinesOfTheirOwn) {
  saveText("[Everyday]\r\n+ /srv/keep/ /s\r\n");
  const std::string before = readFile(selFile());
  for (const std::string& path : {data + "\\r\\n+ /etc/ /s", data + "\\n[Monday]", std::string("relative/x"),
                                  data + "/../../etc"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(std::string::npos, change(path, "+").find("\"FAIL\"")) << change(path, "+");
    EXPECT_TRUE(before == readFile(selFile()));
  }
  for (int day : {-1, 10}) {
    EXPECT_NE(std::string::npos, change(data, "+", day).find("\"FAIL\""));
    EXPECT_TRUE(before == readFile(selFile()));
    EXPECT_FALSE(ask(loadTreeViewSelections, "{\"DaySelection\":" + std::to_string(day) +
                                                 ",\"category\":\"Computer\"}").result);
  }
  {
    platform::FailNthCall failed(platform::SystemCall::kRename, 1, EIO, "vorn.sel");
    EXPECT_NE(std::string::npos, change(data, "+").find("\"FAIL\""));
    EXPECT_TRUE(failed.fired());
  }
  EXPECT_TRUE(before == readFile(selFile()));
  EXPECT_NE(std::string::npos, change(data + "/inner", "+").find("\"PASS\""));
  const std::string after = fileText(readFile(selFile()));
  EXPECT_NE(std::string::npos, after.find(data + "/inner"));
  for (const std::string& line : {data + " ", data + "/ "})
    EXPECT_EQ(std::string::npos, after.find(line)) << "the change that failed came back: " << after;
}

// A text from the browser is written only when the engine's check takes
// every line: a refused one leaves the file and the day lists as they were
// and names each line it refuses; a body without a text is refused too.
// The file's text reads back as it was saved, in either encoding.
TEST_F(SelectionBrowse, ATextTheEngineWouldRefuseIsNeverWritten) {
  saveText("[Everyday]\r\n+ /srv/keep/ /s\r\n");
  const std::string before = readFile(selFile());
  const struct {
    const char* body;
    size_t problems;
  } refused[] = {
      {R"({"text_selections":"[Everyday]\r\n+ /srv/new/ /s\r\n& /srv/odd\r\n[Someday]\r\n"})", 2},
      {R"({"text_selections":"* /srv/new\n"})", 1},
      {R"({"text":"+ /srv/new\n"})", 0},
      {R"({"text_selections":7})", 0},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const HandlerAnswer a = ask(saveSel, c.body);
    EXPECT_FALSE(a.result);
    EXPECT_TRUE(before == readFile(selFile())) << "a refused text was written";
    if (!c.problems) {
      EXPECT_EQ("", a.failReply) << "the dispatcher's plain FAIL";
      continue;
    }
    ParsedJson j = parsed(a.failReply);
    EXPECT_EQ("FAIL", textOf(j.get(), "response"));
    const cJSON* problems = cJSON_GetObjectItem(j.get(), "problems");
    ASSERT_EQ(static_cast<int>(c.problems), cJSON_GetArraySize(problems));
    const std::string first = cJSON_GetArrayItem(problems, 0)->valuestring;
    EXPECT_NE(std::string::npos, first.find(c.problems == 2 ? "line 3 " : "line 1 ")) << first;
  }
  EXPECT_EQ(std::string::npos, ask(jsonSelections, "").reply.find("/srv/new")) << "the day lists took a refused text";

  const std::string text = "[Everyday]\r\n+ /srv/é/ /s\r\n";
  ASSERT_TRUE(ask(saveSel, R"({"text_selections":"[Everyday]\r\n+ /srv/\u00e9/ /s\r\n"})").result);
  EXPECT_EQ(text, fileText(readFile(selFile())));
  for (const std::string& bytes : {readFile(selFile()), "\xEF\xBB\xBF" + text, text}) {
    writeFile(selFile(), bytes);
    ParsedJson read = parsed(ask(selectionsText, "{}").reply);
    EXPECT_EQ(text, textOf(read.get(), "text"));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(read.get(), "exists")));
  }
  writeFile(selFile(), "+ /srv/\xFF\n");
  EXPECT_FALSE(ask(selectionsText, "{}").result) << "bytes that are no text are not shown as text";
  ASSERT_TRUE(platform::removeFile(selFile()).ok());
  ParsedJson none = parsed(ask(selectionsText, "{}").reply);
  EXPECT_EQ("", textOf(none.get(), "text"));
  EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(none.get(), "exists")));
}

TEST_F(SelectionBrowse, DayListsReadBackAsJson) {
  saveText("[Everyday]\r\n+ /srv/a/ /s\r\n[Weekend]\r\n-  /srv/a/cache\r\n");
  ParsedJson j = parsed(ask(jsonSelections, "").reply);
  const cJSON* days = cJSON_GetObjectItem(j.get(), "selection");
  ASSERT_EQ(10, cJSON_GetArraySize(days));
  const auto has = [&](int day, int op, const std::string& path) {
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(cJSON_GetArrayItem(days, day), "selection")) if (
        cJSON_GetObjectItem(e, "op")->valueint == op && textOf(e, "sel") == path) return true;
    return false;
  };
  EXPECT_TRUE(has(0, 2, "/srv/a/"));
  EXPECT_TRUE(has(9, 3, "/srv/a/cache"));
  EXPECT_FALSE(has(0, 3, "/srv/a/cache"));
}

// The day lists go out whole or not at all: a page saves back what it was
// shown, so a list cut short would lose the rest of the selections at its
// next save. Lists too long for one reply are refused, saying why.
TEST_F(SelectionBrowse, DayListsTooLongForOneReplyAreRefusedNeverCut) {
  std::string text = "[Everyday]\r\n";
  for (int i = 0; i < 2000; ++i) text += "+ /srv/" + std::string(80, 'p') + "/" + std::to_string(i) + "/ /s\r\n";
  saveText(text);
  const HandlerAnswer a = ask(jsonSelections, "");
  EXPECT_FALSE(a.result);
  EXPECT_EQ(console::kReplyTooLarge, a.reply);
  ParsedJson j = parsed(a.reply);
  EXPECT_EQ("FAIL", textOf(j.get(), "response"));
}

TEST_F(SelectionBrowse, CategoryTrees) {
  ParsedJson computer = parsed(ask(loadTreeViewSelections, "{\"DaySelection\":0,\"category\":\"Computer\"}").reply);
  const cJSON* nodes = cJSON_GetObjectItem(computer.get(), "data");
  ASSERT_EQ(2, cJSON_GetArraySize(nodes));
  EXPECT_EQ("Volumes", textOf(cJSON_GetArrayItem(nodes, 0), "label"));
  EXPECT_EQ("6", textOf(cJSON_GetArrayItem(nodes, 1), "type"));
  EXPECT_EQ("\n", ask(loadTreeViewSelections, "{\"DaySelection\":0,\"category\":\"computer\"}").reply);
  snapshot.config.processAccount = "localsystem";
  ParsedJson network = parsed(ask(loadTreeViewSelections, "{\"DaySelection\":0,\"category\":\"Network\"}").reply);
  EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(network.get(), "networkloaded")));
  EXPECT_NE("", textOf(network.get(), "Alert"));
}

TEST_F(SelectionBrowse, DefaultSelectionsAtSetUp) {
  const auto everyday = [&] {
    const std::string text = fileText(readFile(selFile()));
    const size_t at = text.find("[Everyday]\r\n");
    EXPECT_NE(std::string::npos, at) << text;
    return at == std::string::npos ? std::string() : text.substr(at + 12);
  };
  const std::string exclusions = "-  <.*((\\.((TMP)|(TEMP)|(LCK)|(LOCK)|(IPD)))|";
  EXPECT_TRUE(ask(generateSelections, "{\"NoSelections\":1}").result);
  std::string text = everyday();
  EXPECT_EQ(0u, text.find("\r\n# NOTE: No selections specified at installation time\r\n" + exclusions)) << text;
  EXPECT_NE(std::string::npos, text.find("-  <.*((/\\.Trash)|"));

  EXPECT_TRUE(ask(generateSelections, "{\"DefaultUsers\":1,\"Shares\":1,\"MappedDrives\":1}").result);
  EXPECT_EQ(0u, everyday().find(exclusions));
  EXPECT_NE(std::string::npos, everyday().find("+ /home/ /s\r\n"));

  // An existing file is rewritten in the service's layout; one of only a
  // byte-order mark counts as none.
  ASSERT_TRUE(ask(saveSel, "{\"text_selections\":\"[Everyday]\\r\\n+ /srv/x/ /s\\r\\n\"}").result);
  EXPECT_EQ(std::string::npos, fileText(readFile(selFile())).find("#"));
  EXPECT_TRUE(ask(generateSelections, "{\"DefaultSelections\":1}").result);
  EXPECT_EQ(0u, fileText(readFile(selFile())).find("#"));
  EXPECT_NE(std::string::npos, everyday().find("/srv/x"));
  EXPECT_EQ(std::string::npos, everyday().find("/home/"));
  writeFile(selFile(), "\xFF\xFE");
  EXPECT_TRUE(ask(generateSelections, "{\"DefaultSelections\":1}").result);
  EXPECT_NE(std::string::npos, everyday().find("+ /home/ /s"));
}

}  // namespace
}  // namespace vorn::test
