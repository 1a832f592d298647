// A restore at a point in time as the user asks for one: a tree backed up
// three times with changes, deletions and a rename in between, each backup
// dated a part of a second past the second that "-history" shows, is
// restored by the engine at the second of each backup and compared file by
// file with the tree as it was then. Modify dates to the nanosecond are met
// the same way, and a file whose version of that time was never stored
// fails the restore by its name instead of coming back older. The latest
// restore after a backup that stopped names what it never stored.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "engine/control/backed_up_fixture.h"
#include "engine/foundation/time/file_time.h"
#include "platform/fs/file_restore.h"

namespace vorn::test {
namespace {

using Tree = std::map<std::string, std::string>;

constexpr int64_t kJan10 = 1736510400;  // 2025-01-10 12:00 UTC
constexpr int64_t kFeb10 = 1739188800;
constexpr int64_t kMar10 = 1741608000;
// How far past its second a backup or a change is dated.
constexpr int64_t kPartOfASecond = kFileTimeTicksPerSecond * 4 / 10;
constexpr int64_t kNanoseconds = 700000000;

// The date argument of a restore that names the second of a catalogue date.
std::string dateArgumentOf(int64_t catalogueTime) {
  const CivilTime t = civilFromFileTime(catalogueTime);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d+%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

std::string modifyDateArgument(int64_t posixSeconds) {
  return dateArgumentOf(toLocalFileTime(fileTimeFromPosix(posixSeconds)));
}

class PointInTime : public BackedUpFolder {
 protected:
  void SetUp() override {
    BackedUpFolder::SetUp();
    put("a.txt", "a as first written\n", kJan10);
    put("b.txt", "b, deleted after the first backup\n", kJan10);
    put("c.txt", "c, renamed after the first backup\n", kJan10);
    put("sub/d.txt", "d as first written\n", kJan10);
    put("sub/e.txt", "e, deleted after the second backup\n", kJan10);
    backUpAt(0);
    put("a.txt", "a as changed before the second backup, a little longer\n", kFeb10);
    std::filesystem::remove(tree + "/b.txt");
    std::filesystem::rename(tree + "/c.txt", tree + "/sub/c-renamed.txt");
    put("f.txt", "f, new in the second backup\n", kFeb10);
    backUpAt(1);
    put("a.txt", "a\n", kMar10);
    putAtNanoseconds("sub/d.txt", "d as changed before the third backup\n", kMar10);
    std::filesystem::remove(tree + "/sub/e.txt");
    put("g.txt", "g, new in the third backup\n", kMar10);
    backUpAt(2);
  }

  void backUpAt(size_t point) {
    backUp(backupDates[point]);
    trees.push_back(snapshot());
  }

  void putAtNanoseconds(const std::string& relative, const std::string& bytes, int64_t mtime) {
    put(relative, bytes, mtime);
    ASSERT_EQ(0u, platform::setModifyTime(tree + "/" + relative, mtime, kNanoseconds));
  }

  // What a restore at a backup's point gives back: every file as it was
  // then, and each file deleted before it with its last content.
  Tree asAtPoint(size_t point) const {
    Tree out;
    for (size_t i = 0; i <= point; ++i)
      for (const auto& [name, bytes] : trees[i]) out[name] = bytes;
    return out;
  }

  EngineExit restoreAt(const std::string& date, const std::string& column, const std::string& out) {
    return run({"-rold", dir.file(out) + "/", tree, date, "1", column, "1"});
  }

  const int64_t backupDates[3] = {catalogueDate(2026, 1, 5) + kPartOfASecond,
                                  catalogueDate(2026, 2, 5) + kPartOfASecond,
                                  catalogueDate(2026, 3, 5) + kPartOfASecond};
  std::vector<Tree> trees;  // the tree after each backup
};

// At the second of each backup by backup date, and at the second of each
// change by modify date, every file comes back as it was then. A rename
// keeps the modify date, so by modify date the renamed file is one of the
// first point too.
TEST_F(PointInTime, EachFileComesBackAsItWasAtTheSecondGiven) {
  struct Case {
    std::string date, column;
    size_t point;
    Tree also;
  };
  const Tree renamed = {{"sub/c-renamed.txt", trees[0].at("c.txt")}};
  const Case cases[] = {
      {dateArgumentOf(backupDates[0]), "B", 0, {}},      {dateArgumentOf(backupDates[1]), "B", 1, {}},
      {dateArgumentOf(backupDates[2]), "B", 2, {}},      {modifyDateArgument(kJan10), "M", 0, renamed},
      {modifyDateArgument(kFeb10), "M", 1, {}},          {modifyDateArgument(kMar10), "M", 2, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string out = "out" + std::to_string(++n);
    SCOPED_TRACE(c.column + " " + c.date);
    const EngineExit r = restoreAt(c.date, c.column, out);
    EXPECT_EQ(0, r.status) << r.output;
    Tree expected = asAtPoint(c.point);
    expected.insert(c.also.begin(), c.also.end());
    EXPECT_EQ("", treeDifference(expected, filesBelow(restoredTree(dir.file(out) + "/")))) << r.output;
  }
}

// A version recorded by a scan but never stored (the backup did not reach
// it) is the file's content at that time: the file is not given an older
// one, it is named, and the restore fails; the other files come back.
TEST_F(PointInTime, AFileWhoseVersionWasNeverStoredFailsTheRestoreByName) {
  const int64_t later = toLocalFileTime(fileTimeFromPosix(kMar10 + 3600));
  onCatalogue("fs.db",
              "INSERT INTO Files (fileID,inodeID,shareBytes,sumID,dirID,vssID,bytes,date,compress,efs_encrypted,"
              "permission,delete_date) SELECT fileID,0,-1,0,dirID,vssID,99,"
              + std::to_string(later) + ",compress,efs_encrypted,permission,0 FROM Files WHERE fileID=(SELECT fileID "
              "FROM Dirs WHERE type=1 AND name='f.txt') LIMIT 1;");
  const EngineExit r = restoreAt(modifyDateArgument(kMar10 + 7200), "M", "out");
  EXPECT_EQ(exitByte(1), r.status) << r.output;
  Tree expected = asAtPoint(2);
  expected.erase("f.txt");
  EXPECT_EQ("", treeDifference(expected, filesBelow(restoredTree(dir.file("out") + "/")))) << r.output;
  const std::string messages = sql("SELECT msg FROM Message WHERE type='Error';");
  EXPECT_NE(std::string::npos, messages.find(tree + "/f.txt")) << messages;
}

// A backup stopped after its scan leaves a changed file's newest version
// and a new file's only one never stored. The latest restore, by modify
// date and by backup date (a queued version has none yet), gives the
// changed file back with its stored content and a warning that names it,
// and names the new file as not restored: that one alone fails the restore.
TEST_F(BackedUpFolder, ALatestRestoreAfterAStoppedBackupNamesWhatWasNeverStored) {
  put("a.txt", "a as backed up\n", kJan10);
  put("b.txt", "b, never changed\n", kJan10);
  backUp(catalogueDate(2026, 1, 5));
  put("a.txt", "a as changed after the backup, never stored\n", kFeb10);
  put("c.txt", "c, new after the backup, never stored\n", kFeb10);
  ASSERT_NO_FATAL_FAILURE(scanOnly());
  const std::string count = "SELECT COUNT(*) FROM Message WHERE ";
  int runs = 0;
  for (const char* column : {"M", "B"}) {
    SCOPED_TRACE(column);
    const std::string out = dir.file(std::string("out-") + column);
    const EngineExit r = run({"-r", out + "/", tree, "1", column, "1"});
    ++runs;
    EXPECT_EQ(exitByte(1), r.status) << r.output;
    const Tree expected = {{"a.txt", "a as backed up\n"}, {"b.txt", "b, never changed\n"}};
    EXPECT_EQ("", treeDifference(expected, filesBelow(restoredTree(out + "/")))) << r.output;
    EXPECT_EQ(std::to_string(runs) + "\n",
              sql(count + "type='Warning' AND msg LIKE '%" + tree +
                  "/a.txt] was restored from its newest stored version%';"));
    EXPECT_EQ(std::to_string(runs) + "\n",
              sql(count + "type='Error' AND msg LIKE '%" + tree + "/c.txt] was not restored%';"));
    EXPECT_EQ("0\n", sql(count + "msg LIKE '%b.txt]%';"));
  }
}

// Every version of a file comes back from "-rall", under names that carry
// its dates to the second: two versions of one second (two backups in a
// second, the file changed between them within the same second) keep
// their names apart instead of one written over the other.
TEST_F(BackedUpFolder, EveryVersionOfOneSecondComesBackUnderANameOfItsOwn) {
  const int64_t second = catalogueDate(2026, 4, 5);
  put("a.txt", "first version\n", kJan10);
  backUp(second + kFileTimeTicksPerSecond / 10);
  put("a.txt", "second version\n", kJan10);
  backUp(second + kFileTimeTicksPerSecond * 6 / 10);
  const EngineExit r = run({"-rall", dir.file("out") + "/", tree, "1", "1"});
  EXPECT_EQ(0, r.status) << r.output;
  std::multiset<std::string> restored;
  for (const auto& [name, bytes] : filesBelow(restoredTree(dir.file("out") + "/"))) restored.insert(bytes);
  EXPECT_EQ((std::multiset<std::string>{"first version\n", "second version\n"}), restored) << r.output;
}

}  // namespace
}  // namespace vorn::test
