// The cut of one file version: the edge cases of the cut as one table, the
// content rebuilt from the vault for files around the block boundaries, a
// file read once (a pipe), and the failures that leave a version pending.
#include "engine/runs/block_dedup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "engine/vaults/vault_slots.h"
#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/file_handle.h"
#include "runs/dedup_fixture.h"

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

const std::string kBlockA = noise(B, 1);
const std::string kStored15 = noise(B + B / 2, 2);
const std::string kZeros(B, '\0');

struct EdgeCase {
  const char* name;
  std::vector<std::string> storedBefore;
  std::string file;
  std::vector<Piece> pieces;
};

std::vector<EdgeCase> edgeCases() {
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

class EdgeCaseTest : public DedupTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(EdgeCaseTest, CutsRecordsAndRestores) {
  const EdgeCase& c = GetParam();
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
  EXPECT_EQ(empty ? 0 : 1, count(s->fsDB, "SELECT count(*) FROM Sums WHERE sumID=?;", inode));
}

INSTANTIATE_TEST_SUITE_P(Cut, EdgeCaseTest, ::testing::ValuesIn(edgeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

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

// A pipe can be read only once: the inodeID and the blocks come from the
// same bytes.
TEST_F(DedupTest, ReadsTheFileOnceForBlocksAndDigest) {
  const std::string content = noise(2 * B + B / 2, 12);
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::thread writer([&] {
    platform::FileHandle out;
    ASSERT_EQ(0u, out.open(fifo, platform::OpenMode::kReadWrite));
    out.write(content.data(), content.size());
  });
  DedupRequest r = request("pipe", addFile("pipe.row", ""));
  r.readPath = fifo;
  auto list = blockDifferentialBackupFile(*s, vaults, *table, r);
  writer.join();
  ASSERT_EQ(0, list->result);
  EXPECT_EQ(idOf(content), list->inodeID);
  EXPECT_TRUE(restore(list->inodeID) == content);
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
  EXPECT_EQ(platform::kResultCancelled, list->result);
  EXPECT_EQ(0, filesRow(lastFileID).first);
  EXPECT_EQ(0, inodeRows(idOf(noise(B, 13))));
}

// Storing locally first: remote vaults get their blocks (and rows) from the
// synchronisation after the run, so nothing is put to them now.
TEST_F(DedupTest, LocalFirstRecordsOnlyTheLocalVault) {
  ASSERT_EQ(0, openVaultDB(dir.file("vault0101.db"), s->vaultDB[1], s->dbjournal, false));
  s->localfirst = 1;
  s->rindices = 1;
  s->rflags[1] = 1;
  s->rmethod[1] = VDB_S3;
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
