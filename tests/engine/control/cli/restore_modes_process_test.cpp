// What a restore gives back besides the content: a tree with executables,
// private files, a folder closed to others and one closed to its own owner
// (and, as root, files, a setuid tool and a link owned by another user) is
// backed up with "-upload" and restored with "-r" below a destination by the
// engine program; every entry comes back with its mode bits, and as root
// with its owner and group. A catalogue of an older build, which recorded
// none, restores as it always did.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/control/engine_fixture.h"

namespace vorn {
namespace {

using test::EngineExit;

constexpr uid_t kOther = 65534;  // nobody
constexpr gid_t kOtherGroup = 65533;

struct Entry {
  std::string relative;  // below the tree; a folder ends in '/'
  mode_t mode;
  bool otherOwner;  // owned by kOther:kOtherGroup (as root only)
  bool link = false;
};

class RestoreModes : public test::EngineFolder {
 protected:
  void SetUp() override {
    EngineFolder::SetUp();
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
    asRoot = ::geteuid() == 0;
    entries = {
        {"run.sh", 0755, false},          {"shared.txt", 0640, false},      {"secret.txt", 0600, false},
        {"team/", 0750, false},           {"team/notes.txt", 0644, false},  {"sealed/", 0500, false},
        {"sealed/kept.txt", 0444, false}, {"tool", 04755, false},           {"sticky/", 01777, false},          {"sticky/drop.txt", 0666, false},
    };
    if (asRoot) {
      entries.push_back({"nobody.txt", 0640, true});
      entries.push_back({"nobody-tool", 06750, true});
      entries.push_back({"nobody-folder/", 02770, true});
      entries.push_back({"nobody-folder/inside.txt", 0660, true});
      entries.push_back({"nobody-link", 0777, true, true});
    }
    makeTree();
    test::writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree() + " /s\n");
    const EngineExit backup = run({"-upload"});
    ASSERT_EQ(0, backup.status) << backup.output;
  }

  // Entries are made in list order, a folder before what it holds; the
  // modes go on last, deepest first, so a closed folder takes its files.
  void makeTree() {
    std::filesystem::create_directories(tree());
    for (const Entry& e : entries) {
      const std::string path = tree() + "/" + e.relative;
      if (e.link)
        std::filesystem::create_symlink("nobody.txt", path);
      else if (e.relative.back() == '/')
        std::filesystem::create_directory(path);
      else
        test::writeFile(path, "content of " + e.relative + "\n");
    }
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
      const std::string path = tree() + "/" + e->relative;
      if (e->otherOwner) {
        ASSERT_EQ(0, ::lchown(path.c_str(), kOther, kOtherGroup)) << path;
      }
      if (!e->link) {
        ASSERT_EQ(0, ::chmod(path.c_str(), e->mode)) << path;
      }
    }
  }

  // The engine runs "-r" of the whole tree below destination.
  void restoreTo(const std::string& destination) {
    const EngineExit r = run({"-r", destination + "/", tree(), "1", "M", "1"});
    ASSERT_EQ(0, r.status) << r.output;
  }

  static struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st;
  }

  test::TempDir data;
  std::string tree() const { return data.file("tree"); }
  bool asRoot = false;
  std::vector<Entry> entries;
};

TEST_F(RestoreModes, ModesOwnersAndGroupsComeBack) {
  const std::string destination = data.file("restored");
  restoreTo(destination);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.relative);
    const std::string path = destination + tree() + "/" + e.relative;
    const struct stat got = lstatOf(path);
    EXPECT_EQ(e.link, S_ISLNK(got.st_mode));
    if (!e.link && e.relative.back() != '/') {
      EXPECT_EQ("content of " + e.relative + "\n", test::readFile(path));
    }
    // Without root no owner is given back, and no setuid or setgid bit
    // is left on a file of the restoring user.
    const mode_t expected = asRoot ? e.mode : e.mode & ~06000;
    if (!e.link) {
      EXPECT_EQ(expected, got.st_mode & 07777);
    }
    EXPECT_EQ(e.otherOwner ? kOther : ::geteuid(), got.st_uid);
    EXPECT_EQ(e.otherOwner ? kOtherGroup : ::getegid(), got.st_gid);
  }
  // Nothing above the tree is the tree's: the destination's own folders
  // keep the mode they were made with.
  EXPECT_EQ(lstatOf(destination).st_mode & 07777, lstatOf(destination + data.path()).st_mode & 07777);
}

// Rows written by older builds carry no mode or owner: files come back
// readable by their owner alone, folders as made, owned by the restoring
// user.
TEST_F(RestoreModes, ACatalogueWithoutModesRestoresWithTheDefaults) {
  for (const char* table : {"Files", "Dirs", "Links"})
    sql(std::string("UPDATE ") + table + " SET permission=0;", dir.file("fs.db"));
  const std::string destination = data.file("restored");
  restoreTo(destination);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const Entry& e : entries) {
    if (e.link) continue;
    SCOPED_TRACE(e.relative);
    const struct stat got = lstatOf(destination + tree() + "/" + e.relative);
    EXPECT_EQ(e.relative.back() == '/' ? 0755 & ~mask : 0600u, got.st_mode & 07777);
    EXPECT_EQ(::geteuid(), got.st_uid);
  }
}

}  // namespace
}  // namespace vorn
