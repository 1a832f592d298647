// "-checkDBs" and "-storage" run as the scheduling service runs them: the
// engine program on a program folder whose catalogues hold real backups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/control/backed_up_fixture.h"
#include "engine/foundation/text/text.h"
#include "engine/runs/restore/block_check.h"
#include "engine/vaults/upkeep/heal/self_heal.h"

namespace vorn {
namespace {

using test::EngineExit;

// Runs "-checkDBs", "-storage" and the self-healing step on catalogues made by real backups, some
// of them then altered with SQL to create a known inconsistency. Reports are read from the HTML
// session logs: logTexts turns the pages into plain lines and checkReport cuts out one report,
// which is compared with lines built by fsLines, vaultLines and joined or searched for single
// lines. Since checkReport takes the first report it meets, checkDBsAlone has to clear the older
// logs before each run. Exit statuses and Session or Storage rows are checked beside the text.
class CatalogueJobs : public test::BackedUpFolder {
 protected:
  // One file in three versions and one in a single version.
  void threeVersions() {
    // The sizes matter to the storage test: a.txt has 5, 14 and then 22 bytes, b.txt has 12.
    put("a.txt", "first", 1700000000);
    backUp(test::catalogueDate(2024, 1, 1));
    put("a.txt", "second version", 1700000100);
    put("b.txt", "another file", 1700000100);
    backUp(test::catalogueDate(2024, 1, 2));
    put("a.txt", "the third version of a", 1700000200);
    backUp(test::catalogueDate(2024, 1, 3));
  }

  // The texts of every session log line (stamp, label and the page's
  // escaping removed), oldest log first.
  std::vector<std::string> logTexts() {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      if (e.path().extension() == ".html") files.push_back(e.path().string());
    // Directory iteration has no set order. Sorting the paths puts the oldest log first as long as
    // the log names sort by age.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const std::string& file : files) {
      const std::string bytes = test::readFile(file);
      std::string text;
      // Drops the two-byte order mark before converting. The size test comes first because
      // substr(2) throws on a shorter string; a file that does not convert is skipped without
      // failing the test.
      if (bytes.size() < 2 || utf16leBytesToUtf8(bytes.substr(2), text) != 0) continue;
      size_t pos = 0;
      // Only lines ended by CR LF are taken, so an unfinished last line is left out.
      for (size_t end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
        std::string line = text.substr(pos, end - pos);
        if (line.empty() || line[0] != '[') continue;
        // The search starts at the end of the stamp, so colons inside the stamp are passed over,
        // and it stops at the first match, so colons in the message survive: "[stamp] label: PASS:
        // fine<br>" becomes "PASS: fine". Without a "] " the start is npos, which finds nothing,
        // and the line is skipped.
        const size_t colon = line.find(": ", line.find("] "));
        if (colon == std::string::npos) continue;
        line = line.substr(colon + 2);
        // The length test keeps the unsigned size() - 4 from wrapping on a short text. Leading
        // spaces are kept, since the expected lines include them.
        if (line.size() >= 4 && line.compare(line.size() - 4, 4, "<br>") == 0) line.resize(line.size() - 4);
        out.push_back(line);
      }
    }
    return out;
  }

  // The report of "-checkDBs": its lines from "Checking DBs" to its result.
  std::vector<std::string> checkReport() {
    const std::vector<std::string> all = logTexts();
    auto from = std::find(all.begin(), all.end(), "Checking DBs");
    // Matches by beginning only, because the result number that follows differs from run to run.
    // If no start was found, the search runs over an empty range and also ends at all.end().
    auto to = std::find_if(from, all.end(), [](const std::string& l) { return l.rfind("DB checks complete", 0) == 0; });
    // The result line is part of the report, hence to + 1. A report without its start or its end
    // comes back empty, so a comparison with the expected lines fails instead of passing on a
    // fragment.
    return to == all.end() ? std::vector<std::string>{} : std::vector<std::string>(from, to + 1);
  }

  std::string fsPath() const { return dir.file("fs.db"); }

  // "-checkDBs" with the session logs of the runs before it removed.
  EngineExit checkDBsAlone() {
    // Without this, checkReport would return the report of an earlier case, as it stops at the
    // first one.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      if (e.path().extension() == ".html") std::filesystem::remove(e.path());
    return run({"-checkDBs"});
  }
};

using Lines = std::vector<std::string>;

Lines fsLines(const std::string& fs, int distinct, int total, int suspect) {
  Lines out = {"Checking " + fs, "   " + std::to_string(distinct) + " DISTINCT inodes found in " + fs,
               "   " + std::to_string(total) + " inodes found in " + fs};
  // The suspect line replaces the PASS line; a report never expects both.
  out.push_back(suspect > 0 ? "   ! " + std::to_string(suspect) + " SUSPECT inodes found in " + fs
                            : "   PASS: All inodes appear reasonable in " + fs);
  return out;
}

// A vault database's section: its contents, references and blocks, all
// suspects passing; agreement lines as given.
Lines vaultLines(const std::string& db, int contents, int rows, int blocks, bool fsAgrees, bool blocksAgree) {
  // The value of rows is used for the inode count and for both the distinct and the total
  // Inodes.blocks counts. The helper therefore fits only vaults in which no block is used twice.
  const std::string c = std::to_string(contents), r = std::to_string(rows), b = std::to_string(blocks);
  Lines out = {
      "Checking " + db,
      "   NOTE: inode counts below for this DB should be identical with fsdb inode counts above as well as all "
      "other DB inode counts",
      "   NOTE: block counts below for this DB should be identical within this DB as well as across all other other "
      "DBs",
      "   " + c + " DISTINCT inodes found in " + db,
      "   " + r + " inodes found in " + db,
      "   " + r + " DISTINCT Inodes.blocks found in " + db,
      "   " + r + " Inodes.blocks found in " + db,
      "   " + b + " DISTINCT Blocks.blocks found in " + db,
      "   " + b + " Blocks.blocks found in " + db,
      "   PASS: All inodes appear reasonable in " + db,
      "   PASS: All Inode.blocks appear reasonable in " + db,
      "   PASS: All Block.blocks appear reasonable in " + db,
      fsAgrees ? "   PASS: DISTINCT FSDB.inodes is consistent with DISTINCT inodes in " + db
               : "   ! DISTINCT FSDB.inodes does not match count of DISTINCT inodes in " + db};
  // One flag sets both agreement lines, so a vault where only one of the two counts disagrees
  // cannot be described here.
  if (blocksAgree) {
    out.push_back("   PASS: Inodes.blocks is consistent with Block.blocks in " + db);
    out.push_back("   PASS: DISTINCT Inodes.blocks is consistent with DISTINCT Block.blocks in " + db);
  } else {
    out.push_back("   ! Inodes.blocks does not match Block.blocks in " + db);
    out.push_back("   ! DISTINCT Inodes.blocks does not match DISTINCT Block.blocks in " + db);
  }
  return out;
}

// Joins the parts in the order given, which is the order the report must have. Single lines can be
// passed as a braced list between the helpers' sections.
Lines joined(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(CatalogueJobs, CheckDBsReportsAndFailsOnAnyProblem) {
  threeVersions();
  const std::string fs = fsPath(), local = dir.file("vault0000.db"), remote = dir.file("vault0101.db");
  const std::string goodEnd = "PASS: Vault DB cross check consistency appears good";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    Lines report;
    int exit;
  };
  // The cases share one folder and run in this order, each building on what the one before left.
  // The first leaves the local vault out through the INI though its database exists, and the
  // second brings it back. In the third, the result 2 is one suspect inode plus one mismatch
  // between the 5 distinct inodes of fs.db and the 4 of the vault.
  const std::vector<Case> cases = {
      {"no vault database",
       [&] { writeIni({"dolocal=0", "doremote=1"}); },
       joined({{"Checking DBs"}, fsLines(fs, 4, 4, 0), {goodEnd, "DB checks complete, result 0"}}),
       0},
      {"one vault database",
       [&] { writeIni(); },
       joined({{"Checking DBs"}, fsLines(fs, 4, 4, 0), vaultLines(local, 4, 4, 4, true, true),
               {goodEnd, "DB checks complete, result 0"}}),
       0},
      {"a version without its content",
       [&] { onCatalogue("fs.db", "INSERT INTO Files (fileID,inodeID,shareBytes,bytes,date) VALUES (99,-1,-1,1,1);"); },
       joined({{"Checking DBs"}, fsLines(fs, 5, 5, 1), vaultLines(local, 4, 4, 4, false, true),
               {goodEnd, "DB checks complete, result 2"}}),
       2},
      {"two vault databases one content apart",
       [&] {
         // Takes out the row that the case before added, so fs.db is back to 4 inodes.
         onCatalogue("fs.db", "DELETE FROM Files WHERE inodeID=-1;");
         // Sets up S3 slot 1, whose database is the vault0101.db made below. An ASSERT inside this
         // lambda ends only the lambda, not the test.
         ASSERT_EQ(0, run({"-pwr", "s3", "1", "Offsite", "127.0.0.1", "key-id", "secret-key-1", "127.0.0.1", "1",
                           "9", "9"})
                          .status);
         std::filesystem::copy_file(local, remote, std::filesystem::copy_options::overwrite_existing);
         // Removes the single Inodes row of one content and keeps its block: 3 inodes and 3 rows
         // against 4 blocks. That gives three mismatches in the vault's own section, and the cross
         // check adds two, hence the result 5.
         ASSERT_EQ(0, test::runShell("sqlite3 '" + remote +
                                     "' 'DELETE FROM Inodes WHERE inodeID=(SELECT min(inodeID) FROM Inodes);'"));
       },
       joined({{"Checking DBs"}, fsLines(fs, 4, 4, 0), vaultLines(local, 4, 4, 4, true, true),
               vaultLines(remote, 3, 3, 4, false, false),
               {"Cross checking vault DB " + remote + " with " + local,
                "FAIL: inodes count in " + remote + " does not match inodes count in " + local,
                "FAIL: DISTINCT inodes count in " + remote + " does not match DISTINCT count of inodes in " + local,
                "FAIL: 2 errors encountered in cross checking all Vault DBs", "DB checks complete, result 5"}}),
       5},
  };
  // The S3 slot of the last case has no service behind it: its tries come
  // one after the other instead of 5 s apart.
  setenv("VORN_S3_RETRY_PAUSE_MS", "0", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs after all expected reports were built, so a report cannot depend on what prepare does.
    c.prepare();
    const EngineExit r = checkDBsAlone();
    EXPECT_EQ(c.report, checkReport()) << r.output;
    EXPECT_EQ(c.exit, r.status) << r.output;
    // The Session row carries the same number as the exit status: for result 5 the text is
    // "completed (with errors)|5".
    const std::string stage = c.exit == 0 ? "completed|0\n" : "completed (with errors)|" + std::to_string(c.exit) + "\n";
    // Each pass of the loop adds a session, so only the newest row belongs to this case.
    EXPECT_EQ(stage, sql("SELECT stage, retcode FROM Session ORDER BY rowid DESC LIMIT 1;"));
  }
  // The variable was set in the test process for the engine to inherit; it is removed so that
  // later tests do not run with it.
  unsetenv("VORN_S3_RETRY_PAUSE_MS");
}

// A content that uses one block three times has one Blocks row for it: the
// check passes. A second row for that block is still reported.
TEST_F(CatalogueJobs, CheckDBsCountsABlockUsedTwiceOnce) {
  const std::string block = test::noise(1024 * 1024, 7);
  // The three equal parts are expected to be cut alike, giving 3 Inodes rows that name 1 block.
  put("repeated.bin", block + block + block, 1700000000);
  backUp(test::catalogueDate(2024, 1, 1));
  const std::string local = dir.file("vault0000.db");
  const std::string same = "   PASS: Inodes.blocks is consistent with Block.blocks in " + local;
  const std::string distinct = "   PASS: DISTINCT Inodes.blocks is consistent with DISTINCT Block.blocks in " + local;
  const std::string differs = "   ! Inodes.blocks does not match Block.blocks in " + local;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // These lines are looked up one by one, so their order and the other lines of the report are
    // not checked here.
    Lines expected, absent;
    int exit;
  };
  // The second case doubles the Blocks row, so there are 2 rows for 1 distinct block. Only the
  // total count then disagrees while the distinct one still passes, which makes the result 1.
  const std::vector<Case> cases = {
      {"one block three times", [] {},
       {"   3 Inodes.blocks found in " + local, "   1 DISTINCT Inodes.blocks found in " + local, same, distinct,
        "DB checks complete, result 0"},
       {differs},
       0},
      {"its Blocks row twice",
       [&] { onCatalogue("vault", "INSERT INTO Blocks SELECT * FROM Blocks;"); },
       {differs, distinct, "DB checks complete, result 1"},
       {same},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const EngineExit r = checkDBsAlone();
    EXPECT_EQ(c.exit, r.status) << r.output;
    const Lines report = checkReport();
    // Compares whole lines, so the leading spaces have to be right too.
    auto has = [&](const std::string& line) { return std::find(report.begin(), report.end(), line) != report.end(); };
    for (const std::string& line : c.expected) EXPECT_TRUE(has(line)) << line;
    for (const std::string& line : c.absent) EXPECT_FALSE(has(line)) << line;
  }
}

// A content whose map holds two cuts (a block number with two blocks, as
// earlier engines could leave) is named in a Warning line with its vault,
// and counted in the result.
TEST_F(CatalogueJobs, CheckDBsNamesMixedBlockMaps) {
  threeVersions();
  const std::string local = dir.file("vault0000.db");
  const std::string inode = sql("SELECT min(inodeID) FROM Inodes WHERE inodeID NOT IN (0,-1,-2);", local);
  // Query results end in a newline, which must go before the id is put into further SQL and into
  // the expected line.
  const std::string id = inode.substr(0, inode.find('\n'));
  // Gives the content a second row for block number 0 that names another content's block. That
  // block already has its Blocks row and is counted once, so the block counts still agree and the
  // mixed map alone makes the result 1.
  onCatalogue("vault", "INSERT INTO Inodes (inodeID,blockID,blocknum) SELECT " + id +
                           ",blockID,0 FROM Inodes WHERE inodeID!=" + id + " LIMIT 1;");
  const EngineExit r = checkDBsAlone();
  EXPECT_EQ(1, r.status) << r.output;
  const Lines report = checkReport();
  const std::string named =
      "   ! inodeID [" + id + "] in " + local + " has a mixed block map (two cuts of its content)";
  // Exactly one such line: the content must be named, and not once per extra row.
  EXPECT_EQ(1, std::count(report.begin(), report.end(), named)) << r.output;
  EXPECT_EQ(1, std::count(report.begin(), report.end(), std::string("DB checks complete, result 1")));
}

// Self-healing with the engine's read-back of stored blocks: a mixed map
// whose first cut is whole (its blocks' plain lengths add up to the file's
// size) is trimmed back to it and its file keeps its version; one whose
// first cut lacks its last block is dropped and its file flagged.
TEST_F(CatalogueJobs, SelfHealingTrimsAMixedMapWhoseFirstCutIsWhole) {
  put("whole.bin", test::noise(3 * 1024 * 1024 + 100, 9), 1700000000);
  put("short.bin", test::noise(2 * 1024 * 1024 + 50, 10), 1700000000);
  backUp(test::catalogueDate(2024, 1, 1));
  const std::string local = dir.file("vault0000.db");
  // Goes through the current name to the inodeID of its version, so it also shows whether healing
  // changed what fs.db records.
  auto inodeOf = [&](const std::string& name) {
    const std::string id = sql("SELECT f.inodeID FROM Files f JOIN Dirs d ON d.fileID=f.fileID AND d.type=1 WHERE "
                               "d.name='" + name + "';", dir.file("fs.db"));
    return id.substr(0, id.find('\n'));
  };
  const std::string whole = inodeOf("whole.bin"), cut = inodeOf("short.bin");
  // Ordered by rowid, not by block number, so the rows of the first cut come before those added
  // later and a change in order would show up.
  auto mapOf = [&](const std::string& id) {
    return sql("SELECT blocknum, blockID FROM Inodes WHERE inodeID=" + id + " ORDER BY rowid;", local);
  };
  const std::string wholeMap = mapOf(whole);
  // With a single block the reversed cut would equal the first, and nothing would be mixed.
  ASSERT_NE(std::string::npos, wholeMap.find("\n1|")) << "more than one block";
  // A second cut written over each: its blocks in reverse order.
  for (const std::string& id : {whole, cut})
    onCatalogue("vault", "INSERT INTO Inodes (inodeID,blockID,blocknum) SELECT inodeID,blockID,(SELECT max(blocknum) "
                         "FROM Inodes WHERE inodeID=" + id + ")-blocknum FROM Inodes WHERE inodeID=" + id +
                         " ORDER BY rowid;");
  // The lowest rowid at the highest block number belongs to the first cut, so this removes that
  // cut's last block. With blocks A and B, the rows 0:A, 1:B, 1:A, 0:B become 0:A, 1:A, 0:B.
  onCatalogue("vault", "DELETE FROM Inodes WHERE rowid=(SELECT rowid FROM Inodes WHERE inodeID=" + cut +
                           " AND blocknum=(SELECT max(blocknum) FROM Inodes WHERE inodeID=" + cut + ") ORDER BY rowid "
                           "LIMIT 1);");

  openCatalogues();
  // Has to be set before the healing call, which uses it to learn the plain length of each stored
  // block and so whether a first cut adds up to its file's size.
  s->run.sinks.plainBlockLength = plainBlockLength;
  const int rc = self_heal_vaults(*s);
  // Closed before the result is asserted, so a failed healing does not leave the catalogues open,
  // and the queries below read them afterwards.
  closeAllDBs(s->catalogues);
  ASSERT_EQ(0, rc);
  // The same rows in the same order as before the second cut was added.
  EXPECT_EQ(wholeMap, mapOf(whole));
  EXPECT_EQ(whole, inodeOf("whole.bin"));
  EXPECT_EQ("", mapOf(cut));
  // Flagged to be read again by the run; what is recorded stays.
  EXPECT_EQ(cut, inodeOf("short.bin"));
  // Only short.bin is to be read again; whole.bin was repaired from its map alone.
  EXPECT_EQ(1u, s->run.readAgainFiles.size());
}

TEST_F(CatalogueJobs, StorageRecordsTheTotals) {
  threeVersions();
  const EngineExit r = run({"-storage", "1"});
  ASSERT_EQ(0, r.status) << r.output;
  // Stored blocks need not be as long as the plain data, so the expected local total is taken from
  // the vault's own rows.
  const std::string stored = sql("SELECT sum(bytes) FROM Blocks;", dir.file("vault0000.db"));
  // The selected files count at their latest version, 22 + 12 = 34 bytes in 2 files. What can be
  // restored covers every version, 5 + 14 + 22 + 12 = 53 bytes in 4. The substr cuts off the
  // newline that ends the query result.
  EXPECT_EQ("2|34|4|53|0|0|" + stored.substr(0, stored.size() - 1) + "|0|0|0\n",
            sql("SELECT selected_files,selected_bytes,restoreable_files,restorable_bytes,shared_files,shared_bytes,"
                "local_bytes,remote_bytes,nBackupVaults,nStorageVaults FROM Storage;"));
  // There is no LIMIT here: the job's own session must be the only one, so the backups made by
  // threeVersions may not leave a row.
  EXPECT_EQ("completed|0\n", sql("SELECT stage, retcode FROM Session;"));
  const std::vector<std::string> lines = logTexts();
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "2 files of size 34 bytes have previously been backed up"));
}

}  // namespace
}  // namespace vorn
