// The database tools as the engine program runs them on a program folder of
// its own: "-db" reading statements from standard input (output modes, a
// dump that the sqlite3 tool loads back equal, input it cannot run, a stop
// request during a long query), "-reform" on the folder's catalogues, and a
// job that finds its fs.db damaged and rebuilds it first.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/setup/read_ini.h"
#include "engine/foundation/catalogue/sqlshell/sql_shell.h"
#include "engine/foundation/catalogue_damage.h"
#include "engine/foundation/keys/digests.h"
#include "platform/fs/files.h"

namespace vorn::test {
namespace {

class DatabaseOptions : public EngineFolder {
 public:
  // Runs the engine from its folder with input (any bytes) on standard
  // input; standard error goes to errors.
  EngineExit runFed(const std::vector<std::string>& args, const std::string& input, std::string* errors = nullptr) {
    const std::string errFile = dir.file("stderr.txt");
    writeFile(dir.file("input.sql"), input);
    std::string command = "cd " + shellQuote(dir.path()) + " && ./vorn";
    for (const std::string& a : args) command += " " + shellQuote(a);
    command += " <input.sql 2>" + shellQuote(errFile);
    EngineExit r;
    r.status = runShell(command, &r.output);
    if (errors) *errors = readFile(errFile);
    return r;
  }

  size_t filesEndingWith(const std::string& suffix) {
    std::vector<platform::DirEntry> entries;
    EXPECT_TRUE(platform::listDirectory(dir.path(), entries).ok());
    size_t n = 0;
    for (const auto& e : entries)
      n += e.name.size() > suffix.size() && e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) == 0;
    return n;
  }

  // The copies a rebuild set aside of the folder's database of that name.
  std::vector<std::string> setAsideCopiesOf(const std::string& name) {
    std::vector<platform::DirEntry> entries;
    EXPECT_TRUE(platform::listDirectory(dir.path(), entries).ok());
    std::vector<std::string> copies;
    for (const auto& e : entries)
      if (e.name.rfind(name + ".", 0) == 0 && e.name.size() > 4 && e.name.compare(e.name.size() - 4, 4, ".old") == 0)
        copies.push_back(dir.file(e.name));
    return copies;
  }

  // Fills the local vault's database with kCatalogueRows Blocks rows (block
  // ids from firstID up) and overwrites the middle leaf of that table; the
  // rows that page held.
  int damageLocalVaultDatabase(int firstID) {
    const std::string vault = dir.file("vault0000.db");
    sqliteCLI(vault, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" +
                         std::to_string(kCatalogueRows) + ") INSERT INTO Blocks (blockID, i1, i2, i3, i4, bytes) SELECT i+" +
                         std::to_string(firstID - 1) + ", i, i, i, i, i*10 FROM c;");
    const LeafPage leaf = middleLeafOf(vault, "Blocks");
    EXPECT_GT(leaf.page, 0);
    overwritePage(vault, leaf.page);
    return leaf.rows;
  }

  std::string db = dir.file("t.db");
};

TEST_F(DatabaseOptions, ShellPrintsEachOutputMode) {
  sqliteCLI(db, "CREATE TABLE t (n INTEGER, s TEXT); INSERT INTO t VALUES (1, 'a b'), (2, NULL);");
  struct Case {
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"SELECT * FROM t;\n", "1|a b\n2|\n"},
      {".header on\n.mode column\nSELECT * FROM t;\n",
       "n           s         \n----------  ----------\n1           a b       \n2                     \n"},
      {".mode csv\nSELECT * FROM t;\n", "1,\"a b\"\n2,\n"},
      {".mode line\nSELECT * FROM t WHERE n = 1;\n", "    n = 1\n    s = a b\n"},
      {".mode html\nSELECT s FROM t WHERE n = 1;\n", "<TR><TD>a b</TD>\n</TR>\n"},
      {".mode insert t2\nSELECT * FROM t;\n", "INSERT INTO t2 VALUES(1,'a b');\nINSERT INTO t2 VALUES(2,NULL);\n"},
      {".mode tcl\n.separator |\nSELECT * FROM t WHERE n = 1;\n", "\"1\"|\"a b\"|\n"},
  };
  // One run reads them all, one mode after the other.
  std::string input, output;
  for (const Case& c : cases) {
    input += std::string(".header off\n") + c.input;
    output += c.output;
  }
  EngineExit r = runFed({"-db", db}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, output);
}

TEST_F(DatabaseOptions, DumpLoadsBackIntoTheSqliteToolEqual) {
  sqliteCLI(db,
            "CREATE TABLE kinds (i INTEGER, r REAL, t TEXT, b BLOB, n);"
            "INSERT INTO kinds VALUES (-7, 0.1, 'it''s'||char(10)||'two lines é', x'00ff10', NULL);"
            "INSERT INTO kinds VALUES (9007199254740993, 1e300, '', x'', 'x');"
            "CREATE TABLE \"odd \"\"name\" (k INTEGER PRIMARY KEY AUTOINCREMENT, v);"
            "INSERT INTO \"odd \"\"name\" (v) VALUES ('a'), ('b');"
            "CREATE INDEX kinds_i ON kinds (i); CREATE VIEW kv AS SELECT i FROM kinds;"
            "CREATE TRIGGER kt AFTER INSERT ON kinds BEGIN SELECT 1; END;");
  EngineExit r = runFed({"-db", db}, ".dump\n");
  ASSERT_EQ(r.status, 0);
  const std::string copy = dir.file("copy.db");
  writeFile(dir.file("dump.sql"), r.output);
  ASSERT_EQ(runShell("sqlite3 " + shellQuote(copy) + " < " + shellQuote(dir.file("dump.sql"))), 0) << r.output;
  EXPECT_EQ(sqliteCLI(copy, ".dump"), sqliteCLI(db, ".dump"));
}

TEST_F(DatabaseOptions, ShellResultIsItsErrorCountAndVersionNeedsNoDatabase) {
  std::string errors;
  EngineExit r = runFed({"-db", db}, "SELECT nonsense;\nSELECT 1;\nSELECT x FROM nowhere;\n", &errors);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, "SQL error near line 1: no such column: nonsense\n1\nSQL error near line 3: no such table: "
                      "nowhere\n");

  r = runFed({"-db", "-version"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, std::string(sqlite3_libversion()) + "\n");
}

// Input the shell cannot run ends the shell promptly with one error line
// (and an error counted), never a spin or a crash.
TEST_F(DatabaseOptions, InputThatCannotRunIsOneErrorLine) {
  writeFile(dir.file("self.sql"), "SELECT 'again';\n.read self.sql\n");
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    std::string errors;
  };
  std::string again;
  for (int i = 0; i < kShellReadDepthMax; ++i) again += "again\n";
  const Case cases[] = {
      {"NUL byte after a statement", std::string("SELECT 1;") + '\0' + "SELECT 2;\nSELECT 3;\n",
       "1\nSQL error near line 1: NUL byte in the SQL text; what follows it was not run\n3\n", ""},
      {"file that reads itself", ".read self.sql\nSELECT 'after';\n", again + "after\n",
       "Error: .read files nested more than 25 deep; \"self.sql\" not read\n"},
  };
  for (const Case& c : cases) {
    std::string errors;
    EngineExit r = runFed({"-db", db}, c.input, &errors);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(errors, c.errors) << c.name;
  }
}

// A stop request while a query runs interrupts the query: nothing after it
// is read, and the engine ends with the request's own result.
struct ShellStop {
  const char* name;
  int signal;
  int exitStatus;
};

void PrintTo(const ShellStop& c, std::ostream* os) { *os << c.name; }

class DatabaseShellStop : public DatabaseOptions, public ::testing::WithParamInterface<ShellStop> {
 public:
  // Starts the shell command in the folder and reads the engine's output
  // until its shell has printed "started".
  void startShell(const std::string& command, platform::ChildProcess& engine) {
    platform::SpawnRequest request;
    request.argv = {"/bin/sh", "-c", command};
    request.workingFolder = dir.path();
    ASSERT_EQ(0u, platform::spawnChild(request, engine));
    std::string output, chunk;
    const platform::Deadline deadline = platform::deadlineAfter(kPatienceSeconds);
    while (output.find("started\n") == std::string::npos &&
           platform::readChildOutput(engine, chunk, deadline) == platform::ReadStatus::Data)
      output += chunk;
    ASSERT_EQ(output, "started\n");
  }
};

TEST_P(DatabaseShellStop, InterruptsTheRunningQuery) {
  const ShellStop& c = GetParam();
  writeFile(dir.file("input.sql"),
            "SELECT 'started';\n"
            "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000000000000) "
            "SELECT count(*) FROM c;\n"
            "SELECT 'after';\n");
  platform::ChildProcess engine;
  // The first line is out once the shell reads its input; the query comes next.
  ASSERT_NO_FATAL_FAILURE(startShell("exec ./vorn -db t.db <input.sql", engine));
  ASSERT_EQ(0, kill(engine.pid(), c.signal));
  EngineExit r = finish(engine);
  EXPECT_EQ(r.status, c.exitStatus) << r.output;
  EXPECT_NE(r.output.find("SQL error near line 2: interrupted\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("after"), std::string::npos) << r.output;
}

// A shell waiting for input that is still to come ends at a stop request,
// promptly and with the request's own result: a wait for input is no wait
// without end. The engine reads a pipe kept open, with nothing more in it,
// for as long as the engine runs.
TEST_P(DatabaseShellStop, EndsItsWaitForInput) {
  const ShellStop& c = GetParam();
  platform::ChildProcess engine;
  ASSERT_NO_FATAL_FAILURE(startShell(
      "{ echo \"SELECT 'started';\"; "
      "while [ ! -e engine.pid ] || kill -0 \"$(cat engine.pid)\" 2>/dev/null; do sleep 0.05; done; } | "
      "sh -c 'echo $$ > engine.pid.tmp && mv engine.pid.tmp engine.pid && exec ./vorn -db t.db'",
      engine));
  ASSERT_TRUE(appears(dir.file("engine.pid")));
  const int enginePid = std::stoi(readFile(dir.file("engine.pid")));
  ASSERT_EQ(0, kill(enginePid, c.signal));
  EngineExit r = finish(engine);
  if (r.status == -1) kill(enginePid, SIGKILL);  // still waiting: the test has failed
  EXPECT_EQ(r.status, c.exitStatus) << r.output;
  EXPECT_EQ(r.output, "") << r.output;
}

INSTANTIATE_TEST_SUITE_P(Signals, DatabaseShellStop,
                         ::testing::Values(ShellStop{"SIGINT", SIGINT, exitByte(-123)},
                                           ShellStop{"SIGTERM", SIGTERM, exitByte(717)}),
                         [](const ::testing::TestParamInfo<ShellStop>& info) { return std::string(info.param.name); });

TEST_F(DatabaseOptions, ReformRebuildsTheFoldersCatalogues) {
  const std::string fs = dir.file("fs.db");
  const int lost = makeDamagedCatalogue(fs);
  std::string trace;
  EngineExit r = runFed({"-reform"}, "", &trace);
  EXPECT_EQ(r.status, 0) << trace;
  EXPECT_NE(trace.find("BEGIN: reforming '" + fs + "'\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("END  : reform of " + fs + " successful\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("END  : reform of " + statusDB() + " successful\n"), std::string::npos) << trace;
  EXPECT_EQ(sqliteCLI(fs, "PRAGMA quick_check;"), "ok\n");
  EXPECT_EQ(countOf(fs, "SELECT COUNT(*) FROM Files;"), kCatalogueRows - lost);
  // status.db keeps its own tables and gets none of fs.db's.
  EXPECT_EQ(sqliteCLI(statusDB(), "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('Files', 'Session');"), "1\n");
  EXPECT_EQ(filesEndingWith(".old"), 3u);  // fs.db, status.db, vault0000.db
}

// The local vault's database is rebuilt with the others, its damaged file
// kept beside it.
TEST_F(DatabaseOptions, ReformRebuildsTheLocalVaultsDatabase) {
  ASSERT_EQ(0, run({"-connect"}).status);
  const std::string vault = dir.file("vault0000.db");
  ASSERT_TRUE(platform::pathExists(vault));
  const int lost = damageLocalVaultDatabase(1);
  const std::string damaged = readFile(vault);

  std::string trace;
  EngineExit r = runFed({"-reform"}, "", &trace);
  EXPECT_EQ(r.status, 0) << trace;
  EXPECT_NE(trace.find("BEGIN: reforming '" + vault + "'\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("END  : vault.db reform successful\n"), std::string::npos) << trace;
  EXPECT_EQ(sqliteCLI(vault, "PRAGMA quick_check;"), "ok\n");
  EXPECT_EQ(countOf(vault, "SELECT COUNT(*) FROM Blocks;"), kCatalogueRows - lost);
  const std::vector<std::string> kept = setAsideCopiesOf("vault0000.db");
  ASSERT_EQ(kept.size(), 1u) << trace;
  EXPECT_TRUE(readFile(kept[0]) == damaged);
}

// Damage that a job meets in the local vault's database after the day's
// check of it passed is mended in that job: the file is checked whole and
// rebuilt (the damaged file kept beside it), an Error names it, and the job
// does its work on the rebuilt file. It ends with errors (never 911, never
// "no errors"), and every file restores afterwards.
TEST_F(DatabaseOptions, DamageAJobMeetsIsMendedInThatJob) {
  ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
  TempDir outside;
  writeFile(outside.file("a.txt"), "hello\n");
  writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + outside.path() + " /s\n");
  EngineExit first = run({"-upload", "0"});
  ASSERT_EQ(0, first.status) << first.output;
  const std::string vault = dir.file("vault0000.db");
  damageLocalVaultDatabase(101);
  // The vault holds the blocks the added rows record (sparse files of their
  // sizes): its listing agrees with its database, which only the damage
  // spoils.
  const std::string objects = vaultFolder() + "/vorn/acct/vault/example.com/pc-one/";
  for (int64_t i = 1; i <= kCatalogueRows; ++i) {
    const std::string object = objects + digestToHex(wordsToDigest({i, i, i, i}));
    writeFile(object, "");
    std::filesystem::resize_file(object, static_cast<uintmax_t>(i * 10));
  }
  writeFile(outside.file("b.txt"), "hello again\n");

  EngineExit meets = run({"-upload", "0"});
  EXPECT_NE(0, meets.status) << meets.output;
  EXPECT_NE(exitByte(911), meets.status) << meets.output;
  EXPECT_EQ(sqliteCLI(statusDB(), "SELECT COUNT(*) FROM Message WHERE type='Error' AND msg LIKE 'Catalogue [" + vault +
                                      "] is damaged; it was rebuilt%';"),
            "1\n");
  EXPECT_EQ(sqliteCLI(statusDB(), "SELECT stage FROM Session ORDER BY rowid DESC LIMIT 1;"),
            "completed (with errors)\n");
  EXPECT_EQ(sqliteCLI(vault, "PRAGMA quick_check;"), "ok\n");
  // The damaged file is kept as the job met it.
  const std::vector<std::string> kept = setAsideCopiesOf("vault0000.db");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE("ok\n", sqliteCLI(kept[0], "PRAGMA quick_check;"));

  const std::string destination = dir.file("restored") + "/";
  EngineExit restored = run({"-r", destination, outside.path(), "1", "M", "1"});
  EXPECT_EQ(0, restored.status) << restored.output;
  EXPECT_EQ("hello\n", readFile(destination + outside.path() + "/a.txt"));
  EXPECT_EQ("hello again\n", readFile(destination + outside.path() + "/b.txt"));
  EngineExit next = run({"-upload", "0"});
  EXPECT_EQ(0, next.status) << next.output;
}

TEST_F(DatabaseOptions, ReformThatFailsSaysSoAndLeavesTheFileInPlace) {
  const std::string fs = dir.file("fs.db");
  makeCatalogue(fs);
  sqliteCLI(fs, "CREATE TABLE Extra (v INTEGER CHECK (v > 0)); PRAGMA ignore_check_constraints=ON; "
                "INSERT INTO Extra VALUES (-1);");
  std::string trace;
  EngineExit r = runFed({"-reform"}, "", &trace);
  EXPECT_EQ(r.status, 7) << trace;
  EXPECT_NE(trace.find("END  : reform of " + fs + " failed with error 7\n"), std::string::npos) << trace;
  EXPECT_EQ(countOf(fs, "SELECT COUNT(*) FROM Extra;"), 1);
  EXPECT_EQ(countOf(fs, "SELECT COUNT(*) FROM Files;"), kCatalogueRows);
}

TEST_F(DatabaseOptions, AJobRebuildsADamagedCatalogueBeforeUsingIt) {
  const std::string fs = dir.file("fs.db");
  const int lost = makeDamagedCatalogue(fs);
  EngineExit r = run({"-connect"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(sqliteCLI(fs, "PRAGMA quick_check;"), "ok\n");
  EXPECT_EQ(countOf(fs, "SELECT COUNT(*) FROM Files;"), kCatalogueRows - lost);
  EXPECT_EQ(filesEndingWith(".old"), 1u);
}

// status.db as a disk or a crash leaves it.
struct StatusDamage {
  const char* name;
  void (*apply)(const std::string& path);
};

std::string garbageOfSize(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

const StatusDamage kStatusDamages[] = {
    {"garbage", [](const std::string& p) { writeFile(p, garbageOfSize(readFile(p).size())); }},
    {"header overwritten",
     [](const std::string& p) {
       std::string bytes = readFile(p);
       bytes.replace(0, 100, garbageOfSize(100));
       writeFile(p, bytes);
     }},
    {"truncated to half", [](const std::string& p) { truncateFile(p, readFile(p).size() / 2); }},
    // The file still opens; only its check finds the sessions unreadable.
    {"sessions page overwritten",
     [](const std::string& p) {
       overwritePage(p, std::stoi(sqliteCLI(p, "SELECT rootpage FROM sqlite_master WHERE name = 'Session';")));
     }},
};

// A damaged status.db is the run history, never a reason to stop a job: the
// job rebuilds it and keeps the damaged file beside it. "-reform" does the
// same, and the settings and database tools run on a damaged one.
TEST_F(DatabaseOptions, DamagedStatusDatabaseIsMendedByTheJobAndByReform) {
  sqliteCLI(db, "CREATE TABLE t (n INTEGER);");
  // How many kept copies beside status.db hold these bytes.
  auto keptCopies = [&](const std::string& bytes) {
    std::vector<platform::DirEntry> entries;
    EXPECT_TRUE(platform::listDirectory(dir.path(), entries).ok());
    size_t kept = 0;
    for (const auto& e : entries)
      kept += e.name.rfind("status.db.", 0) == 0 && e.name.size() > 4 &&
              e.name.compare(e.name.size() - 4, 4, ".old") == 0 && readFile(dir.file(e.name)) == bytes;
    return kept;
  };
  for (const StatusDamage& damage : kStatusDamages) {
    SCOPED_TRACE(damage.name);
    ASSERT_EQ(run({"-connect"}).status, 0);  // a status.db with sessions in it
    damage.apply(statusDB());
    std::string damaged = readFile(statusDB());

    EngineExit job = run({"-connect"});
    EXPECT_EQ(job.status, 0) << job.output;
    EXPECT_EQ(sqliteCLI(statusDB(), "PRAGMA quick_check;"), "ok\n");
    EXPECT_EQ(keptCopies(damaged), 1u);

    damage.apply(statusDB());
    damaged = readFile(statusDB());
    const size_t keptBefore = keptCopies(damaged);  // the same garbage may already be kept
    EngineExit shell = runFed({"-db", db}, "SELECT 1;\n");
    EXPECT_EQ(shell.status, 0);
    EXPECT_EQ(shell.output, "1\n");
    EXPECT_EQ(runFed({"-settings", "organization", "acme"}, "").status, 0);

    std::string trace;
    EngineExit reform = runFed({"-reform"}, "", &trace);
    EXPECT_EQ(reform.status, 0) << trace;
    EXPECT_EQ(sqliteCLI(statusDB(), "PRAGMA quick_check;"), "ok\n");
    EXPECT_EQ(keptCopies(damaged), keptBefore + 1) << trace;
    EngineExit after = run({"-connect"});
    EXPECT_EQ(after.status, 0) << after.output;
  }
}

// The folder's databases list every backed-up file name: only their owner
// reads them, whether written on disk, written back from memory or rebuilt.
TEST_F(DatabaseOptions, TheFoldersDatabasesAreTheOwnersOnly) {
  // Name and permission bits of the folder's files that end with suffix.
  auto modesOf = [&](const std::string& suffix) {
    std::map<std::string, uint32_t> modes;
    std::vector<platform::DirEntry> entries;
    EXPECT_TRUE(platform::listDirectory(dir.path(), entries).ok());
    for (const auto& e : entries)
      if (e.name.size() > suffix.size() && e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) == 0)
        modes[e.name] = e.info.mode & 0777;
    return modes;
  };
  const std::map<std::string, uint32_t> databases{{"fs.db", 0600}, {"status.db", 0600}, {"vault0000.db", 0600}};
  for (const char* conserve : {"1", "0"}) {  // on disk; in memory and written back
    SCOPED_TRACE(conserve);
    for (const auto& [name, mode] : databases) EXPECT_TRUE(platform::removeFileIfPresent(dir.file(name)).ok());
    writeIni({std::string("conservememory=") + conserve});
    ASSERT_EQ(run({"-connect"}).status, 0);
    EXPECT_EQ(modesOf(".db"), databases);
  }
  std::string trace;
  ASSERT_EQ(runFed({"-reform"}, "", &trace).status, 0) << trace;
  EXPECT_EQ(modesOf(".db"), databases);
  // The dumps of the rebuild hold the same rows.
  auto dumps = modesOf(".sql");
  dumps.erase("input.sql");  // the test's own standard input
  EXPECT_EQ(dumps.size(), 3u);
  for (const auto& [name, mode] : dumps) EXPECT_EQ(mode, 0600u) << name;
}

}  // namespace
}  // namespace vorn::test
