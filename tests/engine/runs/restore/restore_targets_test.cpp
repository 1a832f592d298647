// The targets of a restore fed what a damaged or hostile catalogue may hold
// (".." and "." steps, empty steps, absolute paths inside a name, NUL and
// control bytes, names longer than the system allows, text that reads as
// escaped dots) and what another user may have put on the way (links and
// files where a folder must be, on the way to the destination and below
// it): each stored path is refused, or its target and the folder it is made
// in stay inside the destination. Whole runs with a ".." folder or a link in
// the destination, and links swapped in while a run goes on, are the engine
// program's tests (tests/engine/control/cli).
#include "engine/runs/restore/restore_targets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/foundation/log/logger.h"
#include "engine/runs/restore/restore_run.h"
#include "engine/runs/restore/restore_run_state.h"
#include "platform/errors.h"
#include "platform/fs/file_names.h"
#include "support/test_support.h"

namespace vorn {
namespace {

using test::TempDir;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// The "\xEF\xBF\xBD" mark followed by two hexadecimal digits stands for a
// byte from 0x80 up only (file_names.h): this text is a name of its own,
// never "..".
const std::string kMarkedDots = "\xEF\xBF\xBD" "2E" "\xEF\xBF\xBD" "2E";

// Every step below the destination, as the system is given it, is one plain
// name: not empty, not "." or "..", without '/' or NUL.
::testing::AssertionResult plainStepsBelow(const std::string& destination, const std::string& target) {
  std::string root = destination;
  if (!root.empty() && root.back() != '/') root += '/';
  if (target.compare(0, root.size(), root) != 0)
    return ::testing::AssertionFailure() << "[" << target << "] is not below [" << root << "]";
  const std::string bytes = platform::nameBytes(target.substr(root.size()));
  size_t start = 0;
  while (start <= bytes.size()) {
    const size_t end = std::min(bytes.find('/', start), bytes.size());
    const std::string step = bytes.substr(start, end - start);
    if (step.empty() || step == "." || step == ".." || step.find('\0') != std::string::npos)
      return ::testing::AssertionFailure() << "step [" << step << "] of [" << target << "]";
    start = end + 1;
  }
  return ::testing::AssertionSuccess();
}

struct StoredPath {
  const char* what;
  std::string path;
  // The target below the destination (without its leading '/'); none when
  // the path is refused.
  std::optional<std::string> relative;
  bool keptInModeEvery;  // mode 4 puts its dates in front of the last name
};

const std::string kLongName(4000, 'n');

std::vector<StoredPath> hostilePaths() {
  return {
      {"a .. step that climbs out", "/home/u/../../../etc/passwd", std::nullopt, false},
      {"a leading .. step", "/../outside/f", std::nullopt, false},
      {".. as the folder's last step", "/home/u/../f", std::nullopt, false},
      {".. as the name", "/home/u/..", std::nullopt, true},
      {"only ..", "/..", std::nullopt, true},
      {"a . step", "/home/./u/f", std::nullopt, false},
      {". as the name", "/home/u/.", std::nullopt, true},
      {"an empty step", "/home//u/f", std::nullopt, false},
      {"an absolute path as the name", "/home/u/" + std::string("/etc/passwd"), std::nullopt, false},
      {"an absolute path as a folder's name", "/home/u//etc/cron.d/", std::nullopt, false},
      {"a closing '/' (an empty name)", "/home/u/", std::nullopt, true},
      {"the root alone", "/", std::nullopt, true},
      {"nothing", "", std::nullopt, false},
      {"a relative path", "home/u/f", std::nullopt, false},
      {"a relative .. path", "../f", std::nullopt, false},
      {"a name that is .. without the folder", "..", std::nullopt, false},
      {"a NUL that hides a .. step", std::string("/home/u/f\0/../../x", 18), std::nullopt, false},
      {"a NUL at the end", std::string("/home/u/f\0", 10), std::nullopt, false},
      {"a name with '/' in it", "/home/u/" + std::string("a/b"), "home/u/a/b", true},
      {"names of dots that are no step", "/home/u/.../..f/f..", "home/u/.../..f/f..", true},
      {"control bytes and an escape sequence", "/home/u/\x01\n\x7f\x1b[2J", "home/u/\x01\n\x7f\x1b[2J", true},
      {"a backslash path", "/home/u/..\\..\\etc", "home/u/..\\..\\etc", true},
      {"text that reads as escaped dots", "/home/u/" + kMarkedDots + "/f", "home/u/" + kMarkedDots + "/f", true},
      {"a very long name", "/home/u/" + kLongName, "home/u/" + kLongName, true},
  };
}

// restoreTargetFor, with a destination (with and without its closing '/')
// and for original paths: a refused path gives no target; any other keeps
// every step a plain name below the destination.
TEST(RestoreTargets, HostileCataloguePathsAreRefusedOrStayBelowTheDestination) {
  for (const StoredPath& c : hostilePaths()) {
    SCOPED_TRACE(c.what);
    for (const std::string destination : {"/restore/to/", "/restore/to", ""}) {
      SCOPED_TRACE("destination [" + destination + "]");
      std::string target = "unchanged";
      const bool kept = restoreTargetFor(destination, c.path, target);
      ASSERT_EQ(c.relative.has_value(), kept) << target;
      if (!kept) {
        EXPECT_EQ("unchanged", target);
        continue;
      }
      EXPECT_EQ(destination.empty() ? c.path : "/restore/to/" + *c.relative, target);
      EXPECT_TRUE(plainStepsBelow(destination.empty() ? "/" : destination, target));
    }
  }
}

// A run's state for placeTarget, below a destination that is never made
// (placing a target makes no folder); the errors of its session log are
// recorded.
class PlacedTargets : public ::testing::Test {
 protected:
  PlacedTargets() {
    setSessionLogPath(dir.file("session.html"));
    setMessageSink([this](int level, const std::string& text, const std::string&, uint32_t) {
      std::lock_guard<std::mutex> g(lock);
      if (level <= kLogError) errors.push_back(text);
      return 0;
    });
  }
  ~PlacedTargets() override {
    setMessageSink(nullptr);
    setSessionLogPath("");
  }

  size_t errorCount() {
    std::lock_guard<std::mutex> g(lock);
    return errors.size();
  }

  TempDir dir;
  Settings settings;
  std::mutex lock;
  std::vector<std::string> errors;
};

// placeTarget in mode 1 and in mode 4: the names mode 4 makes (its dates in
// front of the last name) may turn a refused name into a plain one, never a
// refused folder into one outside; every refusal is logged.
TEST_F(PlacedTargets, EachModeRefusesOrPlacesBelowTheDestination) {
  for (const RestoreMode mode : {kRestoreLatest, kRestoreEvery}) {
    RestoreRequest request;
    request.destination = "/restore/to/";
    request.mode = mode;
    RestoreRun run(settings, request, true);
    for (const StoredPath& c : hostilePaths()) {
      SCOPED_TRACE(std::string(c.what) + (mode == kRestoreEvery ? " (every version)" : ""));
      const bool expected = mode == kRestoreEvery ? c.keptInModeEvery : c.relative.has_value();
      const size_t errorsBefore = errorCount();
      std::string target;
      ASSERT_EQ(expected, placeTarget(run, c.path, 133000000000000000LL, 133000000000000000LL, "f1", target))
          << target;
      EXPECT_EQ(expected ? errorsBefore : errorsBefore + 1, errorCount());
      if (!expected) continue;
      EXPECT_TRUE(plainStepsBelow(request.destination, target));
      const std::string name = c.path.substr(c.path.find_last_of('/') + 1);
      if (mode == kRestoreEvery) {
        EXPECT_TRUE(target.ends_with("_" + name) && target.find("backup_date_") != std::string::npos) << target;
      } else {
        EXPECT_EQ(request.destination + *c.relative, target);
      }
    }
  }
}

// Whether the open folder is the folder inside or one below it: its ".."
// steps are walked up to "/".
bool isAtOrBelow(const platform::OpenFolder& folder, const std::string& inside) {
  struct stat want {};
  if (::stat(inside.c_str(), &want) != 0) return false;
  int fd = ::openat(folder.fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int up = 0; fd >= 0 && up < 200; ++up) {
    struct stat at {};
    if (::fstat(fd, &at) != 0) break;
    if (at.st_dev == want.st_dev && at.st_ino == want.st_ino) {
      ::close(fd);
      return true;
    }
    const int parent = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above {};
    const bool atRoot = parent >= 0 && ::fstat(parent, &above) == 0 && above.st_dev == at.st_dev &&
                        above.st_ino == at.st_ino;
    ::close(fd);
    fd = atRoot ? (::close(parent), -1) : parent;
  }
  if (fd >= 0) ::close(fd);
  return false;
}

size_t entriesIn(const std::string& folder) {
  size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(folder); it != std::filesystem::recursive_directory_iterator();
       ++it)
    ++n;
  return n;
}

// A destination and a folder beside it that nothing may reach: "outside"
// holds one file.
class TargetFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    destination = dir.file("dest");
    outside = dir.file("outside");
    std::filesystem::create_directories(destination);
    std::filesystem::create_directories(outside);
    test::writeFile(outside + "/file", "outside");
  }

  // A link another user made: owned by nobody when the test runs as root.
  static void plantLink(const std::string& text, const std::string& at) {
    std::filesystem::create_symlink(text, at);
    if (::geteuid() == 0) {
      ASSERT_EQ(0, ::lchown(at.c_str(), kNobody, kNogroup)) << at;
    }
  }

  TempDir dir;
  std::string destination, outside;
};

// Below a destination (each case its own): the folder of each target is
// made inside it, or refused with the error the walk met; nothing outside is
// made or changed, and a file where a folder must be is left as it was.
TEST_F(TargetFolders, BelowTheDestinationNoLinkOrFileLeadsOut) {
  std::string deep;
  for (int i = 0; i < 45; ++i) deep += "/" + std::string(100, static_cast<char>('a' + i % 26));
  const std::string& out = outside;
  const struct {
    const char* what;
    std::function<void(const std::string& dest)> plant;
    std::string folder;  // below the destination, without its leading '/'
    uint32_t error;      // 0: made inside the destination
  } cases[] = {
      {"another user's link to a folder outside, on the way",
       [&](const std::string& dest) {
         std::filesystem::create_directories(dest + "/a");
         plantLink(out, dest + "/a/b");
       },
       "a/b/c", platform::kErrorCantResolveFilename},
      {"a link that climbs out by ..", [&](const std::string& dest) { plantLink("../outside", dest + "/up"); },
       "up/c", platform::kErrorCantResolveFilename},
      {"a link to a folder inside the destination",
       [&](const std::string& dest) {
         std::filesystem::create_directories(dest + "/real");
         plantLink(dest + "/real", dest + "/alias");
       },
       "alias/c", platform::kErrorCantResolveFilename},
      {"the restoring user's own link to a folder inside the destination",
       [&](const std::string& dest) {
         std::filesystem::create_directories(dest + "/real");
         std::filesystem::create_symlink("real", dest + "/own");
       },
       "own/c", platform::kErrorCantResolveFilename},
      {"a dangling link where a folder must be is not made through",
       [&](const std::string& dest) { plantLink(out + "/made", dest + "/dangling"); }, "dangling",
       platform::kErrorCantResolveFilename},
      {"a link to a file where a folder must be",
       [&](const std::string& dest) { plantLink(out + "/file", dest + "/tofile"); }, "tofile/c",
       platform::kErrorCantResolveFilename},
      {"a file where a folder must be", [&](const std::string& dest) { test::writeFile(dest + "/plain", "kept"); },
       "plain/c", platform::kErrorDirectory},
      {"a name longer than the system allows", [](const std::string&) {}, std::string(300, 'n') + "/c",
       platform::kErrorFilenameExcedRange},
      {"a path longer than the system's limit", [](const std::string&) {}, deep.substr(1), 0},
      {"control bytes in names", [](const std::string&) {}, "\x01\n\x7f/\x1b[2J", 0},
      {"text that reads as escaped dots", [](const std::string&) {}, kMarkedDots + "/" + kMarkedDots, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dest = destination + std::to_string(++n);
    std::filesystem::create_directories(dest);
    ASSERT_NO_FATAL_FAILURE(c.plant(dest));
    FolderCache folders(dest + "/");
    uint32_t error = 12345;
    const FolderCache::Handle opened = folders.open(dest + "/" + c.folder, true, error);
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(c.error == 0, opened != nullptr);
    if (opened != nullptr) {
      EXPECT_TRUE(isAtOrBelow(*opened, dest));
    }
    EXPECT_EQ(1u, entriesIn(outside)) << "something was made outside";
    EXPECT_EQ("outside", test::readFile(outside + "/file"));
    if (std::filesystem::exists(dest + "/plain")) {
      EXPECT_EQ("kept", test::readFile(dest + "/plain"));
    }
  }
  // The marked text is a folder name of its own, never "..".
  EXPECT_TRUE(std::filesystem::is_directory(destination + std::to_string(n) + "/" + kMarkedDots + "/" + kMarkedDots));
}

// Folders the cache is asked for that are not below its destination: one
// beside it whose name starts with the destination's, and one through a ..
// step (never a target restoreTargetFor gives) are refused and made nowhere.
TEST_F(TargetFolders, AFolderNotBelowTheDestinationIsRefused) {
  for (const std::string& folder : {destination + "-beside/c", destination + "/a/../../outside/c", outside}) {
    SCOPED_TRACE(folder);
    FolderCache folders(destination);
    uint32_t error = 0;
    EXPECT_EQ(nullptr, folders.open(folder, true, error));
    EXPECT_EQ(platform::kErrorBadPathName, error);
    EXPECT_FALSE(std::filesystem::exists(destination + "-beside"));
    EXPECT_EQ(1u, entriesIn(outside));
  }
}

// The way to the destination, and to original paths, follows only the links
// root (or the restoring user) made in a folder no one else may change:
// another user's link, or root's in a folder another user may write, stops
// the walk there; the same link of root's in root's own folder is followed.
TEST_F(TargetFolders, OnTheWayOnlyTheTrustedUsersLinksAreFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's link is made by root for nobody";
  const std::string way = dir.file("way");
  const struct {
    const char* what;
    uid_t linkOwner;
    uid_t folderOwner;
    mode_t folderMode;
    bool followed;
  } cases[] = {
      {"another user's link in root's folder", kNobody, 0, 0755, false},
      {"root's link in a folder another user owns", 0, kNobody, 0755, false},
      {"root's link in a folder every user may write", 0, 0, 0777, false},
      {"root's link in root's folder", 0, 0, 0755, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(way);
    std::filesystem::create_directories(way);
    const std::string link = way + "/to-outside";
    std::filesystem::create_symlink(outside, link);
    ASSERT_EQ(0, ::lchown(link.c_str(), c.linkOwner, c.linkOwner));
    ASSERT_EQ(0, ::chown(way.c_str(), c.folderOwner, c.folderOwner));
    ASSERT_EQ(0, ::chmod(way.c_str(), c.folderMode));
    for (const std::string& root : {link + "/", std::string()}) {
      SCOPED_TRACE(root.empty() ? "original paths" : "a destination through the link");
      FolderCache folders(root);
      uint32_t error = 0;
      const FolderCache::Handle opened = folders.open(link + "/made", true, error);
      EXPECT_EQ(c.followed ? 0u : platform::kErrorCantResolveFilename, error);
      EXPECT_EQ(c.followed, std::filesystem::exists(outside + "/made"));
      if (opened != nullptr) {
        EXPECT_TRUE(isAtOrBelow(*opened, outside));
      }
      std::filesystem::remove_all(outside + "/made");
    }
  }
}

}  // namespace
}  // namespace vorn
