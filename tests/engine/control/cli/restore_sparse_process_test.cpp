// A sparse file restored by the engine comes back sparse: a file of a few
// hundred MiB that holds a few KiB of data, and a file of nothing but a
// hole, take about the room their data takes, and read back byte for byte
// as they were backed up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine/control/backed_up_fixture.h"

namespace vorn::test {
namespace {

constexpr int64_t kJan10 = 1736510400;  // 2025-01-10 12:00 UTC
constexpr off_t kMiB = 1024 * 1024;

struct Piece {
  off_t at;
  std::string bytes;
};

// Makes a file of the length given whose only data are the pieces.
void makeSparse(const std::string& path, off_t length, const std::vector<Piece>& pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (const Piece& p : pieces)
    ASSERT_EQ(static_cast<ssize_t>(p.bytes.size()), ::pwrite(fd, p.bytes.data(), p.bytes.size(), p.at));
  ASSERT_EQ(0, ::ftruncate(fd, length));
  ASSERT_EQ(0, ::close(fd));
}

off_t allocatedBytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return static_cast<off_t>(st.st_blocks) * 512;
}

// Whether both files hold the same bytes, read a MiB at a time.
bool sameBytes(const std::string& a, const std::string& b) {
  const int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
  bool same = fa >= 0 && fb >= 0;
  std::string ba(kMiB, '\0'), bb(kMiB, '\0');
  while (same) {
    const ssize_t ra = ::read(fa, ba.data(), ba.size()), rb = ::read(fb, bb.data(), bb.size());
    same = ra == rb && ra >= 0 && std::memcmp(ba.data(), bb.data(), static_cast<size_t>(ra)) == 0;
    if (ra <= 0) break;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

using SparseRestore = BackedUpFolder;

TEST_F(SparseRestore, HolesComeBackAsHoles) {
  struct File {
    std::string name;
    off_t length;
    std::vector<Piece> pieces;
  };
  const std::vector<File> files = {
      // Data in its first block and in the middle, a hole at its end.
      {"mostly-hole.img", 300 * kMiB, {{0, std::string(4096, 'h')}, {150 * kMiB + 12345, std::string(3000, 'm')}}},
      // Nothing but a hole, ending in part of a block.
      {"all-hole.img", 3 * kMiB + 5, {}},
  };
  for (const File& f : files) {
    makeSparse(tree + "/" + f.name, f.length, f.pieces);
    ASSERT_EQ(0u, platform::setModifyTime(tree + "/" + f.name, kJan10, 0));
  }
  backUp(catalogueDate(2026, 1, 5));
  const std::string dest = dir.file("out") + "/";
  const EngineExit r = run({"-r", dest, tree, "1", "M", "1"});
  ASSERT_EQ(0, r.status) << r.output;
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const std::string restored = restoredTree(dest) + "/" + f.name;
    EXPECT_EQ(f.length, static_cast<off_t>(platform::statPath(restored).size));
    // The blocks that hold data are written whole; no hole is filled.
    EXPECT_LE(allocatedBytes(restored), static_cast<off_t>(f.pieces.size()) * 2 * kMiB);
    EXPECT_TRUE(sameBytes(tree + "/" + f.name, restored));
  }
}

}  // namespace
}  // namespace vorn::test
