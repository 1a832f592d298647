// The requests that run the real engine on a program folder of the test's
// own: the selection test, and the writer tree whose inventory vss.db the
// engine's probe makes when it is missing.
#include <gtest/gtest.h>

#include <filesystem>

#include "scheduler/console/console_browse_call.h"
#include "engine/control/engine_fixture.h"
#include "platform/fs/files.h"
#include "scheduler/console/browse/browse_rows.h"

namespace vorn::test {
namespace {

using namespace console::browse;

class BrowseEngine : public EngineFolder {
 protected:
  void SetUp() override {
    EngineFolder::SetUp();
    for (service::ServiceSettings* s : {&snapshot, &state.settings}) {
      s->config.path = dir.path();
      s->config.baseName = "vorn";
    }
    tree = outside.file("tree");
    std::filesystem::create_directories(tree);
    writeFile(tree + "/a.txt", "a");
  }

  HandlerAnswer ask(console::ConsoleHandler h, const std::string& body) {
    return callHandler(h, state, snapshot.config, snapshot.secrets, body);
  }

  TempDir outside;
  std::string tree;
  service::ServiceState state;
  service::ServiceSettings snapshot;
};

TEST_F(BrowseEngine, SelectionTestReportsTheEnginesVerdict) {
  writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree + " /s\n");
  HandlerAnswer good = ask(selectionTest, "");
  EXPECT_TRUE(good.result);
  // The verdict, what the test found and each problem with its path.
  ParsedJson passed = parsed(good.reply);
  EXPECT_EQ("Successful test selections", textOf(passed.get(), "response"));
  // The tree holds only a.txt with the single byte "a", hence one file and one byte.
  EXPECT_EQ("1 files, 1 bytes", textOf(passed.get(), "found")) << good.reply;
  EXPECT_EQ(0, cJSON_GetArraySize(cJSON_GetObjectItem(passed.get(), "problems")));
  // The first selection stays valid and the second names a path that was never created, so one bad
  // line is enough to turn the whole result false.
  writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree + " /s\n+ " + outside.file("gone") + " /s\n");
  HandlerAnswer bad = ask(selectionTest, "");
  EXPECT_FALSE(bad.result);
  ParsedJson failed = parsed(bad.reply);
  EXPECT_EQ("Problem(s) encountered in testing selections", textOf(failed.get(), "response"));
  const cJSON* problem = cJSON_GetArrayItem(cJSON_GetObjectItem(failed.get(), "problems"), 0);
  ASSERT_NE(nullptr, problem) << bad.reply;
  EXPECT_EQ(outside.file("gone") + "/", textOf(problem, "path"));
}

TEST_F(BrowseEngine, WriterTreeReadsTheInventoryTheProbeMakes) {
  const std::string root = "{\"DaySelection\":0,\"FolderPath\":\"$VSS:\\\\\"}";
  // This request must come before the inserts below, because it is what brings vss.db and its
  // tables into being.
  ParsedJson empty = parsed(ask(loadTreeViewSelectionsVss, root).reply);
  ASSERT_TRUE(platform::pathExists(dir.file("vss.db"))) << "the probe made no inventory";
  EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItem(empty.get(), "data")));

  // The backslash belongs to the JSON request only. The row inserted below holds the name without
  // it, so the two match once the request is parsed.
  const std::string evil = "Evil\\\" OR 1=1 --";  // Evil" OR 1=1 -- inside a JSON text
  writeFile(outside.file("live.dat"), std::string(1234, 'x'));
  sql("INSERT INTO VSSComponents (WriterName) VALUES ('System Writer'),('ASR Writer'),('Evil\" OR 1=1 --');"
      "INSERT INTO VSSFiles (WriterName,FolderName,FileName,FileSize,FileTime,skip) VALUES "
      "('System Writer','" + outside.path() + "','live.dat',10,0,0),"
      "('System Writer','/nonexistent/','gone.sys',500,133000000000000000,0),"
      "('System Writer','/nonexistent/','skipped.sys',9999,0,1),"
      "('ASR Writer','/x/','asr.dat',7,0,0),"
      "('Evil\" OR 1=1 --','/e/','evil.dat',3,0,0);",
      dir.file("vss.db"));
  ParsedJson writers = parsed(ask(loadTreeViewSelectionsVss, root).reply);
  std::map<std::string, std::string> sizes;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, cJSON_GetObjectItem(writers.get(), "data")) {
    EXPECT_EQ("6", textOf(e, "type"));
    sizes[textOf(e, "label")] = textOf(e, "raw_bytes");
  }
  // System Writer adds up its recorded sizes, 10 + 500 = 510: skipped.sys has skip set and is left
  // out, and live.dat counts with its recorded 10, not its 1234 bytes on disk. ASR Writer has a
  // file but must not appear.
  EXPECT_EQ((std::map<std::string, std::string>{{"System Writer", "510"}, {"Evil\" OR 1=1 --", "3"}}), sizes);

  const auto filesOf = [&](const std::string& writer) {
    ParsedJson j = parsed(ask(loadTreeViewSelectionsVss, "{\"DaySelection\":0,\"FolderPath\":\"$VSS:\\\\" + writer + "\"}").reply);
    std::vector<std::string> out;
    const cJSON* f = nullptr;
    cJSON_ArrayForEach(f, cJSON_GetObjectItem(j.get(), "data")) out.push_back(textOf(f, "label") + ":" + textOf(f, "raw_bytes"));
    return out;
  };
  // Here live.dat shows its size on disk, while gone.sys, whose folder does not exist, keeps the
  // recorded 500.
  EXPECT_EQ((std::vector<std::string>{"gone.sys:500", "live.dat:1234"}), filesOf("System Writer"));
  EXPECT_EQ((std::vector<std::string>{"evil.dat:3"}), filesOf(evil));
  // Pasted into SQL between single quotes, this name would make the condition true for every row.
  // As a value it matches no writer.
  EXPECT_TRUE(filesOf("System Writer' OR '1'='1").empty());
}

}  // namespace
}  // namespace vorn::test
