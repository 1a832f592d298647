// The SQL shell run inside the test on real databases: each output mode's
// text, the meta-commands and their shortest words, the reading loop
// (terminators, errors, bail), import, backup and restore, and the shell as
// a program reading standard input with its prompts.
#include <gtest/gtest.h>

#include <cerrno>

#include "engine/foundation/db_test_support.h"
#include "engine/foundation/catalogue/sqlshell/shell_test_support.h"
#include "platform/fault_seam.h"

namespace vorn {
namespace {

using test::runShellInput;
using test::sqliteCLI;
using test::TempDir;

// Every run() starts a fresh shell on the same t.db: tables and rows carry over from one run to
// the next within a test, while modes, headers and other shell settings do not.
class Shell : public ::testing::Test {
 protected:
  test::ShellRun run(const std::string& input) { return runShellInput(dir, db, input); }
  // Output and standard error of a run.
  std::pair<std::string, std::string> runWithErrors(const std::string& input) {
    // Only standard error is captured here. Errors of SQL statements go to standard output when
    // input comes from a file, so a test that expects one has to capture standard output itself,
    // around this call.
    testing::internal::CaptureStderr();
    test::ShellRun r = run(input);
    return {r.out, testing::internal::GetCapturedStderr()};
  }
  TempDir dir;
  std::string db = dir.file("t.db");
};

struct ModeCase {
  const char* name;
  const char* input;
  const char* output;
};

TEST_F(Shell, EachOutputModePrintsRowsItsOwnWay) {
  // Less obvious expectations: column mode pads to 10 characters unless .width sets less, and then
  // cuts, so 'abcdef' at width 2 gives "ab". Insert mode writes text that looks like a number
  // bare, but needs digits on both sides of the point: -1.5e3 is bare, '5.' and '.5' are quoted.
  // In csv an empty string is "" while NULL is nothing at all, which keeps the two apart. Explain
  // mode pads the heading to 4 characters yet does not cut the longer value.
  const ModeCase cases[] = {
      {"line", ".mode line\nSELECT 1 AS n, 'x y' AS text UNION ALL SELECT 22, NULL;",
       "    n = 1\n text = x y\n\n    n = 22\n text = \n"},
      {"column", ".header on\n.mode column\nSELECT 1 AS n, 'x y' AS t;",
       "n           t         \n----------  ----------\n1           x y       \n"},
      {"column widths cut", ".width 2 3\n.mode column\nSELECT 'abcdef', 'xyz1';", "ab  xyz\n"},
      {"list", ".header on\n.nullvalue NULL\nSELECT 1 AS a, NULL AS b;", "a|b\n1|NULL\n"},
      {"tabs", ".mode tabs\nSELECT 1, 2;", "1\t2\n"},
      {"html", ".header on\n.mode html\nSELECT '<a&b>' AS c;", "<TR><TH>c</TH></TR>\n<TR><TD>&lt;a&amp;b></TD>\n</TR>\n"},
      {"insert", ".mode insert t\nSELECT '5', '-1.5e3', '5.', '.5', NULL, 'it''s';",
       "INSERT INTO t VALUES(5,-1.5e3,'5.','.5',NULL,'it''s');\n"},
      {"insert odd table", ".mode insert 'my t'\nSELECT 1;", "INSERT INTO 'my t' VALUES(1);\n"},
      {"tcl", ".mode tcl\nSELECT 'back\\slash', 'tab' || char(9), char(1), 'a\"b';",
       "\"back\\\\slash\"|\"tab\\t\"|\"\\001\"|\"a\"b\"|\n"},
      {"csv", ".mode csv\nSELECT ' lead', 'q\"', 'é', '', NULL, 'a,b', 'it''s', 'plain';",
       "\" lead\",\"q\"\"\",\"é\",\"\",,\"a,b\",\"it's\",plain\n"},
      {"explain", ".explain on\nSELECT 'abcdefgh' AS x;", "x   \n----\nabcdefgh\n"},
      {"semi (schema)", "CREATE TABLE s (a);\n.schema", "CREATE TABLE s (a);\n"},
  };
  for (const ModeCase& c : cases) {
    // A new database for each case, so that the table made by the schema case is seen by that case
    // alone.
    TempDir folder;
    EXPECT_EQ(runShellInput(folder, folder.file("m.db"), c.input).out, c.output) << c.name;
  }
}

TEST_F(Shell, CommandWordsMayBeShortened) {
  struct WordCase {
    const char* name;
    const char* input;
    const char* output;
    bool whole;  // the whole output, else a part of it
  };
  // What follows a short word can decide its meaning: ".e" alone exits while ".e on" sets echo,
  // and ".h" alone prints the help while ".h 1" sets headers. ".explain 2" must also bring back
  // the mode and headers that ".exp" changed. The words go and / end a statement when alone on
  // their line, spaces around them allowed.
  const WordCase cases[] = {
      {"li is line", ".mode li\n.show", "mode: line", false},
      {"lis is list", ".mode line\n.mode lis\n.show", "mode: list", false},
      {"exp switches explain on", ".exp\n.show", "  explain: on\n  headers: on\n     mode: explain", false},
      {"explain 2 switches it off", ".exp\n.explain 2\n.show", "  explain: off\n  headers: off\n     mode: list", false},
      {"h 1 sets headers", ".h 1\n.show", "  headers: on", false},
      {"e without a word exits", "SELECT 1;\n.e\nSELECT 2;", "1\n", true},
      {"ex exits", ".ex\nSELECT 2;", "", true},
      {"q quits", ".q\nSELECT 2;", "", true},
      {"d dumps", "CREATE TABLE d (x);\nINSERT INTO d VALUES (1);\n.d",
       "BEGIN TRANSACTION;\nCREATE TABLE d (x);\nINSERT INTO \"d\" VALUES(1);\nCOMMIT;\n", true},
      {"da lists databases", ".da", "seq  name             file", false},
      {"s shows the schema", "CREATE TABLE q (y);\nCREATE INDEX qi ON q (y);\n.s",
       "CREATE TABLE q (y);\nCREATE INDEX qi ON q (y);\n", true},
      {"ta lists tables", "CREATE TABLE b1 (x);\nCREATE TABLE a1 (x);\nCREATE VIEW v1 AS SELECT 1;\n.ta",
       "a1  b1  v1\n", true},
      {"i lists indices", "CREATE TABLE q (y);\nCREATE INDEX qz ON q (y);\nCREATE INDEX qa ON q (y);\n.i q",
       "qa\nqz\n", true},
      {"quoted and escaped words", ".separator \"\\t\"\nSELECT 1, 2;\n.separator ' x '\nSELECT 3, 4;",
       "1\t2\n3 x 4\n", true},
      {"shellstatic is NULL outside", "SELECT shellstatic() IS NULL;", "1\n", true},
      {"go ends a statement", "SELECT 7\ngo\nSELECT 8\n  /  \n", "7\n8\n", true},
  };
  for (const WordCase& c : cases) {
    TempDir folder;
    const std::string out = runShellInput(folder, folder.file("c.db"), c.input).out;
    // The .show cases look for a part because it lists other settings as well, and .da because its
    // listing goes on to the database's file, which lies in a temporary folder.
    if (c.whole) {
      EXPECT_EQ(out, c.output) << c.name;
    } else {
      EXPECT_NE(out.find(c.output), std::string::npos) << c.name << "\n" << out;
    }
  }
}

TEST_F(Shell, UnknownCommandsHelpAndBadModesGoToStandardError) {
  // Five commands in one input: each message is found below, so a refused command does not stop
  // the ones after it. A known command without its argument, like .nullvalue, gets the same
  // message as an unknown one.
  auto [out, err] = runWithErrors(".t\n.h\n.mode nonsense\n.bogus 1 2\n.nullvalue\n");
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("unknown command or invalid arguments:  \"t\". Enter \".help\" for help\n"), std::string::npos);
  EXPECT_NE(err.find(".backup ?DB? FILE      Backup DB (default \"main\") to FILE\n"), std::string::npos);
  EXPECT_NE(err.find(".width NUM NUM ...     Set column widths for \"column\" mode\n"), std::string::npos);
  EXPECT_NE(err.find("mode should be one of: column csv html insert line list tabs tcl\n"), std::string::npos);
  EXPECT_NE(err.find("\"bogus\""), std::string::npos);
  EXPECT_NE(err.find("\"nullvalue\""), std::string::npos);
}

TEST_F(Shell, ErrorsAreCountedWithTheirLineAndBailStopsTheInput) {
  testing::internal::CaptureStdout();
  test::ShellRun r = run("SELECT 1;\n\nSELECT nonsense;\nSELECT 2;\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SQL error near line 3: no such column: nonsense\n");
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(r.out, "1\n2\n");

  testing::internal::CaptureStdout();
  r = run(".bail on\nSELECT nonsense;\nSELECT 2;\n");
  // The message was checked above. The capture is ended all the same, because GoogleTest aborts
  // when a second capture of a stream begins while one is open.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(r.out, "");

  testing::internal::CaptureStderr();
  // Text left at the end of the input without a terminator is reported whole, trailing comment
  // included, and not run: only the 1 is printed.
  r = run("SELECT 1;\nSELECT 2\n-- no end\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Incomplete SQL: SELECT 2\n-- no end\n");
  EXPECT_EQ(r.out, "1\n");
}

// SQLite reads a statement's text only up to a NUL byte; the rest of the
// line is reported, not run, and the next line is read as usual.
TEST_F(Shell, ANulByteAfterAStatementIsAnErrorOfItsLine) {
  testing::internal::CaptureStdout();
  // The NUL is added as a single character because a string literal converted to std::string would
  // end at it.
  test::ShellRun r = run(std::string("SELECT 1;") + '\0' + "SELECT 2;\nSELECT 3;\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "SQL error near line 1: NUL byte in the SQL text; what follows it was not run\n");
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(r.out, "1\n3\n");
}

// Files read from files run as deep as they are nested, up to the bound; a
// loop of ".read"s ends at the bound with one error line, and that error
// reaches the input that started the loop.
TEST_F(Shell, ReadFilesNestButALoopEndsAtTheBound) {
  test::writeFile(dir.file("inner.sql"), "SELECT 'inner';\n");
  test::writeFile(dir.file("outer.sql"), ".read " + dir.file("inner.sql") + "\nSELECT 'outer';\n");
  auto [out, err] = runWithErrors(".read " + dir.file("outer.sql") + "\n");
  // The inner file runs at the place of its .read, so its row comes before the rest of the outer
  // file.
  EXPECT_EQ(out, "inner\nouter\n");
  EXPECT_EQ(err, "");

  const std::string self = dir.file("self.sql");
  test::writeFile(self, "SELECT 'in';\n.read " + self + "\n");
  testing::internal::CaptureStderr();
  test::ShellRun r = run(".read " + self + "\nSELECT 'after';\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: .read files nested more than 25 deep; \"" + self + "\" not read\n");
  // The refusal counts once, not again for each level the loop unwinds through, and the first
  // input goes on to its next statement.
  EXPECT_EQ(r.errors, 1);
  // The input itself is the first of the files read.
  std::string expected;
  // The input is depth 1, so the copies of self.sql run at depths 2 to the bound. With the 25
  // named in the message that makes 24 lines of "in"; the .read in the deepest copy is the one
  // refused.
  for (int depth = 2; depth <= kShellReadDepthMax; ++depth) expected += "in\n";
  EXPECT_EQ(r.out, expected + "after\n");
}

TEST_F(Shell, EchoPrintsEachLineBeforeItRuns) {
  testing::internal::CaptureStdout();
  // The ".e on" line is not echoed itself, since echo is still off when it is read. Echoed lines
  // go to standard output, apart from the file that takes the query's rows.
  EXPECT_EQ(run(".e on\nSELECT 5;\n").out, "5\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SELECT 5;\n");
}

TEST_F(Shell, ImportTakesAWholeFileOrNothing) {
  sqliteCLI(db, "CREATE TABLE t (x, y);");
  test::writeFile(dir.file("good.txt"), "1|a\n2|b c\n");
  test::writeFile(dir.file("bad.txt"), "3|c\n4|d|e\n5|f\n");
  auto [out, err] = runWithErrors(".import " + dir.file("good.txt") + " t\n.import " + dir.file("bad.txt") +
                                  " t\nSELECT * FROM t;\n");
  EXPECT_EQ(out, "1|a\n2|b c\n");
  EXPECT_EQ(err, dir.file("bad.txt") + " line 2: expected 2 columns of data but found 3\n");
}

// A file whose read fails part-way is never taken for a whole one: ".read"
// runs only what came before the failure and fails, ".import" leaves the
// table as it was.
TEST_F(Shell, AFileThatCannotBeReadToItsEndIsNeverTakenForAWholeOne) {
  // 300 long lines: more than one read of the file.
  const std::string value(300, 'v');
  // The statements come to 327 bytes a line, about 98,000 in all, and the rows to 301 a line,
  // about 90,000, so that a second read is needed and can fail.
  std::string statements, rows;
  for (int i = 0; i < 300; ++i) {
    statements += "INSERT INTO t VALUES ('" + value + "');\n";
    rows += value + "\n";
  }
  test::writeFile(dir.file("cut.sql"), statements);
  test::writeFile(dir.file("cut.txt"), rows);
  // The two commands count differently: a failed .read adds to the errors of the run, while a
  // failed .import prints its message and leaves the count at 0.
  struct Case {
    std::string command, error;
    int errors;
    bool partRun;  // the rows before the failure are in the table
  } cases[] = {
      {".read " + dir.file("cut.sql"),
       "Error: reading \"" + dir.file("cut.sql") + "\" failed; the rest of it was not run\n", 1, true},
      {".import " + dir.file("cut.txt") + " t", "Error: cannot read " + dir.file("cut.txt") + "\n", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The .read case leaves rows behind, so the table is made anew to let the count below speak
    // for one case.
    sqliteCLI(db, "DROP TABLE IF EXISTS t; CREATE TABLE t (x);");
    testing::internal::CaptureStderr();
    test::ShellRun r;
    {
      // The name filter keeps the read of input.sql out of the count; it is the second read of the
      // cut file that fails. fired() proves that this read took place, without which the checks
      // below would mean nothing.
      platform::FailNthCall secondRead(platform::SystemCall::kRead, 2, EIO, "cut.");
      r = run(c.command + "\nSELECT 'after';\n");
      EXPECT_TRUE(secondRead.fired());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(r.out, "after\n");
    const int kept = std::stoi(sqliteCLI(db, "SELECT COUNT(*) FROM t;"));
    // Neither case may end with all 300 rows. Some rows must be there after .read, and none after
    // .import.
    EXPECT_LT(kept, 300);
    EXPECT_EQ(kept > 0, c.partRun);
  }
}

TEST_F(Shell, BackupAndRestoreCopyTheWholeDatabase) {
  sqliteCLI(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2);");
  const std::string copy = dir.file("copy.db");
  EXPECT_EQ(run(".backup " + copy + "\n").errors, 0);
  EXPECT_EQ(sqliteCLI(copy, "SELECT SUM(x) FROM t;"), "3\n");
  sqliteCLI(copy, "INSERT INTO t VALUES (4);");
  // The copy holds 1, 2 and 4 while the database still holds 1 and 2, so a sum of 7 can only come
  // from the restored copy.
  EXPECT_EQ(run(".restore main " + copy + "\nSELECT SUM(x) FROM t;\n").out, "7\n");
  testing::internal::CaptureStderr();
  // The folder does not exist, so the destination cannot be opened; unlike a failed .import, this
  // adds to the error count.
  EXPECT_EQ(run(".backup " + dir.file("no/such/folder.db") + "\n").errors, 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: cannot open"), std::string::npos);
}

TEST_F(Shell, OutputGoesToAFileUntilStandardOutputIsChosenAgain) {
  const std::string file = dir.file("part.txt");
  testing::internal::CaptureStdout();
  // Three destinations in one run: the output file set by runShellInput, then part.txt, then the
  // real standard output. ".output stdout" does not go back to the file that was in use before.
  EXPECT_EQ(run("SELECT 1;\n.output " + file + "\nSELECT 2;\n.output stdout\nSELECT 3;\n").out, "1\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "3\n");
  EXPECT_EQ(test::readFile(file), "2\n");
}

TEST_F(Shell, ExtensionsLoadOnlyWhereAllowedAndNeverFromSQL) {
  testing::internal::CaptureStdout();
  // The SQL function and the .load command are refused separately: the first as an SQL error on
  // standard output, the second as a command error on standard error.
  auto [out, err] = runWithErrors(".load " + dir.file("lib.so") + "\nSELECT load_extension('" + dir.file("lib.so") +
                                  "');\n");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("not authorized"), std::string::npos);
  EXPECT_NE(err.find("Error: extension loading is not available here\n"), std::string::npos);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Allowing extensions opens the way for .load alone; the SQL function stays refused. The test
  // creates no lib.so, so the load now gets as far as the file and fails with a message that names
  // it.
  test::ShellRun r = runShellInput(dir, db, "SELECT load_extension('" + dir.file("lib.so") + "');\n.load " +
                                                dir.file("lib.so") + "\n",
                                   [](ShellState& s) { s.extensionLoadingAllowed = true; });
  const std::string sqlErrors = testing::internal::GetCapturedStdout();
  const std::string loadError = testing::internal::GetCapturedStderr();
  EXPECT_NE(sqlErrors.find("not authorized"), std::string::npos) << sqlErrors;
  EXPECT_NE(loadError.find("lib.so"), std::string::npos) << loadError;
}

TEST(ShellProgram, ReadsStandardInputWithPromptsWhenInteractive) {
  TempDir dir;
  const std::string db = dir.file("p.db");
  sqliteCLI(db, "CREATE TABLE t (x); INSERT INTO t VALUES (42);");
  test::StdinFrom input("SELECT\nx FROM t;\n.prompt 'A> ' 'B> '\nSELECT nonsense;\n");
  testing::internal::CaptureStdout();
  const int errors = sqlShellMain({"vorn", "-interactive", "-header", db});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(errors, 1);
  EXPECT_NE(out.find("Enter \".help\" for instructions\n"), std::string::npos);
  // Input from a pipe shows no line ends of its own, so prompts run together: "db> " for SELECT,
  // the continuation prompt for its second line, then the heading x and the row. The next "db> "
  // is answered by .prompt, and "A> " shows from there on, a last time at the end of input. Errors
  // carry no line number when interactive.
  EXPECT_NE(out.find("db>    ...> x\n42\ndb> A> SQL error: no such column: nonsense\nA> "), std::string::npos)
      << out;
}

TEST(ShellProgram, OptionsVersionHelpAndUnknownOptions) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(sqlShellMain({"vorn", "-version"}), 0);
  // Compared with the linked library's own version, so a change of SQLite needs no change here.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(sqlite3_libversion()) + "\n");

  testing::internal::CaptureStderr();
  // Asking for help returns 1, as a wrong option does, and prints to standard error; only -version
  // returns 0 here. Two dashes work like one.
  EXPECT_EQ(sqlShellMain({"vorn", "--help"}), 1);
  const std::string usage = testing::internal::GetCapturedStderr();
  EXPECT_EQ(usage.rfind("Usage: vorn [OPTIONS] FILENAME [SQL]\n", 0), 0u);
  EXPECT_NE(usage.find("OPTIONS include:\n   -init filename       read/process named file\n"), std::string::npos);

  testing::internal::CaptureStderr();
  EXPECT_EQ(sqlShellMain({"vorn", "-nonsense"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vorn: unknown option: -nonsense\nUse -help for a list of options.\n");
}

}  // namespace
}  // namespace vorn
