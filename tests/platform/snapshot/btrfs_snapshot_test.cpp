// The btrfs provider with the real engine: a btrfs image made by the test,
// attached to a loop device and mounted below the test's folder. Only the
// loop device this test attached is ever detached, whatever the test met.
#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/files.h"
#include "platform/snapshot/snapshot_fixture.h"

namespace vorn::test {
namespace {

constexpr size_t kVersionBytes = 4 * 1024 * 1024;
constexpr const char* kVersions = "ABCD";

class BtrfsVolume : public SnapshotEngine {
 protected:
  void SetUp() override {
    SnapshotEngine::SetUp();
    image = dir.file("volume.img");
    mountPoint = outside.file("volume");
    std::string out;
    if (runShell("command -v mkfs.btrfs && command -v btrfs && command -v losetup", &out) != 0)
      GTEST_SKIP() << "btrfs-progs or losetup is not installed (scripts/install-deps.sh installs them)";
    if (runShell("truncate -s 256M '" + image + "' && mkfs.btrfs -q '" + image + "' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "mkfs.btrfs refused to make a file system on a file here";
    if (runShell("losetup --find --show '" + image + "' 2>/dev/null", &loopDevice) != 0 || loopDevice.empty()) {
      loopDevice.clear();
      GTEST_SKIP() << "loop devices are refused here (losetup needs root and /dev/loop-control)";
    }
    while (!loopDevice.empty() && loopDevice.back() == '\n') loopDevice.pop_back();
    runShell("mkdir -p '" + mountPoint + "'");
    // flushoncommit: a snapshot holds every byte written before it, not only
    // what had reached the disk, so that a whole version is whole in it.
    if (runShell("mount -t btrfs -o flushoncommit '" + loopDevice + "' '" + mountPoint + "' 2>/dev/null") != 0)
      GTEST_SKIP() << "mounting a btrfs loop device is refused here (no btrfs in this kernel, or no mount rights)";
    mounted = true;
  }

  void TearDown() override {
    if (writer && writer->started() && !writer->reaped()) (void)platform::stopChild(*writer, std::chrono::seconds(2));
    if (mounted && runShell("umount '" + mountPoint + "'") != 0) runShell("umount -l '" + mountPoint + "'");
    if (!loopDevice.empty()) runShell("losetup -d '" + loopDevice + "'");
    SnapshotEngine::TearDown();
  }

 public:
  // Replaces the file, over and over, with one version after the other
  // (each written whole beside it and renamed over it, so that every state
  // of the volume holds one whole version), until the file "stop" appears.
  void startRewriting(const std::string& file) {
    const std::string spare = mountPoint + "/spare";
    const std::string loop = "mkdir -p '" + spare + "'; while [ ! -e '" + dir.file("stop") +
                             "' ]; do for v in A B C D; do head -c " + std::to_string(kVersionBytes) +
                             " /dev/zero | tr '\\000' \"$v\" > '" + spare + "/next' && mv '" + spare + "/next' '" +
                             file + "'; done; done";
    platform::SpawnRequest request;
    request.argv = {"/bin/sh", "-c", loop};
    request.captureOutput = false;
    writer = std::make_unique<platform::ChildProcess>();
    ASSERT_EQ(0u, platform::spawnChild(request, *writer));
  }

  void stopRewriting() {
    writeFile(dir.file("stop"), "");
    platform::ExitStatus status;
    if (!platform::waitChild(*writer, platform::deadlineAfter(kPatienceSeconds), status))
      (void)platform::stopChild(*writer, std::chrono::seconds(2));
  }

  // The session log's snapshot and warning lines: what a failed check
  // prints, so that a copy left behind shows how its release went.
  std::string snapshotLines() {
    std::string lines, line;
    std::istringstream in(sessionLog());
    while (std::getline(in, line))
      if (line.find("VSS") != std::string::npos || line.find("Warning") != std::string::npos) lines += line + "\n";
    return lines;
  }

  std::string snapshotsLeft() {
    std::string out;
    runShell("btrfs subvolume list -o '" + mountPoint + "'; ls -a '" + mountPoint + "' | grep vorn-snapshot", &out);
    return out;
  }

  std::string image, mountPoint, loopDevice;
  bool mounted = false;
  std::unique_ptr<platform::ChildProcess> writer;
};

// A file rewritten all through the backup is backed up as one of the
// versions written, read from the snapshot, and the snapshot is gone after
// the run.
TEST_F(BtrfsVolume, BacksUpOneConsistentVersionOfAFileBeingRewritten) {
  const std::string data = mountPoint + "/data";
  runShell("mkdir -p '" + data + "'");
  const std::string file = data + "/busy.bin";
  writeFile(file, std::string(kVersionBytes, 'A'));
  writeFile(data + "/quiet.txt", "unchanged\n");
  writeIni({"debug=1"});
  selectFolder(data);
  startRewriting(file);

  const EngineExit exit = run({"-upload", "0"});
  stopRewriting();
  ASSERT_EQ(0, exit.status) << exit.output;

  const std::string log = sessionLog();
  EXPECT_NE(std::string::npos, log.find("VSS SNAPSHOT SUCCESSFUL"));
  EXPECT_NE(std::string::npos, log.find("VSS reading [" + file + "] from the snapshot [" + mountPoint +
                                        "/.vorn-snapshot-"));
  EXPECT_EQ("", snapshotsLeft()) << snapshotLines();

  const std::string backedUp = restored(data, "busy.bin");
  bool oneVersion = false;
  for (const char* v = kVersions; *v != '\0'; ++v) oneVersion = oneVersion || backedUp == std::string(kVersionBytes, *v);
  EXPECT_TRUE(oneVersion) << "the backed-up file mixes versions (" << backedUp.size() << " bytes)";
  EXPECT_EQ("unchanged\n", restored(data, "quiet.txt"));
}

// A volume that holds no selected path is not copied; a file of a volume
// outside the set is read live, and the log says so.
TEST_F(BtrfsVolume, CopiesOnlyVolumesThatHoldASelectedPath) {
  const std::string elsewhere = outside.file("live");
  runShell("mkdir -p '" + elsewhere + "'");
  writeFile(elsewhere + "/plain.txt", "live\n");
  writeIni({"debug=1"});
  selectFolder(elsewhere);

  const EngineExit exit = run({"-upload", "0"});
  ASSERT_EQ(0, exit.status) << exit.output;
  const std::string log = sessionLog();
  EXPECT_EQ(std::string::npos, log.find("AddToSnapshotSet(" + mountPoint + ")"));
  const bool saysLive = log.find("VSS reading [" + elsewhere + "/plain.txt] live") != std::string::npos ||
                        log.find("not a local volume [-1]; vssSnapFile([" + elsewhere + "/plain.txt]") != std::string::npos;
  EXPECT_TRUE(saysLive);
  EXPECT_EQ(std::string::npos, log.find("from the snapshot [" + mountPoint));
  EXPECT_EQ("", snapshotsLeft()) << snapshotLines();
}

// The self-test with its cache folder on the volume copies both test files
// from the snapshot and leaves no snapshot behind. The small volume cannot
// keep the default free space beside the job end's archives.
TEST_F(BtrfsVolume, SelfTestCopiesFromTheSnapshot) {
  writeIni({"cache=" + mountPoint + "/cache", "keepfreemb=0"});
  runShell("mkdir -p '" + mountPoint + "/cache'");
  const EngineExit exit = run({"-vss"});
  EXPECT_EQ(0, exit.status) << exit.output;
  EXPECT_NE(std::string::npos, exit.output.find("VSS snapshot test was ABLE to open snapshot of locked file [" +
                                                mountPoint + "/.vorn-snapshot-"));
  EXPECT_NE(std::string::npos, exit.output.find("VSS test successful"));
  EXPECT_NE(std::string::npos, exit.output.find("VSS can snapshot volume [" + mountPoint + "]")) << exit.output;
  EXPECT_EQ("", snapshotsLeft()) << snapshotLines();
}

// With its cache folder on a volume that cannot be copied the self-test
// does not pass: it names that volume, and the btrfs one it could copy.
TEST_F(BtrfsVolume, SelfTestOnAVolumeWithoutSnapshotsFails) {
  std::string type, point;
  runShell("stat -f -c %T '" + dir.path() + "'", &type);
  if (type.rfind("btrfs", 0) == 0) GTEST_SKIP() << "the test folder itself is on btrfs";
  runShell("stat -c %m '" + dir.path() + "'", &point);
  while (!point.empty() && point.back() == '\n') point.pop_back();
  const EngineExit exit = run({"-vss"});
  EXPECT_NE(0, exit.status) << exit.output;
  EXPECT_EQ(std::string::npos, exit.output.find("VSS test successful")) << exit.output;
  EXPECT_NE(std::string::npos, exit.output.find("VSS cannot snapshot volume [" + point + "]")) << exit.output;
  EXPECT_NE(std::string::npos, exit.output.find("VSS can snapshot volume [" + mountPoint + "]")) << exit.output;
  EXPECT_EQ(2, exit.status) << exit.output;
  EXPECT_NE(std::string::npos, exit.output.find("return code is 2; check log file for more details")) << exit.output;
  EXPECT_NE(std::string::npos, exit.output.find("problem encountered during VSS test\n")) << exit.output;
  EXPECT_EQ("", snapshotsLeft()) << snapshotLines();
}

// A snapshot left by an engine killed with SIGKILL (as the service's
// watchdog kills) is deleted at the start of the next snapshot sequence of
// the installation; a snapshot that another installation made, named alike,
// stays. The kill comes while the copy exists: a btrfs on PATH runs the real
// one and then holds the engine there until the test lets it go.
TEST_F(BtrfsVolume, SnapshotOfAKilledEngineIsDeletedByTheNextSequence) {
  std::string real;
  ASSERT_EQ(0, runShell("command -v btrfs", &real));
  while (!real.empty() && real.back() == '\n') real.pop_back();
  const std::string tools = dir.file("tools");
  runShell("mkdir -p '" + tools + "'");
  const std::string hold = dir.file("hold"), snapped = dir.file("snapped");
  writeFile(tools + "/btrfs", "#!/bin/sh\n'" + real + "' \"$@\"; rc=$?\nif [ \"$1 $2\" = 'subvolume snapshot' ] && [ -e '" +
                                   hold + "' ]; then touch '" + snapped + "'; while [ -e '" + hold +
                                   "' ]; do sleep 0.05; done; fi\nexit $rc\n");
  runShell("chmod 755 '" + tools + "/btrfs'");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (tools + ":" + path).c_str(), 1);

  const std::string data = mountPoint + "/data";
  runShell("mkdir -p '" + data + "'");
  writeFile(data + "/file.txt", "to back up\n");
  selectFolder(data);
  writeFile(hold, "");
  auto engine = start({"-upload", "0"});
  const bool held = appears(snapped);
  ASSERT_EQ(0, kill(engine->pid(), SIGKILL));
  EXPECT_TRUE(platform::removeFileIfPresent(hold).ok());
  finish(*engine);
  ASSERT_TRUE(held) << "the engine never made its snapshot";
  ASSERT_NE("", snapshotsLeft()) << "the killed engine's snapshot is not there";

  const std::string foreign = mountPoint + "/.vorn-snapshot-0000DEAD-0000";
  ASSERT_EQ(0, runShell("'" + real + "' subvolume snapshot -r '" + mountPoint + "' '" + foreign + "' >/dev/null"));
  const EngineExit next = run({"-upload", "0"});
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(0, next.status) << next.output;
  std::string left;
  runShell("ls -a '" + mountPoint + "' | grep vorn-snapshot", &left);
  EXPECT_EQ(".vorn-snapshot-0000DEAD-0000\n", left);
  EXPECT_FALSE(platform::pathExists(dir.file("vorn.snapshots")));
  runShell("'" + real + "' subvolume delete '" + foreign + "' >/dev/null");
}

}  // namespace
}  // namespace vorn::test
