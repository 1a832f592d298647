// The listing mark of a vault database: read back only for the database it
// was made for and while the clock has not gone back past it; the folder's
// stamp only on a volume whose change times can be trusted; the print of the
// Blocks rows the same in any order and different for any changed value.
#include "engine/vaults/upkeep/validation/listing_mark.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs/files.h"
#include "platform/standins/registry.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

class ListingMarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.config.baseName = "vorn";
    platform::setRegistryFile(dir.file("vorn.reg"));
    vdb.path = dir.file("vault0000.db");
  }
  void TearDown() override { platform::setRegistryFile(""); }

  // Rewrites the stored mark's time of writing by the given seconds.
  void shiftWrittenAt(int64_t seconds) {
    const std::string key = "SOFTWARE\\vorn\\Vault checks", name = "vault0000.db listing";
    platform::RegValue value;
    ASSERT_EQ(0u, platform::regGetValue(key, name, value));
    std::vector<std::string> fields;
    size_t at = 0;
    for (int i = 0; i < 11; ++i) {
      const size_t space = value.text.find(' ', at);
      fields.push_back(value.text.substr(at, space - at));
      at = space + 1;
    }
    fields[9] = std::to_string(std::stoll(fields[9]) + seconds);
    std::string text;
    for (const std::string& f : fields) text += f + " ";
    ASSERT_EQ(0u, platform::regSetString(key, name, text + value.text.substr(at)));
  }

  TempDir dir;
  Settings settings;
  DBHandle vdb;
};

TEST_F(ListingMarkTest, IsReadBackForItsDatabaseWhileTheClockHasNotGoneBack) {
  ListingMark mark;
  ASSERT_TRUE(takeFolderStamp(dir.path(), mark.folder));
  mark.blocks.add(7, {1, 2, 3, 4}, 100);
  mark.slice = 3;
  writeListingMark(settings.config, vdb, mark);
  ListingMark read;
  ASSERT_TRUE(readListingMark(settings.config, vdb, read));
  EXPECT_EQ(mark.folder, read.folder);
  EXPECT_EQ(mark.blocks, read.blocks);
  EXPECT_EQ(3u, read.slice);

  DBHandle moved;
  moved.path = dir.file("other/vault0000.db");
  EXPECT_FALSE(readListingMark(settings.config, moved, read)) << "a database at another path";
  shiftWrittenAt(3600);
  EXPECT_FALSE(readListingMark(settings.config, vdb, read)) << "written after now: the clock went back";
  shiftWrittenAt(-3600);
  EXPECT_TRUE(readListingMark(settings.config, vdb, read));
  dropListingMark(settings.config, vdb);
  EXPECT_FALSE(readListingMark(settings.config, vdb, read)) << "dropped";
}

TEST_F(ListingMarkTest, FolderStampsOnlyWhereChangeTimesShowEveryChange) {
  FolderStamp stamp;
  ASSERT_TRUE(platform::makeDirectory(dir.file("blocks")).ok());
  EXPECT_TRUE(takeFolderStamp(dir.file("blocks"), stamp)) << "a new folder, once its tick is over";
  writeFile(dir.file("blocks/a"), "a");
  FolderStamp after;
  ASSERT_TRUE(takeFolderStamp(dir.file("blocks"), after));
  EXPECT_NE(stamp, after) << "a name added";
  EXPECT_FALSE(takeFolderStamp("/proc", stamp)) << "not a disk volume";
  EXPECT_FALSE(takeFolderStamp(dir.file("blocks/a"), stamp)) << "a file";
  EXPECT_FALSE(takeFolderStamp(dir.file("missing"), stamp)) << "missing";
}

TEST_F(ListingMarkTest, BlocksPrintIsTheSetOfRows) {
  BlocksPrint ab, ba;
  ab.add(1, {1, 2, 3, 4}, 10);
  ab.add(2, {5, 6, 7, 8}, 20);
  ba.add(2, {5, 6, 7, 8}, 20);
  ba.add(1, {1, 2, 3, 4}, 10);
  EXPECT_EQ(ab, ba) << "any order";
  const struct {
    int64_t blockID;
    DigestWords words;
    int64_t bytes;
  } changed[] = {{3, {5, 6, 7, 8}, 20}, {2, {5, 6, 7, 9}, 20}, {2, {6, 5, 7, 8}, 20}, {2, {5, 6, 7, 8}, 21}};
  for (const auto& c : changed) {
    BlocksPrint other;
    other.add(1, {1, 2, 3, 4}, 10);
    other.add(c.blockID, c.words, c.bytes);
    EXPECT_NE(ab, other) << c.blockID << " " << c.words[3] << " " << c.bytes;
  }
}

}  // namespace
}  // namespace vorn::test
