// The engine as a process backing up files that change all through the
// backup, read live: a log that grows, and a file that a program rewrites
// by writing a new generation beside it and renaming it over the file. The
// version stored restores (its size and digest are those of the bytes read)
// as a state the file passed through, and the next backup, once the file is
// quiet, stores its final state.
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/process/spawn.h"
#include "platform/snapshot/snapshot_fixture.h"

namespace vorn::test {
namespace {

class BusyFile : public SnapshotEngine {
 protected:
  void TearDown() override {
    if (writer && writer->started() && !writer->reaped()) (void)platform::stopChild(*writer, std::chrono::seconds(2));
    SnapshotEngine::TearDown();
  }

  // Runs the shell loop body until the file "stop" appears.
  void startWriting(const std::string& body) {
    const std::string loop = "while [ ! -e '" + dir.file("stop") + "' ]; do " + body + "; done";
    platform::SpawnRequest request;
    request.argv = {"/bin/sh", "-c", loop};
    request.captureOutput = false;
    writer = std::make_unique<platform::ChildProcess>();
    ASSERT_EQ(0u, platform::spawnChild(request, *writer));
  }

  void stopWriting() {
    writeFile(dir.file("stop"), "");
    platform::ExitStatus status;
    if (!platform::waitChild(*writer, platform::deadlineAfter(kPatienceSeconds), status))
      (void)platform::stopChild(*writer, std::chrono::seconds(2));
  }

  std::unique_ptr<platform::ChildProcess> writer;
};

class GrowingLog : public BusyFile {
 protected:
  // Appends lines to the file until the file "stop" appears.
  void startAppending(const std::string& file) {
    startWriting("echo 'one more line of the log' >> '" + file + "'");
  }
  void stopAppending() { stopWriting(); }
};

TEST_F(GrowingLog, RestoresAsReadAndTheNextRunStoresItsEnd) {
  const std::string data = outside.file("data");
  runShell("mkdir -p '" + data + "'");
  const std::string log = data + "/app.log";
  writeFile(log, std::string(3 * 1024 * 1024, 'x'));  // read in more than one load
  writeIni({});
  selectFolder(data);
  startAppending(log);
  const EngineExit exit = run({"-upload", "0"});
  stopAppending();
  ASSERT_EQ(0, exit.status) << exit.output;

  const std::string end = readFile(log);
  const std::string stored = restored(data, "app.log");
  ASSERT_FALSE(stored.empty());
  EXPECT_TRUE(end.compare(0, stored.size(), stored) == 0) << "not a state of the log (" << stored.size() << " bytes)";

  ASSERT_EQ(0, run({"-upload", "0"}).status);
  runShell("rm -rf '" + dir.file("restored-app.log") + "'");
  EXPECT_TRUE(restored(data, "app.log") == end);
}

// Generation n of the rewritten file: its line "generation n" over and over,
// cut at 200000 + n bytes, so that each generation names itself in its
// first line and differs from the others in size.
std::string generation(int n) {
  const std::string line = "generation " + std::to_string(n) + "\n";
  std::string text;
  const size_t size = 200000 + static_cast<size_t>(n);
  while (text.size() < size) text += line;
  text.resize(size);
  return text;
}

class RenamedOver : public BusyFile {
 protected:
  // Writes generation after generation beside the folder (the spare folder
  // lies on the same file system, outside the selection) and renames each
  // over the file, until the file "stop" appears.
  void startRenaming(const std::string& file, const std::string& spare) {
    startWriting("n=$((n+1)); yes \"generation $n\" | head -c $((200000 + n)) > '" + spare + "/next' && mv '" +
                 spare + "/next' '" + file + "'");
  }
};

// Read live, without a snapshot: the file is not skipped as replaced on
// every run; one whole generation is stored, and the next run, once the
// writer has stopped, stores the last one.
TEST_F(RenamedOver, StoresOneWholeGenerationAndTheNextRunTheLast) {
  const std::string data = outside.file("data"), spare = outside.file("spare");
  runShell("mkdir -p '" + data + "' '" + spare + "'");
  const std::string file = data + "/state.db";
  writeFile(file, generation(0));
  writeFile(data + "/quiet.txt", "unchanged\n");
  writeIni({});
  selectFolder(data);
  startRenaming(file, spare);
  const EngineExit exit = run({"-upload", "0"});
  stopWriting();
  EXPECT_EQ(0, exit.status) << exit.output;

  const std::string stored = restored(data, "state.db");
  const std::string first = stored.substr(0, stored.find('\n'));
  ASSERT_EQ(0u, first.rfind("generation ", 0)) << "nothing of the file was stored (" << stored.size() << " bytes)";
  EXPECT_TRUE(stored == generation(std::atoi(first.c_str() + 11))) << "not one whole generation: " << first;
  EXPECT_EQ("unchanged\n", restored(data, "quiet.txt"));

  const std::string last = readFile(file);
  ASSERT_EQ(0, run({"-upload", "0"}).status);
  runShell("rm -rf '" + dir.file("restored-state.db") + "'");
  EXPECT_TRUE(restored(data, "state.db") == last);
}

}  // namespace
}  // namespace vorn::test
