// The engine as a process backing up a log that grows all through the
// backup, read live: the version stored restores (its size and digest are
// those of the bytes read) as a state the log passed through, and the next
// backup, once the log is quiet, stores its final state.
#include <memory>
#include <string>

#include "platform/spawn.h"
#include "snapshots/snapshot_fixture.h"

namespace vorn::test {
namespace {

class GrowingLog : public SnapshotEngine {
 protected:
  void TearDown() override {
    if (writer && writer->started() && !writer->reaped()) (void)platform::stopChild(*writer, std::chrono::seconds(2));
    SnapshotEngine::TearDown();
  }

  // Appends lines to the file until the file "stop" appears.
  void startAppending(const std::string& file) {
    const std::string loop = "while [ ! -e '" + dir.file("stop") + "' ]; do echo 'one more line of the log' >> '" +
                             file + "'; done";
    platform::SpawnRequest request;
    request.argv = {"/bin/sh", "-c", loop};
    request.captureOutput = false;
    writer = std::make_unique<platform::ChildProcess>();
    ASSERT_EQ(0u, platform::spawnChild(request, *writer));
  }

  void stopAppending() {
    writeFile(dir.file("stop"), "");
    platform::ExitStatus status;
    if (!platform::waitChild(*writer, platform::deadlineAfter(kPatienceSeconds), status))
      (void)platform::stopChild(*writer, std::chrono::seconds(2));
  }

  std::unique_ptr<platform::ChildProcess> writer;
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

}  // namespace
}  // namespace vorn::test
