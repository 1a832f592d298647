// The database tools as the engine program runs them on a program folder of
// its own: "-db" reading statements from standard input (output modes, a
// dump that the sqlite3 tool loads back equal), "-reform" on the folder's
// catalogues, and a job that finds its fs.db damaged and rebuilds it first.
#include <gtest/gtest.h>

#include "control/engine_fixture.h"
#include "foundation/catalogue_damage.h"
#include "platform/files.h"

namespace vorn::test {
namespace {

// The tests prepare database files with sqliteCLI or the catalogue helpers, let the engine process
// work on them, then judge it by its exit status, by what it printed or by querying the files.
// runFed serves the runs that need standard input or the trace on standard error, run the plain
// job. Both hand back an exit status, so the engine has ended before a test looks at the files it
// left.
class DatabaseOptions : public EngineFolder {
 public:
  // Runs the engine from its folder with input on standard input; standard
  // error goes to errors.
  EngineExit runFed(const std::vector<std::string>& args, const std::string& input, std::string* errors = nullptr) {
    // A file keeps standard error apart from r.output, which several tests compare exactly. The
    // next run overwrites it.
    const std::string errFile = dir.file("stderr.txt");
    // With %s the input passes unchanged: a percent sign or backslash in it is not read as a
    // format, and no newline is added. The engine stands last in the pipeline, so the shell
    // returns the engine's status and the redirection below catches the engine's errors alone.
    std::string command = "cd " + shellQuote(dir.path()) + " && printf %s " + shellQuote(input) + " | ./vorn";
    for (const std::string& a : args) command += " " + shellQuote(a);
    command += " 2>" + shellQuote(errFile);
    EngineExit r;
    r.status = runShell(command, &r.output);
    if (errors) *errors = readFile(errFile);
    return r;
  }

  size_t filesEndingWith(const std::string& suffix) {
    std::vector<platform::DirEntry> entries;
    platform::listDirectory(dir.path(), entries);
    size_t n = 0;
    // The size test guards the subtraction, which would wrap round for a name shorter than the
    // suffix. Being strict, it also leaves out a file named just ".old".
    for (const auto& e : entries)
      n += e.name.size() > suffix.size() && e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) == 0;
    return n;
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
  // Settings carry over between cases, so their order counts: the first relies on the default
  // mode, and the one that changes the separator comes last. The ".header off" undoes the column
  // case's ".header on".
  for (const Case& c : cases) {
    input += std::string(".header off\n") + c.input;
    output += c.output;
  }
  EngineExit r = runFed({"-db", db}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, output);
}

// The rows hold values that a careless dump would change: 9007199254740993 is 2^53+1, which a
// double cannot hold, the text has a quote and a line break, and an empty text stands beside an
// empty blob. AUTOINCREMENT adds a sqlite_sequence table whose counter must survive too.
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
  // The sqlite3 tool dumps both databases, so the comparison covers schema, rows and their order,
  // not how the engine words its own dump.
  EXPECT_EQ(sqliteCLI(copy, ".dump"), sqliteCLI(db, ".dump"));
}

// Two of the three statements fail, hence status 2. The 1 between the messages shows that the
// shell carries on after an error and reports it in order on standard output.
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

// Rows on the overwritten page are gone for good, so a successful reform still leaves the table
// short by exactly that many.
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
  EXPECT_EQ(filesEndingWith(".old"), 2u);
}

// A row that breaks its table's own CHECK can be read but not inserted again, which makes the
// rebuild fail.
TEST_F(DatabaseOptions, ReformThatFailsSaysSoAndLeavesTheFileInPlace) {
  const std::string fs = dir.file("fs.db");
  makeCatalogue(fs);
  sqliteCLI(fs, "CREATE TABLE Extra (v INTEGER CHECK (v > 0)); PRAGMA ignore_check_constraints=ON; "
                "INSERT INTO Extra VALUES (-1);");
  std::string trace;
  EngineExit r = runFed({"-reform"}, "", &trace);
  EXPECT_EQ(r.status, 7) << trace;
  EXPECT_NE(trace.find("END  : reform of " + fs + " failed with error 7\n"), std::string::npos) << trace;
  // Both counts are complete, so the failed rebuild replaced nothing.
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
  // A single set-aside file: the job rebuilt fs.db alone, where "-reform" above leaves two.
  EXPECT_EQ(filesEndingWith(".old"), 1u);
}

}  // namespace
}  // namespace vorn::test
