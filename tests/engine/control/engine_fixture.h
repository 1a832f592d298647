// The engine program run as a process on a program folder of its own: a copy
// of the built `vorn` in a fresh folder (so that the engine count and the
// program folder are that folder's), an INI file, and the event log
// redirected to a file.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/exit_status.h"
#include "platform/process/spawn.h"
#include "support/test_support.h"

namespace vorn::test {

struct EngineExit {
  int status = -1;  // the exit status byte; -1 when ended by a signal
  std::string output;
};

class EngineFolder : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // The INI lines of every test, with the local vault in the folder.
  void writeIni(const std::vector<std::string>& extraLines = {});

  // Starts the engine with the arguments (the program is added), in the
  // program folder or in the working folder given.
  std::unique_ptr<platform::ChildProcess> start(const std::vector<std::string>& args,
                                                const std::string& workingFolder = "");
  // Reads its output to the end and waits for it (bounded).
  EngineExit finish(platform::ChildProcess& engine);
  EngineExit run(const std::vector<std::string>& args);
  EngineExit runIn(const std::string& workingFolder, const std::vector<std::string>& args);

  // The rows of a query on status.db through the sqlite3 program, one line
  // each, columns separated by '|'.
  std::string sql(const std::string& query, const std::string& database = "");
  std::string statusDB() const { return dir.file("status.db"); }
  // Every session log (.html) below the program folder, as UTF-8.
  std::string sessionLogs() const;
  std::string vaultFolder() const { return dir.file("vault"); }

  // Waits (bounded) until the path exists.
  static bool appears(const std::string& path);
  // A before command that says it has started and then waits for `go` (or
  // for being stopped).
  std::string blockingCommand() const;

  TempDir dir;
  std::string eventsPath;
};

// A copy of sleep named as the folder's engine, started from the folder for
// the seconds given: the service then sees that folder's engine at work.
std::unique_ptr<platform::ChildProcess> startStandInEngine(const std::string& folder, int seconds);

// A program folder whose key chain holds the backup password and whose
// selections take one tree with its subfolders. The tree lies outside the
// program folder, which every scan leaves out.
class SelectedTree : public EngineFolder {
 protected:
  void SetUp() override;

 public:
  std::string tree() const { return data.file("tree"); }
  TempDir data;
};

// The exit status byte of an engine result.
constexpr int exitByte(int result) { return platform::exitStatusOfResult(result); }

}  // namespace vorn::test
