// Conversion of selection texts into records: forms, tokens, legacy forms,
// duplicates, drive-less paths and the automatic exclusions.
#include "engine/selection/model/selection_convert.h"

#include <filesystem>

#include "engine/selection/selection_fixture.h"

namespace vorn::test {
namespace {

// Turns selection lines into records and compares the whole Everyday list, each record written as
// type|path|recursive|origin. A table covers the forms a line can take; the later tests change
// what the conversion looks at besides the text: the mount table, the SQL Server writer and its
// lookup callback, real folders, and the registry. Records pile up in one list in the order of the
// lines, so a test that compares the list more than once empties it in between.
class ConvertTest : public SelectionTest {
 protected:
  // Converts one line into the Everyday list; returns the failed additions.
  int add(char op, const std::string& text) {
    return addSelectionString(settings->config, settings->run, kEveryday, op, 1, text, "o", 0);
  }
};

struct ConvertCase {
  char op;
  const char* text;
  std::vector<std::string> expected;  // type|path|recursive|origin
  uint64_t errors;                    // reported errors (failed additions included)
};

// In these cases type 2 is an include and 3 an exclusion of a path, 4 an exclusion pattern, 6 and
// 7 an SQL include and exclusion, and 8 a do-not-compress pattern. The switch /s counts only after
// white space, which may be a tab or a no-break space, so /data/s is a plain path; a quoted path
// is recursive without it. An empty list with 0 errors means the line is passed over silently.
const ConvertCase kCases[] = {
    {'+', "/data", {"2|/data|0|o"}, 0},
    {'+', "/data /s", {"2|/data|1|o"}, 0},
    {'+', "/data\t/S  ", {"2|/data|1|o"}, 0},
    {'+', "/data\xC2\xA0/s", {"2|/data|1|o"}, 0},
    {'+', "/data/s", {"2|/data/s|0|o"}, 0},
    {'-', "/home/ann/.cache /s", {"3|/home/ann/.cache|1|o"}, 0},
    {'-', "<\\.tmp$>", {"4|\\.tmp$|0|o"}, 0},
    {'-', "<>", {}, 1},  // would match every file
    {'%', "\\.zip$", {"8|\\.zip$|0|o"}, 0},  // every character of the pattern kept
    {'%', "<\\.zip$>", {"8|\\.zip$|0|o"}, 0},
    {'%', "\"\\.iso$\"", {"8|\\.iso$|0|o"}, 0},
    {'+', "$SYSTEMSTATE", {"2|$VSS:\\System Writer|0|o"}, 0},
    {'+', "\"$systemstate\"", {"2|$VSS:\\System Writer|0|o"}, 0},
    {'+', "$WDI", {"2|$WDI|0|o"}, 0},
    {'-', "$WDI", {}, 0},
    {'+', "\"/data/my folder\"", {"2|/data/my folder|1|o"}, 0},  // quoted include stays an include
    {'-', "\"/data/old\"", {"3|/data/old|1|o"}, 0},
    {'+', "\"$SQL:\\(local)\\sales\"", {"6|\"$SQL:\\(local)\\sales\"|0|o"}, 0},
    {'-', "\"$SQL:\\host\\inst\\sales\"", {"7|\"$SQL:\\host\\inst\\sales\"|0|o"}, 0},
    {'+', "\"$VSS:\\System Writer\\\"", {"2|$VSS:\\System Writer|0|o"}, 0},
    {'+', "%HOMEUSERS%/docs /s", {"2|%HOMEUSERS%/docs|1|o"}, 0},
    {'+', "C:\\Users", {"2|C:\\Users|0|o"}, 0},  // no native meaning; resolving reports it
    {'#', "/comment", {}, 0},
    {'$', "/ignored", {}, 0},
    {'+', "/data/a<b>", {}, 1},  // '<' must begin a name
    {'+', "<.*>", {}, 1},        // a pattern include needs its folder
    {'+', "/data/<x", {}, 1},
    {'+', "", {}, 0},
};

TEST_F(ConvertTest, FormsTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(1, c.op) + c.text);
    freeSelections(settings->config);
    const uint64_t before = selectionErrorCount(settings->run);
    int failed = add(c.op, c.text);
    EXPECT_EQ(records(kEveryday), c.expected);
    // A bad line may show up as a reported error or as a failed addition; the sum makes the
    // expected 1 hold either way.
    EXPECT_EQ(selectionErrorCount(settings->run) - before + static_cast<uint64_t>(failed), c.errors);
  }
}

TEST_F(ConvertTest, DuplicatesComparePathsExactlyAndTokensInAnyCase) {
  // Eight lines leave five records: the second /a, $vss:\WRITER and $wdi are dropped as
  // duplicates, while /A differs in case and the exclusion of /a differs in type.
  add('+', "/a");
  add('+', "/a");
  add('+', "/A");
  add('-', "/a");
  add('+', "$VSS:\\Writer");
  add('+', "$vss:\\WRITER");
  add('+', "$WDI");
  add('+', "$wdi");
  EXPECT_EQ(records(kEveryday), (std::vector<std::string>{"2|/a|0|o", "2|/A|0|o", "3|/a|0|o", "2|$VSS:\\Writer|0|o",
                                                          "2|$WDI|0|o"}));
  int duplicate = 0;
  EXPECT_EQ(addSelection(settings->config, settings->run, kEveryday, '+', "/a", "o", 0, 0, duplicate), 1);
  EXPECT_EQ(duplicate, 1);
}

// "Every fixed and removable drive" is every mounted local disk file system;
// network, optical and pseudo file systems get nothing.
TEST_F(ConvertTest, DriveLessPathSpreadsOverLocalDisks) {
  // Only the ext4, xfs and vfat mounts count as local disks here. In a mount table \040 is an
  // octal escape for a space, hence usb stick, and the repeated /srv line must not give a second
  // record.
  writeFile(tmp.file("mounts"),
            "/dev/sda1 / ext4 rw 0 0\n"
            "proc /proc proc rw 0 0\n"
            "/dev/sdb1 /srv xfs rw 0 0\n"
            "server:/export /mnt/nfs nfs4 rw 0 0\n"
            "/dev/sr0 /media/cdrom iso9660 ro 0 0\n"
            "/dev/sdc1 /media/usb\\040stick vfat rw 0 0\n"
            "tmpfs /run tmpfs rw 0 0\n"
            "/dev/sdb1 /srv xfs rw 0 0\n");
  // Backslashes become slashes and the mount point goes in front, but the root mount must not give
  // a doubled slash.
  add('+', "\\Data\\Sub /s");
  EXPECT_EQ(records(kEveryday), (std::vector<std::string>{"2|/Data/Sub|1|o", "2|/srv/Data/Sub|1|o",
                                                          "2|/media/usb stick/Data/Sub|1|o"}));
  freeSelections(settings->config);
  // With no mount table to read, the path falls back to the root folder instead of being lost.
  platform::setMountsFile(tmp.file("no-such-table"));
  add('-', "\\swapfile");
  EXPECT_EQ(records(kEveryday), (std::vector<std::string>{"3|/swapfile|0|o"}));
  freeSelections(settings->config);
  add('+', "\\\\server\\share");  // two backslashes: not drive-less
  EXPECT_EQ(records(kEveryday), (std::vector<std::string>{"2|\\\\server\\share|0|o"}));
}

TEST_F(ConvertTest, SqlSelectionsWithTheWriterPresent) {
  settings->config.vss = 1;
  settings->run.sqlServerWriterPresent = true;
  settings->run.sinks.sqlDatabaseFile = [](const std::string& sel, std::string& file) {
    // Only host1\sales is known here, so the lookup succeeds only if (local) was replaced by the
    // host name before the call.
    if (sel != "host1\\sales") return false;
    file = "/var/opt/mssql/data/sales.mdf";
    return true;
  };
  add('+', "\"$SQL:\\(local)\\sales\"");
  add('+', "\"$SQL:\\(local)\\missing\"");
  add('-', "\"$SQL:\\<.*>\" -<tempdb>");
  // With the writer present the include becomes the database's file as type 2, not the type 6 of
  // the table above, and the exclusion becomes one of the whole writer.
  EXPECT_EQ(records(kEveryday),
            (std::vector<std::string>{"2|/var/opt/mssql/data/sales.mdf|0|o", "3|$VSS:\\SqlServerWriter|0|o"}));
  EXPECT_EQ(selectionErrorCount(settings->run), 1u);  // the database that was not found
  settings->run.sqlServerWriterPresent = false;
}

// The legacy folder-pattern form is expanded against the real folder; every
// expansion keeps the line's operator.
TEST_F(ConvertTest, LegacyFolderPatterns) {
  namespace fs = std::filesystem;
  std::string root = tmp.file("users");
  fs::create_directories(root + "/alice/Documents");
  fs::create_directories(root + "/bob/Documents");
  fs::create_directories(root + "/carl");
  writeFile(root + "/notes.txt", "x");
  writeFile(root + "/old.txt.bak", "x");
  // A link to alice, which has a Documents folder; no record for it is expected, so the expansion
  // must not go through links.
  fs::create_directory_symlink(root + "/alice", root + "/link");

  add('+', root + "/<.*>/Documents");
  add('-', root + "/<\\.bak$>");
  // These patterns end in /$ because a folder is matched with a slash at its end. The line finds
  // two folders that the first line already gave, and both are expected again: these expansions
  // are not dropped as duplicates.
  add('+', root + "/<^.*/(alice|bob)/$>/<documents/$>");
  add('+', "\"" + root + "/<^.*/alice/$>\"");
  add('+', root + "/<zzz>");
  std::vector<std::string> expected = {
      "2|" + root + "/alice/Documents|1|o", "2|" + root + "/bob/Documents|1|o",
      "3|" + root + "/old.txt.bak|0|o",     "2|" + root + "/alice/Documents|1|o",
      "2|" + root + "/bob/Documents|1|o",   "2|" + root + "/alice|1|o",
  };
  EXPECT_EQ(records(kEveryday), expected);
  EXPECT_EQ(selectionErrorCount(settings->run), 0u);

  add('+', root + "/absent/<.*>");  // an include that can select nothing is reported
  add('-', root + "/absent/<.*>");  // an exclusion of nothing is not
  EXPECT_EQ(selectionErrorCount(settings->run), 1u);
}

TEST_F(ConvertTest, RegistryAndAutomaticExclusions) {
  const std::string key = kFilesNotToBackupKey;
  EXPECT_EQ(0u, platform::regSetString(key, "Swap", "\\swapfile"));
  EXPECT_EQ(0u, platform::regSetString(key, "Temp", "/var/tmp/* /s"));
  // Neither a number value nor a value in a subkey may become an exclusion.
  EXPECT_EQ(0u, platform::regSetDword(key, "Number", 7));
  EXPECT_EQ(0u, platform::regSetString(key + "\\Deeper", "Other", "/not/this"));
  settings->config.vault = "/backup/";
  settings->config.dolocal = 1;
  settings->config.auxiliary = "/aux";
  // With this off, /aux gives no record although the folder is set; the second half turns it on
  // and expects /aux/vorn/.
  settings->config.doauxiliary = 0;
  EXPECT_EQ(readRegistrySelectionExclusions(settings->config, settings->run, kEveryday), 0);
  EXPECT_EQ(records(kEveryday),
            (std::vector<std::string>{"3|/swapfile|0|Swap", "3|/var/tmp/*|1|Temp", "3|/opt/vorn/|1|internal",
                                      "3|/opt/vorn/cache/|1|internal", "3|/backup/vorn/|1|internal"}));

  freeSelections(settings->config);
  settings->config.doauxiliary = 1;
  settings->config.path.clear();  // an unknown folder must never become "exclude everything"
  settings->config.cache.clear();
  platform::setRegistryFile(tmp.file("empty.reg"));
  EXPECT_EQ(readRegistrySelectionExclusions(settings->config, settings->run, kEveryday), 0);
  EXPECT_EQ(records(kEveryday), (std::vector<std::string>{"3|/backup/vorn/|1|internal", "3|/aux/vorn/|1|internal"}));
}

}  // namespace
}  // namespace vorn::test
