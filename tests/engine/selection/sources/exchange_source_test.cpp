// Exchange files prepared for the backup with a fake database check tool:
// which kinds are checked and how, what a failed check or a locked file
// leaves behind, and that a skipped check never reads as a passed one.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "engine/selection/sources/exchange_source.h"
#include "platform/fault_seam.h"
#include "engine/selection/selection_fixture.h"
#include "support/fake_tool.h"

namespace vorn::test {
namespace {

using Args = std::vector<std::string>;

// Gives each test an empty cache folder, a separate mdb folder for the source files, a fake check
// tool set as EDBtool and a session log of its own, so a test can see what a call copied, ran and
// reported.
class ExchangeTest : public SelectionTest {
 protected:
  void SetUp() override {
    SelectionTest::SetUp();
    settings->config.cache = tmp.file("cache");
    std::filesystem::create_directory(settings->config.cache);
    std::filesystem::create_directory(tmp.file("mdb"));
    tool = std::make_unique<FakeTool>(tmp.path(), "edbcheck");
    settings->config.EDBtool = tool->path();
    setSessionLogPath(tmp.file("session.html"));
    setLogHeaderPending(true);
  }
  // The log path and the header flag are set through free functions that take no settings, so they
  // would outlast the fixture; both are put back before the base class tears down.
  void TearDown() override {
    setSessionLogPath("");
    setLogHeaderPending(true);
    SelectionTest::TearDown();
  }
  std::string source(const std::string& name, const std::string& content = "exchange data") {
    const std::string path = tmp.file("mdb/" + name);
    writeFile(path, content);
    return path;
  }
  // Counts what is left in the cache. Sources are written under mdb, so after a failed call 0
  // means that neither a copy nor a reserved name stayed behind.
  size_t cacheEntries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(settings->config.cache)) ++n;
    return n;
  }
  // The session log (UTF-16LE after its byte-order mark) as UTF-8.
  std::string sessionLog() {
    // The two bytes skipped are the byte-order mark. A log shorter than that makes substr throw,
    // so call this only after something has been logged.
    const std::string bytes = readFile(tmp.file("session.html"));
    std::string text;
    EXPECT_EQ(0, utf16leBytesToUtf8(bytes.substr(2), text));
    return text;
  }

  std::unique_ptr<FakeTool> tool;
};

struct KindCase {
  const char* name;
  std::vector<std::string> checkArgs;  // after the tool; "{copy}" stands for the cache copy; empty: no check
};

TEST_F(ExchangeTest, DatabasesAndLogsAreCheckedOnTheirCacheCopyOtherFilesOnlyCopied) {
  const KindCase cases[] = {
      {"priv1.edb", {"/k", "{copy}", "/i"}},
      {"PRIV2.EDB", {"/k", "{copy}", "/i"}},
      {"E00.log", {"/k", "{copy}"}},
      {"E00tmp.log", {}},
      {"E00.chk", {}},
  };
  for (const KindCase& c : cases) {
    // Clears the calls of the previous case, so that each comparison below sees one file's calls
    // only. In the first round there may be nothing to remove, which is no error.
    std::filesystem::remove(tool->log());
    const std::string src = source(c.name);
    std::string copy;
    ASSERT_EQ(0, prepareExchangeFile(*settings, copy, src)) << c.name;
    EXPECT_EQ(settings->config.cache, std::filesystem::path(copy).parent_path().string()) << c.name;
    EXPECT_EQ("exchange data", readFile(copy)) << c.name;
    // Stays empty for a kind without a check, so E00tmp.log and E00.chk must cause no call at all,
    // while the others must cause exactly one.
    std::vector<Args> expected;
    if (!c.checkArgs.empty()) {
      Args a = c.checkArgs;
      // The name of the copy is known only after the call, so the placeholder is filled in here:
      // for E00.log the expected call becomes /k and the path of the copy.
      for (std::string& e : a)
        if (e == "{copy}") e = copy;
      expected.push_back(a);
    }
    EXPECT_EQ(expected, tool->calls()) << c.name;
  }
  EXPECT_TRUE(exchangeBackedUp(settings->run));
  EXPECT_FALSE(exchangeError(settings->run));
}

TEST_F(ExchangeTest, AFailedCheckFailsTheFileAndRemovesItsCopy) {
  tool->otherwise("Checksum error: page 7 of the database is damaged\n", 1);
  std::string copy;
  EXPECT_EQ(kExchangeCheckFailed, prepareExchangeFile(*settings, copy, source("priv1.edb")));
  // The copy was made before the check ran, so an empty cache shows that it was removed again.
  EXPECT_EQ(0u, cacheEntries());
  EXPECT_TRUE(exchangeError(settings->run));
  EXPECT_FALSE(exchangeBackedUp(settings->run));
  EXPECT_EQ(std::string::npos, sessionLog().find("successfully performed"));
}

TEST_F(ExchangeTest, ASkippedCheckRunsNoToolAndNeverSaysItPassed) {
  settings->config.skipEDBValidation = 1;
  std::string copy;
  EXPECT_EQ(0, prepareExchangeFile(*settings, copy, source("priv1.edb")));
  EXPECT_TRUE(tool->calls().empty());
  EXPECT_TRUE(exchangeBackedUp(settings->run));
  const std::string log = sessionLog();
  EXPECT_NE(std::string::npos, log.find("Skipping EDB validation"));
  EXPECT_EQ(std::string::npos, log.find("successfully performed"));
  // Logs are checked whatever the setting.
  EXPECT_EQ(0, prepareExchangeFile(*settings, copy, source("E00.log")));
  // The count covers the whole test: the skipped database added nothing, so the single call
  // belongs to the log file.
  EXPECT_EQ(1u, tool->calls().size());
}

TEST_F(ExchangeTest, ALockedFileFailsAndLeavesNoStandIn) {
  // Written before the fault is armed, because creating the file opens it too and would shift the
  // count of opens.
  const std::string src = source("priv1.edb");
  std::string copy;
  {
    // The first open makes the cache name, the second reads the source.
    platform::FailNthCall locked(platform::SystemCall::kOpen, 2, ETXTBSY);
    EXPECT_EQ(kExchangeLocked, prepareExchangeFile(*settings, copy, src));
  }
  // The caller gets no path, so it cannot take an empty reserved file for the database.
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(0u, cacheEntries());
  EXPECT_TRUE(exchangeError(settings->run));
  EXPECT_FALSE(exchangeBackedUp(settings->run));
  EXPECT_TRUE(tool->calls().empty());
}

TEST_F(ExchangeTest, AMissingFileIsACopyFailure) {
  std::string copy;
  // The source was never created. This gives a different code from a locked file, and again
  // nothing may stay in the cache.
  EXPECT_EQ(kExchangeCopyFailed, prepareExchangeFile(*settings, copy, tmp.file("mdb/gone.edb")));
  EXPECT_EQ(0u, cacheEntries());
}

}  // namespace
}  // namespace vorn::test
