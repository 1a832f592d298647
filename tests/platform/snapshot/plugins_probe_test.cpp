// "-plugins" with writer description files: vss.db as the console reads it.
#include <string>

#include "platform/snapshot/snapshot_fixture.h"

namespace vorn::test {
namespace {

// Runs the engine with "-plugins" over a small file tree and a writer description made for the
// test, then queries the vss.db it leaves. SetUp puts the tree outside the program folder and
// describes one writer with two components over it. The first test compares the schema, the file
// rows and the component totals as exact text, so the tree, the description and the expected rows
// have to change together. The second runs the probe twice, the second time scripted to fail, and
// compares the database bytes.
class PluginsProbe : public SnapshotEngine {
 protected:
  void SetUp() override {
    SnapshotEngine::SetUp();
    data = outside.file("app");
    runShell("mkdir -p '" + data + "/db' '" + data + "/logs'");
    writeFile(data + "/db/main.db", "12345");
    writeFile(data + "/db/o'brien.db", "quote");
    // The file the description excludes still counts in the totals: Store's row expects 14 bytes
    // in 4 files, which is 5 + 5 + 1 for the three .db files plus 3 for a.log of Logs.
    writeFile(data + "/db/lock.db", "x");
    writeFile(data + "/logs/a.log", "log");
    // Logs gives neither type nor caption, so its row expects type 2 and an empty caption, against
    // 1 and "Mail store" for Store. Store leaves selectable out and expects 1. Nothing creates
    // gone.log, and the logFile entry adds no row to VSSFiles.
    describeWriter("mail.ini",
                   "[Writer]\nname=Mail Store\nwriterId={11111111-2222-3333-4444-555555555555}\n"
                   "instanceId={AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\n"
                   "[Component Store]\nlogicalPath=Mail\ncaption=Mail store\ntype=database\n"
                   "file=" + data + "/db|*.db\n"
                   "logFile=" + data + "/logs|gone.log\n"
                   "[Component Logs]\nlogicalPath=Mail\\Store\nselectable=0\nfile=" + data + "/logs|*.log\n"
                   "[Exclude]\nfile=" + data + "/db|lock.db\n");
  }

 public:
  std::string vssDB() const { return dir.file("vss.db"); }
  std::string data;
};

TEST_F(PluginsProbe, WritesTheSchemaAndRowsTheConsoleReads) {
  const EngineExit exit = run({"-plugins"});
  ASSERT_EQ(0, exit.status) << exit.output;
  // The shell prints each CREATE statement as it was stored, so spacing and column order count
  // here as much as the names.
  EXPECT_EQ(
      "CREATE TABLE Volumes (volume TEXT, nbytes INTEGER, size TEXT, modify_date INTEGER, type TEXT);\n"
      "CREATE TABLE Network (computer TEXT, share TEXT, nbytes INTEGER, size TEXT, modify_date INTEGER, type TEXT);\n"
      "CREATE TABLE Folders (name TEXT,dhash INTEGER,phash INTEGER,date INTEGER, skip INTEGER, rest INTEGER);\n"
      "CREATE TABLE VSSFiles (WriterName TEXT, WriterNumber INTEGER, ComponentName TEXT COLLATE NOCASE, "
      "SelectionPath TEXT, SelectionBackupPath TEXT, SelectionFile TEXT, FolderName TEXT COLLATE NOCASE, FileName TEXT "
      "COLLATE NOCASE, FileSize INTEGER, FileTime INTEGER, skip INTEGER, rest INTEGER);\n"
      "CREATE TABLE VSSComponents (Volume TEXT, WriterGUID TEXT, instanceGUID TEXT, ComponentType INTEGER, WriterName "
      "TEXT, WriterNumber INTEGER, ComponentName TEXT COLLATE NOCASE, ComponentPath TEXT COLLATE NOCASE, "
      "ComponentCaption TEXT, ComponentSelectable BOOL, SelectionSize INTEGER, SelectionFiles INTEGER, selected "
      "INTEGER, rest INTEGER);\n"
      "CREATE TABLE WindowsExcludes (VSSWriterName TEXT COLLATE NOCASE, FileName TEXT COLLATE NOCASE, skip INTEGER);\n"
      "CREATE INDEX ix_FileName on VSSFiles (FileName);\n"
      "CREATE INDEX ix_FolderName on VSSFiles (FolderName);\n",
      sql(".schema", vssDB()));
  EXPECT_EQ("UTF-16le\n", sql("PRAGMA encoding;", vssDB()));

  // The pattern takes the files; the exclusion marks its row; the name with
  // a quote round-trips.
  EXPECT_EQ("Mail Store|100|Store|" + data + "/db|*.db|" + data + "/db/|lock.db|2\n" +
                "Mail Store|100|Store|" + data + "/db|*.db|" + data + "/db/|main.db|0\n" +
                "Mail Store|100|Store|" + data + "/db|*.db|" + data + "/db/|o'brien.db|0\n" +
                "Mail Store|100|Logs|" + data + "/logs|*.log|" + data + "/logs/|a.log|0\n",
            sql("SELECT WriterName,WriterNumber,ComponentName,SelectionPath,SelectionFile,FolderName,FileName,skip "
                "FROM VSSFiles ORDER BY ComponentName DESC,FileName;",
                vssDB()));
  EXPECT_EQ("5|0\n", sql("SELECT FileSize,rest FROM VSSFiles WHERE FileName='main.db';", vssDB()));

  // Totals count the included files; Logs (logical path Mail\Store) adds its
  // own to Store's row.
  EXPECT_EQ("|{11111111-2222-3333-4444-555555555555}|{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}|1|Store|Mail|Mail "
            "store|1|14|4||0\n"
            "|{11111111-2222-3333-4444-555555555555}|{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}|2|Logs|Mail\\Store||0|3|1||0\n",
            sql("SELECT Volume,WriterGUID,instanceGUID,ComponentType,ComponentName,ComponentPath,ComponentCaption,"
                "ComponentSelectable,SelectionSize,SelectionFiles,selected,rest FROM VSSComponents ORDER BY rowid;",
                vssDB()));
  // Volumes and their sizes depend on the machine that runs the test, so this asks only that some
  // volume was recorded with a size.
  EXPECT_NE("0\n", sql("SELECT count(*) FROM Volumes WHERE type='(volume)' AND nbytes>0;", vssDB()));
  EXPECT_EQ("0\n", sql("SELECT count(*) FROM Network;", vssDB()));
}

// A probe that fails leaves the inventory of the last one that completed.
TEST_F(PluginsProbe, AFailedProbeLeavesThePreviousInventory) {
  ASSERT_EQ(0, run({"-plugins"}).status);
  const std::string before = readFile(vssDB());
  writeFile(dir.file("script"), "Prepare 80042306\n");
  setenv("VORN_SNAPSHOT_SCRIPT", dir.file("script").c_str(), 1);
  // Written between the two runs, so the name Second can reach the database only through the probe
  // that is made to fail.
  describeWriter("second.ini", "[Writer]\nname=Second\n[Component C]\nfile=" + data + "/logs|a.log\n");
  run({"-plugins"});
  unsetenv("VORN_SNAPSHOT_SCRIPT");
  // Comparing bytes is stricter than comparing rows: a rewrite that stored the same rows could
  // still alter the file.
  EXPECT_EQ(before, readFile(vssDB()));
  EXPECT_EQ("0\n", sql("SELECT count(*) FROM VSSComponents WHERE WriterName='Second';", vssDB()));
}

}  // namespace
}  // namespace vorn::test
