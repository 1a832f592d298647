// Names that are not UTF-8 on the way through the engine program: backed up
// by "-upload", listed readably by "-history" and restored below a folder
// under the exact bytes they had; and a file the scan cannot take fails the
// run instead of passing for a success.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/control/backed_up_fixture.h"
#include "engine/control/engine_fixture.h"

namespace vorn::test {
namespace {

#define MARK "\xEF\xBF\xBD"  // U+FFFD, the mark of a byte in a name's text

using Names = SelectedTree;

// A Latin-1 file, a Latin-1 folder with files of its own, a valid name that
// spells out what an escape looks like, and a link with a Latin-1 name and
// target: all backed up, listed in their text form, and restored byte for
// byte under their own names; a Latin-1 folder excluded by its text is left
// out.
TEST_F(Names, NamesThatAreNotUtf8AreBackedUpListedAndRestoredExactly) {
  const std::string latin1File = "r\xE9sum\xE9.txt";
  const std::string lookalike = "r" MARK "E9sum" MARK "E9.txt";
  writeFile(tree() + "/" + latin1File, "the Latin-1 file\n");
  writeFile(tree() + "/" + lookalike, "the valid name that looks like an escape\n");
  std::filesystem::create_directories(tree() + "/caf\xE9-folder");
  writeFile(tree() + "/caf\xE9-folder/inner.txt", noise(70000, 3));
  writeFile(tree() + "/caf\xE9-folder/\xFF\xFE.bin", "two bytes that never start a character\n");
  writeFile(tree() + "/plain.txt", "plain\n");
  std::filesystem::create_symlink(latin1File, tree() + "/l\xE9");
  const auto before = BackedUpFolder::filesBelow(tree());
  ASSERT_EQ(5u, before.size());  // links are compared apart
  // A Latin-1 folder left out by its name's text.
  std::filesystem::create_directories(tree() + "/caf\xE9-folder/skipp\xE9");
  writeFile(tree() + "/caf\xE9-folder/skipp\xE9/left-out.txt", "left out\n");
  writeFile(dir.file("vorn.sel"),
            "[Everyday]\n+ " + tree() + " /s\n- " + tree() + "/caf" MARK "E9-folder/skipp" MARK "E9 /s\n");

  const EngineExit upload = run({"-upload"});
  ASSERT_EQ(0, upload.status) << upload.output;

  const EngineExit history = run({"-history"});
  ASSERT_EQ(0, history.status) << history.output;
  for (const std::string& shown :
       {"\"" + tree() + "/r" MARK "E9sum" MARK "E9.txt\"",
        "\"" + tree() + "/r" MARK "EF" MARK "BF" MARK "BDE9sum" MARK "EF" MARK "BF" MARK "BDE9.txt\"",
        "\"" + tree() + "/caf" MARK "E9-folder/inner.txt\"", "\"" + tree() + "/caf" MARK "E9-folder/" MARK "FF" MARK "FE.bin\"",
        "\"" + tree() + "/l" MARK "E9\", 0, "})
    EXPECT_NE(std::string::npos, history.output.find(shown)) << shown << "\n" << history.output;
  EXPECT_NE(std::string::npos, history.output.find(", \"r" MARK "E9sum" MARK "E9.txt\"\n")) << history.output;

  const std::string dest = dir.file("out") + "/";
  const EngineExit restore = run({"-r", dest, tree(), "1", "M", "1"});
  ASSERT_EQ(0, restore.status) << restore.output;
  const std::string restored = dest + tree();
  EXPECT_EQ("", BackedUpFolder::treeDifference(before, BackedUpFolder::filesBelow(restored)));
  EXPECT_EQ(latin1File, std::filesystem::read_symlink(restored + "/l\xE9").string());
}

// A file whose catalogue row cannot be made is not backed up: the run ends
// with an error that names it instead of "no errors". The catalogue refuses
// the row of one file through a trigger.
TEST_F(Names, AFileTheScanCannotTakeFailsTheRun) {
  writeFile(tree() + "/kept.txt", "kept\n");
  ASSERT_EQ(0, run({"-upload"}).status);
  writeFile(tree() + "/refused.txt", "refused\n");
  sql("CREATE TRIGGER refuse BEFORE INSERT ON Dirs WHEN NEW.name='refused.txt' BEGIN SELECT RAISE(ABORT,'refused'); "
      "END;",
      dir.file("fs.db"));
  const EngineExit r = run({"-upload"});
  EXPECT_EQ(exitByte(1), r.status) << r.output;
  EXPECT_EQ("0\n", sql("SELECT count(*) FROM Dirs WHERE name='refused.txt';", dir.file("fs.db")));
  EXPECT_EQ("Could not record [" + tree() + "/refused.txt] in the catalogue; it is not backed up\n",
            sql("SELECT msg FROM Message WHERE type='Error';"));
  EXPECT_EQ("0|completed\n1|completed (with errors)\n", sql("SELECT retcode, stage FROM Session;")) << r.output;
}

}  // namespace
}  // namespace vorn::test
