// The console's pages say what runs and restores really did: the real
// vorn_scheduler -w and engine in a program folder whose local vault holds
// real backups, driven in headless Chromium by pages_outcomes.py (which
// reuses pages_driver.py). Screenshots go to console_pages_shots in the
// build folder, at 360 and 1280 px.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine/control/backed_up_fixture.h"
#include "engine/foundation/catalogue/status_db.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/keys/secret_records.h"
#include "scheduler/console/console_fixture.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kJan10 = 1736510400;  // 2025-01-10 12:00 UTC

class PagesOutcomes : public BackedUpFolder {
 protected:
  void SetUp() override {
    BackedUpFolder::SetUp();
    const fs::path built = fs::path(builtProgram("vorn_scheduler"));
    const std::string program = dir.file("vorn_scheduler");
    writeFile(program, readFile(built.string()));
    chmod(program.c_str(), 0755);
    fs::copy(built.parent_path() / "WWW", dir.file("WWW"), fs::copy_options::recursive);
    ASSERT_TRUE(platform::makeDirectory(dir.file("units")).ok());
    port = freeLoopbackPort();
    ASSERT_NE(0, port);
  }

  void TearDown() override {
    stopConsole();
    BackedUpFolder::TearDown();
  }

  void stopConsole() {
    if (!console) return;
    kill(console->pid(), SIGTERM);
    finish(*console);
    console.reset();
  }

  void startConsole() {
    platform::SpawnRequest request;
    request.argv = {dir.file("vorn_scheduler"), "-w"};
    request.workingFolder = dir.path();
    const char* path = std::getenv("PATH");
    request.environment = {"PATH=" + std::string(VORN_FIXTURES) + "/service:" + (path ? path : "/usr/bin:/bin"),
                           "FAKE_SYSTEMCTL_DIR=" + dir.path(), "VORN_SYSTEMD_UNIT_DIR=" + dir.file("units")};
    console = std::make_unique<platform::ChildProcess>();
    ASSERT_EQ(0u, platform::spawnChild(request, *console));
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
      const int fd = connectTo("127.0.0.1", port);
      up = fd >= 0;
      if (up) close(fd);
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up) << "the console did not start";
  }

  // Runs a scenario of pages_outcomes.py; its report on failure.
  void drive(const std::string& scenario, const std::vector<std::string>& args = {}) {
    platform::SpawnRequest request;
    request.argv = {"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/WWW/pages_outcomes.py", scenario,
                    "https://127.0.0.1:" + std::to_string(port), std::string(VORN_BINARY_DIR) + "/console_pages_shots"};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.workingFolder = dir.path();
    request.environment = {"HOME=" + dir.path()};
    platform::ChildProcess driver;
    ASSERT_EQ(0u, platform::spawnChild(request, driver));
    const EngineExit exit = finish(driver);
    EXPECT_EQ(0, exit.status) << exit.output;
    EXPECT_NE(std::string::npos, exit.output.find("PASS " + scenario)) << exit.output;
  }

  static constexpr const char* kConsolePassword = "Console-Pass-77";
  int port = 0;
  std::unique_ptr<platform::ChildProcess> console;
};

// A folder that even root cannot write into while it lives.
struct ImmutableFolder {
  explicit ImmutableFolder(std::string p) : path(std::move(p)) {
    fs::create_directories(path);
    set("+i");
  }
  ~ImmutableFolder() { set("-i"); }
  void set(const char* flag) const {
    platform::SpawnRequest request;
    request.argv = {"/usr/bin/chattr", flag, path};
    platform::ChildProcess child;
    platform::ExitStatus status;
    if (platform::spawnChild(request, child) == 0) (void)platform::waitChild(child, platform::kNoDeadline, status);
  }
  std::string path;
};

// Restores that wrote nothing, or less than was selected, through the
// restore page and the real engine: each says what happened in words and
// in a failure's colour, and the overview lists what was restored.
TEST_F(PagesOutcomes, RestoresThatWroteNothingSayWhyAndCountWhatWasRestored) {
  put("docs/a.txt", "alpha\n", kJan10);
  put("docs/b.txt", "bravo bravo\n", kJan10);
  backUp(catalogueDate(2026, 1, 5));
  TempDir out;
  const ImmutableFolder locked(out.file("locked"));
  // One of the two files is there already: kept, the other restored.
  const std::string partly = out.file("partly");
  fs::create_directories(partly + tree + "/docs");
  writeFile(partly + tree + "/docs/a.txt", "mine\n");
  writeIni({"GUITCP=" + std::to_string(port)});
  startConsole();
  drive("restores", {"folder=" + tree + "/docs", "locked=" + locked.path, "proc=/proc/self/vorn-restore",
                     "early=2020-01-01T00:00", "partly=" + partly, "whole=" + out.file("whole")});
  EXPECT_EQ("mine\n", readFile(partly + tree + "/docs/a.txt")) << "a file kept was overwritten";
  EXPECT_EQ("bravo bravo\n", readFile(partly + tree + "/docs/b.txt"));
}


// Statements on status.db with the engine's schema.
void recordSessions(const std::string& file, std::initializer_list<const char*> statements) {
  DBHandle db;
  ASSERT_EQ(0, openStatusDB(file, db));
  for (const char* sql : statements) EXPECT_EQ(0, execSQLRetry(db, sql)) << sql;
  (void)closeDB(db);
}

// The overview, tests, host and schedule pages through the real service
// and engine: a backup with errors is not the last good one and shows so in
// the calendar; a refused test e-mail, a stopped Back up now, the
// throughput and firewall tests and the vault slots say what happened in
// words; the restore page's history retrieval leaves no run in the strip.
TEST_F(PagesOutcomes, TheOverviewTestsAndHostPagesSayWhatHappenedInWords) {
  TempDir outside;  // outside the program folder, which a backup leaves out
  writeFile(outside.file("b.txt"), "b\n");
  writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + outside.path() + " /s\n");
  // A real backup: the vault then holds this computer's catalogue, which
  // the restore page's history retrieval copies into the cache.
  writeIni({"blockupgrade=1"});
  const EngineExit upload = run({"-upload"});
  ASSERT_EQ(0, upload.status) << upload.output;
  // Then one with errors, the newest.
  recordSessions(dir.file("status.db"),
                 {"INSERT INTO Session (sessionID,startdate,date,operation,stage,errors,retcode) VALUES "
                  "(1000,datetime('now'),datetime('now','+1 second'),'upload','completed (with errors)',2,0);",
                  "INSERT INTO Message (sessionID,type,msg) VALUES (1000,'Error','[2] Error backing up file [/d/x] "
                  "error[2] ret[1223]'),(1000,'Error','Server side problem -303 encountered in listing so vault "
                  "[Offsite] is left out of this run');"});
  std::string good;
  {
    DBHandle db;
    ASSERT_EQ(0, openStatusDB(dir.file("status.db"), db));
    DBStatement st(db.db, "SELECT date FROM Session WHERE operation='upload' AND errors=0 ORDER BY date DESC;");
    ASSERT_EQ(SQLITE_ROW, st.step());
    good = st.textAt(0);
    st.finalize();
    (void)closeDB(db);
  }
  Settings keys;
  keys.config.path = dir.path();
  keys.config.baseName = "vorn";
  ASSERT_EQ(0, readKeyChain(keys.config, keys.secrets, keyChainPath(keys.config)));
  ASSERT_EQ(0,
            setKeyChainEntry(keys.config, keys.secrets, 0, kKcKeyPassword, "", "", "", kConsolePassword, "", "", 0, 0));
  const int smtpPort = freeLoopbackPort();  // nothing listens there
  writeIni({"GUITCP=" + std::to_string(port), "doremote=0", "blockupgrade=1", "before=" + blockingCommand(),
            "[EMail]", "email_from=vorn@example.org", "email_to=ops@example.org", "smtp_host=127.0.0.1",
            "smtp_port=" + std::to_string(smtpPort)});
  startConsole();
  drive("words", {"good=" + good, "smtp_port=" + std::to_string(smtpPort), "ready=" + dir.file("ready")});
  stopConsole();
  // A working S3 vault named with its scheme: the console's own port
  // answers its firewall test.
  ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 1, 1, "Offsite", "http://127.0.0.1", "AKIAEXAMPLE",
                                "s3-secret-Key-1", "", "1", port, 0));
  startConsole();
  drive("slots", {std::string("password=") + kConsolePassword});
}

}  // namespace
}  // namespace vorn::test
