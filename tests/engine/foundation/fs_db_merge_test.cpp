// The scan merge on a real fs.db: scans reported through the scan's own row
// operations, the merge run by an injected clock.
#include "engine/foundation/catalogue/fs_db_merge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/fs_db_permission.h"
#include "engine/foundation/catalogue/fs_db_scan_rows.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/time/file_time.h"
#include "engine/foundation/db_test_support.h"
#include "engine/foundation/log_fixture.h"

namespace vorn {
namespace {

using test::firstValue;

constexpr int64_t kDay = 864000000000LL;
constexpr int64_t kT0 = 133500000000000000LL;  // a catalogue date in 2024
constexpr int64_t kBase = kT0 / 2048 * 2048;  // a date whose low 11 bits are 0
constexpr int64_t kMtime = 1700000000;         // a file modify time (POSIX)

struct Scanned {
  std::string name;
  uint64_t bytes = 10;
  int64_t mtime = kMtime;
};

class FSDBMerge : public test::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    ASSERT_EQ(openFSDB(dir.file("fs.db"), s->catalogues.fsDB, 1, true), 0);
    root = dir.file("data") + "/";
    std::filesystem::create_directory(root);
    // The merge takes the clock's UTC to local standard time, by the
    // zone's one standard offset.
    s->run.clock.nowUtc = [this] { return now - (toLocalFileTime(now) - now); };
    exec("PRAGMA synchronous=OFF;");
  }
  void TearDown() override {
    closeAllDBs(s->catalogues);
    LogFixture::TearDown();
  }

  // One scan that meets exactly these files (with the given size and modify
  // time), then the merge at the given time.
  void scanAndMerge(const std::vector<Scanned>& files, int64_t at = kT0) {
    exec("DELETE FROM ScanFileList;");
    for (const Scanned& f : files) report(f);
    selectFileInFSDB(s->catalogues, "", "", "", 0, errors, 0, nullptr, 0, true);
    merge(at);
  }
  void report(const Scanned& f) {
    test::writeFile(root + f.name, std::string(f.bytes, 'x'));
    platform::FileInfo info = platform::statPath(root + f.name);
    info.mtimeSec = f.mtime;
    info.mtimeNsec = 0;
    selectFileInFSDB(s->catalogues, root + f.name, root, f.name, 0, errors, 5, &info, kT0, false);
  }
  void merge(int64_t at) {
    now = at;
    EXPECT_EQ(mergeFileSelectionsInFSDB(*s, errors, 0), errors);
  }
  // The backup run stores every queued version.
  void backUp(int64_t at) {
    DBStatement st(s->catalogues.fsDB.db,
                   "UPDATE Files SET inodeID=rowid+1000,sumID=rowid,backup_date=? WHERE inodeID=0;");
    st.bindAll(at);
    ASSERT_EQ(st.step(), SQLITE_DONE);
  }
  // The files stored and backed up with the Files values set (SQL
  // assignments), then found by the next scan with the ScanFileList values
  // set; the merge is the caller's.
  void storedThenScanned(int fuzzy, const std::vector<Scanned>& files, const std::string& stored,
                         const std::string& scanned) {
    exec("DELETE FROM Files;");
    s->config.fuzzydates = fuzzy;
    scanAndMerge(files);
    exec("UPDATE Files SET " + stored + ";");
    backUp(kT0);
    exec("UPDATE ScanFileList SET " + scanned + ";");
  }
  void exec(const std::string& sql) { ASSERT_EQ(execSQLRetry(s->catalogues.fsDB.db, sql), 0) << sql; }
  int64_t value(const std::string& sql) { return firstValue(s->catalogues.fsDB, sql.c_str()); }
  int64_t id(const std::string& name) {
    int64_t v = 0;
    EXPECT_EQ(pathID64(root + name, v), 0);
    return v;
  }
  int64_t versions(const std::string& name) {
    return value("SELECT COUNT(*) FROM Files WHERE fileID=" + std::to_string(id(name)) + ";");
  }
  int64_t deleteDate(const std::string& name) {
    return value("SELECT MAX(delete_date) FROM Files WHERE fileID=" + std::to_string(id(name)) + ";");
  }
  std::string text(const std::string& sql) {
    DBStatement st(s->catalogues.fsDB.db, sql);
    return st.step() == SQLITE_ROW ? st.textAt(0) : "(none)";
  }
  // The merge's lines of counts and writes in log, each up to its
  // statement's text or the line's end.
  static std::string mergeCounts(const std::string& log) {
    std::string out;
    for (const char* line : {"1: ", "The scan found no files", "QUEUED: ", "PERMISSIONS: ", "DELETION CLEARED: ",
                             "DELETION TRIGGER: ", "DELETION AGED: ", "merge insert end"}) {
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        const size_t end = std::min({log.find(" [", at), log.find('<', at), log.find('\r', at)});
        out += log.substr(at, end - at) + "\n";
      }
    }
    return out;
  }
  bool logged(int level, const std::string& part) {
    for (const auto& c : sinkCalls)
      if (c.level == level && c.text.find(part) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<Settings> s = std::make_unique<Settings>();
  std::string root;
  uint64_t errors = 0;
  int64_t now = kT0;
};

// A new version takes the mode the scan found; a later chmod of an
// unchanged file is taken by its stored version (no new one to back up),
// and so are versions of older catalogues that recorded none.
TEST_F(FSDBMerge, ModeChangesWithoutNewContentReachTheStoredVersion) {
  auto storedMode = [&] { return readPermission(value("SELECT permission FROM Files;")).mode; };
  scanAndMerge({{"f"}});
  ASSERT_EQ(0, ::chmod((root + "f").c_str(), 0640));
  scanAndMerge({{"f"}});
  EXPECT_EQ(storedMode(), 0640u);
  backUp(kT0);
  ASSERT_EQ(0, ::chmod((root + "f").c_str(), 0751));
  scanAndMerge({{"f"}}, kT0 + kDay);
  EXPECT_EQ(versions("f"), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM Files WHERE inodeID=0;"), 0);
  EXPECT_EQ(storedMode(), 0751u);
  exec("UPDATE Files SET permission=0;");
  scanAndMerge({{"f"}}, kT0 + 2 * kDay);
  EXPECT_EQ(storedMode(), 0751u);
  EXPECT_EQ(errors, 0u);
}

TEST_F(FSDBMerge, FirstScanQueuesEveryFileAndAnUnchangedScanAddsNothing) {
  scanAndMerge({{"a"}, {"b"}, {"c"}});
  EXPECT_EQ(value("SELECT COUNT(*) FROM Files;"), 3);
  EXPECT_EQ(value("SELECT COUNT(*) FROM Files f JOIN ScanFileList t ON t.fileID=f.fileID WHERE f.inodeID=0 AND "
                  "f.shareBytes=-1 AND f.sumID=0 AND f.permission=t.permission AND f.permission!=0 AND "
                  "f.delete_date=0 AND f.backup_date IS NULL AND f.bytes=10;"),
            3);
  EXPECT_EQ(value("SELECT COUNT(*) FROM Files f JOIN Dirs d ON d.fileID=f.fileID AND d.type=1 "
                  "WHERE f.dirID=d.parentID;"),
            3);
  EXPECT_EQ(value("SELECT COUNT(*) FROM ScanFileList;"), 3);
  backUp(kT0);
  scanAndMerge({{"a"}, {"b"}, {"c"}}, kT0 + kDay);
  EXPECT_EQ(value("SELECT COUNT(*) FROM Files;"), 3);
  EXPECT_EQ(value("SELECT COUNT(*) FROM Files WHERE inodeID=0;"), 0);
  // The indexes dropped for the bulk insert are back.
  EXPECT_EQ(value("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN ('ix_fileID','ix2_dirID');"), 2);
  EXPECT_EQ(errors, 0u);
}

// The new versions of a scan go in together; a version the catalogue refuses costs only its own row: the others are
// still queued, and the refused one is counted and named.
TEST_F(FSDBMerge, NewVersionsGoInTogetherAndARefusedOneCostsOnlyItself) {
  const std::vector<Scanned> files{{"d"}, {"a"}, {"b"}, {"c"}};
  setDebugLogging(1);
  for (const bool fuzzy : {false, true}) {
    SCOPED_TRACE(fuzzy ? "fuzzy dates" : "exact dates");
    exec("DELETE FROM Files;");
    s->config.fuzzydates = fuzzy ? 1 : 0;
    scanAndMerge(files);
    EXPECT_EQ(value("SELECT COUNT(*) FROM Files;"), 4);
    EXPECT_EQ(errors, 0u);

    exec("DELETE FROM Files;");
    exec("CREATE TRIGGER refused BEFORE INSERT ON Files WHEN NEW.fileID=" + std::to_string(id("b")) +
         " BEGIN SELECT RAISE(ABORT,'disk full'); END;");
    sinkCalls.clear();
    scanAndMerge(files);
    exec("DROP TRIGGER refused;");
    EXPECT_EQ(value("SELECT COUNT(*) FROM Files;"), 3);
    EXPECT_EQ(versions("b"), 0);
    EXPECT_EQ(versions("a") + versions("c") + versions("d"), 3);
    EXPECT_EQ(errors, 1u);
    EXPECT_NE(logText().find("internalInsertFileInFSDB() [" + root + "b]"), std::string::npos);
    errors = 0;
  }
}

// Overlapping selections report a file twice: it gets one version, and an
// unchanged rescan that meets it twice again adds none.
TEST_F(FSDBMerge, AFileScannedTwiceGetsOneVersion) {
  scanAndMerge({{"a"}, {"b"}, {"a"}});
  EXPECT_EQ(versions("a"), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM Files;"), 2);
  backUp(kT0);
  scanAndMerge({{"a"}, {"a"}, {"b"}, {"b"}}, kT0 + kDay);
  EXPECT_EQ(value("SELECT COUNT(*) FROM Files;"), 2);
  scanAndMerge({{"a", 20}, {"a", 20}, {"b"}}, kT0 + 2 * kDay);
  EXPECT_EQ(versions("a"), 2);
  EXPECT_EQ(errors, 0u);
}

// A version queued and never backed up keeps its very row while its file
// is found as it was (the merge writes nothing for it); a changed or
// vanished file, or a row a backup began on, leaves exactly the queue a
// scan of an empty one would: one pristine row with the scan's values.
TEST_F(FSDBMerge, QueuedVersionsStayOnlyWhileTheirFileIsAsScanned) {
  struct Case {
    const char* name;
    const char* touch;  // run on the queue between the scans, or empty
    std::vector<Scanned> again;
    bool sameRow;
    int64_t bytes;  // of a's queued row; 0: none
  };
  const std::vector<Case> cases{
      {"unchanged", "", {{"a"}, {"b"}}, true, 10},
      {"changed", "", {{"a", 20}, {"b"}}, false, 20},
      {"vanished", "", {{"b"}}, false, 0},
      {"begun by a backup", "UPDATE Files SET sumID=5 WHERE inodeID=0;", {{"a"}, {"b"}}, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM Files;");
    scanAndMerge({{"a"}, {"b"}});
    const std::string a = std::to_string(id("a"));
    if (*c.touch != 0) exec(c.touch);
    exec("CREATE TEMP TABLE gone (fileID INTEGER);");
    exec("CREATE TEMP TRIGGER seen_gone AFTER DELETE ON main.Files BEGIN INSERT INTO gone VALUES (old.fileID); END;");
    ASSERT_EQ(cleanUpFSDB(s->catalogues), 0);
    scanAndMerge(c.again, kT0 + kDay);
    EXPECT_EQ(value("SELECT COUNT(*) FROM gone WHERE fileID=" + a + ";"), c.sameRow ? 0 : 1);
    exec("DROP TABLE gone;");
    exec("DROP TRIGGER seen_gone;");
    EXPECT_EQ(versions("a"), c.bytes != 0 ? 1 : 0);
    if (c.bytes != 0) {
      EXPECT_EQ(value("SELECT COUNT(*) FROM Files WHERE fileID=" + a + " AND inodeID=0 AND shareBytes=-1 AND sumID=0 "
                      "AND delete_date=0 AND bytes=" + std::to_string(c.bytes) + ";"),
                1);
    }
    EXPECT_EQ(versions("b"), 1);
    EXPECT_EQ(errors, 0u);
  }
}

// A file matches when any stored version has its size and date; a changed
// one gets one new version beside the old ones; two reports of one file in
// a scan leave one.
TEST_F(FSDBMerge, ChangedFilesGetOneNewVersionBesideTheOldOnes) {
  scanAndMerge({{"a"}, {"b"}});
  backUp(kT0);
  scanAndMerge({{"a"}, {"b", 20, kMtime + 60}}, kT0 + kDay);
  EXPECT_EQ(versions("a"), 1);
  EXPECT_EQ(versions("b"), 2);
  EXPECT_EQ(value("SELECT COUNT(*) FROM Files WHERE inodeID=0;"), 1);
  backUp(kT0 + kDay);

  // b back at its first size and date: the older version matches.
  scanAndMerge({{"a"}, {"b"}}, kT0 + 2 * kDay);
  EXPECT_EQ(versions("b"), 2);

  exec("DELETE FROM ScanFileList;");
  report({"c", 5});
  report({"c", 7});
  selectFileInFSDB(s->catalogues, "", "", "", 0, errors, 0, nullptr, 0, true);
  merge(kT0 + 3 * kDay);
  EXPECT_EQ(value("SELECT COUNT(*) FROM ScanFileList;"), 1);
  EXPECT_EQ(versions("c"), 1);
  EXPECT_EQ(value("SELECT bytes FROM Files WHERE fileID=" + std::to_string(id("c")) + ";"), 7);
  EXPECT_EQ(errors, 0u);
}

// With fuzzydates two dates are one when they agree above bit 11; a forced
// full queues a version beside every recorded one that matches the scan the
// same way, and the recorded one keeps its content until the backup records
// the version read.
TEST_F(FSDBMerge, DatesCompareExactlyOrAboveBitElevenAndForcedFullResetsMatches) {
  struct Case {
    const char* what;
    int fuzzy;
    int64_t stored, scanned;
    bool changed;
  };
  const Case cases[] = {
      {"exact, equal", 0, kBase + 5, kBase + 5, false},
      {"exact, one tick apart", 0, kBase + 5, kBase + 6, true},
      {"fuzzy, apart below bit 11", 1, kBase, kBase + 2047, false},
      {"fuzzy, straddling 2048", 1, kBase + 2047, kBase + 2048, true},
  };
  for (const Case& c : cases) {
    for (int force = 0; force < 2; ++force) {
      SCOPED_TRACE(std::string(c.what) + (force ? ", forced full" : ""));
      s->run.forceFullBackup = 0;
      storedThenScanned(c.fuzzy, {{"f"}}, "date=" + std::to_string(c.stored),
                        "date=" + std::to_string(c.scanned) + ", permission=7");
      s->run.forceFullBackup = force;
      merge(kT0 + kDay);
      const bool reset = force == 1 && !c.changed;
      EXPECT_EQ(versions("f"), c.changed || reset ? 2 : 1);
      EXPECT_EQ(value("SELECT COUNT(*) FROM Files WHERE inodeID=0 AND sumID=0 AND shareBytes=-1 AND date=" +
                      std::to_string(c.stored) + ";"),
                reset ? 1 : 0);
      EXPECT_EQ(value("SELECT COUNT(*) FROM Files WHERE inodeID!=0 AND date=" + std::to_string(c.stored) + ";"), 1);
      if (reset) {
        EXPECT_EQ(value("SELECT permission FROM Files WHERE inodeID=0 AND date=" + std::to_string(c.stored) + ";"),
                  7);
      }
    }
  }
  s->run.forceFullBackup = 0;
  EXPECT_EQ(errors, 0u);
}

// The stored version of an unchanged file takes the permission scanned,
// and only it: a version whose size or date differs keeps its own, and a
// scan row without a value changes nothing. A value that is no integer
// (an older catalogue's) is compared by SQLite with the same outcome.
TEST_F(FSDBMerge, PermissionRefreshTakesOnlyMatchingVersions) {
  struct Case {
    const char* what;
    int fuzzy;
    int64_t scannedDate, scannedBytes;
    const char* scannedPermission;  // SQL value
    const char* storedPermission;   // SQL value
    int64_t expected;               // the stored version's permission after the merge
  };
  const Case cases[] = {
      {"equal size and date", 0, kBase + 5, 10, "7", "5", 7},
      {"date one tick apart", 0, kBase + 6, 10, "7", "5", 5},
      {"size apart", 0, kBase + 5, 11, "7", "5", 5},
      {"fuzzy, apart below bit 11", 1, kBase + 2047, 10, "7", "5", 7},
      {"fuzzy, straddling 2048", 1, kBase + 2048, 10, "7", "5", 5},
      {"scan without a value", 0, kBase + 5, 10, "0", "5", 5},
      {"scan with NULL", 0, kBase + 5, 10, "NULL", "5", 5},
      {"older catalogue without a value", 0, kBase + 5, 10, "7", "NULL", 7},
      {"already equal", 0, kBase + 5, 10, "5", "5", 5},
      {"a value that is no integer", 0, kBase + 5, 10, "'7x'", "5", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storedThenScanned(c.fuzzy, {{"f"}, {"g"}},
                      "date=" + std::to_string(kBase + 5) + ", permission=" + c.storedPermission,
                      "date=" + std::to_string(c.scannedDate) + ", bytes=" + std::to_string(c.scannedBytes) +
                          ", permission=" + c.scannedPermission);
    merge(kT0 + kDay);
    const std::string stored = "FROM Files WHERE inodeID!=0 AND fileID=" + std::to_string(id("f")) + ";";
    if (c.expected >= 0) {
      EXPECT_EQ(value("SELECT permission " + stored), c.expected);
    } else {
      EXPECT_EQ(value("SELECT COUNT(*) " + stored.substr(0, stored.size() - 1) + " AND permission='7x';"), 1);
    }
    // The other file's scan row is the same as its own: the same outcome.
    EXPECT_EQ(value("SELECT COUNT(DISTINCT quote(permission)) FROM Files WHERE inodeID!=0;"), 1);
  }
  s->config.fuzzydates = 0;
  EXPECT_EQ(errors, 0u);
}

// The merge reads the scan list and Files once and decides in memory what
// each phase has to do; a value that is no integer leaves every decision to
// the statements (here an older row of a listed file, which the dedupe
// drops). Both ways leave the same versions and report the same counts.
TEST_F(FSDBMerge, DecisionsInMemoryLeaveWhatTheStatementsLeave) {
  struct Case {
    const char* what;
    int fuzzy;
    const char* between;  // SQL on Files after the first scan's backup, or ""
    std::vector<Scanned> again;
    const char* scanned;  // SQL on the second scan's list before its merge, or ""
  };
  const std::string ageing = "UPDATE Files SET delete_date=" + std::to_string(kT0 - 35 * kDay) + " WHERE bytes=11;";
  const std::string seenBefore = "UPDATE Files SET delete_date=" + std::to_string(kT0 - kDay) + " WHERE bytes=11;";
  const char* rounded = "UPDATE Files SET date=(date>>11)<<11;";  // low 11 bits 0
  const std::string moved = "UPDATE ScanFileList SET permission=permission+1, date=((date>>11)<<11)+";
  const std::string below = moved + "2047 WHERE name='a';", straddling = moved + "2048 WHERE name='a';";
  const std::vector<Case> cases{
      {"unchanged", 0, "", {{"a", 11}, {"b"}}, ""},
      {"mode changed", 0, "", {{"a", 11}, {"b"}}, "UPDATE ScanFileList SET permission=permission+1 WHERE name='a';"},
      {"scan without a mode", 0, "", {{"a", 11}, {"b"}}, "UPDATE ScanFileList SET permission=NULL WHERE name='a';"},
      {"older catalogue without a mode", 0, "UPDATE Files SET permission=NULL;", {{"a", 11}, {"b"}}, ""},
      {"content changed", 0, "", {{"a", 12}, {"b"}}, ""},
      {"size unknown", 0, "", {{"a", 11}, {"b"}}, "UPDATE ScanFileList SET bytes=NULL WHERE name='a';"},
      {"sizes past a sum", 0, "", {{"a", 11}, {"b"}}, "UPDATE ScanFileList SET bytes=1<<62 WHERE name IS NOT NULL;"},
      {"new file", 0, "", {{"a", 11}, {"b"}, {"c"}}, ""},
      {"file gone", 0, "", {{"b"}}, ""},
      {"file gone past retention", 0, ageing.c_str(), {{"b"}}, ""},
      {"file seen again", 0, seenBefore.c_str(), {{"a", 11}, {"b"}}, ""},
      {"file listed twice", 0, "", {{"a", 11}, {"b"}, {"a", 12}}, ""},
      {"queued, unchanged", 0, "UPDATE Files SET inodeID=0, sumID=0, backup_date=NULL;", {{"a", 11}, {"b"}}, ""},
      {"queued, changed", 0, "UPDATE Files SET inodeID=0, sumID=0, backup_date=NULL;", {{"a", 12}, {"b"}}, ""},
      {"fuzzy, apart below bit 11", 1, rounded, {{"a", 11}, {"b"}}, below.c_str()},
      {"fuzzy, straddling 2048", 1, rounded, {{"a", 11}, {"b"}}, straddling.c_str()},
  };
  s->config.preservedeleted = 0;
  s->config.retention = 30;
  setDebugLogging(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string left[2], reported[2];
    uint64_t failures[2] = {};
    for (const bool statements : {false, true}) {
      exec("DELETE FROM Files;");
      s->config.fuzzydates = c.fuzzy;
      scanAndMerge({{"a", 11}, {"b"}}, kT0 - 40 * kDay);
      backUp(kT0 - 40 * kDay);
      if (*c.between != 0) exec(c.between);
      exec("DELETE FROM ScanFileList;");
      if (statements)
        exec("INSERT INTO ScanFileList (fileID,bytes,date) VALUES (" + std::to_string(id("b")) + ",'x',1);");
      for (const Scanned& f : c.again) report(f);
      if (*c.scanned != 0) exec(c.scanned);
      selectFileInFSDB(s->catalogues, "", "", "", 0, errors, 0, nullptr, 0, true);
      const size_t logged = logText().size();
      errors = 0;
      merge(kT0);
      failures[statements] = errors;
      left[statements] = text(
          "SELECT group_concat(v, ' ') FROM (SELECT quote(fileID)||','||quote(inodeID)||','||quote(shareBytes)||','||"
          "quote(sumID)||','||quote(dirID)||','||quote(bytes)||','||quote(date)||','||quote(backup_date)||','||"
          "quote(delete_date)||','||quote(permission) AS v FROM Files ORDER BY v);");
      reported[statements] = mergeCounts(logText().substr(logged));
      EXPECT_EQ(logText().find("take the mode and owner scanned [ UPDATE", logged) != std::string::npos, statements);
    }
    EXPECT_EQ(left[0], left[1]);
    EXPECT_EQ(reported[0], reported[1]);
    EXPECT_EQ(failures[0], failures[1]);
  }
  errors = 0;
  s->config.fuzzydates = 0;
}

// A file missing from a scan gets a delete date; once that date is older than
// the retention date all its versions go, and the file counts once.
TEST_F(FSDBMerge, MissingFileAgesAwayAfterRetention) {
  s->config.preservedeleted = 0;
  s->config.retention = 30;
  for (int v = 0; v < 3; ++v) {
    scanAndMerge({{"keep"}, {"gone", 10u + static_cast<uint64_t>(v)}}, kT0 - (40 - v) * kDay);
    backUp(kT0 - (40 - v) * kDay);
  }
  ASSERT_EQ(versions("gone"), 3);
  scanAndMerge({{"keep"}}, kT0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM Files WHERE delete_date=" + std::to_string(kT0) + ";"), 3);
  EXPECT_EQ(deleteDate("keep"), 0);
  EXPECT_EQ(agedVersionCount(s->run), 0u);

  scanAndMerge({{"keep"}}, kT0 + 29 * kDay);
  EXPECT_EQ(versions("gone"), 3);
  scanAndMerge({{"keep"}}, kT0 + 31 * kDay);
  EXPECT_EQ(versions("gone"), 0);
  EXPECT_EQ(versions("keep"), 1);
  EXPECT_EQ(agedVersionCount(s->run), 1u);
  EXPECT_EQ(errors, 0u);
}

// The write that records a file's deletion (its delete date) and the
// deletion of its aged versions are catalogue writes like any other: one
// that fails is counted and reported, never passed over. The triggers stand
// in for a disk that refuses the write.
TEST_F(FSDBMerge, FailedWritesOfTheAgeingAreReported) {
  s->config.preservedeleted = 0;
  s->config.retention = 30;
  scanAndMerge({{"keep"}, {"gone"}}, kT0 - 40 * kDay);
  backUp(kT0 - 40 * kDay);
  struct Case {
    const char* trigger;
    int64_t at;
  };
  for (const Case& c : {Case{"BEFORE UPDATE OF delete_date ON Files", kT0},
                        Case{"BEFORE DELETE ON Files", kT0 + 31 * kDay}}) {
    SCOPED_TRACE(c.trigger);
    exec(std::string("CREATE TRIGGER refused ") + c.trigger + " BEGIN SELECT RAISE(ABORT,'disk full'); END;");
    sinkCalls.clear();
    fatal = 0;
    const uint64_t before = errors;
    scanAndMerge({{"keep"}}, c.at);
    EXPECT_GT(errors, before);
    EXPECT_NE(0, fatal);
    EXPECT_TRUE(logged(kLogFatal, "Internal error (SQL"));
    exec("DROP TRIGGER refused;");
    scanAndMerge({{"keep"}}, c.at);  // the next scan takes it up
  }
  EXPECT_EQ(versions("gone"), 0);
}

// A file seen again is no longer deleted: a second, short absence months
// later starts its ageing afresh and keeps its history.
TEST_F(FSDBMerge, FileThatComesBackKeepsItsHistory) {
  s->config.preservedeleted = 0;
  s->config.retention = 30;
  scanAndMerge({{"keep"}, {"back"}}, kT0 - 40 * kDay);
  backUp(kT0 - 40 * kDay);
  scanAndMerge({{"keep"}}, kT0);
  ASSERT_EQ(deleteDate("back"), kT0);
  scanAndMerge({{"keep"}, {"back"}}, kT0 + kDay);
  EXPECT_EQ(deleteDate("back"), 0);
  EXPECT_EQ(versions("back"), 1);

  scanAndMerge({{"keep"}}, kT0 + 90 * kDay);
  EXPECT_EQ(versions("back"), 1);
  EXPECT_EQ(deleteDate("back"), kT0 + 90 * kDay);
  EXPECT_EQ(agedVersionCount(s->run), 0u);
}

// A scan that cannot tell a missing file from a deleted one ages nothing:
// neither a new delete date nor the end of an old one.
TEST_F(FSDBMerge, IncompleteOrEmptyScanAgesNothing) {
  struct Case {
    const char* what;
    bool incomplete;
    std::vector<Scanned> seen;
    int level;
    const char* line;
  };
  const Case cases[] = {
      {"selection missed", true, {{"keep"}}, kLogWarning, "Deleted files are not aged away after this scan"},
      {"nothing found", false, {}, kLogError, "The scan found no files where earlier scans found 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM Files;");
    sinkCalls.clear();
    s->config.preservedeleted = 0;
    s->config.retention = 30;
    s->run.scanIncomplete = false;
    scanAndMerge({{"keep"}, {"gone"}}, kT0 - 40 * kDay);
    backUp(kT0 - 40 * kDay);
    scanAndMerge({{"keep"}}, kT0);
    ASSERT_EQ(deleteDate("gone"), kT0);

    const uint64_t before = errors;
    s->run.scanIncomplete = c.incomplete;
    scanAndMerge(c.seen, kT0 + 31 * kDay);
    EXPECT_EQ(versions("gone"), 1);
    EXPECT_EQ(deleteDate("keep"), 0);
    EXPECT_EQ(agedVersionCount(s->run), 0u);
    EXPECT_TRUE(logged(c.level, c.line));
    EXPECT_EQ(errors - before, c.level == kLogError ? 1u : 0u);
  }
  s->run.scanIncomplete = false;
}

// Ageing is off with preservedeleted, and an empty catalogue scanned empty
// is no error.
TEST_F(FSDBMerge, PreservedDeletedFilesAndAnEmptyFirstScanStayQuiet) {
  scanAndMerge({});
  EXPECT_EQ(errors, 0u);
  s->config.preservedeleted = 1;
  s->config.retention = 30;
  scanAndMerge({{"a"}}, kT0 - 40 * kDay);
  backUp(kT0 - 40 * kDay);
  scanAndMerge({{"b"}}, kT0);
  scanAndMerge({{"b"}}, kT0 + 31 * kDay);
  EXPECT_EQ(versions("a"), 1);
  EXPECT_EQ(deleteDate("a"), 0);
  EXPECT_EQ(errors, 0u);
}

}  // namespace
}  // namespace vorn
