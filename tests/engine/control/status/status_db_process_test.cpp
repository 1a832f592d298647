// status.db as the engine program meets it: the run history, which never
// stops a backup. A damaged file is set aside and made anew, a locked one is
// waited for, and every session row ends with the run's true end, even that
// of a run killed before it could write one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/control/engine_fixture.h"
#include "platform/fs/files.h"
#include "platform/result_codes.h"

using namespace vorn::test;

namespace {

class StatusDbRuns : public SelectedTree {
 public:
  std::string lastSession() {
    return sql("SELECT operation, stage, retcode FROM Session ORDER BY rowid DESC LIMIT 1;");
  }
  // The copies of status.db kept beside it.
  std::vector<std::string> setAside() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("status.db.") && name.ends_with(".old")) found.push_back(e.path().string());
    }
    return found;
  }
  // Waits (bounded) until the session logs hold the text.
  bool logged(const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
      if (sessionLogs().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// Garbage, or a database whose pages fail the check: the backup runs all the
// same, into a new status.db, and the old file is kept beside it and named.
TEST_F(StatusDbRuns, ADamagedStatusDbIsSetAsideAndTheBackupRuns) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"not a database", [&] { writeFile(statusDB(), std::string(8192, 'x')); }},
      {"fails its check",
       [&] {
         ASSERT_EQ(0, run({"-connect"}).status);
         std::string bytes = readFile(statusDB());
         ASSERT_GT(bytes.size(), 8192u);
         for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);
         writeFile(statusDB(), bytes);
       }},
  };
  writeFile(tree() + "/a.txt", "some content");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& old : setAside()) std::filesystem::remove(old);
    std::filesystem::remove_all(dir.file("logs"));
    std::filesystem::remove(statusDB());
    c.damage();
    const std::string damaged = readFile(statusDB());

    EngineExit r = run({"-upload", "0"});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
    EXPECT_EQ("1\n", sql("SELECT count(*) FROM Session WHERE stage='completed' AND retcode=0;"));
    const std::vector<std::string> aside = setAside();
    ASSERT_EQ(1u, aside.size());
    EXPECT_EQ(damaged, readFile(aside[0]));
    const std::string name = std::filesystem::path(aside[0]).filename().string();
    const std::string logs = sessionLogs();
    const size_t line = logs.find(name);
    ASSERT_NE(std::string::npos, line) << logs;
    EXPECT_NE(std::string::npos, logs.rfind("Warning", line));
  }
}

// Another program holds status.db with an exclusive lock: the engine waits
// for it, says so, and runs once it is let go.
TEST_F(StatusDbRuns, ALockedStatusDbIsWaitedFor) {
  ASSERT_EQ(0, run({"-connect"}).status);
  writeFile(tree() + "/a.txt", "some content");
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(statusDB().c_str(), &holder));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));
  auto engine = start({"-upload", "0"});
  const bool waiting = logged("is held by another program");
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr));
  sqlite3_close(holder);
  ASSERT_TRUE(waiting) << sessionLogs();
  EngineExit r = finish(*engine);
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(setAside().empty());
  EXPECT_EQ("1\n", sql("SELECT count(*) FROM Session WHERE stage='completed' AND retcode=0 AND "
                       "operation<>'test connection';"));
}

// A backup that ends fatally because no vault can be had: its row says how
// it ended, with the code it exited with.
TEST_F(StatusDbRuns, AFatalEndIsTheSessionsEnd) {
  writeIni({"vault="});
  EngineExit r = run({"-upload", "0"});
  ASSERT_EQ(1, r.status) << r.output;
  ASSERT_NE(std::string::npos, r.output.find("No vaults have been available")) << r.output;
  const std::string row = lastSession();
  EXPECT_NE(std::string::npos, row.find("|ended (with fatal error)|1\n")) << row;
}

// A run killed outright writes nothing more: the next run finds its row
// without its end, records it as killed and says so once.
TEST_F(StatusDbRuns, AKilledRunIsMarkedByTheNext) {
  writeIni({"before=" + blockingCommand()});
  auto engine = start({"-testcommands"});
  ASSERT_TRUE(appears(dir.file("ready")));
  ASSERT_EQ(0, kill(engine->pid(), SIGKILL));
  writeFile(dir.file("go"), "");  // its command ends too, and with it the output
  EXPECT_EQ(-1, finish(*engine).status);
  const std::string killed = sql("SELECT sessionID FROM Session;");
  ASSERT_EQ(1, std::count(killed.begin(), killed.end(), '\n')) << "the killed run's row was written";

  writeIni();
  ASSERT_EQ(0, run({"-connect"}).status);
  EXPECT_EQ("test before/after commands|ended without its end (killed?)|765\n",
            sql("SELECT operation, stage, retcode FROM Session WHERE sessionID=" + killed.substr(0, killed.size() - 1) +
                ";"));
  EXPECT_EQ("test connection|completed|0\n", lastSession());
  // One Warning names it, and a later run does not mark it again.
  const std::string id = killed.substr(0, killed.size() - 1);
  EXPECT_EQ(1u, occurrences(sessionLogs(), "session " + id + " ")) << sessionLogs();
  ASSERT_EQ(0, run({"-connect"}).status);
  EXPECT_EQ(1u, occurrences(sessionLogs(), "session " + id + " "));
}

// Runs that a Fatal Error ended (here: every vault turned off): the row
// keeps the fatal end the job end wrote, or the run's end writes one, with
// the code the engine exits with; no result line says the job completed
// without problems.
TEST_F(StatusDbRuns, AFatalJobEndIsNotOverwrittenAsCompleted) {
  writeIni({"dolocal=0", "doremote=0"});
  const struct {
    const char* option;
    const char* operation;
    const char* stage;
  } jobs[] = {{"-sync", "sync", "completed (with fatal error)"},
              {"-cleanupvaults", "sync", "completed (with fatal error)"},
              {"-synclocal", "sync", "completed (with fatal error)"},
              {"-checkDBs", "checkDBs", "completed (with fatal error)"},
              // An operation without the job end: the run's end writes it.
              {"-storage", "initialize", "ended (with fatal error)"}};
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.option);
    const EngineExit r = run({job.option});
    EXPECT_EQ(exitByte(platform::code(platform::Result::Fatal)), r.status) << r.output;
    ASSERT_NE(std::string::npos, sessionLogs().find("Fatal Error: Both remote and local backups are turned off"));
    EXPECT_EQ(std::string::npos, r.output.find("0 Storage vault")) << r.output;
    EXPECT_EQ(std::string(job.operation) + "|" + job.stage + "|911\n", lastSession());
  }
}
