// The self-healing checks on catalogues written row by row: which block maps
// are dropped from which vault, and which files are flagged for a new backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "engine/foundation/foundation_test_helpers.h"
#include "engine/foundation/log/logger.h"
#include "engine/vaults/upkeep/heal/heal_mark.h"
#include "engine/vaults/upkeep/heal/self_heal.h"
#include "engine/vaults/upkeep/heal/self_heal_internal.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/upkeep/retention/retention.h"
#include "platform/standins/registry.h"
#include "engine/vaults/upkeep/retention/catalogue_fixture.h"

namespace vorn::test {
namespace {

// The checks keep their marks in the value store: a store of the test's own.
class SelfHeal : public CatalogueFolder {
 protected:
  void SetUp() override {
    CatalogueFolder::SetUp();
    platform::setRegistryFile(dir.file("vorn.reg"));
  }
  void TearDown() override {
    CatalogueFolder::TearDown();
    platform::setRegistryFile("");
  }

 public:
  // A second vault in use, slot 1, whose server the test never starts.
  void addRemoteVault() {
    s->config.rindices = 1;
    s->config.rmethod[1] = VDB_WINSVC;
    s->config.rflags[1] = kVaultFlagBackup;
    s->config.rname[1] = "remote";
    ASSERT_EQ(
        0, openVaultDB(dir.file(vaultDBFileName(1, VDB_WINSVC)), s->catalogues.vaultDB[1], s->config.dbjournal, true));
  }
  // 0 when the checks flagged the file to be read again, which keeps the
  // version it records; else the content its version records.
  int64_t inodeOrFlag(int64_t fileID) {
    const int64_t inode = inodeOf(fileID);
    const auto& marks = s->run.readAgainFiles;
    if (std::find(marks.begin(), marks.end(), fileID) == marks.end()) return inode;
    EXPECT_NE(0, inode) << "flagged file " << fileID << " keeps what is recorded";
    return 0;
  }
  // Moves the time of the full walk that the vault's mark stands on.
  void shiftFullWalk(int64_t seconds) {
    const std::string key = "SOFTWARE\\vorn\\Vault checks", name = vaultDBFileName(0, 0);
    platform::RegValue value;
    ASSERT_EQ(0u, platform::regGetValue(key, name, value));
    std::istringstream in(value.text);
    std::vector<std::string> fields(13);
    for (size_t i = 0; i < 12; ++i) in >> fields[i];
    in.get();
    std::getline(in, fields[12]);
    fields[10] = std::to_string(std::stoll(fields[10]) + seconds);
    std::string text;
    for (const std::string& f : fields) text += (text.empty() ? "" : " ") + f;
    ASSERT_EQ(0u, platform::regSetString(key, name, text));
  }
};

struct MapCase {
  const char* name;
  // blocknum -> index into the stored blocks (-1: block id 0, -2: a block the
  // vault does not list)
  std::vector<std::pair<int64_t, int>> map;
  bool named;
  bool flagged;
  bool mapKept;
};

TEST_F(SelfHeal, FlagsFilesWhoseBlockMapTheRestoreCannotFollow) {
  const std::vector<MapCase> cases = {
      {"0,1,2", {{0, 0}, {1, 1}, {2, 2}}, true, false, true},
      {"1,2,3", {{1, 0}, {2, 1}, {3, 2}}, true, true, false},
      {"0,2", {{0, 0}, {2, 2}}, true, true, false},
      {"block id 0", {{0, 0}, {1, -1}, {2, 2}}, true, true, false},
      {"two blocks numbered 0", {{0, 0}, {0, 1}}, true, true, false},
      {"a block the vault does not list", {{0, 0}, {1, -2}}, true, true, false},
      {"no block map at all", {}, true, true, false},
      {"0,2 without a path", {{0, 1}, {2, 2}}, false, false, false},
  };
  const std::vector<int64_t> blocks = {addBlock(0, 1), addBlock(0, 2), addBlock(0, 3)};
  for (size_t i = 0; i < cases.size(); ++i) {
    const int64_t fileID = 100 + static_cast<int64_t>(i), inodeID = 5000 + static_cast<int64_t>(i);
    addFile(fileID, inodeID, -1, 100, 100, cases[i].named);
    std::vector<std::pair<int64_t, int64_t>> rows;
    for (const auto& [num, b] : cases[i].map)
      rows.emplace_back(num, b == -1 ? 0 : b == -2 ? 424242 : blocks[static_cast<size_t>(b)]);
    addMap(0, inodeID, rows);
  }
  // A second file with the content of a damaged map, and an empty file.
  addFile(200, 5002);
  addFile(201, -2);

  ASSERT_EQ(0, self_heal_vaults(*s));

  for (size_t i = 0; i < cases.size(); ++i) {
    const int64_t fileID = 100 + static_cast<int64_t>(i), inodeID = 5000 + static_cast<int64_t>(i);
    EXPECT_EQ(cases[i].flagged ? 0 : inodeID, inodeOrFlag(fileID)) << cases[i].name;
    EXPECT_EQ(cases[i].mapKept, mapRows(0, inodeID) > 0) << cases[i].name;
  }
  EXPECT_EQ(0, inodeOrFlag(200));
  EXPECT_EQ(-2, inodeOrFlag(201));
  ASSERT_NE(nullptr, s->catalogues.fsDB.db) << "fs.db is open again";
}

// A vault database that holds no data while fs.db lists versions (a full
// disk rolled back the batch that wrote its rows) is checked like any
// other: every version it lacks is flagged for the backup that follows.
TEST_F(SelfHeal, EmptyVaultDatabaseFlagsTheVersionsItLacks) {
  addFile(1, 6001);
  addFile(2, 6002);
  addFile(3, -2);  // an empty file has no block map to lack
  ASSERT_EQ(0, self_heal_vaults(*s));
  EXPECT_EQ(0, inodeOrFlag(1));
  EXPECT_EQ(0, inodeOrFlag(2));
  EXPECT_EQ(-2, inodeOrFlag(3));
}

// A map damaged in one vault is dropped there only: the other vault keeps
// its sound copy. That vault has no server here, so the synchronisation
// leaves it out of the run rather than copy from it; the file is flagged, and
// the backup that follows writes the map again.
TEST_F(SelfHeal, DamagedMapIsDroppedOnlyFromItsVault) {
  ASSERT_NO_FATAL_FAILURE(addRemoteVault());
  const int64_t a = addBlock(0, 1), b = addBlock(0, 2);
  addBlock(1, 1);
  addBlock(1, 2);
  addFile(1, 7001);
  addMap(0, 7001, {{0, a}, {2, b}});
  addMap(1, 7001, {{0, a}, {1, b}});

  ASSERT_EQ(0, self_heal_vaults(*s));

  EXPECT_EQ(0, inodeOrFlag(1));
  const std::string sound = std::to_string(a) + "|0," + std::to_string(b) + "|1";
  EXPECT_EQ(sound, map(1, 7001));
  EXPECT_EQ("", map(0, 7001));
}

// Only a file's current version is flagged: a backup stores the file as it
// is now. An older version (or one of a file that is gone) whose content a
// vault lost keeps its row: another vault holding it whole gives it back;
// else it is named as lost, once however many vaults lack it, with an Error
// for the run.
TEST_F(SelfHeal, OnlyTheCurrentVersionIsFlaggedAndALostOlderOneIsNamed) {
  ASSERT_NO_FATAL_FAILURE(addRemoteVault());
  const int64_t held = addBlock(0, 1), unheld = 424242;
  addBlock(1, 1);
  const struct {
    const char* name;
    bool older;       // a newer version of the file is stored
    bool deleted;     // the file is gone from its folder
    bool remoteHeld;  // the other vault holds the content whole
    bool flagged;        // to be read again; the damaged version keeps its row either way
    bool lost;
  } cases[] = {
      {"current version", false, false, false, true, false},
      {"older version another vault holds", true, false, true, false, false},
      {"older version no vault holds", true, false, false, false, true},
      {"version of a file that is gone", false, true, false, false, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const int64_t fileID = 300 + static_cast<int64_t>(i), damaged = 9000 + 10 * static_cast<int64_t>(i);
    addFile(fileID, damaged, -1, 100, 100);
    if (c.deleted)
      exec(s->catalogues.fsDB, "UPDATE Files SET delete_date=500 WHERE fileID=" + std::to_string(fileID) + ";");
    addMap(0, damaged, {{0, held}, {1, unheld}});
    addMap(1, damaged, {{0, held}, {1, c.remoteHeld ? held : unheld}});
    if (c.older) {
      addVersion(fileID, damaged + 1, -1, 200, 200);
      addMap(0, damaged + 1, {{0, held}});
      addMap(1, damaged + 1, {{0, held}});
    }
  }
  std::vector<std::pair<int, std::string>> lines;
  setSessionLogPath(dir.file("session.html"));
  setMessageSink([&lines](int level, const std::string& text, const std::string&, uint32_t) {
    lines.emplace_back(level, text);
    return 0;
  });
  const int rc = self_heal_vaults(*s);
  setMessageSink(nullptr);
  setSessionLogPath("");
  ASSERT_EQ(0, rc);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const int64_t fileID = 300 + static_cast<int64_t>(i), damaged = 9000 + 10 * static_cast<int64_t>(i);
    EXPECT_EQ(damaged, count(s->catalogues.fsDB, "SELECT inodeID FROM Files WHERE fileID=" + std::to_string(fileID) +
                                                     " AND backup_date=100;"))
        << c.name;
    const auto& marks = s->run.readAgainFiles;
    EXPECT_EQ(c.flagged, std::find(marks.begin(), marks.end(), fileID) != marks.end()) << c.name;
    if (c.older) {
      EXPECT_EQ(damaged + 1, count(s->catalogues.fsDB, "SELECT inodeID FROM Files WHERE fileID=" +
                                                           std::to_string(fileID) + " AND backup_date=200;"))
          << c.name;
    }
    const std::string named = "The version of [/data/f" + std::to_string(fileID) + "] backed up on [";
    EXPECT_EQ(c.lost ? 1 : 0, std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
                return l.first == kLogWarning && l.second.rfind(named, 0) == 0;
              })) << c.name;
  }
  EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const auto& l) {
              return l.first == kLogError && l.second.rfind("2 older versions of files", 0) == 0;
            }));
}

// The check of fs.db against a vault's block maps that found nothing is not
// made again while neither database changed; a change to either (a map the
// vault lost, a version fs.db gained) brings it back, and what it finds is
// flagged at every check until the vault holds it again. Whether it ran shows in fs.db's connection: the check
// closes and reopens it, which drops the connection's temporary table.
TEST_F(SelfHeal, CleanCatalogueCheckStandsUntilEitherDatabaseChanges) {
  const int64_t block = addBlock(0, 1);
  addFile(1, 8001);
  addMap(0, 8001, {{0, block}});
  addFile(2, 8002);
  addMap(0, 8002, {{0, block}});
  const auto checked = [&] {
    exec(s->catalogues.fsDB, "CREATE TEMP TABLE IF NOT EXISTS Probe (x INTEGER);");
    EXPECT_EQ(0, self_heal_vaults(*s));
    return count(s->catalogues.fsDB, "SELECT COUNT(*) FROM temp.sqlite_master WHERE name='Probe';") == 0;
  };
  EXPECT_TRUE(checked()) << "no check was made yet";
  EXPECT_FALSE(checked()) << "neither database changed";
  EXPECT_EQ(8002, inodeOrFlag(2));

  exec(s->catalogues.vaultDB[0], "DELETE FROM Inodes WHERE inodeID=8002;");
  EXPECT_TRUE(checked()) << "the vault lost a map";
  EXPECT_EQ(8001, inodeOrFlag(1));
  EXPECT_EQ(0, inodeOrFlag(2));
  EXPECT_TRUE(checked()) << "a flagged file is found again until a backup stores it";
  EXPECT_EQ(0, inodeOrFlag(2));
  addMap(0, 8002, {{0, block}});
  EXPECT_TRUE(checked()) << "the vault holds the content again";
  EXPECT_EQ(8002, inodeOrFlag(2));
  EXPECT_FALSE(checked());

  addFile(3, 8003);
  EXPECT_TRUE(checked()) << "fs.db gained a version no map holds";
  EXPECT_EQ(0, inodeOrFlag(3));
}

// A backup that stores files changes both databases after the run's own
// check; its roll-up, which reads fs.db against the vault's maps anyway,
// leaves the check's mark when it finds nothing, so the next unchanged run
// is not checked again. A version the backup left without a map is still
// found by that next run, and flagged.
TEST_F(SelfHeal, RollUpAfterABackupLeavesTheCatalogueCheckStanding) {
  const struct {
    const char* name;
    bool mapped;  // the backup's new version has its map
  } cases[] = {{"every version mapped", true}, {"a version no map holds", false}};
  int64_t file = 0;  // the folder's databases stay from case to case
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const int64_t block = addBlock(0, 1), old = ++file, stored = ++file;
    addFile(old, 8000 + old);
    addMap(0, 8000 + old, {{0, block}});
    ASSERT_EQ(0, self_heal_vaults(*s));  // the run's check before the backup
    addFile(stored, 8000 + stored);      // what the backup stored
    if (c.mapped) addMap(0, 8000 + stored, {{0, block}});
    s->config.retention = 0;
    s->config.versions = 0;
    ASSERT_EQ(0, apply_retention(*s));
    exec(s->catalogues.fsDB, "CREATE TEMP TABLE Probe (x INTEGER);");
    ASSERT_EQ(0, self_heal_vaults(*s));  // the next run's
    const bool checked = count(s->catalogues.fsDB, "SELECT COUNT(*) FROM temp.sqlite_master WHERE name='Probe';") == 0;
    EXPECT_EQ(!c.mapped, checked);
    EXPECT_EQ(c.mapped ? 8000 + stored : 0, inodeOrFlag(stored));
  }
}

// An older version no vault can restore is named by every check, however
// often it runs: the check that names it leaves no mark to stand on.
TEST_F(SelfHeal, LostOlderVersionIsNamedAtEveryCheck) {
  const int64_t block = addBlock(0, 1);
  addFile(1, 8101, -1, 100, 100);  // no map in the only vault
  addVersion(1, 8102, -1, 200, 200);
  addMap(0, 8102, {{0, block}});
  for (int run = 0; run < 3; ++run) {
    int errors = 0;
    setSessionLogPath(dir.file("session.html"));
    setMessageSink([&errors](int level, const std::string& text, const std::string&, uint32_t) {
      if (level == kLogError && text.rfind("1 older versions of files", 0) == 0) ++errors;
      return 0;
    });
    const int rc = self_heal_vaults(*s);
    setMessageSink(nullptr);
    setSessionLogPath("");
    ASSERT_EQ(0, rc);
    EXPECT_EQ(1, errors) << "run " << run;
  }
}

// The plain lengths the trimming of mixed maps reads back, by block id.
std::map<int64_t, uint64_t> g_lengths;
int fakeLength(Settings&, int, int64_t blockID, uint64_t& length) {
  const auto it = g_lengths.find(blockID);
  if (it == g_lengths.end()) return 1;
  length = it->second;
  return 0;
}

// A map holding two cuts of its content (rows of a later cut written over
// the first by an earlier engine) keeps its first cut when that cut is
// whole: numbered 0..k-1 as written, every block read back, the lengths
// adding up to the content's size (10 bytes here). The file stays as it is.
// Otherwise the map is dropped and the file flagged, as any damaged map.
TEST_F(SelfHeal, MixedMapIsTrimmedToItsFirstCutWhenThatCutIsWhole) {
  const int64_t a = addBlock(0, 1), b = addBlock(0, 2), c = addBlock(0, 3), d = addBlock(0, 4);
  const int64_t unread = addBlock(0, 5);  // held, but not read back
  g_lengths = {{a, 4}, {b, 6}, {c, 3}, {d, 7}};
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> rows;  // in the order written
    std::string kept;                               // the map afterwards, "" when dropped
  };
  const std::string ab = std::to_string(a) + "|0," + std::to_string(b) + "|1";
  const std::vector<Case> cases = {
      {"first cut whole", {{0, a}, {1, b}, {0, c}, {1, d}}, ab},
      {"first cut whole, second cut longer", {{0, a}, {1, b}, {0, c}, {1, c}, {2, b}}, ab},
      {"first cut short of the size", {{0, c}, {1, c}, {0, a}, {1, b}}, ""},
      {"first cut with a block not read back", {{0, a}, {1, unread}, {0, c}, {1, d}}, ""},
      {"first cut with a hole", {{0, a}, {2, b}, {0, c}, {1, d}}, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    addFile(300 + static_cast<int64_t>(i), 8000 + static_cast<int64_t>(i));
    addMap(0, 8000 + static_cast<int64_t>(i), cases[i].rows);
  }
  s->run.sinks.plainBlockLength = fakeLength;
  const int rc = self_heal_vaults(*s);
  ASSERT_EQ(0, rc);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].kept, map(0, 8000 + static_cast<int64_t>(i)));
    EXPECT_EQ(cases[i].kept.empty() ? 0 : 8000 + static_cast<int64_t>(i), inodeOrFlag(300 + static_cast<int64_t>(i)));
  }
}

// A vault whose last check was confirmed by a run that ended cleanly is
// checked past its mark: a damaged map written after it is found, while the
// maps before it are not walked again. Every map is walked again (and old
// damage found) once the full walk is a day old or dated ahead of the
// clock, after a run that did not confirm its mark, and when a row up to
// the mark was written again.
TEST_F(SelfHeal, MarkedVaultIsCheckedPastItsMarkAndWalkedWholeWhenDue) {
  struct Case {
    const char* name;
    bool confirmed;
    int64_t shift;       // seconds added to the time of the mark's full walk
    const char* change;  // SQL on the vault database after the mark, or ""
    bool oldDamageFound;
  };
  const std::vector<Case> cases = {
      {"mark stands", true, 0, "", false},
      {"full walk a day old", true, -86400, "", true},
      {"full walk dated ahead of the clock", true, 3600, "", true},
      {"run did not confirm its mark", false, 0, "", true},
      {"last row up to the mark written again", true, 0,
       "DELETE FROM Inodes WHERE rowid=(SELECT MAX(rowid) FROM Inodes); "
       "INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (9999,0,0);",
       true},
  };
  const int64_t a = addBlock(0, 1), b = addBlock(0, 2);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const int64_t n = static_cast<int64_t>(i), oldFile = 100 + n, newFile = 200 + n;
    const int64_t oldInode = 9100 + n, newInode = 9300 + n;
    addFile(oldFile, oldInode);
    addMap(0, oldInode, {{0, a}, {1, b}});
    addFile(300 + n, 9200 + n);
    addMap(0, 9200 + n, {{0, a}});  // the last row up to the mark
    ASSERT_EQ(0, self_heal_vaults(*s));
    if (cases[i].confirmed) confirmHealMarks(*s);
    // Damage before the mark that its row count and last row do not show.
    exec(s->catalogues.vaultDB[0],
         "UPDATE Inodes SET blocknum=7 WHERE inodeID=" + std::to_string(oldInode) + " AND blocknum=0;");
    if (cases[i].shift != 0) shiftFullWalk(cases[i].shift);
    if (*cases[i].change != '\0') exec(s->catalogues.vaultDB[0], cases[i].change);
    addFile(newFile, newInode);
    addMap(0, newInode, {{0, a}, {2, b}});

    ASSERT_EQ(0, self_heal_vaults(*s));

    EXPECT_EQ(0, inodeOrFlag(newFile)) << "damage after the mark";
    EXPECT_EQ(cases[i].oldDamageFound ? 0 : oldInode, inodeOrFlag(oldFile)) << "damage before the mark";
    if (!cases[i].oldDamageFound) {
      // The next full walk finds it.
      confirmHealMarks(*s);
      shiftFullWalk(-86400);
      ASSERT_EQ(0, self_heal_vaults(*s));
      EXPECT_EQ(0, inodeOrFlag(oldFile));
    }
  }
}

// The full walks of passes A and B are made in memory up to a bound and
// leave larger vaults to the database: both judge every map alike, the same
// maps dropped, files flagged, blocks counted missing and lines logged. A
// map row with no block id leaves pass A's walk to the database either way.
TEST_F(SelfHeal, FullWalkJudgesMapsAlikeInMemoryAndInTheDatabase) {
  struct Case {
    const char* name;
    // blocknum, index of the block (-1: block id 0, -2: a block the vault does not list)
    std::vector<std::pair<int64_t, int>> rows;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {"sound", {{0, 0}, {1, 1}, {2, 2}}, false},
      {"a gap", {{0, 0}, {2, 2}}, true},
      {"numbered from 1", {{1, 0}, {2, 1}}, true},
      {"a zero block", {{0, 0}, {1, -1}, {2, 2}}, true},
      {"two cuts mixed", {{0, 0}, {1, 1}, {0, 2}, {1, 0}}, true},
      {"a row written twice", {{0, 0}, {1, 1}, {1, 1}, {2, 2}}, false},
      {"a row written twice and a gap", {{0, 0}, {0, 0}, {3, 1}}, true},
      {"a zero block written twice", {{0, -1}, {0, -1}, {1, 1}}, true},
      {"a block the vault does not list", {{0, 0}, {1, -2}}, true},
      {"that block written twice", {{0, -2}, {0, -2}, {1, 1}}, true},
  };
  struct Outcome {
    std::vector<std::string> maps;
    std::vector<int64_t> inodes;
    std::vector<std::string> lines;
  };
  const auto walk = [&](int64_t bound, bool blockless) {
    TearDown();  // each walk on databases of its own
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(entry);
    SetUp();
    const std::vector<int64_t> blocks = {addBlock(0, 1), addBlock(0, 2), addBlock(0, 3)};
    for (size_t i = 0; i < cases.size(); ++i) {
      const int64_t n = static_cast<int64_t>(i);
      addFile(100 + n, 5000 + n);
      std::vector<std::pair<int64_t, int64_t>> rows;
      for (const auto& [num, b] : cases[i].rows)
        rows.emplace_back(num, b == -1 ? 0 : b == -2 ? 424242 : blocks[static_cast<size_t>(b)]);
      addMap(0, 5000 + n, rows);
    }
    if (blockless) {
      addFile(99, 4999);
      exec(s->catalogues.vaultDB[0], "INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (4999,NULL,0);");
    }
    const int64_t previous = setHealMemoryWalkRows(bound);
    int rc = -1;
    const std::string log = captureOutput([&] { rc = self_heal_vaults(*s); });
    setHealMemoryWalkRows(previous);
    EXPECT_EQ(0, rc);
    Outcome out;
    for (size_t i = 0; i < cases.size(); ++i) {
      out.maps.push_back(map(0, 5000 + static_cast<int64_t>(i)));
      out.inodes.push_back(inodeOrFlag(100 + static_cast<int64_t>(i)));
      EXPECT_EQ(cases[i].flagged ? 0 : 5000 + static_cast<int64_t>(i), out.inodes.back()) << cases[i].name;
    }
    if (blockless) {
      EXPECT_EQ(0, inodeOrFlag(99)) << "a row with no block id";
    }
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      for (const char* judged :
           {"Missing block(s)", "Suspect block", "Reset history-aa", "Triggering", "flagged to be backed up again"})
        if (const size_t at = line.find(judged); at != std::string::npos)
          out.lines.push_back(line.substr(at, line.find("<br>") - at));
    return out;
  };
  for (const bool blockless : {false, true}) {
    SCOPED_TRACE(blockless ? "with a row without a block id" : "every row with a block id");
    const Outcome inMemory = walk(1000, blockless), ordered = walk(0, blockless);
    EXPECT_EQ(inMemory.maps, ordered.maps);
    EXPECT_EQ(inMemory.inodes, ordered.inodes);
    EXPECT_EQ(inMemory.lines, ordered.lines);
    EXPECT_FALSE(inMemory.lines.empty());
  }
}

// A Blocks row without a block id hides no unheld block, and a map row
// without one counts as unheld: the files of such maps are flagged, the maps
// dropped, the vault reported as lacking their blocks after a
// synchronisation, and another vault's copy of such a map is not taken as
// whole.
TEST_F(SelfHeal, NoBlockIDHidesAnUnheldBlock) {
  ASSERT_NO_FATAL_FAILURE(addRemoteVault());
  const int64_t held = addBlock(0, 1), unheld = 424242;
  addBlock(1, 1);
  exec(s->catalogues.vaultDB[0], "INSERT INTO Blocks (blockID,i1,i2,i3,i4,bytes,rh) VALUES (NULL,0,0,0,0,0,-1);");
  exec(s->catalogues.vaultDB[1], "INSERT INTO Blocks (blockID,i1,i2,i3,i4,bytes,rh) VALUES (NULL,0,0,0,0,0,-1);");
  addFile(1, 9501);  // a block the vault does not list
  addMap(0, 9501, {{0, held}, {1, unheld}});
  addFile(2, 9502, -1, 100, 100);  // an older version: the other vault's copy lacks a block too
  addVersion(2, 9503, -1, 200, 200);
  addMap(0, 9502, {{0, held}, {1, unheld}});
  addMap(1, 9502, {{0, held}, {1, unheld}});
  addMap(0, 9503, {{0, held}});
  addMap(1, 9503, {{0, held}});
  EXPECT_EQ(2, reportUnheldContents(*s)) << "both vaults lack a block of a map";

  const std::string log = captureOutput([&] { EXPECT_EQ(0, self_heal_vaults(*s)); });

  EXPECT_EQ(0, inodeOrFlag(1));
  EXPECT_EQ("", map(0, 9501));
  EXPECT_EQ("", map(0, 9502));
  const std::string lost = std::string(logLabel(kLogWarning)) + ": The version of [/data/f2] backed up on [";
  EXPECT_NE(std::string::npos, log.find(lost)) << "the older version is named as lost";
}

// A backup is followed by a synchronisation when a slot it uses asks for one
// after a backup (S3) and INI forcerigorous does not turn that off; a winsvc
// slot asks for none.
TEST(BackupSync, WantedForTheSlotsThatAskForIt) {
  struct Case {
    const char* what;
    uint16_t method;
    bool inUse;
    int forcerigorous;
    bool wanted;
  };
  const Case cases[] = {
      {"S3 slot", VDB_S3, true, 0, true},
      {"winsvc slot", VDB_WINSVC, true, 0, false},
      {"S3 slot not in use", VDB_S3, false, 0, false},
      {"S3 slot, forcerigorous -1", VDB_S3, true, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s;
    s.config.doremote = 1;
    s.config.rigoroussync = 0;
    s.config.dolocal = 0;
    s.config.forcerigorous = c.forcerigorous;
    s.config.rmethod[2] = c.method;
    s.config.rindices = static_cast<uint16_t>(c.inUse ? 1u << 1 : 0u);
    EXPECT_EQ(c.wanted, backupSyncWanted(s.config));
  }
}

}  // namespace
}  // namespace vorn::test
