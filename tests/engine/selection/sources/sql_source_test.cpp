// SQL Server through a fake sqlcmd on PATH: which instances and databases
// are listed and asked, that names from the network or a selection reach the
// tool only in their exact form and as single arguments, that the password
// never appears on a command line, and how "$SQL" selections become the
// database files in the scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/foundation/keys/secret_records.h"
#include "engine/selection/scan/scan_fixture.h"
#include "engine/selection/sources/sql_source.h"
#include "support/fake_tool.h"

namespace vorn::test {
namespace {

using Args = std::vector<std::string>;

// The line that precedes the rows in the fake answers, as "use master" makes sqlcmd print it. An
// answer of this line alone means a login that worked and no rows.
constexpr const char* kContext = "Changed database context to 'master'.\n";
// The database name appears only as the sqlcmd variable vornDatabase, set with -v. The text is
// part of the command line the fake answers to, so it has to match the engine's query.
constexpr const char* kFilesQuery =
    "use master; select filename from sysaltfiles where dbid = db_id('$(vornDatabase)')";

// Puts a fake sqlcmd on PATH that knows one computer, host1, and records its calls, so the tests
// can check both the results and exactly what was asked. Answers are keyed by the arguments; other
// calls get the default answer.
class SqlTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    bin = tmp.file("bin");
    std::filesystem::create_directory(bin);
    path = std::make_unique<PathPrefix>(bin);
    sqlcmd = std::make_unique<FakeTool>(bin, "sqlcmd");
    // Any instance asked would accept an integrated login: only the engine's
    // own checks keep a name from being asked.
    sqlcmd->otherwise(kContext);
    sqlcmd->answer("-?", "Microsoft (R) SQL Server Command Line Tool\nVersion 17.10\n");
    // Three entries are host1's own: the bare name, SQLEXPRESS and SQL2, the last with a trailing
    // space to be trimmed. The rest must be dropped: host10 merely starts with the same letters,
    // other is another computer, and two names hold shell characters or a path that climbs.
    sqlcmd->answer("-L",
                   "\nServers:\n    host1\n    host1\\SQLEXPRESS\n    host10\n    host1\\x\" & calc\n"
                   "    host1\\..\\evil\n    other\\INST\n    host1\\SQL2 \n");
    // Sales carries a trailing tab that must not become part of its name, and bad'name holds a
    // quote that could end a string in a query. The blank line and the row count are not names.
    sqlcmd->answer("-h-1 -S host1 -Q use master; select name from sysdatabases",
                   std::string(kContext) + "master\ntempdb\nmodel\nsales\t\nbad'name\n\n(5 rows affected)\n");
  }
  void TearDown() override {
    // PATH is restored before the base class tears down its part of the fixture.
    path.reset();
    ScanTest::TearDown();
  }

  // Sets the answer for one database's files: the context line, one path a line, a blank line and
  // the row count. Two files end in "(2 rows affected)". A database without such an answer gets
  // the default one, which lists no files.
  void databaseFiles(const std::string& instance, const std::string& name, const std::vector<std::string>& files) {
    std::string out = kContext;
    for (const std::string& f : files) out += f + "\n";
    sqlcmd->answer("-h-1 -S " + instance + " -v vornDatabase=" + name + " -Q " + kFilesQuery,
                   out + "\n(" + std::to_string(files.size()) + " rows affected)\n");
  }
  void credentials(const std::string& user, const std::string& password) {
    ASSERT_EQ(0, encipherSecret(settings->config, settings->secrets.sql_user, user, true, "sql user"));
    ASSERT_EQ(0, encipherSecret(settings->config, settings->secrets.sql_pass, password, true, "sql password"));
  }
  // The -S argument of every call that has one.
  std::vector<std::string> askedInstances() {
    std::vector<std::string> out;
    for (const Args& call : sqlcmd->calls()) {
      auto it = std::find(call.begin(), call.end(), "-S");
      // The second test keeps a call that ends in a bare -S from being read past its end.
      if (it != call.end() && it + 1 != call.end()) out.push_back(*(it + 1));
    }
    return out;
  }

  // Full paths of the files queued for the backup.
  std::set<std::string> queuedFiles() {
    // The rows are gathered first, and the inner block ends the statement before the paths are
    // looked up in the same catalogues.
    std::vector<std::pair<int64_t, int64_t>> ids;
    {
      DBStatement st(settings->catalogues.fsDB.db, "SELECT dirID, fileID FROM Files WHERE inodeID=0;");
      while (st.step() == SQLITE_ROW) ids.emplace_back(st.int64At(0), st.int64At(1));
    }
    std::set<std::string> out;
    for (const auto& [dirID, fileID] : ids) {
      std::string p;
      EXPECT_EQ(getFileFullPathFSDB(settings->catalogues, p, dirID, fileID), 0);
      out.insert(p);
    }
    return out;
  }

  std::string bin;
  std::unique_ptr<PathPrefix> path;
  std::unique_ptr<FakeTool> sqlcmd;
};

TEST_F(SqlTest, OnlyTheComputersOwnInstancesInTheirExactFormAreAsked) {
  std::vector<std::string> instances;
  EXPECT_EQ(0, querySQLDBServers(*settings, instances, "host1"));
  EXPECT_EQ((std::vector<std::string>{"host1", "host1\\SQLEXPRESS", "host1\\SQL2"}), instances);
  // The instances asked are compared as a list, so a rejected name, a second question to the same
  // instance or another order would fail here.
  EXPECT_EQ((std::vector<std::string>{"host1", "host1\\SQLEXPRESS", "host1\\SQL2"}), askedInstances());
}

TEST_F(SqlTest, DatabasesComeWithAllTheirFilesAndTheirNamesOnlyAsAVariable) {
  databaseFiles("host1", "sales", {"/data/sales.mdf", "/data/sales_log.ldf"});
  // The second path is relative and must not come back among master's files.
  databaseFiles("host1", "master", {"/data/master.mdf", "../../etc/passwd"});
  std::vector<SqlDatabase> dbs;
  EXPECT_EQ(0, querySQLDBsOnServer(*settings, dbs, "host1"));
  // Five names are listed, but only master and sales have files set up here, and bad'name must not
  // be asked about at all.
  ASSERT_EQ(2u, dbs.size());
  EXPECT_EQ("master", dbs[0].name);
  EXPECT_EQ((std::vector<std::string>{"/data/master.mdf"}), dbs[0].files);
  EXPECT_EQ("sales", dbs[1].name);
  EXPECT_EQ((std::vector<std::string>{"/data/sales.mdf", "/data/sales_log.ldf"}), dbs[1].files);
  for (const Args& call : sqlcmd->calls()) {
    for (const std::string& a : call) EXPECT_EQ(std::string::npos, a.find("bad")) << "a listed hostile name was asked";
    auto q = std::find(call.begin(), call.end(), "-Q");
    ASSERT_NE(call.end(), q);
    // The argument after -Q is the query itself. The name sales may stand in the -v argument of
    // the same call, but not here.
    EXPECT_EQ(std::string::npos, (q + 1)->find("sales")) << "a name was pasted into the query";
  }
}

TEST_F(SqlTest, HostileNamesReachNothing) {
  // Covers shell characters, climbing paths, a space, an option in place of a name, an empty
  // instance part and quotes. Each gives success with no databases, not an error.
  const std::string instances[] = {"host1\\x\" & calc", "host1\\..\\evil", "..", "host1 & calc", "host1\\a b",
                                   "-S", "host1\\", "'host1'"};
  for (const std::string& instance : instances) {
    std::vector<SqlDatabase> dbs;
    EXPECT_EQ(0, querySQLDBsOnServer(*settings, dbs, instance));
    EXPECT_TRUE(dbs.empty());
  }
  // In turn: a quote that would end the SQL string, a shell character in the instance, no database
  // part, too many parts, and a climbing instance.
  const std::string selections[] = {"host1\\sales'; drop database sales; --", "host1\\x&y\\sales", "host1",
                                    "host1\\a\\b\\c", "..\\sales"};
  for (const std::string& sel : selections) {
    std::string file;
    EXPECT_EQ(0, findSQLDatabaseFile(*settings, sel, file)) << sel;
  }
  // Checked after both loops: the names are refused before the tool is started, so not even a
  // harmless call is recorded.
  EXPECT_TRUE(sqlcmd->calls().empty());
}

TEST_F(SqlTest, TheDatabaseFileIsAskedWithThePasswordInTheEnvironmentOnly) {
  credentials("backup-operator", "Pa55-w0rd!x");
  // Unlike kFilesQuery, this asks sysdatabases, which holds one file name for each database.
  const std::string primary = "use master; select filename from sysdatabases where name = '$(vornDatabase)'";
  sqlcmd->answer("-h-1 -S host1 -v vornDatabase=sales -Q " + primary,
                 std::string(kContext) + "/data/sales.mdf   \n\n(1 rows affected)\n");
  sqlcmd->answer("-h-1 -S host1\\INST -v vornDatabase=sales -Q " + primary,
                 std::string(kContext) + "/inst/sales.mdf\n\n(1 rows affected)\n");
  struct Case {
    const char* selection;
    int found;
    // The padding after /data/sales.mdf must be trimmed, and a trailing backslash in the selection
    // changes nothing. For host1\other the fake gives the context line alone, so the result is 0.
    const char* file;
  } cases[] = {{"host1\\sales", 1, "/data/sales.mdf"}, {"host1\\INST\\sales", 1, "/inst/sales.mdf"},
               {"host1\\sales\\", 1, "/data/sales.mdf"}, {"host1\\other", 0, ""}};
  for (const Case& c : cases) {
    std::string file;
    EXPECT_EQ(c.found, findSQLDatabaseFile(*settings, c.selection, file)) << c.selection;
    if (c.found == 1) {
      EXPECT_EQ(c.file, file) << c.selection;
    }
  }
  // One call for each of the four selections, including the one that finds nothing; the passwords
  // below are counted against the same four.
  ASSERT_EQ(4u, sqlcmd->calls().size());
  for (const Args& call : sqlcmd->calls())
    for (const std::string& a : call) {
      EXPECT_EQ(std::string::npos, a.find("Pa55-w0rd!x"));
      EXPECT_EQ(std::string::npos, a.find("backup-operator"));
    }
  EXPECT_EQ("Pa55-w0rd!x\nPa55-w0rd!x\nPa55-w0rd!x\nPa55-w0rd!x\n", sqlcmd->passwords());
}

TEST_F(SqlTest, AnswersInAnotherLanguageFindNothing) {
  sqlcmd->answer("-?", "Microsoft (R) SQL Server-Befehlszeilentool\n");
  // Replaces the default answer, so the context line is no longer the English one either.
  sqlcmd->otherwise("Der Datenbankkontext wurde auf 'master' geändert.\n");
  EXPECT_EQ(0, checkSqlcmdPresent(*settings));
  std::vector<std::string> instances;
  querySQLDBServers(*settings, instances, "host1");
  EXPECT_TRUE(instances.empty());
  // The same process now sees the English banner and must answer 1, so the earlier 0 may not be
  // remembered.
  sqlcmd->answer("-?", "Microsoft (R) SQL Server Command Line Tool\n");
  EXPECT_EQ(1, checkSqlcmdPresent(*settings)) << "a no is asked again";
}

TEST_F(SqlTest, SqlSelectionsBecomeTheDatabaseFilesInTheScan) {
  // These are real files in the test's folder, because the scan has to find what the fake server
  // names.
  const std::string salesData = file("data/sales.mdf"), salesLog = file("data/sales_log.ldf");
  const std::string tempData = file("data/tempdb.mdf"), modelData = file("data/model.mdf");
  const std::string masterData = file("data/master.mdf");
  databaseFiles("host1", "sales", {salesData, salesLog});
  databaseFiles("host1", "tempdb", {tempData});
  databaseFiles("host1", "model", {modelData});
  databaseFiles("host1", "master", {masterData});
  // The first line takes all databases of the local instance, then drops tempdb through the
  // pattern ^temp and model through mod. The second line drops master, which leaves sales with its
  // two files. The third has too many parts and is the one syntax error.
  select({"+ \"$SQL:\\(local)\\<.*>\"-<^temp> -mod",
          "- \"$SQL:\\(local)\\master\"",
          "+ \"$SQL:\\a\\b\\c\\d\""});
  doSelections(*settings, 1);
  EXPECT_EQ((std::set<std::string>{salesData, salesLog}), queuedFiles());
  EXPECT_EQ(1u, selectionErrorCount(settings->run)) << "the syntax error counts in the run";
  EXPECT_EQ(1u, errorLinesWith("2 syntax error in SQL selection")) << "an Error, not a Fatal Error";
}

TEST_F(SqlTest, AnInstancePatternIsMatchedAgainstTheComputersInstancesOnly) {
  const std::string expressData = file("express/sales.mdf");
  // Only the SQLEXPRESS instance is given this database and file. The pattern EXPRESS$ matches the
  // end of the instance name, so SQL2 and the bare host1 do not fit.
  sqlcmd->answer("-h-1 -S host1\\SQLEXPRESS -Q use master; select name from sysdatabases",
                 std::string(kContext) + "sales\n\n(1 rows affected)\n");
  databaseFiles("host1\\SQLEXPRESS", "sales", {expressData});
  select({"+ \"$SQL:\\(local)\\<EXPRESS$>\\sales\""});
  doSelections(*settings, 1);
  EXPECT_EQ((std::set<std::string>{expressData}), queuedFiles());
  // The fake lists host10 as well and would accept a login for it, so only the engine's own
  // comparison of the computer name keeps it out.
  for (const std::string& asked : askedInstances()) EXPECT_NE("host10", asked);
}

}  // namespace
}  // namespace vorn::test
