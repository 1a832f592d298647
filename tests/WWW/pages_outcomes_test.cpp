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
#include "engine/control/mail/smtp_server.h"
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
    ASSERT_EQ(0u, platform::makeDirectory(dir.file("units")));
    port = freeLoopbackPort();
    ASSERT_NE(0, port);
  }

  void TearDown() override {
    if (console) {
      kill(console->pid(), SIGTERM);
      finish(*console);
    }
    BackedUpFolder::TearDown();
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

}  // namespace
}  // namespace vorn::test
