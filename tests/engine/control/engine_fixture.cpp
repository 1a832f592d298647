/*
 * Runs the engine as a child process in a temporary program folder and hands tests its exit status
 * and output. SetUp puts a copy of the binary, an INI file and a key chain identity in place, so a
 * test can call run or runIn at once; both go through start and then finish. The remaining helpers
 * look at what a run left behind, such as database rows and session logs, or build a command that
 * holds a job still. TearDown kills processes still executing from the folder.
 */
#include "engine/control/engine_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <thread>

#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/text/text.h"
#include "platform/fs/files.h"
#include "platform/process/processes.h"

namespace vorn::test {

void EngineFolder::SetUp() {
  std::string program = dir.file("vorn");
  writeFile(program, readFile(builtProgram("vorn")));
  // The copy was written as plain data and needs execute permission before start can spawn it.
  chmod(program.c_str(), 0755);
  eventsPath = dir.file("events.log");
  // This changes the test process's own environment, so TearDown has to unset it again.
  setenv("VORN_EVENTLOG_FILE", eventsPath.c_str(), 1);
  unsetenv("VORN_PROGRAM_FOLDER");
  writeIni();
  Settings keys;
  keys.config.path = dir.path();
  keys.config.baseName = "vorn";
  // Mail tests expect these values back, for example in the subject "Test email // vorn // acct //
  // example.com // pc-one".
  ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 0, kKcIdentity, "", "pc-one", "acct", "example.com", "", "",
                                0, 0));
}

// A program that a test started through another (an engine the service ran
// from the folder, a stand-in) outlives a test that fails before it ends:
// every process running a program of the folder is stopped with the test,
// so none goes on working in a folder that is about to be deleted.
void EngineFolder::TearDown() {
  unsetenv("VORN_EVENTLOG_FILE");
  // The trailing slash keeps a sibling such as /tmp/ab from matching when the folder is /tmp/a.
  const std::string folder = platform::resolvedPath(dir.path()) + "/";
  std::vector<int> stopped;
  for (int pid : platform::listProcessIds())
    if (pid != getpid() && platform::processExecutable(pid).starts_with(folder) && kill(pid, SIGKILL) == 0)
      stopped.push_back(pid);
  // SIGKILL takes effect asynchronously, so the loop polls up to 3000 times at 10 ms, about 30
  // seconds per process.
  for (int pid : stopped) {
    // Gone, or a zombie whose program can no longer be read.
    for (int i = 0; i < 3000 && !platform::processExecutable(pid).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(platform::processExecutable(pid).empty()) << "process " << pid << " of the test folder did not stop";
  }
}

// Writes over the engine copy if the folder belongs to an EngineFolder, so later calls to run
// there would start sleep instead.
std::unique_ptr<platform::ChildProcess> startStandInEngine(const std::string& folder, int seconds) {
  const std::string program = folder + "/vorn";
  writeFile(program, readFile("/bin/sleep"));
  chmod(program.c_str(), 0755);
  platform::SpawnRequest request;
  request.argv = {program, std::to_string(seconds)};
  request.workingFolder = folder;
  auto engine = std::make_unique<platform::ChildProcess>();
  EXPECT_EQ(0u, platform::spawnChild(request, *engine));
  return engine;
}

void SelectedTree::SetUp() {
  // The base set-up comes first because the run below needs the program and its INI file.
  EngineFolder::SetUp();
  ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
  std::filesystem::create_directories(tree());
  writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree() + " /s\n");
}

// Replaces the whole file, so lines from an earlier call are gone. Extra lines land in [Backup]
// until one of them opens another section, and a second vault= line takes the place of the
// default.
void EngineFolder::writeIni(const std::vector<std::string>& extraLines) {
  std::string ini = "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=1\ndoremote=0\nvault=" +
                    vaultFolder() + "\n";
  for (const std::string& line : extraLines) ini += line + "\n";
  writeFile(dir.file("vorn.ini"), ini);
}

std::unique_ptr<platform::ChildProcess> EngineFolder::start(const std::vector<std::string>& args,
                                                            const std::string& workingFolder) {
  platform::SpawnRequest request;
  request.argv.push_back(dir.file("vorn"));
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.workingFolder = workingFolder.empty() ? dir.path() : workingFolder;
  auto engine = std::make_unique<platform::ChildProcess>();
  EXPECT_EQ(0u, platform::spawnChild(request, *engine));
  return engine;
}

EngineExit EngineFolder::finish(platform::ChildProcess& engine) {
  EngineExit result;
  // One deadline covers both reading and waiting. Output is drained first, since a child blocked
  // on a full pipe would not exit.
  const platform::Deadline deadline = platform::deadlineAfter(kPatienceSeconds);
  std::string chunk;
  while (platform::readChildOutput(engine, chunk, deadline) == platform::ReadStatus::Data) result.output += chunk;
  platform::ExitStatus status;
  EXPECT_TRUE(platform::waitChild(engine, deadline, status));
  result.status = status.exited ? status.exitCode : -1;
  return result;
}

EngineExit EngineFolder::run(const std::vector<std::string>& args) {
  auto engine = start(args);
  return finish(*engine);
}

EngineExit EngineFolder::runIn(const std::string& workingFolder, const std::vector<std::string>& args) {
  auto engine = start(args, workingFolder);
  return finish(*engine);
}

std::string EngineFolder::sessionLogs() const {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.path().extension() != ".html") continue;
    const std::string bytes = readFile(e.path().string());
    std::string text;
    // Skips the two-byte order mark; files too short or not convertible are left out silently.
    if (bytes.size() > 2 && utf16leBytesToUtf8(bytes.substr(2), text) == 0) all += text;
  }
  return all;
}

std::string EngineFolder::sql(const std::string& query, const std::string& database) {
  return sqliteQuery(database.empty() ? statusDB() : database, query);
}

bool EngineFolder::appears(const std::string& path) {
  // Polls for about 60 seconds (6000 times 10 ms), then checks once more for the result.
  for (int i = 0; i < 6000 && !platform::pathExists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return platform::pathExists(path);
}

std::string EngineFolder::blockingCommand() const {
  // The process id is written before "ready" appears, so a test that has seen "ready" can read
  // command.pid. The paths sit in single quotes and must not contain one.
  return "echo $$ > '" + dir.file("command.pid") + "'; touch '" + dir.file("ready") + "'; while [ ! -e '" +
         dir.file("go") + "' ]; do sleep 0.05; done";
}

}  // namespace vorn::test
