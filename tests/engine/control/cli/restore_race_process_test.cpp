// A restore into a folder that another user owns, raced by that user: while
// the engine restores some 3,000 files below the destination, the owner
// swaps a folder on the way to them for a link to a folder only root may
// write (renameat2 with RENAME_EXCHANGE, in a loop). Nothing lands there,
// nor anywhere else outside the destination.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>

#include "engine/control/backed_up_fixture.h"

namespace vorn::test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr int kFiles = 3000;

std::string contentOf(int n) { return "backed-up file " + std::to_string(n) + "\n"; }

// The other user: a child that becomes nobody and swaps the entries "sub"
// and "swap" of the folder it was given open, over and over, until it is
// killed. It says so on its pipe after its first swap.
class Swapper {
 public:
  explicit Swapper(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int ready[2];
    if (fd < 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      for (bool said = false;;) {
        if (::syscall(SYS_renameat2, fd, "sub", fd, "swap", RENAME_EXCHANGE) != 0) ::_exit(3);
        if (!said) said = ::write(ready[1], "1", 1) == 1;
      }
    }
    ::close(fd);
    ::close(ready[1]);
    char byte = 0;
    swapping_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~Swapper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool swapping() const { return swapping_; }

 private:
  pid_t pid_ = -1;
  bool swapping_ = false;
};

// The backed-up tree: kFiles files in one folder, backed up by the engine.
class RacedRestore : public SelectedTree {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the other user is played by a child that root makes nobody";
    SelectedTree::SetUp();
    std::filesystem::create_directories(tree() + "/sub");
    for (int n = 0; n < kFiles; ++n) writeFile(tree() + "/sub/file" + std::to_string(n), contentOf(n));
    const EngineExit backup = run({"-upload"});
    ASSERT_EQ(0, backup.status) << backup.output;
    backedUp = filesBelow(tree());
  }

  static std::map<std::string, std::string> filesBelow(const std::string& root) {
    return BackedUpFolder::filesBelow(root);
  }
  // Where a restore below destination puts the tree.
  std::string restoredTree(const std::string& destination) const { return destination + tree(); }

  // The destination and the folders below it down to the tree's, owned by
  // nobody, with the link to swap in beside "sub".
  void prepare(const std::string& destination, const std::string& rootOnly) {
    const std::string treeFolder = restoredTree(destination);
    std::filesystem::create_directories(treeFolder + "/sub");
    for (std::string at = treeFolder + "/sub"; at.size() >= destination.size(); at = platform::parentOf(at))
      ASSERT_EQ(0, ::lchown(at.c_str(), kNobody, kNogroup)) << at;
    std::filesystem::create_symlink(rootOnly, treeFolder + "/swap");
    ASSERT_EQ(0, ::lchown((treeFolder + "/swap").c_str(), kNobody, kNogroup));
  }

  std::map<std::string, std::string> backedUp;
};

TEST_F(RacedRestore, AnotherUsersLinkSwapsWriteNothingOutsideTheDestination) {
  const std::string rootOnly = dir.file("root-only");
  ASSERT_TRUE(platform::makeDirectory(rootOnly, 0700).ok());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string destination = dir.file("out" + std::to_string(round));
    prepare(destination, rootOnly);
    EngineExit r;
    {
      Swapper other(restoredTree(destination));
      ASSERT_TRUE(other.swapping());
      r = run({"-r", destination + "/", tree(), "1", "M", "1"});
    }
    const auto landed =
        std::distance(std::filesystem::directory_iterator(rootOnly), std::filesystem::directory_iterator{});
    EXPECT_EQ(0, landed) << "entries landed in the root-only folder\n" << r.output.substr(0, 2000);
    EXPECT_EQ("", BackedUpFolder::treeDifference(backedUp, filesBelow(tree()))) << "the backed-up tree changed";
    // What was restored is whole, wherever the swaps left its folder.
    for (const auto& [name, bytes] : filesBelow(restoredTree(destination))) {
      const std::string number = name.substr(name.find("file") + 4);
      EXPECT_EQ(contentOf(std::stoi(number)), bytes) << name;
    }
  }
}

}  // namespace
}  // namespace vorn::test
