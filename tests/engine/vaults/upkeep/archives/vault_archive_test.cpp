// The four archive calls against a local vault folder: the objects each one
// leaves, the encrypted key chain, and what is stored again or deleted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "engine/vaults/upkeep/archives/archive_fixture.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/runs/format/key_file_wrappers.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/time/dates.h"
#include "engine/vaults/upkeep/archives/archive_places.h"
#include "engine/vaults/upkeep/database_look.h"
#include "engine/vaults/upkeep/archives/vault_archive.h"
#include "platform/result_codes.h"

using namespace vorn;
using namespace vorn::test;

namespace {

using Archives = ArchiveFolder;

struct ArchiveCase {
  const char* name;
  std::function<void(ArchiveFolder&)> prepare;
  std::function<int(Settings&)> call;
  std::function<std::set<std::string>(const std::string& day)> expected;
};

TEST_F(Archives, EachCallLeavesExactlyItsObjects) {
  const ArchiveCase cases[] = {
      {"keys: every non-empty key chain, encrypted",
       [](ArchiveFolder& f) {
         writeFile(f.file("vorn20261201-101010.key"), readFile(f.file("vorn.key")));
         writeFile(f.file("empty.key"), "");
         writeFile(f.file("vorn.keyconf"), "not a key chain");
       },
       [](Settings& s) { return archive_keys(s); },
       [](const std::string&) { return std::set<std::string>{"keys/vorn.rkey", "keys/vorn20261201-101010.rkey"}; }},
      {"logs: non-empty logs and the service log",
       [](ArchiveFolder& f) {
         writeFile(f.file("logs/old.html"), "an older session");
         writeFile(f.file("logs/empty.html"), "");
         writeFile(f.file("vorn_scheduler.log"), "service lines");
       },
       [](Settings& s) { return archive_logs(s, false); },
       [](const std::string&) {
         return std::set<std::string>{"logs/20261201-101010.html", "logs/old.html", "logs/service.log"};
       }},
      {"meta with the catalogue",
       [](ArchiveFolder& f) {
         writeFile(f.file("vorn.jpg"), "logo");
         writeFile(f.file("vorn.hlp"), "https://help.example.com/");
       },
       [](Settings& s) { return archive_meta(s, false, true); },
       [](const std::string& d) {
         return std::set<std::string>{"meta/fs.rdb",       "meta/" + d + "/fs.rdb",   "meta/status.db",
                                      "meta/" + d + "/status.db", "meta/vault0000.db", "meta/" + d + "/vault0000.db",
                                      "meta/" + d + "/logo.jpg",  "meta/" + d + "/helpurl.txt",
                                      "meta/writer.mark"};
       }},
      {"final meta", [](ArchiveFolder&) {}, [](Settings& s) { return archive_meta(s, true, true); },
       [](const std::string& d) { return std::set<std::string>{"meta/status.db", "meta/" + d + "/status.db"}; }},
      {"settings", [](ArchiveFolder&) {}, [](Settings& s) { return archive_settings(s); },
       [](const std::string& d) {
         return std::set<std::string>{"settings/vorn.sel",  "settings/" + d + "/vorn.sel",
                                      "settings/vorn.ini",  "settings/" + d + "/vorn.ini",
                                      "settings/vorn.rkey", "settings/" + d + "/vorn.rkey"};
       }},
  };
  for (const ArchiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.prepare(*this);
    EXPECT_EQ(0, c.call(*s));
    EXPECT_EQ(c.expected(today()), vaultFiles());
    EXPECT_FALSE(platform::pathExists(file("logs/service.log")));
    EXPECT_FALSE(platform::pathExists(file("cache/vorn.rkey")));
  }
}

TEST_F(Archives, SettingsBeforeAnySelectionsAreKeptAsInstalled) {
  writeFile(file("vorn.sel"), "");
  EXPECT_EQ(0, archive_settings(*s));
  const std::tm now = currentTime(false);
  char stem[64];
  std::snprintf(stem, sizeof stem, "vorn.installed_%04d-%02d-%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
  const std::string d = today(), name = stem;
  EXPECT_EQ((std::set<std::string>{"settings/" + name + ".ini", "settings/" + d + "/" + name + ".ini",
                                   "settings/" + name + ".rkey", "settings/" + d + "/" + name + ".rkey"}),
            vaultFiles());
}

// What another installation does with the vault's key chain: decrypt it with
// the key of the account and read it as a key chain.
TEST_F(Archives, StoredKeyChainOpensWithTheAccountKey) {
  ASSERT_EQ(0, archive_keys(*s));
  ASSERT_EQ(0, archive_settings(*s));
  for (const std::string& sealed : {inVault("keys", "vorn.rkey"), inVault("settings", "vorn.rkey")}) {
    SCOPED_TRACE(sealed);
    EXPECT_NE(readFile(file("vorn.key")), readFile(sealed));
    TempDir elsewhere;
    auto other = std::make_unique<Settings>();
    other->config.baseName = "vorn";
    other->config.account = "acct";
    other->config.path = elsewhere.path();
    ASSERT_EQ(0, decryptFileWithAccountKey(*other, sealed, elsewhere.file("vorn.key")));
    EXPECT_EQ(readFile(file("vorn.key")), readFile(elsewhere.file("vorn.key")));
    ASSERT_EQ(0, readKeyChain(other->config, other->secrets, elsewhere.file("vorn.key")));
    EXPECT_EQ("pc-one", other->config.computer);
    EXPECT_EQ("example.com", other->config.domain);
  }
}

// A key chain or a log whose content changes without changing its size is
// stored again; one that did not change is not.
TEST_F(Archives, ChangedContentOfTheSameSizeIsStoredAgain) {
  struct Case {
    const char* name;
    std::string local, object;
    std::function<int(Settings&)> call;
    std::function<std::string(const std::string& stored)> plain;
  };
  const Case cases[] = {
      {"key chain", file("vorn.key"), inVault("keys", "vorn.rkey"), [](Settings& st) { return archive_keys(st); },
       [&](const std::string& stored) {
         EXPECT_EQ(0, decryptFileWithAccountKey(*s, stored, file("cache/plain")));
         return readFile(file("cache/plain"));
       }},
      {"log", s->config.log, inVault("logs", "20261201-101010.html"),
       [](Settings& st) { return archive_logs(st, false); },
       [](const std::string& stored) { return readFile(stored); }},
      {"catalogue", file("fs.db"), inVault("meta", "fs.rdb"),
       [](Settings& st) { return archive_meta(st, false, true); },
       [&](const std::string& stored) {
         EXPECT_EQ(0, decryptFileWithAccountKey(*s, stored, file("cache/plain")));
         return readFile(file("cache/plain"));
       }},
      {"vault catalogue", file("vault0000.db"), inVault("meta", "vault0000.db"),
       [](Settings& st) { return archive_meta(st, false, true); },
       [](const std::string& stored) { return readFile(stored); }},
      {"settings", file("vorn.ini"), inVault("settings", "vorn.ini"), [](Settings& st) { return archive_settings(st); },
       [](const std::string& stored) { return readFile(stored); }},
      {"settings of the day", file("vorn.sel"), inVault("settings", today() + "/vorn.sel"),
       [](Settings& st) { return archive_settings(st); }, [](const std::string& stored) { return readFile(stored); }},
      {"sealed key chain", file("vorn.key"), inVault("settings", "vorn.rkey"),
       [](Settings& st) { return archive_settings(st); },
       [&](const std::string& stored) {
         EXPECT_EQ(0, decryptFileWithAccountKey(*s, stored, file("cache/plain")));
         return readFile(file("cache/plain"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, c.call(*s));
    EXPECT_EQ(readFile(c.local), c.plain(c.object));
    // Unchanged: the vault's object is left alone.
    ASSERT_EQ(0, ::chmod(c.object.c_str(), 0400));
    const struct stat before = [&] { struct stat st{}; ::stat(c.object.c_str(), &st); return st; }();
    ASSERT_EQ(0, c.call(*s));
    struct stat after{};
    ::stat(c.object.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // Changed in place, same size.
    std::string bytes = readFile(c.local);
    bytes[bytes.size() - 1] = static_cast<char>(bytes.back() ^ 0x5a);
    writeFile(c.local, bytes);
    ASSERT_EQ(0, c.call(*s));
    EXPECT_EQ(bytes, c.plain(c.object));
  }
}

// A catalogue whose pages are as they were is not sealed and stored again,
// though its compaction rewrote its header; a changed row makes a new fs.rdb.
TEST_F(Archives, CatalogueIsSealedAgainOnlyWhenItsContentChanged) {
  EXPECT_TRUE(platform::removeFileIfPresent(file("fs.db")).ok());
  sqliteQuery(file("fs.db"), "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);");
  const std::string sealed = inVault("meta", "fs.rdb"), daily = inVault("meta", today() + "/fs.rdb");
  auto inode = [](const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  };
  ASSERT_EQ(0, archive_meta(*s, false, true));
  const auto first = inode(sealed), firstDaily = inode(daily);
  sqliteQuery(file("fs.db"), "VACUUM;");  // changes no page, only the header
  ASSERT_EQ(0, archive_meta(*s, false, true));
  EXPECT_EQ(first, inode(sealed));
  EXPECT_EQ(firstDaily, inode(daily));
  sqliteQuery(file("fs.db"), "INSERT INTO t VALUES (2);");
  ASSERT_EQ(0, archive_meta(*s, false, true));
  EXPECT_NE(first, inode(sealed));
  ASSERT_EQ(0, decryptFileWithAccountKey(*s, sealed, file("cache/plain")));
  EXPECT_EQ("1\n2\n", sqliteQuery(file("cache/plain"), "SELECT x FROM t ORDER BY x;"));
}

// The catalogue as the engine holds it open (its connection's own scan list
// beside the stored tables) is compacted at the job end: its free pages are
// given back, every row kept, and the scan list is there again afterwards.
TEST_F(Archives, TheOpenCatalogueIsCompacted) {
  EXPECT_TRUE(platform::removeFileIfPresent(file("fs.db")).ok());
  ASSERT_EQ(0, openFSDB(file("fs.db"), s->catalogues.fsDB, 1, true));
  for (const char* sql : {"INSERT INTO VSS (vssID,name) VALUES (7,'kept');", "CREATE TABLE junk (x BLOB);",
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
                          "INSERT INTO junk SELECT randomblob(1000) FROM n;",
                          "DROP TABLE junk;"})
    ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, sql)) << sql;
  const auto count = [&](const char* sql) {
    auto guard = lockDB(s->catalogues.fsDB);
    return queryCount(s->catalogues.fsDB.db, sql);
  };
  ASSERT_GT(count("PRAGMA freelist_count;"), 100);
  EXPECT_EQ(0, archive_meta(*s, false, true));
  EXPECT_EQ(0, count("PRAGMA freelist_count;"));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM VSS WHERE vssID=7 AND name='kept';"));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM temp.ScanFileList;"));
  closeAllDBs(s->catalogues);
}

// A slot that lacks fs.rdb (today's day folder is new) while the catalogue
// is still as the program folder's fs.rdb was sealed from it gets that copy:
// the catalogue is neither compacted nor sealed again. A changed catalogue,
// or a copy that is gone or not as it was written, is sealed afresh.
TEST_F(Archives, ANewDayFolderTakesTheSealedCopyOfAnUnchangedCatalogue) {
  struct Case {
    const char* name;
    std::function<void(ArchiveFolder&)> change;
    bool sealedAgain;
    const char* rows;
  };
  const Case cases[] = {
      {"unchanged", [](ArchiveFolder&) {}, false, "1\n"},
      {"a row added", [](ArchiveFolder& f) { sqliteQuery(f.file("fs.db"), "INSERT INTO t VALUES (2);"); }, true,
       "1\n2\n"},
      {"the sealed copy gone", [](ArchiveFolder& f) { EXPECT_TRUE(platform::removeFile(f.file("fs.rdb")).ok()); },
       true, "1\n"},
      {"the sealed copy replaced", [](ArchiveFolder& f) { writeFile(f.file("fs.rdb"), "other bytes"); }, true,
       "1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    EXPECT_TRUE(platform::removeFileIfPresent(file("fs.db")).ok());
    sqliteQuery(file("fs.db"), "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);");
    ASSERT_EQ(0, archive_meta(*s, false, true));
    c.change(*this);
    const auto written = [&] {  // a file written afresh may reuse the inode, never the times
      const platform::FileInfo info = platform::statPath(file("fs.rdb"));
      return std::to_string(info.inode) + " " + std::to_string(info.mtimeNsec) + " " + std::to_string(info.ctimeNsec);
    };
    const std::string before = written();
    const std::string daily = inVault("meta", today() + "/fs.rdb");
    ASSERT_TRUE(platform::removeFile(daily).ok());
    ASSERT_EQ(0, archive_meta(*s, false, true));
    EXPECT_EQ(c.sealedAgain, written() != before);
    for (const std::string& stored : {daily, inVault("meta", "fs.rdb")}) {
      ASSERT_EQ(0, decryptFileWithAccountKey(*s, stored, file("cache/plain")));
      EXPECT_EQ(c.rows, sqliteQuery(file("cache/plain"), "SELECT x FROM t ORDER BY x;"));
    }
  }
}

// A log is deleted from the vault only when a complete walk of a logs folder
// that still holds files shows that it is gone; a logs folder that cannot be
// listed is a failed step.
TEST_F(Archives, VaultLogsGoOnlyWhenTheLogsFolderShowsThemGone) {
  struct Case {
    const char* name;
    std::function<void(ArchiveFolder&)> change;
    bool oldLogStays;
    int failedSteps = 0;
  };
  const Case cases[] = {
      {"removed locally",
       [](ArchiveFolder& f) { EXPECT_TRUE(platform::removeFile(f.file("logs/old.html")).ok()); },
       false},
      {"aged away locally",
       [](ArchiveFolder& f) {
         f.s->config.logdays = 3;
         runShell("touch -d '10 days ago' '" + f.file("logs/old.html") + "'");
       },
       false},
      {"logs folder found empty", [](ArchiveFolder& f) { runShell("rm -f '" + f.s->config.logs + "'/*"); }, true},
      {"logs folder unreadable",
       [](ArchiveFolder& f) {
         runShell("rm -rf '" + f.s->config.logs + "'");
         writeFile(f.s->config.logs, "a file where the logs folder was");
       },
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    writeFile(file("logs/old.html"), "an older session");
    ASSERT_EQ(0, archive_logs(*s, false));
    ASSERT_TRUE(platform::pathExists(inVault("logs", "old.html")));
    c.change(*this);
    int failedSteps = -1;
    EXPECT_EQ(c.failedSteps != 0 ? platform::code(platform::Result::Failed) : 0, archive_logs(*s, false, &failedSteps));
    EXPECT_EQ(c.failedSteps, failedSteps);
    EXPECT_EQ(c.oldLogStays, platform::pathExists(inVault("logs", "old.html")));
    EXPECT_TRUE(platform::pathExists(inVault("logs", "20261201-101010.html")));
  }
}

// A settled file is read once: its digest is kept with its look in the
// ledger, in the ledger's file too, and any change of the file reads it again.
TEST_F(Archives, ASettledFileIsDigestedOnceUntilItChanges) {
  const std::string log = file("logs/old.html");
  writeFile(log, "an older session");
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));  // its change time settles
  ArchiveLedger ledger = loadArchiveLedger(s->config);
  const std::string digest = stampedFileDigest(ledger, log, platform::statPath(log));
  EXPECT_EQ(wholeFileDigest(log), digest);
  ASSERT_EQ(1u, ledger.stamps.count(log));
  recordArchived(ledger, 0, "logs/old.html", 16, digest);
  saveArchiveLedger(s->config, ledger);

  ArchiveLedger again = loadArchiveLedger(s->config);
  ASSERT_EQ(1u, again.stamps.count(log));
  EXPECT_EQ(digest, again.entries["0:logs/old.html"].digest);
  again.stamps[log].digest = "kept";
  EXPECT_EQ("kept", stampedFileDigest(again, log, platform::statPath(log))) << "an unchanged file is not read";

  writeFile(log, "an OLDER session");  // same size
  EXPECT_EQ(wholeFileDigest(log), stampedFileDigest(again, log, platform::statPath(log)));
  EXPECT_EQ("kept", again.stamps[log].digest) << "a file changed just now is not stamped";

  EXPECT_TRUE(platform::removeFileIfPresent(log).ok());
  again.changed = true;
  saveArchiveLedger(s->config, again);
  EXPECT_EQ(0u, loadArchiveLedger(s->config).stamps.size()) << "the stamp of a file gone is dropped";
}


// A database's digest is kept with its look: read again after any commit,
// even one within the same tick of the file clock (the header's change
// counter tells it), after a compaction, and while a write-ahead log lies
// beside it; an unchanged catalogue is not read at all, by archive_meta
// either.
TEST_F(Archives, ADatabaseIsDigestedOnceUntilACommitReachesIt) {
  struct Case {
    const char* name;
    const char* sql;  // run on fs.db after its digest was stamped
    bool walBeside;
    bool read;
  };
  const Case cases[] = {
      {"unchanged", nullptr, false, false},
      {"a row added at once", "INSERT INTO t VALUES (2);", false, true},
      {"compacted", "VACUUM;", false, true},
      {"a write-ahead log beside it", nullptr, true, true},
  };
  std::string fsdb;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    fsdb = file("fs.db");
    EXPECT_TRUE(platform::removeFileIfPresent(fsdb).ok());
    sqliteQuery(fsdb, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);");
    ArchiveLedger ledger;
    const auto look = [&] { return databaseLook(fsdb); };
    ASSERT_EQ(databaseContentDigest(fsdb), stampedDatabaseDigest(ledger, fsdb, look));
    ASSERT_EQ(1u, ledger.stamps.count(fsdb));
    ledger.stamps[fsdb].digest = "kept";
    if (c.sql != nullptr) sqliteQuery(fsdb, c.sql);
    if (c.walBeside) writeFile(fsdb + "-wal", "frames");
    EXPECT_EQ(c.read ? databaseContentDigest(fsdb) : "kept", stampedDatabaseDigest(ledger, fsdb, look));
  }
  EXPECT_TRUE(platform::removeFileIfPresent(fsdb + "-wal").ok());
  const std::string sealed = inVault("meta", "fs.rdb");
  ASSERT_EQ(0, archive_meta(*s, false, true));
  const auto first = platform::statPath(sealed).inode;
  ArchiveLedger ledger = loadArchiveLedger(s->config);
  ASSERT_EQ(1u, ledger.stamps.count(fsdb));
  ledger.stamps[fsdb].digest = std::string(64, '0');
  ledger.changed = true;
  saveArchiveLedger(s->config, ledger);
  ASSERT_EQ(0, archive_meta(*s, false, true));
  EXPECT_NE(first, platform::statPath(sealed).inode) << "the stamp stood for the unchanged catalogue";
}

}  // namespace

// Both copies of the catalogue go to the local vault at once: one that
// cannot take its place fails the call while the other is stored, and the
// next call stores the missing one. The catalogue is large enough to be
// deflated on several threads, and opens as it was.
TEST_F(Archives, ACopyOfTheCatalogueThatFailsIsAFailureAndIsStoredAgain) {
  std::string catalogue;
  for (size_t i = 0; catalogue.size() < (9u << 20); ++i)
    catalogue += "row " + std::to_string(i * 7919 % 100003) + "\n";
  for (const std::string& sub : {today() + "/", std::string()}) {
    SCOPED_TRACE(sub);
    TearDown();
    SetUp();
    writeFile(file("fs.db"), catalogue);
    const std::string blocked = inVault("meta", sub + "fs.rdb");
    const std::string other = inVault("meta", (sub.empty() ? today() + "/" : "") + "fs.rdb");
    ASSERT_EQ(0u, createDirectoryPath(blocked + "/inside", 0700));
    // One failed step: the code says that it failed, the count how often.
    int failedSteps = 0;
    EXPECT_EQ(platform::code(platform::Result::Failed), archive_meta(*s, false, true, &failedSteps));
    EXPECT_EQ(1, failedSteps);
    EXPECT_TRUE(platform::statPath(other).isRegular);
    ASSERT_TRUE(platform::removeDirectory(blocked + "/inside").ok());
    ASSERT_TRUE(platform::removeDirectory(blocked).ok());
    EXPECT_EQ(0, archive_meta(*s, false, true, &failedSteps));
    EXPECT_EQ(0, failedSteps);
    for (const std::string& stored : {blocked, other}) {
      ASSERT_EQ(0, decryptFileWithAccountKey(*s, stored, file("cache/plain")));
      EXPECT_TRUE(readFile(file("cache/plain")) == catalogue);
    }
  }
}
