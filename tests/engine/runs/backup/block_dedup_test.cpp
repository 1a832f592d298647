// The cut of one file version: the edge cases of the cut as one table, the
// content rebuilt from the vault for files around the block boundaries, a
// file read once (a pipe), and the failures that leave a version pending.
#include "engine/runs/backup/block_dedup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "engine/vaults/slots/vault_slots.h"
#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/fs/file_handle.h"
#include "engine/runs/backup/dedup_fixture.h"

namespace vorn {
namespace {

using test::DedupTest;
using test::digestOf;
using test::idOf;
using test::kMiB;
using test::noise;

constexpr size_t B = kMiB;

struct Piece {
  bool reference;
  uint64_t length;
  bool operator==(const Piece&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << (p.reference ? "ref " : "new ") << p.length;
}

std::vector<Piece> piecesOf(const BlockList& list) {
  std::vector<Piece> out;
  for (const auto& e : list.entries) out.push_back({e.reference != 0, e.sourceLength});
  return out;
}

struct EdgeCase {
  const char* name;
  std::vector<std::string> storedBefore;
  std::string file;
  std::vector<Piece> pieces;
};

std::vector<EdgeCase> makeEdgeCases() {
  const std::string kBlockA = noise(B, 1);
  const std::string kStored15 = noise(B + B / 2, 2);
  const std::string kZeros(B, '\0');
  const std::string head100 = noise(100, 3);
  return {
      {"EmptyFile", {}, "", {{false, 0}}},
      {"Exactly1MiB", {}, noise(B, 4), {{false, B}}},
      {"OneMiBPlus1", {}, noise(B + 1, 5), {{false, B}, {false, 1}}},
      {"OneAndAHalfMiB", {}, noise(B + B / 2, 6), {{false, B}, {false, B / 2}}},
      {"HundredBytesInsertedAtStart", {kStored15}, head100 + kStored15, {{false, 100}, {true, B}, {true, B / 2}}},
      {"EndsInOneMiBOfZeros", {kZeros, kBlockA}, head100 + kBlockA + kZeros, {{false, 100}, {true, B}, {true, B}}},
      // The last load holds less than a window: the zero block stored must
      // not match a window padded beyond the data.
      {"EndsInZerosShortOfAWindow",
       {kZeros, kBlockA},
       head100 + kBlockA + std::string(B - 100, '\0'),
       {{false, 100}, {true, B}, {false, B - 100}}},
  };
}

// The cases' megabytes are made when a case first runs, not when the program
// starts: every process of this program (one per test under the sanitizers)
// would otherwise build and copy them before its first test.
const std::vector<EdgeCase>& edgeCases() {
  static const std::vector<EdgeCase> cases = makeEdgeCases();
  return cases;
}

constexpr const char* kEdgeCaseNames[] = {"EmptyFile",
                                          "Exactly1MiB",
                                          "OneMiBPlus1",
                                          "OneAndAHalfMiB",
                                          "HundredBytesInsertedAtStart",
                                          "EndsInOneMiBOfZeros",
                                          "EndsInZerosShortOfAWindow"};

class EdgeCaseTest : public DedupTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(EdgeCaseTest, CutsRecordsAndRestores) {
  ASSERT_EQ(std::size(kEdgeCaseNames), edgeCases().size());
  const EdgeCase& c = edgeCases()[GetParam()];
  ASSERT_STREQ(kEdgeCaseNames[GetParam()], c.name);
  for (size_t i = 0; i < c.storedBefore.size(); ++i) {
    auto earlier = backup("earlier" + std::to_string(i), c.storedBefore[i]);
    ASSERT_EQ(0, earlier->result);
  }
  auto list = backup("file", c.file);
  ASSERT_TRUE(list);
  ASSERT_EQ(0, list->result);
  EXPECT_EQ(c.pieces, piecesOf(*list));
  EXPECT_EQ(c.file.size(), list->sourceBytes);

  const bool empty = c.file.empty();
  const int64_t inode = empty ? kEmptyFileInode : idOf(c.file);
  EXPECT_EQ(inode, list->inodeID);
  EXPECT_EQ(std::make_pair(inode, empty ? int64_t{0} : inode), filesRow(lastFileID));
  EXPECT_EQ(static_cast<int64_t>(c.pieces.size()), inodeRows(inode));
  EXPECT_EQ(c.file, restore(inode));
  EXPECT_EQ(empty ? 0 : 1, count(s->catalogues.fsDB, "SELECT count(*) FROM Sums WHERE sumID=?;", inode));
}

INSTANTIATE_TEST_SUITE_P(Cut, EdgeCaseTest, ::testing::Range<size_t>(0, std::size(kEdgeCaseNames)),
                         [](const auto& info) { return std::string(kEdgeCaseNames[info.param]); });

// Files around the block boundaries, cut from one base so that later files
// refer to blocks of earlier ones; stored on the calling thread and on
// transfer threads.
class ReassemblyTest : public DedupTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReassemblyTest, InodesRowsRebuildEveryFile) {
  const std::string base = noise(3 * B + 777, 9);
  std::vector<std::string> files;
  for (size_t size : {size_t{1}, B - 1, B, B + 1, 2 * B - 1, 2 * B, 2 * B + 1, 3 * B + 777})
    files.push_back(base.substr(0, size));
  files.push_back(base.substr(0, B / 3) + "inserted" + base.substr(B / 3));
  files.push_back(noise(4096, 10) + base.substr(2 * B));

  for (size_t i = 0; i < files.size(); ++i) {
    auto list = backup("f" + std::to_string(i), files[i], kDedupBlockSize, GetParam());
    ASSERT_EQ(0, list->result) << i;
    uint64_t referenced = 0;
    for (const auto& e : list->entries) referenced += e.reference ? e.sourceLength : 0;
    EXPECT_EQ(referenced, list->referencedSourceBytes);
    EXPECT_EQ(files[i].size(), list->newSourceBytes + list->referencedSourceBytes);
    EXPECT_EQ(list->storedBytes, list->newStoredBytes);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(idOf(files[i]), filesRow(static_cast<int64_t>(i + 1)).first) << i;
    EXPECT_TRUE(restore(idOf(files[i])) == files[i]) << "file " << i << " of " << files[i].size() << " bytes";
  }
  EXPECT_EQ(0u, errorLines().size());
}

INSTANTIATE_TEST_SUITE_P(Threads, ReassemblyTest, ::testing::Values(0, 3));

// The file is read once: the inodeID and the blocks come from the same
// bytes, which no second read of a changing file could promise.
struct CountedReads {
  static inline std::string path;
  static inline std::atomic<int> fd{-1};
  static inline std::atomic<uint64_t> bytes{0};
  explicit CountedReads(const std::string& file) : table(calls(file)), held(table) {}
  static platform::SystemCalls calls(const std::string& file) {
    path = file;
    bytes = 0;
    platform::SystemCalls t = platform::realSystemCalls();
    t.open = [](const char* p, int flags, mode_t mode) {
      const int opened = platform::realSystemCalls().open(p, flags, mode);
      if (path == p) fd = opened;
      return opened;
    };
    t.read = [](int f, void* buffer, size_t n) {
      const ssize_t got = platform::realSystemCalls().read(f, buffer, n);
      if (f == fd.load() && got > 0) bytes += static_cast<uint64_t>(got);
      return got;
    };
    return t;
  }
  const platform::SystemCalls table;
  const platform::SystemCallsOverride held;
};

TEST_F(DedupTest, ReadsTheFileOnceForBlocksAndDigest) {
  const std::string content = noise(2 * B + B / 2, 12);
  DedupRequest r = request("once", addFile("once", content));
  std::unique_ptr<BlockList> list;
  {
    const CountedReads counted(r.readPath);
    list = blockDifferentialBackupFile(*s, vaults, *table, r);
    EXPECT_EQ(content.size(), CountedReads::bytes.load());
  }
  ASSERT_EQ(0, list->result);
  EXPECT_EQ(idOf(content), list->inodeID);
  EXPECT_TRUE(restore(list->inodeID) == content);
}

// What the read takes for the file scanned. Live: the scanned inode on the
// scanned device, or the file now at its name in the folder scanned (a file
// renamed over it); never one of another folder, nor one whose folder is
// not known. From a snapshot (here a folder standing for the copy):
// the scanned inode, or another file in the folder that has the scanned
// folder's inode in the copy; never a file reached through a link in the
// copy, nor one on another device.
TEST_F(DedupTest, ReadsOnlyTheFileScannedLiveOrInItsSnapshotFolder) {
  for (const char* folder : {"live", "copy", "elsewhere"}) ASSERT_TRUE(platform::makeDirectory(dir.file(folder)).ok());
  const std::string content = noise(70000, 15), earlier = noise(60000, 16);
  test::writeFile(dir.file("live/f"), content);
  ASSERT_EQ(0, ::link(dir.file("live/f").c_str(), dir.file("copy/same").c_str()));  // the inode kept in the copy
  test::writeFile(dir.file("copy/f"), earlier);                                    // an earlier file at the path
  test::writeFile(dir.file("elsewhere/f"), "outside the selection");
  ASSERT_EQ(0, ::symlink(dir.file("elsewhere").c_str(), dir.file("copy/linked").c_str()));
  const platform::FileInfo scanned = platform::statPath(dir.file("live/f"));
  const platform::FileInfo copy = platform::statPath(dir.file("copy"));
  const uint64_t liveFolder = platform::statPath(dir.file("live")).inode;
  const uint64_t elsewhere = platform::statPath(dir.file("elsewhere")).inode;
  struct Case {
    const char* read;
    bool live;
    uint64_t folderInode, copyDevice;
    bool taken;
  };
  for (const Case& c : {Case{"live/f", true, 0, 0, true}, Case{"copy/f", true, liveFolder, 0, false},
                        Case{"copy/f", true, 0, 0, false}, Case{"copy/f", true, copy.inode, 0, true},
                        Case{"copy/linked/f", true, elsewhere, 0, false},
                        Case{"copy/same", false, 0, copy.device, true},
                        Case{"copy/f", false, copy.inode, copy.device, true},
                        Case{"copy/f", false, scanned.inode, copy.device, false},
                        Case{"copy/f", false, copy.inode, copy.device + 1, false},
                        Case{"copy/f", false, 0, copy.device, false},
                        Case{"copy/linked/f", false, elsewhere, copy.device, false}}) {
    SCOPED_TRACE(std::string(c.read) + (c.live ? " live" : " from the copy"));
    DedupRequest r = request(c.read, addFile("row", "x"));
    r.scanned = ScannedIdentity{true, c.live, scanned.inode, scanned.device, c.folderInode, c.copyDevice};
    const auto list = blockDifferentialBackupFile(*s, vaults, *table, r);
    EXPECT_EQ(c.taken ? 0 : kDedupFileChanged, list->result);
    EXPECT_EQ(c.taken, filesRow(r.fileID).first != 0);
  }
  EXPECT_TRUE(errorLines().empty());
}

TEST_F(DedupTest, AFileThatCannotBeOpenedStaysPending) {
  DedupRequest r = request("missing", addFile("missing.row", "x"));
  r.readPath = dir.file("no such file");
  auto list = blockDifferentialBackupFile(*s, vaults, *table, r);
  EXPECT_EQ(2, list->result);
  EXPECT_EQ(0, filesRow(r.fileID).first);
  ASSERT_EQ(1u, errorLines().size());
  EXPECT_EQ("[2] Error finding changes to file; src[" + r.displayPath + "] error[2]", errorLines()[0]);
}

// A read that fails in the middle of the file fails the file: the bytes read
// before it are not the file, and no version of it is recorded as done.
TEST_F(DedupTest, AReadErrorInTheMiddleFailsTheFile) {
  const std::string content = noise(4 * B + B / 2, 14);
  DedupRequest r = request("f", addFile("f", content));
  std::unique_ptr<BlockList> list;
  {
    platform::FailNthCall fault(platform::SystemCall::kRead, 2, EIO);
    list = blockDifferentialBackupFile(*s, vaults, *table, r);
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(static_cast<int>(platform::kErrorGenFailure), list->result);
  EXPECT_EQ(0, filesRow(r.fileID).first);
  EXPECT_EQ(0, inodeRows(list->inodeID));
  EXPECT_EQ(0, inodeRows(idOf(content.substr(0, 2 * B))));
  ASSERT_EQ(1u, errorLines().size());
  EXPECT_EQ("Error reading file [" + r.displayPath + "] for backup, error[31]", errorLines()[0]);
}

TEST_F(DedupTest, ACancelledCutRecordsNothing) {
  s->run.cancelFlag = 1;
  auto list = backup("f", noise(B, 13));
  EXPECT_EQ(platform::code(platform::Result::Cancelled), list->result);
  EXPECT_EQ(0, filesRow(lastFileID).first);
  EXPECT_EQ(0, inodeRows(idOf(noise(B, 13))));
}

// Storing locally first: remote vaults get their blocks (and rows) from the
// synchronisation after the run, so nothing is put to them now.
TEST_F(DedupTest, LocalFirstRecordsOnlyTheLocalVault) {
  ASSERT_EQ(0, openVaultDB(dir.file("vault0101.db"), s->catalogues.vaultDB[1], s->config.dbjournal, false));
  s->config.localfirst = 1;
  s->config.rindices = 1;
  s->config.rflags[1] = 1;
  s->config.rmethod[1] = VDB_S3;
  vaults = vaultsInUseFor(*s);
  ASSERT_TRUE(vaults[1]);
  const std::string content = noise(B + 5, 14);
  auto list = backup("f", content);
  ASSERT_EQ(0, list->result);
  EXPECT_EQ(2, inodeRows(list->inodeID, 0));
  EXPECT_EQ(0, inodeRows(list->inodeID, 1));
  EXPECT_EQ(1, blockRows(list->entries[0].blockID, 0));
  EXPECT_EQ(0, blockRows(list->entries[0].blockID, 1));
  EXPECT_EQ(0u, errorLines().size());  // no put was tried
}

TEST_F(DedupTest, ComputeInodeIDReadsTheWholeFile) {
  const std::string content = noise(5 * 1024 * 1024 + 3, 15);
  test::writeFile(dir.file("f"), content);
  Digest d;
  int status = -9;
  EXPECT_EQ(idOf(content), computeInodeID(*s, dir.file("f"), d, false, status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(digestOf(content), d);
  test::writeFile(dir.file("empty"), "");
  EXPECT_EQ(0, computeInodeID(*s, dir.file("empty"), d, false, status));
  EXPECT_EQ(1, status);
}

}  // namespace
}  // namespace vorn
