// ".genfkey": the triggers of a small schema against their golden text, the
// keys it refuses, and the triggers at work in SQLite once executed.
#include <gtest/gtest.h>

#include "engine/foundation/db_test_support.h"
#include "engine/foundation/catalogue/sqlshell/shell_test_support.h"

namespace vorn {
namespace {

using test::runShellInput;
using test::sqliteCLI;
using test::TempDir;

// Parent p (integer key), child c with cascade on delete and set null on
// update through the implicit key, a two-column key d -> q, and a key
// naming a column its parent lacks.
constexpr const char* kSchema =
    "CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT);"
    "CREATE TABLE c (x INTEGER, pid REFERENCES p ON DELETE CASCADE ON UPDATE SET NULL);"
    "CREATE TABLE d (y, z, FOREIGN KEY (y, z) REFERENCES q (a, b));"
    "CREATE TABLE q (a, b, UNIQUE (a, b));"
    "CREATE TABLE bad (w REFERENCES p (nonexist));";

// Each test starts with its own temporary folder and a database holding just kSchema, so triggers
// executed by one test do not reach another. Runs within a test share g.db, which the test of
// earlier triggers relies on.
class GenFKey : public ::testing::Test {
 protected:
  void SetUp() override { sqliteCLI(db, kSchema); }
  std::pair<std::string, std::string> run(const std::string& input) {
    testing::internal::CaptureStderr();
    // Keeping the output first makes the shell finish before the capture is read. GoogleTest
    // allows one capture of a stream at a time, so a test must not hold its own capture of
    // standard error around run().
    const std::string out = runShellInput(dir, db, input).out;
    return {out, testing::internal::GetCapturedStderr()};
  }
  TempDir dir;
  std::string db = dir.file("g.db");
};

TEST_F(GenFKey, TriggersOfASmallSchemaMatchTheirGoldenText) {
  // The schema includes the faulty table bad, so the option is needed to get any text at all; with
  // it the fault is not reported on standard error either.
  auto [out, err] = run(".genfkey --ignore-errors\n");
  EXPECT_EQ(out, test::readFile(std::string(VORN_FIXTURES) + "/foundation/genfkey_small.sql"));
  EXPECT_EQ(err, "");
}

TEST_F(GenFKey, AFaultyKeyStopsTheOutputUnlessErrorsAreIgnored) {
  // One faulty key withholds the triggers of the sound keys in c and d too.
  auto [out, err] = run(".genfkey\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Error in table bad: foreign key columns do not exist\n");
}

TEST(GenFKeyFaults, EachKeyThatCannotBeEnforcedIsNamed) {
  // In order: a key without column names cannot stand for a two-column primary key, nor for a
  // primary key that does not exist; a named parent column must be unique; a missing parent table
  // gives the same message as a missing column.
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE TABLE p (a, b, PRIMARY KEY (a, b)); CREATE TABLE c (x, y, FOREIGN KEY (x, y) REFERENCES p);",
       "Error in table c: implicit mapping to composite primary key\n"},
      {"CREATE TABLE p (a); CREATE TABLE c (x REFERENCES p);",
       "Error in table c: implicit mapping to non-existant primary key\n"},
      {"CREATE TABLE p (a, b); CREATE TABLE c (x REFERENCES p (b));", "Error in table c: foreign key is not unique\n"},
      {"CREATE TABLE c (x REFERENCES missing (a));", "Error in table c: foreign key columns do not exist\n"},
  };
  for (const auto& [schema, error] : cases) {
    TempDir dir;
    sqliteCLI(dir.file("f.db"), schema);
    testing::internal::CaptureStderr();
    EXPECT_EQ(runShellInput(dir, dir.file("f.db"), ".genfkey\n").out, "") << schema;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), error) << schema;
  }
}

TEST_F(GenFKey, ExecutedTriggersEnforceTheKeysAndTheirActions) {
  run(".genfkey --ign --exec\n");
  // The parent rows go in before the children that name them. Row 30 has a NULL key, which refers
  // to nothing and so needs no parent.
  sqliteCLI(db, "INSERT INTO p VALUES (1, 'one'), (2, 'two'); INSERT INTO c VALUES (10, 1), (20, 2), (30, NULL);"
                "INSERT INTO q VALUES (5, 6); INSERT INTO d VALUES (5, 6);");
  EXPECT_NE(sqliteCLI(db, "INSERT INTO c VALUES (40, 9);").find("constraint failed"), std::string::npos);
  // Both columns must match together: q holds (5, 6), so (5, 7) is refused although 5 is there.
  EXPECT_NE(sqliteCLI(db, "INSERT INTO d VALUES (5, 7);").find("constraint failed"), std::string::npos);
  EXPECT_NE(sqliteCLI(db, "UPDATE c SET pid = 9 WHERE x = 10;").find("constraint failed"), std::string::npos);
  EXPECT_NE(sqliteCLI(db, "DELETE FROM q;").find("constraint failed"), std::string::npos);
  // Deleting parent 1 cascades to child 10. Changing parent 2 to 3 sets the key of child 20 to
  // NULL, and child 30 was NULL from the start, so two rows with NULL remain.
  sqliteCLI(db, "DELETE FROM p WHERE id = 1; UPDATE p SET id = 3 WHERE id = 2;");
  EXPECT_EQ(sqliteCLI(db, "SELECT x, quote(pid) FROM c ORDER BY x;"), "20|NULL\n30|NULL\n");
}

TEST_F(GenFKey, EarlierTriggersAreDroppedFirstUnlessKept) {
  run(".genfkey --ignore-errors --exec\n");
  const std::string again = run(".genfkey --ignore-errors\n").first;
  // The drops come before the new triggers, so the printed script can be run on a database that
  // already has them.
  EXPECT_EQ(again.rfind("DROP TRIGGER main.\"genfkey1_insert_referencing\";\n", 0), 0u) << again;
  EXPECT_EQ(again.find("DROP TRIGGER", again.find("-- Triggers")), std::string::npos);
  EXPECT_EQ(run(".genfkey --ignore-errors --no-drop\n").first.find("DROP"), std::string::npos);

  auto [out, err] = run(".genfkey --ignore-errors --exec\n");
  EXPECT_EQ(err, "");
  // Still 8 after a second execution: four for each of the two sound keys, c to p and d to q.
  EXPECT_EQ(sqliteCLI(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger';"), "8\n");
}

TEST(GenFKeyFaults, WithoutForeignKeysOnlyTheOldTriggersAreDropped) {
  TempDir dir;
  sqliteCLI(dir.file("n.db"), "CREATE TABLE t (a); CREATE TRIGGER genfkey7_x AFTER INSERT ON t BEGIN SELECT 1; END;"
                              "CREATE TRIGGER mine AFTER INSERT ON t BEGIN SELECT 1; END;");
  // The name prefix decides what is dropped: genfkey7_x goes, mine stays. Without --exec the
  // statement is just printed, so the trigger still exists for the next run, whose empty output
  // shows that a wrong option stops the command before the drops.
  EXPECT_EQ(runShellInput(dir, dir.file("n.db"), ".genfkey\n").out, "DROP TRIGGER main.\"genfkey7_x\";\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(runShellInput(dir, dir.file("n.db"), ".genfkey --bogus\n").out, "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown option: --bogus\n");
}

}  // namespace
}  // namespace vorn
