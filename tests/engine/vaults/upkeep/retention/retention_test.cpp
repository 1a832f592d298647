// Retention on catalogues written row by row, with a clock of the test's
// own: the two ageing rules, the status.db prune and the roll-up of a vault.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "engine/foundation/catalogue/status_db.h"
#include "engine/foundation/time/clock.h"
#include "engine/foundation/time/file_time.h"
#include "engine/vaults/upkeep/database_look.h"
#include "engine/vaults/upkeep/retention/retention.h"
#include "engine/vaults/upkeep/rollup_marks.h"
#include "platform/fault_seam.h"
#include "engine/vaults/upkeep/retention/catalogue_fixture.h"

namespace vorn::test {
namespace {

// 2026-03-10 12:00:00 UTC.
const int64_t kNowUtc = fileTimeFromPosix(1773144000);

class Retention : public CatalogueFolder {
 protected:
  void SetUp() override {
    CatalogueFolder::SetUp();
    s->run.clock = fixedClock(kNowUtc);
  }

 public:
  int apply(int days, int versions) {
    s->config.retention = days;
    s->config.versions = versions;
    return apply_retention(*s);
  }
};

std::string dates(std::initializer_list<int64_t> values) {
  std::string out;
  for (int64_t v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

// The zone has a standard offset, so a cut-off taken in UTC against the
// catalogue's local dates would be five hours off.
TEST_F(Retention, ByDateKeepsTheNewestVersionBeforeTheCutOff) {
  ZoneScope zone("EST5");
  const int64_t now = toLocalFileTime(kNowUtc), hour = kDay / 24;
  struct Version {
    int64_t fileID, shareBytes, backupDate;
  };
  const std::vector<Version> rows = {
      {1, -1, now - 40 * kDay}, {1, -1, now - 35 * kDay}, {1, -1, now - 10 * kDay},
      // no longer selected: every version goes once one is old enough
      {2, -2, now - 40 * kDay}, {2, -2, now - 5 * kDay},
      // a row of the sharing feature is never aged here
      {3, 0, now - 50 * kDay}, {3, -1, now - 45 * kDay}, {3, -1, now - 41 * kDay},
      // exactly at the cut-off is not before it
      {4, -1, now - 40 * kDay}, {4, -1, now - 30 * kDay},
      // an hour after the cut-off in local time, though before it in UTC
      {5, -1, now - 31 * kDay}, {5, -1, now - 30 * kDay + hour},
      // a version not stored (flagged) is no version to keep
      {6, -1, now - 40 * kDay}, {6, -1, now - 35 * kDay},
  };
  for (const Version& v : rows) {
    if (v.fileID != 6 || v.backupDate != now - 35 * kDay) {
      addVersion(v.fileID, 100 + v.fileID, v.shareBytes, v.backupDate, v.backupDate);
      continue;
    }
    addVersion(v.fileID, 0, v.shareBytes, v.backupDate, v.backupDate);
  }
  ASSERT_EQ(0, apply(30, 0));
  EXPECT_EQ(dates({now - 10 * kDay, now - 35 * kDay}), versions(1));
  EXPECT_EQ("", versions(2));
  EXPECT_EQ(dates({now - 41 * kDay, now - 50 * kDay}), versions(3));
  EXPECT_EQ(dates({now - 30 * kDay, now - 40 * kDay}), versions(4));
  EXPECT_EQ(dates({now - 30 * kDay + hour, now - 31 * kDay}), versions(5));
  EXPECT_EQ(dates({now - 35 * kDay, now - 40 * kDay}), versions(6));
}

TEST_F(Retention, ByCountKeepsTheNewestVersionsThemselves) {
  struct Version {
    int64_t fileID, inodeID, shareBytes, date;
  };
  const std::vector<Version> rows = {
      {1, 11, -1, 1}, {1, 12, -1, 2}, {1, 13, -1, 3}, {1, 14, -1, 4}, {1, 15, -1, 5},
      // two kept versions share their date with the one aged away
      {2, 21, -1, 9}, {2, 22, -1, 8}, {2, 23, -1, 8}, {2, 24, -1, 8},
      // four rows, but only two ordinary versions
      {3, 31, -1, 1}, {3, 32, -1, 2}, {3, 33, -2, 3}, {3, 34, -2, 4},
      // a version queued but not stored does not push a stored one out
      {4, 0, -1, 10}, {4, 41, -1, 9}, {4, 42, -1, 8}, {4, 43, -1, 7},
  };
  for (const Version& v : rows) addVersion(v.fileID, v.inodeID, v.shareBytes, v.date, 100);
  ASSERT_EQ(0, apply(0, 3));
  EXPECT_EQ("5,4,3", versions(1, "date"));
  EXPECT_EQ("9,8,8", versions(2, "date"));
  EXPECT_EQ("4,3,2,1", versions(3, "date"));
  EXPECT_EQ("10,9,8,7", versions(4, "date"));
}

// status.db keeps its session dates as UTC text; the cut-off is taken in
// UTC too, whatever the zone.
TEST_F(Retention, PrunesSessionsThatStartedBeforeTheCutOff) {
  ZoneScope zone("EST5");
  ASSERT_EQ(0, openStatusDB(dir.file("status.db"), s->catalogues.statusDB));
  // The rows go in as a session writes them: into a group of commits still
  // open when retention compacts the file.
  DBTransaction group(s->catalogues.statusDB);
  const int64_t hour = kDay / 24;
  const std::vector<std::pair<int64_t, int64_t>> sessions = {
      {1, kNowUtc - 30 * kDay - hour}, {2, kNowUtc - 30 * kDay}, {3, kNowUtc - 30 * kDay + hour}};
  for (const auto& [id, start] : sessions) {
    const CivilTime c = civilFromFileTime(start);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    exec(s->catalogues.statusDB,
         "INSERT INTO Session (sessionID,startdate) VALUES (" + std::to_string(id) + ",'" + std::string(text) + "');");
    exec(s->catalogues.statusDB, "INSERT INTO Message (sessionID) VALUES (" + std::to_string(id) + ");");
  }
  ASSERT_EQ(0, group.commit());
  ASSERT_EQ(0, apply(30, 0));
  EXPECT_EQ(2, count(s->catalogues.statusDB, "SELECT COUNT(*) FROM Session WHERE sessionID IN (2,3);"));
  EXPECT_EQ(2, count(s->catalogues.statusDB, "SELECT COUNT(*) FROM Session;"));
  EXPECT_EQ(0, count(s->catalogues.statusDB, "SELECT COUNT(*) FROM Message WHERE sessionID=1;"));
  EXPECT_EQ(2, count(s->catalogues.statusDB, "SELECT COUNT(*) FROM Message;"));
}

// Without any rule no version is aged, and the roll-up keeps the maps and
// blocks of every version whatever its marker: only a content no version
// uses goes, with the blocks nothing else uses.
TEST_F(Retention, RollUpDeletesOnlyWhatNoVersionUses) {
  const int64_t shared = addBlock(0, 1), ordinary = addBlock(0, 2), deselected = addBlock(0, 3),
                sharing = addBlock(0, 4), orphanOnly = addBlock(0, 5), loose = addBlock(0, 6);
  addFile(1, 801, -1);
  addFile(2, 802, -2);
  addFile(3, 803, 7);
  addMap(0, 801, {{0, ordinary}, {1, shared}});
  addMap(0, 802, {{0, deselected}});
  addMap(0, 803, {{0, sharing}});
  addMap(0, 804, {{0, orphanOnly}, {1, shared}});

  ASSERT_EQ(0, apply(0, 0));

  EXPECT_EQ(2, mapRows(0, 801));
  EXPECT_EQ(1, mapRows(0, 802));
  EXPECT_EQ(1, mapRows(0, 803));
  EXPECT_EQ(0, mapRows(0, 804));
  for (int64_t kept : {shared, ordinary, deselected, sharing}) {
    EXPECT_TRUE(std::filesystem::exists(objectOf(kept))) << kept;
    EXPECT_EQ(
        1, count(s->catalogues.vaultDB[0], "SELECT COUNT(*) FROM Blocks WHERE blockID=" + std::to_string(kept) + ";"));
  }
  for (int64_t gone : {orphanOnly, loose}) {
    EXPECT_FALSE(std::filesystem::exists(objectOf(gone))) << gone;
    EXPECT_EQ(
        0, count(s->catalogues.vaultDB[0], "SELECT COUNT(*) FROM Blocks WHERE blockID=" + std::to_string(gone) + ";"));
  }
}

// Every object that cannot be deleted counts, not only the last one tried;
// its row goes all the same (the object only takes space until a clean-up).
TEST_F(Retention, EveryFailedBlockDeletionCounts) {
  std::vector<int64_t> blocks;
  for (uint32_t seed = 1; seed <= 3; ++seed) blocks.push_back(addBlock(0, seed));
  for (size_t i = 0; i < 2; ++i) {
    const std::string object = objectOf(blocks[i]);
    std::filesystem::remove(object);
    std::filesystem::create_directories(object + "/held");
  }
  EXPECT_EQ(2, apply(0, 0));
  EXPECT_EQ(0, count(s->catalogues.vaultDB[0], "SELECT COUNT(*) FROM Blocks;"));
  EXPECT_TRUE(std::filesystem::exists(objectOf(blocks[0])));
  EXPECT_FALSE(std::filesystem::exists(objectOf(blocks[2])));
}

// A block's row leaves the vault database, and the database is saved,
// before its object is deleted: when the save fails, the object stays (only
// space is lost), and no saved row ever names a deleted object.
TEST_F(Retention, ObjectsStayWhenTheVaultDatabaseCannotBeSaved) {
  const int64_t unused = addBlock(0, 1);
  (void)closeDB(s->catalogues.vaultDB[0]);
  ASSERT_EQ(0, openVaultDB(dir.file(vaultDBFileName(0, 0)), s->catalogues.vaultDB[0], s->config.dbjournal, false));
  int rc = 0;
  {
    // The first rename saves the vault database as retention begins, the
    // second would save it after the roll-up.
    platform::FailNthCall failure(platform::SystemCall::kRename, 2, EIO);
    rc = apply(0, 0);
    EXPECT_TRUE(failure.fired());
  }
  EXPECT_EQ(1, rc);
  EXPECT_TRUE(std::filesystem::exists(objectOf(unused)));
}


// The roll-up reads every block map and Blocks row, so a vault is passed
// over while it and fs.db look as its last complete roll-up left them. Here
// that mark is set over an unused block (as no roll-up would leave it), so
// the block's fate shows whether the roll-up ran: any change of either
// database, or a mark of another vault, brings it back; a compaction
// carried over the mark does not.
TEST_F(Retention, RollUpIsLeftOutOnlyWhileNeitherCatalogueChanged) {
  struct Case {
    const char* name;
    std::function<void(Retention&)> change;
    bool rolledUp;
  };
  auto vault = [](Retention& t) { return t.dir.file(vaultDBFileName(0, 0)); };
  const Case cases[] = {
      {"nothing changed", [](Retention&) {}, false},
      {"a version changed", [](Retention& t) { exec(t.s->catalogues.fsDB, "UPDATE Files SET date=date+1;"); }, true},
      {"a block row added", [](Retention& t) { t.addBlock(0, 9); }, true},
      {"the mark is another vault's",
       [&](Retention& t) {
         recordRollUp((*t.s).config, 1, databaseLook(t.dir.file("fs.db")), databaseLook(vault(t)));
         recordRollUp((*t.s).config, 0, "", "");
       },
       true},
      {"compacted, the mark carried",
       [&](Retention& t) {
         const std::string before = databaseLook(vault(t));
         exec(t.s->catalogues.vaultDB[0], "VACUUM;");
         carryRollUpLook((*t.s).config, before, databaseLook(vault(t)));
       },
       false},
      {"compacted, the mark not carried", [](Retention& t) { exec(t.s->catalogues.vaultDB[0], "VACUUM;"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const int64_t used = addBlock(0, 1), unused = addBlock(0, 2);
    addFile(1, 801);
    addMap(0, 801, {{0, used}});
    recordRollUp(s->config, 0, databaseLook(dir.file("fs.db")), databaseLook(vault(*this)));
    c.change(*this);
    ASSERT_EQ(0, apply(0, 0));
    EXPECT_EQ(c.rolledUp, !std::filesystem::exists(objectOf(unused)));
    EXPECT_TRUE(std::filesystem::exists(objectOf(used)));
  }
}

// A day that passes without any change still ages what has become old, and
// the blocks only that version used go: a completed roll-up stands only as
// long as the catalogues do not change.
TEST_F(Retention, ADayWithoutChangeStillAgesAndRollsUp) {
  int64_t clock = kNowUtc;
  s->run.clock.nowUtc = [&] { return clock; };
  const int64_t now = toLocalFileTime(kNowUtc);
  const int64_t oldBlock = addBlock(0, 1), newBlock = addBlock(0, 2);
  addFile(1, 801, -1, 1, now - 20 * kDay);
  addVersion(1, 802, -1, 2, now - 10 * kDay);
  addMap(0, 801, {{0, oldBlock}});
  addMap(0, 802, {{0, newBlock}});
  ASSERT_EQ(0, apply(30, 0));
  ASSERT_EQ(0, apply(30, 0));
  EXPECT_TRUE(std::filesystem::exists(objectOf(oldBlock)));
  clock += 25 * kDay;
  ASSERT_EQ(0, apply(30, 0));
  EXPECT_EQ(std::to_string(now - 10 * kDay), versions(1));
  EXPECT_EQ(0, mapRows(0, 801));
  EXPECT_FALSE(std::filesystem::exists(objectOf(oldBlock)));
  EXPECT_TRUE(std::filesystem::exists(objectOf(newBlock)));
}

}  // namespace
}  // namespace vorn::test
